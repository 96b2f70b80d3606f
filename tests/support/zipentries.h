// Reading back a support report: the entries of a zip of stored entries,
// in archive order, each checked against its CRC.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <zlib.h>

// Empty `error` when the whole archive was read: every local entry stored
// (not compressed) with the right CRC, then the end of the directory.
inline QList<QPair<QString, QByteArray>> storedZipEntries(const QByteArray &archive, QString *error)
{
    QList<QPair<QString, QByteArray>> entries;
    auto u16 = [&](int o) { return int(uchar(archive[o])) | int(uchar(archive[o + 1])) << 8; };
    auto u32 = [&](int o) { return quint32(u16(o)) | quint32(u16(o + 2)) << 16; };
    int at = 0;
    error->clear();
    while (at + 30 <= archive.size() && u32(at) == 0x04034b50) {
        const int method = u16(at + 8), size = int(u32(at + 18)), nameLength = u16(at + 26);
        if (method != 0 || at + 30 + nameLength + size > archive.size()) {
            *error = QStringLiteral("entry %1: method %2, size %3").arg(entries.size()).arg(method).arg(size);
            return entries;
        }
        const QString name = QString::fromUtf8(archive.mid(at + 30, nameLength));
        const QByteArray data = archive.mid(at + 30 + nameLength, size);
        if (quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(size))) != u32(at + 14)) {
            *error = QStringLiteral("%1: CRC does not match").arg(name);
            return entries;
        }
        entries.append({name, data});
        at += 30 + nameLength + size;
    }
    if (archive.size() < 22 || u32(archive.size() - 22) != 0x06054b50)
        *error = QStringLiteral("no end of central directory");
    return entries;
}
