// Firmware files for the tests: Intel HEX texts and .alf radio containers,
// built and read here independently of the library.
#pragma once

#include "kemu.h"

#include <QByteArray>
#include <QList>

#include <map>

using Image = std::map<uint32_t, uint8_t>;

// One record line ":CCAAAATT<data>SS".
inline QByteArray hexLine(int count, int addr, int type, const kemu::Bytes &data)
{
    // The caller gives the count apart from the data, and it is not compared with data.size(). An
    // address above 0xFFFF would print more than four digits, so callers mask it first.
    QByteArray line = ":";
    int sum = count + (addr >> 8) + (addr & 0xFF) + type;
    line += QByteArray::number(count, 16).rightJustified(2, '0');
    line += QByteArray::number(addr, 16).rightJustified(4, '0');
    line += QByteArray::number(type, 16).rightJustified(2, '0');
    for (uint8_t b : data) {
        line += QByteArray::number(b, 16).rightJustified(2, '0');
        sum += b;
    }
    // The checksum brings the sum of all bytes to 0 modulo 256. For hexLine(2, 0, 4, {0x08, 0x00})
    // the sum is 0x0E, so the line ends in F2. The outer mask turns 0x100 into 00 when the sum is
    // already a multiple of 256.
    line += QByteArray::number((0x100 - (sum & 0xFF)) & 0xFF, 16).rightJustified(2, '0');
    return line.toUpper();
}

// The bytes an Intel HEX text puts where (types 0 and 4), and whether it
// was well formed.
inline Image hexImage(const QByteArray &text, bool *ok = nullptr)
{
    Image image;
    // Stays in force for all following data records until the next type 4 record replaces it.
    uint32_t ext = 0;
    bool good = true;
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QByteArray bytes = QByteArray::fromHex(line.mid(1));
        // The five bytes besides the data are the count, two of address, the type and the
        // checksum. fromHex skips characters that are not hex digits, so a bad digit shows up here
        // as a wrong length.
        if (line[0] != ':' || bytes.size() < 5 || bytes.size() != 5 + uint8_t(bytes[0])) {
            good = false;
            continue;
        }
        const int n = uint8_t(bytes[0]);
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is
        // signed.
        const uint32_t addr = uint32_t(uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]));
        const int type = uint8_t(bytes[3]);
        if (type == 4 && n == 2)
            ext = uint32_t(uint8_t(bytes[4]) << 8 | uint8_t(bytes[5])) << 16;
        if (type == 0)
            for (int i = 0; i < n; i++)
                image[ext + addr + uint32_t(i)] = uint8_t(bytes[4 + i]);
        // Text after the end record is not looked at, and a text without one still counts as well
        // formed.
        if (type == 1)
            break;
    }
    if (ok)
        *ok = good;
    return image;
}

// A radio application: `lines` data records of 16 bytes from 0x0801F000,
// crossing into the next 64 KiB segment, with a start record.
inline QByteArray appHex(int lines, bool endRecord = true, uint8_t seed = 1)
{
    QList<QByteArray> out;
    out << hexLine(2, 0, 4, {0x08, 0x01});
    uint32_t addr = 0x0801F000;
    uint32_t segment = 0x0801;
    for (int i = 0; i < lines; i++) {
        if (addr >> 16 != segment) {
            segment = addr >> 16;
            out << hexLine(2, 0, 4, {uint8_t(segment >> 8), uint8_t(segment)});
        }
        kemu::Bytes data(16);
        for (size_t k = 0; k < 16; k++)
            data[k] = uint8_t(seed + 31 * i + 7 * k);
        out << hexLine(16, int(addr & 0xFFFF), 0, data);
        addr += 16 * 0x11;  // spread over the segment
    }
    out << hexLine(4, 0, 5, {0x08, 0x01, 0xF0, 0x01});
    if (endRecord)
        out << hexLine(0, 0, 1, {});
    return out.join("\r\n") + "\r\n";
}

// .alf: transmitter section, receiver section, daemon header and daemon.
struct Container {
    kemu::Bytes txDescriptor, rxDescriptor, daemonHeader;
    kemu::Bytes tx, rx, daemon;

    static kemu::Bytes descriptor(uint32_t length, uint8_t seed)
    {
        kemu::Bytes d(27);
        for (size_t i = 0; i < d.size(); i++)
            d[i] = uint8_t(seed + 3 * i);
        // The length overwrites bytes 19 to 22 of the filler, lowest byte first: 0x1234 is stored
        // as 34 12 00 00.
        for (int i = 0; i < 4; i++)
            d[19 + size_t(i)] = uint8_t(length >> (8 * i));
        return d;
    }

    static Container make(size_t a, size_t b, size_t d)
    {
        Container c;
        c.txDescriptor = descriptor(uint32_t(a), 0x10);
        c.rxDescriptor = descriptor(uint32_t(b), 0x20);
        // This header carries its tag within it, 6 + 27 bytes, while the tags of the other two
        // sections are added by bytes().
        c.daemonHeader = kemu::Bytes{'D', 'A', 'E', 'M', 'O', 'N'};
        const kemu::Bytes dd = descriptor(uint32_t(d), 0x30);
        c.daemonHeader.insert(c.daemonHeader.end(), dd.begin(), dd.end());
        // The i >> 8 term shifts the pattern every 256 bytes, so a block put in the wrong place
        // differs from the right one.
        for (size_t i = 0; i < a; i++)
            c.tx.push_back(uint8_t(i * 5 + (i >> 8)));
        for (size_t i = 0; i < b; i++)
            c.rx.push_back(uint8_t(i * 11 + (i >> 8) + 1));
        for (size_t i = 0; i < d; i++)
            c.daemon.push_back(uint8_t(i * 3 + (i >> 8) + 2));
        return c;
    }

    QByteArray bytes() const
    {
        auto add = [](QByteArray &out, const kemu::Bytes &b) {
            out.append(reinterpret_cast<const char *>(b.data()), int(b.size()));
        };
        QByteArray out;
        add(out, kemu::Bytes{'T', 'X', 'S', 'E', 'C', 'T'});
        add(out, txDescriptor);
        add(out, tx);
        add(out, kemu::Bytes{'R', 'X', 'S', 'E', 'C', 'T'});
        add(out, rxDescriptor);
        add(out, rx);
        add(out, daemonHeader);
        add(out, daemon);
        return out;
    }
};
