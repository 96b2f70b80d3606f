// A decompression bomb: a valid package whose entries are long runs of zero
// bytes. Deflated data after a full flush does not refer back, so one
// compressed mebibyte of zeros is repeated as often as needed: building a
// package that unpacks to gigabytes takes milliseconds and no memory.
#pragma once

#include "packagecontainer.h"

#include <QByteArray>
#include <QString>

#include <zlib.h>

namespace packagebomb {

// Raw deflate of data, ended with a full flush (or finished): a piece that
// can stand anywhere in a stream.
inline QByteArray piece(const QByteArray &data, bool last = false)
{
    z_stream z = {};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&z, uLong(data.size()))) + 64, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return out;
}

inline void appendLe32(QByteArray &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

// count entries of `size` zero bytes each; encrypted with the passphrase
// when it is not empty.
inline QByteArray build(int count, qint64 size, const QString &passphrase = QString())
{
    const qint64 chunk = 1 << 20;
    const QByteArray zeros = piece(QByteArray(int(chunk), '\0'));
    QByteArray stream("\x78\x9c", 2);
    uLong adler = adler32(0, nullptr, 0);
    auto add = [&](const QByteArray &plain) {
        stream += piece(plain);
        adler = adler32(adler, reinterpret_cast<const Bytef *>(plain.constData()), uInt(plain.size()));
    };
    // Adler-32 of n zero bytes: the first sum stays 1, the second is n.
    auto addZeros = [&](qint64 n) {
        for (qint64 left = n; left > 0; left -= chunk) {
            if (left >= chunk)
                stream += zeros;
            else
                stream += piece(QByteArray(int(left), '\0'));
        }
        adler = adler32_combine64(adler, (uLong(n % 65521) << 16) | 1u, n);
    };
    for (int i = 0; i < count; ++i) {
        const QByteArray name = "zeros" + QByteArray::number(i) + ".bin";
        QByteArray header;
        appendLe32(header, uint32_t(size));
        header.append('\0').append('\0').append(char(name.size())).append(name);
        add(header);
        addZeros(size);
        EntryChecksumState sum;
        sum.update(reinterpret_cast<const uint8_t *>(header.constData()), size_t(header.size()));
        // Every zero byte adds the first sum to the second.
        sum.s2 += uint32_t(uint64_t(size) * sum.s1);
        QByteArray checksum;
        appendLe32(checksum, sum.value());
        add(checksum);
    }
    stream += piece(QByteArray(), true);
    for (int i = 3; i >= 0; --i)
        stream.append(char((adler >> (8 * i)) & 0xFF));

    if (passphrase.isEmpty())
        return QByteArray("NVFP\0\x01", 6) + stream;
    PackageCipher cipher;
    QByteArray sealed;
    if (!cipher.setKey(passphrase.toUtf8()) || !cipher.encrypt(stream, sealed))
        return QByteArray();
    return QByteArray("NVFP\x01\x01", 6) + sealed;
}

} // namespace packagebomb
