// The upgrade batch of a pass: components in their fixed order, restarts
// and reconnection between them, and the controller flash through the DFU
// bootloader.
#include "apiprotocol.h"
#include "kitecommsthread.h"

#include "kite_clock.h"

#include <QTemporaryFile>

using namespace kite;

namespace {

const uint8_t *bytesOf(const QByteArray *image)
{
    return reinterpret_cast<const uint8_t *>(image->constData());
}

}  // namespace

// An image writer's reports as the worker's signals; a cleared upgrade
// word is the operator's cancel.
class KiteCommsThread::WriteReport : public ImageWriteProgress {
public:
    WriteReport(KiteCommsThread &worker, int fileId) : m_worker(worker), m_fileId(fileId) {}

    void progress(qint64 done, qint64 total) override { emit m_worker.upgradeProgess(done, total, m_fileId); }
    void eraseStarted(int stepSize, int total) override
    {
        m_worker.m_timerStepCounter = 0;
        m_worker.m_timerStepSize = stepSize;
        m_worker.m_timerTotal = total;
        emit m_worker.upgradeProgressByTimer(true, m_fileId);
    }
    int eraseFinished() override
    {
        emit m_worker.upgradeProgressByTimer(false, m_fileId);
        return m_worker.m_timerStepCounter;
    }
    bool cancelled() override { return m_worker.m_upgradeWord.load() == 0; }

private:
    KiteCommsThread &m_worker;
    int m_fileId;
};

void KiteCommsThread::upgradeStepSucceeded(int bit)
{
    m_upgradeWord &= ~quint32(bit);
    emit upgradeFinished(true, bit);
}

void KiteCommsThread::upgradeStepFailed(int bit)
{
    m_upgradeWord = 0;
    emit upgradeFinished(false, bit);
}

bool KiteCommsThread::upgradePending(int bit) const
{
    return (m_upgradeWord.load() & quint32(bit)) != 0;
}

bool KiteCommsThread::flashControllerInBootloader()
{
    const bool directly = m_link.mode() == DfuBootloader;
    debugOutput(QStringLiteral("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"));
    const QByteArray image = m_controllerImage ? *m_controllerImage : QByteArray();
    QTemporaryFile file;
    if (!m_controllerImage || !file.open()) {
        if (directly)
            debugOutput(QStringLiteral("Failed to open QTemporaryFile\n"));
        upgradeStepFailed(FileControllerDfu);
        return false;
    }
    // The tool reads Intel HEX only; a raw image is converted.
    const QByteArray hex = dfuToolImage(image);
    const bool written = file.write(hex) == hex.size() && file.flush();
    emit upgradeProgess(0, image.size(), FileControllerDfu);
    if (!written || flashControllerWithDfuTool(file.fileName()) != 0) {
        upgradeStepFailed(FileControllerDfu);
        return false;
    }
    emit upgradeProgess(image.size(), image.size(), FileControllerDfu);
    upgradeStepSucceeded(FileControllerDfu);
    return true;
}

bool KiteCommsThread::reconnectQuietly(int tries)
{
    for (int i = 0; i < tries; ++i) {
        kite_clock_sleep_ms(2000);
        if (connectApi(true))
            return true;
    }
    m_upgradeWord = 0;
    emit upgradeFinished(false, FileDeviceNotBack);
    emit connectionChange(false, ApiDevice);
    return false;
}

bool KiteCommsThread::waitForBootloaderAndFlash()
{
    const int mode = m_link.mode();
    const qlonglong size = m_controllerImage ? m_controllerImage->size() : 0;
    emit upgradeProgess(-1, size, FileControllerDfu);
    if (mode == ApiDevice)
        closeApi(true, true);
    else
        closeKite(true, true);

    bool found = false;
    for (int i = 0; i < 90; ++i) {
        kite_clock_sleep_ms(1000);
        if (m_link.probe_dfu_bootloader()) {
            found = true;
            break;
        }
        if (m_upgradeWord.load() == 0)
            break;
    }
    if (!found) {
        m_upgradeWord = 0;
        emit upgradeFinished(false, FileControllerDfu);
        return false;
    }
    if (!flashControllerInBootloader())
        return false;

    if (!reconnectQuietly(5))
        return false;
    if (mode == ApiDevice) {
        m_commands.apiUpgradeMode();
        return true;
    }
    // A first-generation unit whose controller is now a second-generation
    // one: report it gone; the next detection pass opens it anew.
    closeApi(false, false);
    return false;
}

void KiteCommsThread::serveUpgradeRequests()
{
    m_commands.apiUpgradeMode();
    bool batch = true;
    if (upgradePending(FileControllerDfu))
        batch = waitForBootloaderAndFlash() && m_link.isConnected();

    if (upgradePending(FileControllerApi)) {
        debugOutput(QStringLiteral("Upgrade Status - starting XMega upgrade\n"));
        const QByteArray *image = m_controllerImage;
        WriteReport report(*this, FileControllerApi);
        if (image && m_commands.writeControllerImage(bytesOf(image), image->size(), report) == 0) {
            upgradeStepSucceeded(FileControllerApi);
            m_controllerVersionRetrieved = false;
        } else {
            upgradeStepFailed(FileControllerApi);
        }
    }

    if (upgradePending(FileVideoProcessor)) {
        debugOutput(QStringLiteral("Upgrade Status - starting FPGA upgrade\n"));
        const QByteArray *image = m_videoProcessorImage;
        WriteReport report(*this, FileVideoProcessor);
        const int rc = image ? m_commands.writeVideoProcessorImage(bytesOf(image), image->size(), report) : 1;
        writeRestartStamp();
        kite_clock_sleep_ms(2000);
        if (rc == 0) {
            upgradeStepSucceeded(FileVideoProcessor);
            m_videoProcessorVersionRetrieved = false;
            m_lutRereadPending = true;
            if (upgradePending(FileUsbDriver | FileRadio1 | FileRadio2 | FileStorage)) {
                m_commands.apiRestart();
                closeApi(true, true);
                if (reconnectQuietly(9))
                    m_commands.apiUpgradeMode();
                else
                    batch = false;
            }
        } else {
            upgradeStepFailed(FileVideoProcessor);
        }
    }

    if (upgradePending(FileUsbDriver)) {
        debugOutput(QStringLiteral("Upgrade Status - starting FX3 upgrade\n"));
        const QByteArray *image = m_usbDriverImage;
        WriteReport report(*this, FileUsbDriver);
        if (image && m_commands.writeUsbDriverImage(bytesOf(image), image->size(), report) == 0) {
            upgradeStepSucceeded(FileUsbDriver);
            m_usbDriverVersionRetrieved = false;
        } else {
            upgradeStepFailed(FileUsbDriver);
        }
    }

    serveRadioUpgradeSteps();

    if (batch && m_link.isConnected()) {
        writeRestartStamp();
        m_commands.apiRestart();
    }
}

void KiteCommsThread::serveRadioUpgradeSteps()
{
    if (upgradePending(FileRadio1)) {
        debugOutput(QStringLiteral("Upgrade Status - starting APP upgrade\n"));
        WriteReport report(*this, FileRadio1);
        if (m_radio.upgradeApplication(m_radio1Image, m_radio1Loader, report) == 0) {
            upgradeStepSucceeded(FileRadio1);
            m_radio1VersionRetrieved = false;
        } else {
            upgradeStepFailed(FileRadio1);
        }
    }
    if (upgradePending(FileRadio2)) {
        debugOutput(QStringLiteral("Upgrade Status - starting MAC upgrade\n"));
        kite_clock_sleep_ms(5000);
        WriteReport report(*this, FileRadio2);
        if (m_radio.upgradeMac(m_radio2Image, report) == 0) {
            upgradeStepSucceeded(FileRadio2);
            m_radio2VersionRetrieved = false;
        } else {
            upgradeStepFailed(FileRadio2);
        }
    }
    if (upgradePending(FileStorage)) {
        debugOutput(QStringLiteral("Upgrade Status - starting Storage upgrade\n"));
        if (m_radio.upgradeStorage(m_storageImage) == 0)
            upgradeStepSucceeded(FileStorage);
        else
            upgradeStepFailed(FileStorage);
    }
}

void KiteCommsThread::serveFirstGenerationUpgrades()
{
    const bool batch = m_upgradeWord.load() != 0;
    if (upgradePending(FileControllerDfu))
        waitForBootloaderAndFlash();
    if (m_link.isConnected() && m_link.mode() == Radio1Device)
        serveRadioUpgradeSteps();
    if (!batch)
        return;
    if (!m_link.isConnected()) {
        m_link.setMode(NoDevice);
        emit connectionChange(false, NoDevice);
    } else if (m_side == 2 && modelInfo().modelId > 623) {
        m_modelRetrieved = false;
        m_controllerVersionRetrieved = false;
        m_sideRetrieved = false;
        m_radio1VersionRetrieved = false;
        m_radio2VersionRetrieved = false;
        m_channelsRetrieved = false;
        m_regionRetrieved = false;
    } else {
        radioRestartAndReconnect();
    }
}
