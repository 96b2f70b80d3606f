// The second-generation command set: one method per command, the identity
// and version readers, the image writers and the flash area access.
#include "apiprotocol.h"
#include "kitecommsthread.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>

using namespace kite;

namespace {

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
int KiteCommsThread::apiByteCommand(uint8_t cmd, const uint8_t *payload, int length, unsigned int timeoutMs)
{
    uint8_t reply[1];
    int replyLength = sizeof reply;
    return api_transfer(cmd, payload, length, reply, &replyLength, timeoutMs);
}

// The same with a 32-bit big-endian argument (lengths, addresses).
int KiteCommsThread::apiWordCommand(uint8_t cmd, uint32_t value, unsigned int timeoutMs)
{
    uint8_t payload[4];
    putBigEndian32(payload, value);
    return apiByteCommand(cmd, payload, 4, timeoutMs);
}

// A one-byte read; a reply without its byte is a failure.
int KiteCommsThread::apiReadByte(uint8_t cmd, uint8_t *value)
{
    uint8_t reply[1] = {0};
    int length = sizeof reply;
    const int rc = api_transfer(cmd, nullptr, 0, reply, &length, 1000);
    if (rc == 0 && length < 1)
        return 1;
    if (rc == 0)
        *value = reply[0];
    return rc;
}

int KiteCommsThread::apiPing()
{
    return api_transfer(NV_API_CMD_PING, nullptr, 0, nullptr, nullptr, 1000);
}

int KiteCommsThread::apiGetIdentity(uint8_t *reply, int *replyLength)
{
    return api_transfer(NV_API_CMD_GET_IDENTITY, nullptr, 0, reply, replyLength, 1000);
}

int KiteCommsThread::apiFanMode(uint8_t mode)
{
    return api_transfer(NV_API_CMD_FAN_MODE, &mode, 1, nullptr, nullptr, 1000);
}

int KiteCommsThread::apiAudioPhaseRead(uint8_t *mode)
{
    return apiReadByte(NV_API_CMD_AUDIO_PHASE, mode);
}

int KiteCommsThread::apiAudioPhaseWrite(uint8_t mode)
{
    return apiByteCommand(NV_API_CMD_AUDIO_PHASE, &mode, 1, 1000);
}

bool KiteCommsThread::apiRelay(uint8_t s0, uint8_t s1, uint8_t s2, const uint8_t *data, int length,
                               uint8_t *reply, int *replyLength)
{
    if (length < 0 || length > 96)
        return true;
    uint8_t payload[4 + 96];
    payload[0] = s0;
    payload[1] = s1;
    payload[2] = s2;
    payload[3] = uint8_t(length);
    if (length > 0)
        std::memcpy(payload + 4, data, size_t(length));
    return api_transfer(NV_API_CMD_RELAY, payload, length + 4, reply, replyLength, 20000) != 0;
}

int KiteCommsThread::apiCode08(uint8_t *reply, int *replyLength)
{
    const uint8_t payload[2] = {0x08, 0x00};
    return api_transfer(NV_API_CMD_CODE_08, payload, 2, reply, replyLength, 20000);
}

int KiteCommsThread::apiControllerVersion(uint8_t *reply, int *replyLength)
{
    return api_transfer(NV_API_CMD_CONTROLLER_VERSION, nullptr, 0, reply, replyLength, 1000);
}

int KiteCommsThread::apiControllerUpgradeStart(uint16_t checksum)
{
    const uint8_t payload[2] = {uint8_t(checksum >> 8), uint8_t(checksum & 0xFF)};
    return apiByteCommand(NV_API_CMD_CONTROLLER_UPGRADE_START, payload, 2, 4000);
}

int KiteCommsThread::apiControllerUpgradeData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_CONTROLLER_UPGRADE_DATA, data, length, 1000);
}

int KiteCommsThread::apiControllerUpgradeEnd()
{
    return apiByteCommand(NV_API_CMD_CONTROLLER_UPGRADE_END, nullptr, 0, 1000);
}

bool KiteCommsThread::apiUpgradeMode()
{
    return api_transfer(NV_API_CMD_UPGRADE_MODE, nullptr, 0, nullptr, nullptr, 1000) != 0;
}

bool KiteCommsThread::apiRestart()
{
    return api_transfer(NV_API_CMD_RESTART, nullptr, 0, nullptr, nullptr, 1000) != 0;
}

int KiteCommsThread::apiVideoProcessorVersion(uint8_t *reply, int *replyLength)
{
    return api_transfer(NV_API_CMD_VIDEO_PROCESSOR_VERSION, nullptr, 0, reply, replyLength, 1000);
}

int KiteCommsThread::apiVideoProcessorUpgradeStart(uint32_t length)
{
    return apiWordCommand(NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_START, length, 120000);
}

int KiteCommsThread::apiVideoProcessorUpgradeData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_DATA, data, length, 2000);
}

int KiteCommsThread::apiVideoProcessorUpgradeEnd()
{
    return apiByteCommand(NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_END, nullptr, 0, 1000);
}

int KiteCommsThread::apiSettingsChanged()
{
    uint8_t reply[64];
    int length = sizeof reply;
    return api_transfer(NV_API_CMD_SETTINGS_CHANGED, nullptr, 0, reply, &length, 1000);
}

int KiteCommsThread::apiGetLutSize(uint8_t *size)
{
    return apiReadByte(NV_API_CMD_GET_LUT_SIZE, size);
}

int KiteCommsThread::apiRadioPassthroughOn(unsigned int timeoutMs)
{
    return api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_ON, nullptr, 0, nullptr, nullptr, timeoutMs);
}

int KiteCommsThread::apiRadioPassthroughOff()
{
    return api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_OFF, nullptr, 0, nullptr, nullptr, 7000);
}

int KiteCommsThread::apiRadioRestart()
{
    return api_transfer(NV_API_CMD_RADIO_RESTART, nullptr, 0, nullptr, nullptr, 8000);
}

int KiteCommsThread::apiUsbDriverVersion(uint8_t *reply, int *replyLength)
{
    return api_transfer(NV_API_CMD_USB_DRIVER_VERSION, nullptr, 0, reply, replyLength, 1000);
}

int KiteCommsThread::apiUsbDriverUpgradeStart(uint32_t length)
{
    return apiWordCommand(NV_API_CMD_USB_DRIVER_UPGRADE_START, length, 60000);
}

int KiteCommsThread::apiUsbDriverUpgradeData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_USB_DRIVER_UPGRADE_DATA, data, length, 2000);
}

int KiteCommsThread::apiUsbDriverUpgradeEnd()
{
    return apiByteCommand(NV_API_CMD_USB_DRIVER_UPGRADE_END, nullptr, 0, 1000);
}

int KiteCommsThread::apiFlashWriteBegin(uint32_t base)
{
    return apiWordCommand(NV_API_CMD_FLASH_WRITE_BEGIN, base, 120000);
}

int KiteCommsThread::apiFlashWriteRegionStart(uint32_t address)
{
    return apiWordCommand(NV_API_CMD_FLASH_WRITE_REGION, address, 120000);
}

int KiteCommsThread::apiFlashWriteData(const uint8_t *data, int length)
{
    return apiByteCommand(NV_API_CMD_FLASH_WRITE_DATA, data, length, 2000);
}

int KiteCommsThread::apiFlashWriteEnd()
{
    return apiByteCommand(NV_API_CMD_FLASH_WRITE_END, nullptr, 0, 1000);
}

int KiteCommsThread::apiFlashReadBegin()
{
    return api_transfer(NV_API_CMD_FLASH_READ_BEGIN, nullptr, 0, nullptr, nullptr, 1000);
}

int KiteCommsThread::apiFlashReadBlock(uint32_t address, uint8_t *block64)
{
    uint8_t payload[4];
    putBigEndian32(payload, address);
    std::memset(block64, 0, FlashReadBlock);
    int length = FlashReadBlock;
    const int rc = api_transfer(NV_API_CMD_FLASH_READ, payload, 4, block64, &length, 120000);
    // A short block would hand zeros on as flash content.
    if (rc == 0 && length < FlashReadBlock)
        return 1;
    return rc;
}

int KiteCommsThread::apiFlashReadEnd()
{
    return api_transfer(NV_API_CMD_FLASH_READ_END, nullptr, 0, nullptr, nullptr, 1000);
}

// ------------------------------------------------------------ readers

int KiteCommsThread::readIdentity()
{
    uint8_t reply[5] = {};
    int length = sizeof reply;
    if (apiGetIdentity(reply, &length) != 0 || length < 5)
        return 1;
    const uint32_t number = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16
        | uint32_t(reply[3]) << 24;
    QMutexLocker lock(&m_mutex);
    m_modelInfo.serialNumber = number;
    m_modelInfo.modelId = qint32(number / 100000);
    m_modelInfo.hwRevision = reply[4];
    return 0;
}

int KiteCommsThread::readControllerVersion()
{
    uint8_t reply[7] = {};
    int length = sizeof reply;
    if (apiControllerVersion(reply, &length) != 0 || length < 2)
        return 1;
    QMutexLocker lock(&m_mutex);
    m_controllerVersion = QByteArray(reinterpret_cast<const char *>(reply), 2);
    return 0;
}

int KiteCommsThread::readVideoProcessorVersion()
{
    uint8_t reply[7] = {};
    int length = sizeof reply;
    if (apiVideoProcessorVersion(reply, &length) != 0 || length < 3)
        return 1;
    QMutexLocker lock(&m_mutex);
    m_videoProcessorVersion = QByteArray(reinterpret_cast<const char *>(reply), 3);
    return 0;
}

int KiteCommsThread::readUsbDriverVersion()
{
    uint8_t reply[7] = {};
    int length = sizeof reply;
    if (apiUsbDriverVersion(reply, &length) != 0 || length < 3)
        return 1;
    QMutexLocker lock(&m_mutex);
    m_usbDriverVersion = QByteArray(reinterpret_cast<const char *>(reply), 3);
    return 0;
}

// ------------------------------------------------------------ image writers

int KiteCommsThread::writeControllerImage(const uint8_t *image, int length)
{
    emit upgradeProgess(0, 0, FileControllerApi);
    const uint16_t checksum = controllerImageChecksum(image, length);
    int rc = 0;
    for (int attempt = 0; attempt < 7; ++attempt) {
        rc = apiControllerUpgradeStart(checksum);
        if (rc == 0)
            break;
    }
    if (rc != 0)
        return rc;

    const int step = length / 200;
    int threshold = step;
    for (int offset = 0; offset < length; offset += ApiChunkSize) {
        rc = apiControllerUpgradeData(image + offset, std::min(ApiChunkSize, length - offset));
        if (rc != 0)
            return rc;
        if (offset >= threshold) {
            threshold += step;
            emit upgradeProgess(offset, length, FileControllerApi);
        }
    }
    apiControllerUpgradeEnd();
    emit upgradeProgess(length, length, FileControllerApi);
    return 0;
}

int KiteCommsThread::writeVideoProcessorImage(const uint8_t *image, int length)
{
    return writeTrimmedImage(FileVideoProcessor, image, length);
}

int KiteCommsThread::writeUsbDriverImage(const uint8_t *image, int length)
{
    return writeTrimmedImage(FileUsbDriver, image, length);
}

int KiteCommsThread::writeTrimmedImage(int fileId, const uint8_t *image, int length)
{
    const bool video = fileId == FileVideoProcessor;
    const int trimmed = trimmedLength(image, length);
    const int shownTotal = video ? trimmed : length;
    emit upgradeProgess(0, shownTotal, fileId);

    // The erase takes up to a minute or two without a word from the
    // device; the window animates it with these three values.
    m_timerStepCounter = 0;
    m_timerStepSize = shownTotal / (video ? 375 : 60);
    m_timerTotal = shownTotal;
    emit upgradeProgressByTimer(true, fileId);
    int rc = video ? apiVideoProcessorUpgradeStart(uint32_t(trimmed)) : apiUsbDriverUpgradeStart(uint32_t(trimmed));
    emit upgradeProgressByTimer(false, fileId);
    if (rc != 0)
        return rc;

    // Continue from what the timer showed, never beyond the end.
    const qint64 erased = std::min<qint64>(qint64(m_timerStepCounter) * m_timerStepSize, trimmed);
    const int step = video ? trimmed / 1000 : length / 200;
    int threshold = step;
    for (int offset = 0; offset < trimmed; offset += ApiChunkSize) {
        const int piece = std::min(ApiChunkSize, trimmed - offset);
        rc = video ? apiVideoProcessorUpgradeData(image + offset, piece) : apiUsbDriverUpgradeData(image + offset, piece);
        if (rc != 0)
            return rc;
        if (m_upgradeWord.load() == 0)
            return 1;
        if (offset >= threshold) {
            threshold += step;
            emit upgradeProgess(erased + (trimmed - erased) * offset / trimmed, trimmed, fileId);
        }
    }
    rc = video ? apiVideoProcessorUpgradeEnd() : apiUsbDriverUpgradeEnd();
    if (rc != 0)
        return rc;
    emit upgradeProgess(trimmed, trimmed, fileId);
    return 0;
}

// ------------------------------------------------------------ flash area

int KiteCommsThread::writeFlashRegionRaw(uint32_t address, const uint8_t *data, int length)
{
    int rc = apiFlashWriteRegionStart(address);
    if (rc != 0)
        return rc;
    const int trimmed = length > 0 ? trimmedLength(data, length) : 0;
    for (int offset = 0; offset < trimmed; offset += ApiChunkSize) {
        rc = apiFlashWriteData(data + offset, std::min(ApiChunkSize, trimmed - offset));
        if (rc != 0)
            return rc;
    }
    return 0;
}

int KiteCommsThread::writeFlashRegion(uint32_t address, const QByteArray &data)
{
    return writeFlashRegionRaw(address, reinterpret_cast<const uint8_t *>(data.constData()), data.size());
}

int KiteCommsThread::readFlash(uint32_t address, int length, QByteArray *out)
{
    uint8_t block[FlashReadBlock];
    for (int done = 0; done < length; done += FlashReadBlock) {
        const int rc = apiFlashReadBlock(address + uint32_t(done), block);
        if (rc != 0)
            return rc;
        out->append(reinterpret_cast<const char *>(block), std::min(FlashReadBlock, length - done));
    }
    return 0;
}
