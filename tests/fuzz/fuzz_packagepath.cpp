// The whole way of a package from disk or the network to a plan: decrypted,
// inflated, split into entries, the manifest read and planned. The first
// byte chooses how the rest is taken: bit 2 set, the rest is a payload that
// is wrapped here (encrypted with the fuzz passphrase when bit 0 is set,
// marked compressed when bit 1 is set), so that the fuzzer reaches inflation
// and the archive behind a valid cipher; else the rest is the file itself.
// The unpacked limit is small, so that inputs of a few kilobytes reach it.
#include "firmwareinfo.h"
#include "packagecontainer.h"

namespace {

const QString kPassphrase = QStringLiteral("fuzzkey");
constexpr qint64 kLimit = qint64(1) << 20;

qint64 archiveSize(const QList<PackageEntry> &entries)
{
    qint64 total = 0;
    for (const PackageEntry &e : entries)
        total += 11 + e.name.size() + e.data.size();
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t how = data[0];
    const QByteArray rest = QByteArray::fromRawData(reinterpret_cast<const char *>(data + 1), int(size - 1));
    QByteArray file;
    if (how & 4) {
        QByteArray payload = rest;
        if (how & 1) {
            PackageCipher cipher;
            if (!cipher.setKey(kPassphrase.toUtf8()) || !cipher.encrypt(rest, payload))
                __builtin_trap();
        }
        file = QByteArray("NVFP", 4) + char(how & 1) + char((how >> 1) & 1) + payload;
    } else {
        file = rest;
    }

    FirmwareInfo info;
    QString error;
    const bool opened = openPackage(kPassphrase, file, info.entries, QString(), &error, kLimit);
    if (opened) {
        if (archiveSize(info.entries) > kLimit)
            __builtin_trap();
    } else {
        if (!info.entries.isEmpty() || error.isEmpty())
            __builtin_trap();
        // Refused as too large: with a higher limit it is either still
        // refused or opens to more than the first limit.
        if (error.startsWith(QLatin1String("it unpacks to more than"))) {
            QList<PackageEntry> more;
            if (openPackage(kPassphrase, file, more, QString(), nullptr, 4 * kLimit) && archiveSize(more) <= kLimit)
                __builtin_trap();
        }
        return 0;
    }

    const PackageEntry *manifest = info.findPackageEntry(QStringLiteral("packageinfo.json"));
    if (!manifest)
        return 0;
    const QByteArray text = manifest->data;
    if (!info.parsePackageManifest(text))
        return 0;
    for (const ModelSupport &s : info.supportList) {
        if (supportText(s).isEmpty())
            __builtin_trap();
        info.isDeviceSupported(s.modelId, s.firstRevision);
        info.planComponents(text, s.modelId, s.firstRevision);
        for (int mode = 0; mode < 4; ++mode)
            info.automaticSelection(mode);
        info.clearPlan();
    }
    info.planComponents(text, -1, 255);
    return 0;
}
