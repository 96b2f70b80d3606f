// The second-generation command set over the link: one method per command
// (0 = success unless noted), the identity and version readers, the three
// image writers and the flash area.
#pragma once

#include <QByteArray>

#include <cstdint>

class DeviceLink;

// How an image writer reports its progress and learns of a cancel.
class ImageWriteProgress {
public:
    virtual ~ImageWriteProgress() = default;
    virtual void progress(qint64 done, qint64 total) = 0;
    // The erase that opens a write takes up to a minute or two without a
    // word from the device; it is shown by a timer with these values.
    virtual void eraseStarted(int stepSize, int total) = 0;
    // The erase has ended: how many timer steps were shown.
    virtual int eraseFinished() = 0;
    virtual bool cancelled() = 0;
};

class ApiCommands {
public:
    explicit ApiCommands(DeviceLink &link) : m_link(link) {}

    DeviceLink &link() { return m_link; }

    int apiPing();
    int apiGetIdentity(uint8_t *reply, int *replyLength);
    int apiFanMode(uint8_t mode);
    int apiAudioPhaseRead(uint8_t *mode);
    int apiAudioPhaseWrite(uint8_t mode);
    bool apiRelay(uint8_t s0, uint8_t s1, uint8_t s2, const uint8_t *data, int length, uint8_t *reply,
                  int *replyLength);  // true on failure
    int apiCode08(uint8_t *reply, int *replyLength);
    int apiControllerVersion(uint8_t *reply, int *replyLength);
    int apiControllerUpgradeStart(uint16_t checksum);
    int apiControllerUpgradeData(const uint8_t *data, int length);
    int apiControllerUpgradeEnd();
    bool apiUpgradeMode();  // true on failure
    bool apiRestart();      // true on failure
    int apiVideoProcessorVersion(uint8_t *reply, int *replyLength);
    int apiVideoProcessorUpgradeStart(uint32_t length);
    int apiVideoProcessorUpgradeData(const uint8_t *data, int length);
    int apiVideoProcessorUpgradeEnd();
    int apiSettingsChanged();
    int apiGetLutSize(uint8_t *size);
    int apiRadioPassthroughOn(unsigned int timeoutMs = 7000);
    int apiRadioPassthroughOff();
    int apiRadioRestart();
    int apiUsbDriverVersion(uint8_t *reply, int *replyLength);
    int apiUsbDriverUpgradeStart(uint32_t length);
    int apiUsbDriverUpgradeData(const uint8_t *data, int length);
    int apiUsbDriverUpgradeEnd();
    int apiFlashWriteBegin(uint32_t base);
    int apiFlashWriteRegionStart(uint32_t address);
    int apiFlashWriteData(const uint8_t *data, int length);
    int apiFlashWriteEnd();
    int apiFlashReadBegin();
    int apiFlashReadBlock(uint32_t address, uint8_t *block64);
    int apiFlashReadEnd();

    // Identity and version readers: 0 success, 1 failure; outputs are
    // written only on success.  The identity goes to the link's model
    // record.
    int readIdentity();
    int readControllerVersion(QByteArray *version);      // 2 bytes
    int readVideoProcessorVersion(QByteArray *version);  // 3 bytes
    int readUsbDriverVersion(QByteArray *version);       // 3 bytes

    // Image writers: 0, 1 (cancelled) or the failing command's result.
    // The controller image is not cancelled.
    int writeControllerImage(const uint8_t *image, int length, ImageWriteProgress &report);
    int writeVideoProcessorImage(const uint8_t *image, int length, ImageWriteProgress &report);
    int writeUsbDriverImage(const uint8_t *image, int length, ImageWriteProgress &report);

    // Flash area: region write (trimmed), n bytes read (not bracketed).
    int writeFlashRegion(uint32_t address, const QByteArray &data);
    int readFlash(uint32_t address, int length, QByteArray *out);

private:
    int apiByteCommand(uint8_t cmd, const uint8_t *payload, int length, unsigned int timeoutMs);
    int apiWordCommand(uint8_t cmd, uint32_t value, unsigned int timeoutMs);
    int apiReadByte(uint8_t cmd, uint8_t *value);
    int readVersion(int (ApiCommands::*command)(uint8_t *, int *), int size, QByteArray *version);
    int writeTrimmedImage(bool videoProcessor, const uint8_t *image, int length, ImageWriteProgress &report);
    int writeFlashRegionRaw(uint32_t address, const uint8_t *data, int length);

    DeviceLink &m_link;
};
