// Second-generation API protocol: USB identities, command codes and the
// pure helpers of the image and flash writers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace kite {

// USB identities.
constexpr uint16_t ApiVendorId = 0x03EB;
constexpr uint16_t ApiProductId = 0x2FDE;
constexpr int ApiInterface = 1;
constexpr uint16_t DfuBootloaderRelease = 0x0004;
constexpr uint16_t RadioVendorId = 0x22CA;
constexpr uint16_t RadioProductId = 0x1111;
constexpr int RadioInterface = 0;
constexpr uint16_t VideoVendorId = 0x04B4;
constexpr uint16_t VideoProductId = 0x00F9;
constexpr uint8_t VideoDeviceClass = 0xEF;

constexpr unsigned char EndpointOut = 0x02;
constexpr unsigned char EndpointIn = 0x81;

// Frames: 12 34 cmd lenHi lenLo payload 00 00; replies come in one IN
// transfer of at most 1024 bytes.
constexpr int ApiFrameOverhead = 7;
constexpr int ApiPacketSize = 64;
constexpr int ApiReplyBufferSize = 1024;
constexpr int ApiMaxReplyPayload = ApiReplyBufferSize - 5;
// 121 + 7 = 128 bytes: two full packets per data request.
constexpr int ApiChunkSize = 121;

enum ApiCommand : uint8_t {
    NV_API_CMD_PING = 0x00,
    NV_API_CMD_GET_IDENTITY = 0x02,
    NV_API_CMD_FAN_MODE = 0x03,
    NV_API_CMD_AUDIO_PHASE = 0x04,
    NV_API_CMD_RELAY = 0x06,
    NV_API_CMD_CODE_08 = 0x08,
    NV_API_CMD_CONTROLLER_VERSION = 0x10,
    NV_API_CMD_CONTROLLER_UPGRADE_START = 0x11,
    NV_API_CMD_CONTROLLER_UPGRADE_DATA = 0x12,
    NV_API_CMD_CONTROLLER_UPGRADE_END = 0x13,
    NV_API_CMD_UPGRADE_MODE = 0x14,
    NV_API_CMD_RESTART = 0x15,
    NV_API_CMD_VIDEO_PROCESSOR_VERSION = 0x20,
    NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_START = 0x21,
    NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_DATA = 0x22,
    NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_END = 0x23,
    NV_API_CMD_SETTINGS_CHANGED = 0x27,
    NV_API_CMD_GET_LUT_SIZE = 0x28,
    NV_API_CMD_RADIO_PASSTHROUGH_ON = 0x31,
    NV_API_CMD_RADIO_PASSTHROUGH_OFF = 0x32,
    NV_API_CMD_RADIO_RESTART = 0x35,
    NV_API_CMD_USB_DRIVER_VERSION = 0x40,
    NV_API_CMD_USB_DRIVER_UPGRADE_START = 0x41,
    NV_API_CMD_USB_DRIVER_UPGRADE_DATA = 0x42,
    NV_API_CMD_USB_DRIVER_UPGRADE_END = 0x43,
    NV_API_CMD_FLASH_WRITE_BEGIN = 0x50,
    NV_API_CMD_FLASH_WRITE_REGION = 0x51,
    NV_API_CMD_FLASH_WRITE_DATA = 0x52,
    NV_API_CMD_FLASH_WRITE_END = 0x53,
    NV_API_CMD_FLASH_READ_BEGIN = 0x54,
    NV_API_CMD_FLASH_READ = 0x55,
    NV_API_CMD_FLASH_READ_END = 0x56,
};

// Flash reads come in 64-byte blocks.
constexpr int FlashReadBlock = 64;

// Length left after dropping trailing 256-byte blocks of 0xFF (blocks
// counted from the end).  Data that is blank throughout, or shorter than
// one block, keeps its full length.
int trimmedLength(const uint8_t *data, int length);

// CRC-16/ARC over the image padded with 0xFF to 64 KiB.
uint16_t controllerImageChecksum(const uint8_t *data, int length);

// Version texts compare as text, character by character.
bool versionTextAtLeast(const QString &version, const QString &minimum);

// The device number of an identity reply: its first four bytes, low byte
// first.
inline uint32_t identityDeviceNumber(const uint8_t *reply)
{
    return uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
}

// Build the request frame for `cmd`.
QByteArray apiFrame(uint8_t cmd, const uint8_t *payload, int length);

}  // namespace kite
