/*
 * Holds the byte-level helpers of the API protocol: one builds request frames, the others trim an
 * image, compute its checksum and compare version texts. Each works on its arguments alone and
 * keeps no state between calls.
 */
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
        // Blocks are aligned to the end, so the cut is too: 600 bytes, blank from 300 on, become
        // 344.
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
    // Padding is fed, not stored, so the image needs no 64 KiB buffer.
    for (int i = length; i < 65536; ++i)
        feed(0xFF);
    return crc;
}

bool versionTextAtLeast(const QString &version, const QString &minimum)
{
    // Text order is not numeric order: "1.10" ranks below "1.9".
    return QString::compare(version, minimum, Qt::CaseSensitive) >= 0;
}

QByteArray apiFrame(uint8_t cmd, const uint8_t *payload, int length)
{
    // The zero fill supplies the two closing bytes and an empty request's length field.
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

}  // namespace kite
