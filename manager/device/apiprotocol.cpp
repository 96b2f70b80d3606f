#include "apiprotocol.h"

#include <cstring>

namespace kite {

int trimmedLength(const uint8_t *data, int length)
{
    if (length < 256)
        return length;
    int end = length;
    while (end >= 256) {
        const uint8_t *block = data + end - 256;
        bool blank = true;
        for (int i = 0; i < 256; ++i) {
            if (block[i] != 0xFF) {
                blank = false;
                break;
            }
        }
        if (!blank)
            return end;
        end -= 256;
    }
    // Either everything was blank, or only a short head is left before the
    // blank blocks; a head shorter than a block is still data.
    if (end == 0)
        return length;
    for (int i = 0; i < end; ++i) {
        if (data[i] != 0xFF)
            return end;
    }
    return length;
}

uint16_t controllerImageChecksum(const uint8_t *data, int length)
{
    uint16_t crc = 0;
    auto feed = [&crc](uint8_t byte) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    };
    for (int i = 0; i < length; ++i)
        feed(data[i]);
    for (int i = length; i < 65536; ++i)
        feed(0xFF);
    return crc;
}

bool versionTextAtLeast(const QString &version, const QString &minimum)
{
    return QString::compare(version, minimum, Qt::CaseSensitive) >= 0;
}

QByteArray apiFrame(uint8_t cmd, const uint8_t *payload, int length)
{
    QByteArray frame(length + ApiFrameOverhead, '\0');
    frame[0] = char(0x12);
    frame[1] = char(0x34);
    frame[2] = char(cmd);
    if (length > 0 && payload) {
        frame[3] = char((length >> 8) & 0xFF);
        frame[4] = char(length & 0xFF);
        std::memcpy(frame.data() + 5, payload, size_t(length));
    }
    return frame;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool looksLikeIntelHex(const QByteArray &image)
{
    // Every non-empty line must be a record with a valid checksum, and the
    // text must end with an end-of-file record.
    bool sawEof = false;
    const QList<QByteArray> lines = image.split('\n');
    int records = 0;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (sawEof || line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
            return false;
        uint8_t sum = 0;
        QByteArray bytes;
        for (int i = 1; i < line.size(); i += 2) {
            const int hi = hexValue(line[i]);
            const int lo = hexValue(line[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            bytes.append(char(hi * 16 + lo));
            sum = uint8_t(sum + hi * 16 + lo);
        }
        if (sum != 0 || uint8_t(bytes[0]) + 5 != bytes.size())
            return false;
        if (uint8_t(bytes[3]) == 0x01)
            sawEof = true;
        ++records;
    }
    return records > 0 && sawEof;
}

static void appendRecord(QByteArray &out, uint8_t type, uint16_t address, const uint8_t *data, int length)
{
    static const char digits[] = "0123456789ABCDEF";
    uint8_t sum = 0;
    auto put = [&](uint8_t byte) {
        out.append(digits[byte >> 4]);
        out.append(digits[byte & 0xF]);
        sum = uint8_t(sum + byte);
    };
    out.append(':');
    put(uint8_t(length));
    put(uint8_t(address >> 8));
    put(uint8_t(address & 0xFF));
    put(type);
    for (int i = 0; i < length; ++i)
        put(data[i]);
    put(uint8_t(0x100 - sum));
    out.append('\n');
}

QByteArray intelHexFromBinary(const QByteArray &image)
{
    QByteArray out;
    const auto *data = reinterpret_cast<const uint8_t *>(image.constData());
    uint32_t upper = 0;
    for (int offset = 0; offset < image.size(); offset += 16) {
        if ((uint32_t(offset) >> 16) != upper) {
            upper = uint32_t(offset) >> 16;
            const uint8_t ext[2] = {uint8_t(upper >> 8), uint8_t(upper & 0xFF)};
            appendRecord(out, 0x04, 0, ext, 2);
        }
        const int length = qMin(16, image.size() - offset);
        appendRecord(out, 0x00, uint16_t(offset & 0xFFFF), data + offset, length);
    }
    appendRecord(out, 0x01, 0, nullptr, 0);
    return out;
}

QByteArray dfuToolImage(const QByteArray &image)
{
    return looksLikeIntelHex(image) ? image : intelHexFromBinary(image);
}

}  // namespace kite
