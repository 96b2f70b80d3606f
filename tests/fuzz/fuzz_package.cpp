// Package files from disk or the network: decoded, never trusted.
#include "packagecontainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QList<PackageEntry> entries;
    if (openPackage(QStringLiteral("fuzzkey"), file, entries, QStringLiteral("sha256"))) {
        // What opens must build back to a package that opens the same.
        QByteArray again;
        QList<PackageEntry> reopened;
        if (!buildPackage(QStringLiteral("fuzzkey"), entries, again, 0, 0)
            || !openPackage(QStringLiteral("fuzzkey"), again, reopened) || reopened != entries)
            __builtin_trap();
    }
    if (entries.isEmpty() != !openPackage(QStringLiteral("fuzzkey"), file, entries, QStringLiteral("sha256")))
        __builtin_trap();
    QList<PackageEntry> raw;
    unpackEntries(file, raw);
    return 0;
}
