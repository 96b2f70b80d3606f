// The second-generation command set: one method per command, the identity
// and version readers, the image writers and the flash area access.
#include "apicommands.h"

#include "apiprotocol.h"
#include "devicelink.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>

using namespace kite;

namespace {

// Most significant byte first, whatever the host's byte order: 0x00012345 becomes 00 01 23 45.
void putBigEndian32(uint8_t *out, uint32_t value)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

}  // namespace

// ------------------------------------------------------------ single commands

// A command whose one-byte reply is not examined.
int ApiCommands::apiByteCommand(uint8_t cmd, const uint8_t *payload, int length, unsigned int timeoutMs)
{
    // The reply byte is received but dropped, so success here means that the transfer worked, not
    // that the device answered with a particular value.
    uint8_t reply[1];
    int replyLength = sizeof reply;
    return m_link.api_transfer(cmd, payload, length, reply, &replyLength, timeoutMs);
}

// The same with a 32-bit big-endian argument (lengths, addresses).
int ApiCommands::apiWordCommand(uint8_t cmd, uint32_t value, unsigned int timeoutMs)
{
    uint8_t payload[4];
    putBigEndian32(payload, value);
    return apiByteCommand(cmd, payload, 4, timeoutMs);
}

// A one-byte read; a reply without its byte is a failure.
int ApiCommands::apiReadByte(uint8_t cmd, uint8_t *value)
{
    uint8_t reply[1] = {0};
    int length = sizeof reply;
    const int rc = m_link.api_transfer(cmd, nullptr, 0, reply, &length, 1000);
    // A transfer can succeed with an empty reply; without this test the preset zero would pass as
    // a value that was read.
    if (rc == 0 && length < 1)
        return 1;
    // On failure the caller's variable is left untouched.
    if (rc == 0)
        *value = reply[0];
    return rc;
}

int ApiCommands::apiPing()
{
    return m_link.api_transfer(NV_API_CMD_PING, nullptr, 0, nullptr, nullptr, 1000);
}

int ApiCommands::apiGetIdentity(uint8_t *reply, int *replyLength)
{
    return m_link.api_transfer(NV_API_CMD_GET_IDENTITY, nullptr, 0, reply, replyLength, 1000);
}

int ApiCommands::apiFanMode(uint8_t mode)
{
    return m_link.api_transfer(NV_API_CMD_FAN_MODE, &mode, 1, nullptr, nullptr, 1000);
}

// Reading and writing share one command code; an empty payload asks for the mode and a one-byte
// payload sets it.
int ApiCommands::apiAudioPhaseRead(uint8_t *mode)
{
    return apiReadByte(NV_API_CMD_AUDIO_PHASE, mode);
}

int ApiCommands::apiAudioPhaseWrite(uint8_t mode)
{
    return apiByteCommand(NV_API_CMD_AUDIO_PHASE, &mode, 1, 1000);
}

// Returns true on failure, unlike the methods that return a code. The payload is three selector
// bytes, the data length and the data: 5 data bytes make a payload of 9 with 5 in its fourth byte.
bool ApiCommands::apiRelay(uint8_t s0, uint8_t s1, uint8_t s2, const uint8_t *data, int length,
                               uint8_t *reply, int *replyLength)
{
    // The bound matches the buffer below, 4 + 96 bytes, and also keeps the length within its
    // single byte. Nothing is sent when it is exceeded.
    if (length < 0 || length > 96)
        return true;
    uint8_t payload[4 + 96];
    payload[0] = s0;
    payload[1] = s1;
    payload[2] = s2;
    payload[3] = uint8_t(length);
    // With a length of zero data may be null, because it is not touched.
    if (length > 0)
        std::memcpy(payload + 4, data, size_t(length));
    return m_link.api_transfer(NV_API_CMD_RELAY, payload, length + 4, reply, replyLength, 20000) != 0;
}

int ApiCommands::apiCode08(uint8_t *reply, int *replyLength)
{
    const uint8_t payload[2] = {0x08, 0x00};
    return m_link.api_transfer(NV_API_CMD_CODE_08, payload, 2, reply, replyLength, 20000);
}

int ApiCommands::apiControllerVersion(uint8_t *reply, int *replyLength)
{
    return m_link.api_transfer(NV_API_CMD_CONTROLLER_VERSION, nullptr, 0, reply, replyLength, 1000);
}

int ApiCommands::apiControllerUpgradeStart(uint16_t checksum)
{
    // High byte first, so a checksum of 0xABCD is sent as AB CD.
    const uint8_t payload[2] = {uint8_t(checksum >> 8), uint8_t(checksum & 0xFF)};
    return apiByteCommand(NV_API_CMD_CONTROLLER_UPGRADE_START, payload, 2, 4000);
}

int ApiCommands::apiControllerUpgradeData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_CONTROLLER_UPGRADE_DATA, data, length, 1000);
}

int ApiCommands::apiControllerUpgradeEnd()
{
    return apiByteCommand(NV_API_CMD_CONTROLLER_UPGRADE_END, nullptr, 0, 1000);
}

// True means failure here and in apiRestart; the transfer's error code is not passed on.
bool ApiCommands::apiUpgradeMode()
{
    return m_link.api_transfer(NV_API_CMD_UPGRADE_MODE, nullptr, 0, nullptr, nullptr, 1000) != 0;
}

bool ApiCommands::apiRestart()
{
    return m_link.api_transfer(NV_API_CMD_RESTART, nullptr, 0, nullptr, nullptr, 1000) != 0;
}

int ApiCommands::apiVideoProcessorVersion(uint8_t *reply, int *replyLength)
{
    return m_link.api_transfer(NV_API_CMD_VIDEO_PROCESSOR_VERSION, nullptr, 0, reply, replyLength, 1000);
}

int ApiCommands::apiVideoProcessorUpgradeStart(uint32_t length)
{
    // writeTrimmedImage treats this command as the erase phase, hence the limit of two minutes
    // compared with 2 s for a data piece.
    return apiWordCommand(NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_START, length, 120000);
}

int ApiCommands::apiVideoProcessorUpgradeData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_DATA, data, length, 2000);
}

int ApiCommands::apiVideoProcessorUpgradeEnd()
{
    return apiByteCommand(NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_END, nullptr, 0, 1000);
}

int ApiCommands::apiSettingsChanged()
{
    // Offers room for a longer reply, whose content and length are both ignored.
    uint8_t reply[64];
    int length = sizeof reply;
    return m_link.api_transfer(NV_API_CMD_SETTINGS_CHANGED, nullptr, 0, reply, &length, 1000);
}

int ApiCommands::apiGetLutSize(uint8_t *size)
{
    return apiReadByte(NV_API_CMD_GET_LUT_SIZE, size);
}

int ApiCommands::apiRadioPassthroughOn(unsigned int timeoutMs)
{
    return m_link.api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_ON, nullptr, 0, nullptr, nullptr, timeoutMs);
}

int ApiCommands::apiRadioPassthroughOff()
{
    return m_link.api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_OFF, nullptr, 0, nullptr, nullptr, 7000);
}

int ApiCommands::apiRadioRestart()
{
    return m_link.api_transfer(NV_API_CMD_RADIO_RESTART, nullptr, 0, nullptr, nullptr, 8000);
}

int ApiCommands::apiUsbDriverVersion(uint8_t *reply, int *replyLength)
{
    return m_link.api_transfer(NV_API_CMD_USB_DRIVER_VERSION, nullptr, 0, reply, replyLength, 1000);
}

int ApiCommands::apiUsbDriverUpgradeStart(uint32_t length)
{
    // Also covers an erase phase, with half the time allowed for the video processor.
    return apiWordCommand(NV_API_CMD_USB_DRIVER_UPGRADE_START, length, 60000);
}

int ApiCommands::apiUsbDriverUpgradeData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_USB_DRIVER_UPGRADE_DATA, data, length, 2000);
}

int ApiCommands::apiUsbDriverUpgradeEnd()
{
    return apiByteCommand(NV_API_CMD_USB_DRIVER_UPGRADE_END, nullptr, 0, 1000);
}

int ApiCommands::apiFlashWriteBegin(uint32_t base)
{
    return apiWordCommand(NV_API_CMD_FLASH_WRITE_BEGIN, base, 120000);
}

int ApiCommands::apiFlashWriteRegionStart(uint32_t address)
{
    return apiWordCommand(NV_API_CMD_FLASH_WRITE_REGION, address, 120000);
}

int ApiCommands::apiFlashWriteData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_FLASH_WRITE_DATA, data, length, 2000);
}

int ApiCommands::apiFlashWriteEnd()
{
    return apiByteCommand(NV_API_CMD_FLASH_WRITE_END, nullptr, 0, 1000);
}

int ApiCommands::apiFlashReadBegin()
{
    return m_link.api_transfer(NV_API_CMD_FLASH_READ_BEGIN, nullptr, 0, nullptr, nullptr, 1000);
}

// The caller's buffer must hold FlashReadBlock bytes. It is cleared first, so after a short or
// failed read it holds no leftovers from an earlier block, but its content must not be used unless
// 0 is returned.
int ApiCommands::apiFlashReadBlock(uint32_t address, uint8_t *block64)
{
    uint8_t payload[4];
    putBigEndian32(payload, address);
    std::memset(block64, 0, FlashReadBlock);
    int length = FlashReadBlock;
    const int rc = m_link.api_transfer(NV_API_CMD_FLASH_READ, payload, 4, block64, &length, 120000);
    // A short block would hand zeros on as flash content.
    if (rc == 0 && length < FlashReadBlock)
        return 1;
    return rc;
}

int ApiCommands::apiFlashReadEnd()
{
    return m_link.api_transfer(NV_API_CMD_FLASH_READ_END, nullptr, 0, nullptr, nullptr, 1000);
}

// ------------------------------------------------------------ readers

int ApiCommands::readIdentity()
{
    // Zero-filled, though all five bytes are required: the last one is the hardware revision.
    uint8_t reply[5] = {};
    int length = sizeof reply;
    if (apiGetIdentity(reply, &length) != 0 || length < 5)
        return 1;
    ModelInfo record;
    record.serialNumber = identityDeviceNumber(reply);
    // The model is the device number without its last five digits: 62400017 / 100000 gives 624.
    record.modelId = qint32(record.serialNumber / 100000);
    record.hwRevision = reply[4];
    // The record is stored only once it is complete, so a failed read leaves the previous one in
    // place.
    m_link.setModelRecord(record);
    return 0;
}

// Common part of the three version readers. The command is passed as a member pointer and size is
// the number of leading bytes that make up the version; it must not exceed the 7-byte buffer.
int ApiCommands::readVersion(int (ApiCommands::*command)(uint8_t *, int *), int size, QByteArray *version)
{
    uint8_t reply[7] = {};
    int length = sizeof reply;
    // A longer reply is accepted and cut to size; a shorter one fails and leaves the output
    // unchanged.
    if ((this->*command)(reply, &length) != 0 || length < size)
        return 1;
    *version = QByteArray(reinterpret_cast<const char *>(reply), size);
    return 0;
}

int ApiCommands::readControllerVersion(QByteArray *version)
{
    return readVersion(&ApiCommands::apiControllerVersion, 2, version);
}

int ApiCommands::readVideoProcessorVersion(QByteArray *version)
{
    return readVersion(&ApiCommands::apiVideoProcessorVersion, 3, version);
}

int ApiCommands::readUsbDriverVersion(QByteArray *version)
{
    return readVersion(&ApiCommands::apiUsbDriverVersion, 3, version);
}

// ------------------------------------------------------------ image writers

int ApiCommands::writeControllerImage(const uint8_t *image, int length, ImageWriteProgress &report)
{
    report.progress(0, 0);
    // The checksum covers the whole image and travels with the start command, ahead of the data.
    const uint16_t checksum = controllerImageChecksum(image, length);
    int rc = 0;
    // The start command is tried up to seven times without a pause, and the last code is returned
    // if none succeeds. Data pieces are not repeated: the first failing one ends the write.
    for (int attempt = 0; attempt < 7; ++attempt) {
        rc = apiControllerUpgradeStart(checksum);
        if (rc == 0)
            break;
    }
    if (rc != 0)
        return rc;

    // Limits the reports to roughly 200 per image: for 200000 bytes one is due every 1000. Below
    // 200 bytes the step is 0 and every piece is reported.
    const int step = length / 200;
    int threshold = step;
    for (int offset = 0; offset < length; offset += ApiChunkSize) {
        rc = apiControllerUpgradeData(image + offset, std::min(ApiChunkSize, length - offset));
        if (rc != 0)
            return rc;
        if (offset >= threshold) {
            threshold += step;
            report.progress(offset, length);
        }
    }
    // The result of the end command is not used, so success is decided by the start command and
    // the data pieces.
    apiControllerUpgradeEnd();
    report.progress(length, length);
    return 0;
}

int ApiCommands::writeVideoProcessorImage(const uint8_t *image, int length, ImageWriteProgress &report)
{
    return writeTrimmedImage(true, image, length, report);
}

int ApiCommands::writeUsbDriverImage(const uint8_t *image, int length, ImageWriteProgress &report)
{
    return writeTrimmedImage(false, image, length, report);
}

// Shared writer for the video processor and the USB driver. It announces the erase, sends the
// start command with the trimmed length, then the data and the end command. A failing command ends
// it with that command's code, a cancel with 1.
int ApiCommands::writeTrimmedImage(bool video, const uint8_t *image, int length, ImageWriteProgress &report)
{
    const int trimmed = trimmedLength(image, length);
    // The trimmed length is what the device is told and sent. For the USB driver the erase phase
    // still shows the full length as its total.
    const int shownTotal = video ? trimmed : length;
    report.progress(0, shownTotal);

    // Divides the total into timer steps for the erase display: 750000 bytes of video image give
    // 2000 per step.
    const int timerStep = shownTotal / (video ? 375 : 60);
    // The start command blocks until the device answers, so the display has to run from a timer
    // until eraseFinished stops it. That call comes before the result check, so the timer is also
    // stopped after a failure.
    report.eraseStarted(timerStep, shownTotal);
    int rc = video ? apiVideoProcessorUpgradeStart(uint32_t(trimmed)) : apiUsbDriverUpgradeStart(uint32_t(trimmed));
    const int shownSteps = report.eraseFinished();
    if (rc != 0)
        return rc;

    // Continue from what the timer showed, never beyond the end.
    const qint64 erased = std::min<qint64>(qint64(shownSteps) * timerStep, trimmed);
    // Sets the spacing of the reports: about a thousand for the video processor and two hundred
    // for the USB driver. If a piece is larger than the step, each piece after the first gives a
    // report.
    const int step = video ? trimmed / 1000 : length / 200;
    int threshold = step;
    for (int offset = 0; offset < trimmed; offset += ApiChunkSize) {
        const int piece = std::min(ApiChunkSize, trimmed - offset);
        rc = video ? apiVideoProcessorUpgradeData(image + offset, piece) : apiUsbDriverUpgradeData(image + offset, piece);
        if (rc != 0)
            return rc;
        // Asked after the piece was accepted; a cancel leaves without sending the end command.
        if (report.cancelled())
            return 1;
        if (offset >= threshold) {
            threshold += step;
            // Maps the bytes sent onto the part of the bar that the erase left over. With 750000
            // bytes and 200000 already shown, offset 375000 gives 200000 + 550000 / 2 = 475000.
            // The 64-bit start value keeps the product from overflowing, and the loop does not run
            // for a length of zero.
            report.progress(erased + (trimmed - erased) * offset / trimmed, trimmed);
        }
    }
    // Here the end command counts: if it fails, the write fails and the final report is not sent.
    rc = video ? apiVideoProcessorUpgradeEnd() : apiUsbDriverUpgradeEnd();
    if (rc != 0)
        return rc;
    report.progress(trimmed, trimmed);
    return 0;
}

// ------------------------------------------------------------ flash area

int ApiCommands::writeFlashRegionRaw(uint32_t address, const uint8_t *data, int length)
{
    // Sent even when there is no data, so an empty region is still announced to the device.
    int rc = apiFlashWriteRegionStart(address);
    if (rc != 0)
        return rc;
    // What trimming removes is not sent; for an empty region trimmedLength is not called at all.
    const int trimmed = length > 0 ? trimmedLength(data, length) : 0;
    for (int offset = 0; offset < trimmed; offset += ApiChunkSize) {
        rc = apiFlashWriteData(data + offset, std::min(ApiChunkSize, trimmed - offset));
        if (rc != 0)
            return rc;
    }
    return 0;
}

int ApiCommands::writeFlashRegion(uint32_t address, const QByteArray &data)
{
    return writeFlashRegionRaw(address, reinterpret_cast<const uint8_t *>(data.constData()), data.size());
}

// Appends to the output without clearing it, so after a failure it still holds the blocks read
// before. The read begin and end commands are up to the caller.
int ApiCommands::readFlash(uint32_t address, int length, QByteArray *out)
{
    uint8_t block[FlashReadBlock];
    for (int done = 0; done < length; done += FlashReadBlock) {
        const int rc = apiFlashReadBlock(address + uint32_t(done), block);
        if (rc != 0)
            return rc;
        // Whole blocks are read and the last one is cut: for 100 bytes in 64-byte blocks, 64 and
        // then 36 are appended.
        out->append(reinterpret_cast<const char *>(block), std::min(FlashReadBlock, length - done));
    }
    return 0;
}
