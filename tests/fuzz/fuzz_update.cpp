// The update service's answer: the entries of each download kind, the
// latest version and address, and the version comparison that decides
// whether the program offers an update.  Versions must order consistently.
#include "firmwareinfo.h"
#include "versioncompare.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray answer = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    for (DM_PACKAGE package : {DM_FIRMWARE, DM_MANAGER_WIN, DM_MANAGER_OSX, DM_QSGUIDE}) {
        FirmwareInfo info;
        info.readUpdateAnswer(answer, package);
        const QUrl address(info.latestPackageUrl, QUrl::TolerantMode);
        (void)address.scheme();
        for (const QString &other : {QStringLiteral("1.0.6"), info.latestPackageVersion, QStringLiteral("10")}) {
            bool ab = false, ba = false;
            const int forward = compareVersions(info.latestPackageVersion, other, &ab);
            const int backward = compareVersions(other, info.latestPackageVersion, &ba);
            if (ab != ba || (ab && forward != -backward))
                __builtin_trap();
            if (isNewerVersion(info.latestPackageVersion, other) && isNewerVersion(other, info.latestPackageVersion))
                __builtin_trap();
        }
        bool ok = false;
        if (compareVersions(info.latestPackageVersion, info.latestPackageVersion, &ok) != 0)
            __builtin_trap();
    }
    return 0;
}
