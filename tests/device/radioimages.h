// Firmware files the emulated radio takes, built here without the product:
// Intel HEX application images and the radio firmware container.
#pragma once

#include "kemu.h"
#include "kite_device.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <string>

using kemu::Bytes;

// An Intel HEX text: the extended address of `base`, 16-byte records, the
// end record.
inline QByteArray hexImage(uint32_t base, const Bytes &data, const char *eol = "\n")
{
    auto record = [eol](int count, uint16_t address, int type, const uint8_t *bytes) {
        QByteArray line = QByteArray(":") + QByteArray::number(count, 16).rightJustified(2, '0')
            + QByteArray::number(address, 16).rightJustified(4, '0') + QByteArray::number(type, 16).rightJustified(2, '0');
        int sum = count + (address >> 8) + (address & 0xFF) + type;
        for (int i = 0; i < count; ++i) {
            line += QByteArray::number(bytes[i], 16).rightJustified(2, '0');
            sum += bytes[i];
        }
        // The checksum brings the sum of all record bytes to 0 modulo 256. The end record sums to
        // 1, so it closes with FF: ":00000001FF".
        line += QByteArray::number((-sum) & 0xFF, 16).rightJustified(2, '0');
        return line.toUpper() + eol;
    };
    // Only the upper half of the address goes here: base 0x08004000 gives the bytes 08 00 and the
    // record ":020000040800F2".
    const uint8_t ext[2] = {uint8_t(base >> 24), uint8_t(base >> 16)};
    QByteArray text = record(2, 0, 4, ext);
    // One extended address record serves the whole image, so the low 16 bits of base plus the data
    // size must not exceed 0x10000. The last record may be short: 20 bytes become records of 16
    // and 4.
    for (size_t i = 0; i < data.size(); i += 16)
        text += record(int(std::min<size_t>(16, data.size() - i)), uint16_t(base + i), 0, data.data() + i);
    return text + record(0, 0, 1, nullptr);
}

// What an Intel HEX text puts where, read here without the product's code.
inline kemu::KiteRadio::Image imageOf(const QByteArray &text)
{
    kemu::KiteRadio::Image image;
    // Holds for the data records that follow, until another type 4 record replaces it.
    uint32_t upper = 0;
    for (const QByteArray &raw : text.split('\n')) {
        // Also strips the carriage return, so texts made with "\r\n" read the same.
        const QByteArray line = raw.trimmed();
        if (!line.startsWith(':'))
            continue;
        const QByteArray bytes = QByteArray::fromHex(line.mid(1));
        // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
        // turn negative.
        const int count = uint8_t(bytes[0]);
        const uint16_t address = uint16_t(uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]));
        const int type = uint8_t(bytes[3]);
        if (type == 4)
            upper = uint32_t(uint8_t(bytes[4])) << 24 | uint32_t(uint8_t(bytes[5])) << 16;
        if (type == 0)
            for (int i = 0; i < count; ++i)
                image[upper + address + uint32_t(i)] = uint8_t(bytes[4 + i]);
    }
    return image;
}

// Repeats only after 251 bytes, so neighbouring 256-byte blocks differ. Values stay within 0 to
// 250, so 0xFF never occurs; seed 1 starts 1, 32, 63.
inline Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t((i * 31 + size_t(seed)) % 251);
    return b;
}

// A radio firmware container: transmitter and receiver sections, the
// daemon header and the daemon.
struct Container {
    Bytes tx, rx, daemon, bytes;
    // A 33-byte header of pattern bytes with the length stored low byte first at offsets 25 to 28:
    // 1000 becomes E8 03 00 00.
    Bytes header(uint32_t length, int seed) const
    {
        Bytes h = pattern(33, seed);
        h[6 + 19] = uint8_t(length);
        h[6 + 20] = uint8_t(length >> 8);
        h[6 + 21] = uint8_t(length >> 16);
        h[6 + 22] = uint8_t(length >> 24);
        return h;
    }
    // `version`: both side images name it (kemu::imageVersion) after their
    // first 8 bytes.
    Container(size_t txSize, size_t rxSize, size_t daemonSize, const char *version = nullptr)
        : tx(pattern(txSize, 1)), rx(pattern(rxSize, 2)), daemon(pattern(daemonSize, 3))
    {
        // The copy does not grow the images, so each side needs at least 8 bytes plus the marker's
        // length. It must happen before the parts are joined, or bytes would lack the marker.
        if (version) {
            const std::string marker = std::string(kemu::VersionMarker) + version + "\n";
            for (Bytes *side : {&tx, &rx})
                std::copy(marker.begin(), marker.end(), side->begin() + 8);
        }
        // descriptor() and daemonHeader() compute their offsets from this order and from 33-byte
        // headers.
        for (const Bytes &part : {header(uint32_t(txSize), 11), tx, header(uint32_t(rxSize), 12), rx,
                                  header(uint32_t(daemonSize), 13), daemon})
            bytes.insert(bytes.end(), part.begin(), part.end());
    }
    // The header without its first 6 bytes, 27 in all, which puts the length at offset 19. With a
    // 1000-byte tx the receiver's header starts at 1033 and its descriptor at 1039.
    Bytes descriptor(bool receiver) const
    {
        const size_t at = receiver ? 33 + tx.size() : 0;
        return Bytes(bytes.begin() + long(at) + 6, bytes.begin() + long(at) + 33);
    }
    // Skips two headers (66 bytes) and both side images, and returns the full 33 bytes, unlike
    // descriptor().
    Bytes daemonHeader() const
    {
        const size_t at = 66 + tx.size() + rx.size();
        return Bytes(bytes.begin() + long(at), bytes.begin() + long(at) + 33);
    }
    QByteArray array() const { return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())); }
};
