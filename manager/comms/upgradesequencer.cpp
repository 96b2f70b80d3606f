/*
 * Works through the upgrade word, in which a set bit is a step still to be done. A step that
 * succeeds clears its own bit, while a failure clears the whole word, so the steps after it find
 * nothing pending and are skipped. The image writers report through WriteReport, which turns their
 * calls into worker signals and reads a cleared word as a cancel. Controller flashing leaves the
 * normal connection, waits for the bootloader, runs the DFU tool and reconnects. Successful steps
 * also reset the worker's flags for what they changed, so that old values are not kept.
 */
#include "upgradesequencer.h"

#include "apiprotocol.h"
#include "dfutool.h"
#include "instanceguard.h"
#include "kite_clock.h"
#include "kitecommsthread.h"

#include <QTemporaryFile>

#include <atomic>

using namespace kite;

namespace {

// The pointer is borrowed from the array and the array must exist; callers test the image for null
// first.
const uint8_t *bytesOf(const QByteArray *image)
{
    return reinterpret_cast<const uint8_t *>(image->constData());
}

// Marks the worker busy with upgrade steps for as long as it lives; the
// entry points nest.
class Running {
public:
    // exchange sets the flag and returns what it was before. A nested instance therefore restores
    // true when it ends, and the flag drops back only when the outermost one is destroyed.
    explicit Running(std::atomic<bool> &flag) : m_flag(flag), m_before(flag.exchange(true)) {}
    ~Running() { m_flag = m_before; }

private:
    std::atomic<bool> &m_flag;
    bool m_before;
};

}  // namespace

// An image writer's reports as the worker's signals; a cleared upgrade
// word is the operator's cancel.
class UpgradeSequencer::WriteReport : public ImageWriteProgress {
public:
    WriteReport(KiteCommsThread &worker, int fileId) : m_worker(worker), m_fileId(fileId) {}

    void progress(qint64 done, qint64 total) override { emit m_worker.upgradeProgess(done, total, m_fileId); }
    // The counter is zeroed before the signal goes out, so timer steps shown for this erase start
    // from zero.
    void eraseStarted(int stepSize, int total) override
    {
        m_worker.m_timerStepCounter = 0;
        m_worker.m_timerStepSize = stepSize;
        m_worker.m_timerTotal = total;
        emit m_worker.upgradeProgressByTimer(true, m_fileId);
    }
    // Hands back how many timer steps were shown, which the writer uses as the starting point for
    // its own progress figures.
    int eraseFinished() override
    {
        emit m_worker.upgradeProgressByTimer(false, m_fileId);
        return m_worker.m_timerStepCounter;
    }
    // writeTrimmedImage asks this after each piece it has sent, so a cancel takes effect between
    // two pieces.
    bool cancelled() override { return m_worker.m_upgradeWord.load() == 0; }

private:
    KiteCommsThread &m_worker;
    int m_fileId;
};

void UpgradeSequencer::upgradeStepSucceeded(int bit)
{
    // Only this step's bit is removed; the other requested steps stay pending.
    m_worker.m_upgradeWord &= ~quint32(bit);
    emit m_worker.upgradeFinished(true, bit);
}

void UpgradeSequencer::upgradeStepFailed(int bit)
{
    // Clearing everything keeps later components from being written on top of a failed one.
    m_worker.m_upgradeWord = 0;
    emit m_worker.upgradeFinished(false, bit);
}

// The argument may combine several bits; the answer is true if at least one of them is set.
bool UpgradeSequencer::upgradePending(int bit) const
{
    return (m_worker.m_upgradeWord.load() & quint32(bit)) != 0;
}

// A missing image is turned into an input with an error text, so both cases take the same refusal
// path. On false the failure has already been signalled and the word cleared, so callers just
// return.
bool UpgradeSequencer::controllerImageUsable(DfuToolInput *input)
{
    *input = m_worker.m_controllerImage ? dfuToolInput(*m_worker.m_controllerImage)
                                        : DfuToolInput{QByteArray(), QStringLiteral("no image")};
    if (input->error.isEmpty())
        return true;
    m_worker.debugOutput(QStringLiteral("Upgrade Status - Controller image refused: %1\n").arg(input->error));
    upgradeStepFailed(KiteCommsThread::FileControllerDfu);
    return false;
}

bool UpgradeSequencer::flashControllerInBootloader()
{
    Running running(m_worker.m_upgradeRunning);
    // Only affects logging: it tells a device that was already in its bootloader from one that was
    // brought there by waitForBootloaderAndFlash.
    const bool directly = m_link.mode() == KiteCommsThread::DfuBootloader;
    m_worker.debugOutput(QStringLiteral("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"));
    DfuToolInput input;
    // Checked here as well because this method can be entered directly; it also guarantees that
    // the image pointer used next is not null.
    if (!controllerImageUsable(&input))
        return false;
    const qint64 size = m_worker.m_controllerImage->size();
    // The file is deleted when this object goes out of scope, so the tool has to be finished with
    // it before the method returns.
    QTemporaryFile file;
    if (!file.open()) {
        if (directly)
            m_worker.debugOutput(QStringLiteral("Failed to open QTemporaryFile\n"));
        upgradeStepFailed(KiteCommsThread::FileControllerDfu);
        return false;
    }
    // The tool opens the file by name, so the buffered data must be flushed first. A short write
    // counts as a failure and the tool is not started.
    const bool written = file.write(input.hex) == input.hex.size() && file.flush();
    emit m_worker.upgradeProgess(0, size, KiteCommsThread::FileControllerDfu);
    if (!written || m_dfuTool.flashControllerWithDfuTool(file.fileName()) != 0) {
        upgradeStepFailed(KiteCommsThread::FileControllerDfu);
        return false;
    }
    emit m_worker.upgradeProgess(size, size, KiteCommsThread::FileControllerDfu);
    upgradeStepSucceeded(KiteCommsThread::FileControllerDfu);
    return true;
}

// Sleeps two seconds before each try, so 5 tries wait at least 10 s and 9 tries at least 18 s.
// When no try succeeds it clears the word and signals the loss itself; callers need not report it
// again.
bool UpgradeSequencer::reconnectQuietly(int tries)
{
    for (int i = 0; i < tries; ++i) {
        kite_clock_sleep_ms(2000);
        if (m_worker.connectApi(true))
            return true;
    }
    m_worker.m_upgradeWord = 0;
    emit m_worker.upgradeFinished(false, KiteCommsThread::FileDeviceNotBack);
    emit m_worker.connectionChange(false, KiteCommsThread::ApiDevice);
    return false;
}

bool UpgradeSequencer::waitForBootloaderAndFlash()
{
    Running running(m_worker.m_upgradeRunning);
    // A bad image fails before the operator is asked to reset the device.
    DfuToolInput input;
    if (!controllerImageUsable(&input))
        return false;
    // Remembered before closing, because it selects the close call here and the way to continue
    // after the flash.
    const int mode = m_link.mode();
    const qlonglong size = m_worker.m_controllerImage ? m_worker.m_controllerImage->size() : 0;
    // The -1 is not a byte count; it goes out before the wait, while nothing has been written yet.
    emit m_worker.upgradeProgess(-1, size, KiteCommsThread::FileControllerDfu);
    if (mode == KiteCommsThread::ApiDevice)
        m_worker.closeApi(true, true);
    else
        m_worker.closeKite(true, true);

    bool found = false;
    for (int i = 0; i < 90; ++i) {
        kite_clock_sleep_ms(1000);
        if (m_link.probe_dfu_bootloader()) {
            found = true;
            break;
        }
        // A cancel ends the wait early and then takes the same failure exit as a timeout.
        if (m_worker.m_upgradeWord.load() == 0)
            break;
    }
    if (!found) {
        m_worker.m_upgradeWord = 0;
        emit m_worker.upgradeFinished(false, KiteCommsThread::FileControllerDfu);
        return false;
    }
    if (!flashControllerInBootloader())
        return false;

    // Both generations come back through the API connection, since the newly flashed controller
    // speaks it.
    if (!reconnectQuietly(5))
        return false;
    if (mode == KiteCommsThread::ApiDevice) {
        // The device was closed and reopened since upgrade mode was first requested, so it is
        // requested again before the remaining steps.
        m_commands.apiUpgradeMode();
        return true;
    }
    // A first-generation unit whose controller is now a second-generation
    // one: report it gone; the next detection pass opens it anew.
    m_worker.closeApi(false, false);
    return false;
}

// Runs the pending steps in a fixed order: controller, video processor, USB driver, then radio.
// The closing restart depends on batch, which turns false when the device did not come back, and
// not on whether the steps succeeded.
void UpgradeSequencer::serveUpgradeRequests()
{
    Running running(m_worker.m_upgradeRunning);
    m_commands.apiUpgradeMode();
    bool batch = true;
    // Other steps may still be pending after this, so the connection has to be back as well as the
    // flash done.
    if (upgradePending(KiteCommsThread::FileControllerDfu))
        batch = waitForBootloaderAndFlash() && m_link.isConnected();

    if (upgradePending(KiteCommsThread::FileControllerApi)) {
        m_worker.debugOutput(QStringLiteral("Upgrade Status - starting XMega upgrade\n"));
        const QByteArray *image = m_worker.m_controllerImage;
        WriteReport report(m_worker, KiteCommsThread::FileControllerApi);
        if (image && m_commands.writeControllerImage(bytesOf(image), image->size(), report) == 0) {
            upgradeStepSucceeded(KiteCommsThread::FileControllerApi);
            // Makes the cached version count as unread, so that the new one is fetched from the
            // device.
            m_worker.m_controllerVersionRetrieved = false;
        } else {
            upgradeStepFailed(KiteCommsThread::FileControllerApi);
        }
    }

    if (upgradePending(KiteCommsThread::FileVideoProcessor)) {
        m_worker.debugOutput(QStringLiteral("Upgrade Status - starting FPGA upgrade\n"));
        const QByteArray *image = m_worker.m_videoProcessorImage;
        WriteReport report(m_worker, KiteCommsThread::FileVideoProcessor);
        // A missing image gives 1 and so counts as a failed write.
        const int rc = image ? m_commands.writeVideoProcessorImage(bytesOf(image), image->size(), report) : 1;
        // The stamp and the pause come before the result is looked at, so they also apply after a
        // failed write.
        m_guard.writeRestartStamp();
        kite_clock_sleep_ms(2000);
        if (rc == 0) {
            upgradeStepSucceeded(KiteCommsThread::FileVideoProcessor);
            m_worker.m_videoProcessorVersionRetrieved = false;
            // Requests that the LUT presets are read again after the video processor was
            // rewritten.
            m_worker.m_lutRereadPending = true;
            // The restart in between is done only if a later step needs the device; otherwise the
            // restart at the end of the batch is enough.
            if (upgradePending(KiteCommsThread::FileUsbDriver | KiteCommsThread::FileRadio1
                               | KiteCommsThread::FileRadio2 | KiteCommsThread::FileStorage)) {
                m_commands.apiRestart();
                m_worker.closeApi(true, true);
                // If the device stays away, reconnectQuietly has cleared the word, so the steps
                // below are skipped, and batch keeps the final restart from being sent.
                if (reconnectQuietly(9))
                    m_commands.apiUpgradeMode();
                else
                    batch = false;
            }
        } else {
            upgradeStepFailed(KiteCommsThread::FileVideoProcessor);
        }
    }

    if (upgradePending(KiteCommsThread::FileUsbDriver)) {
        m_worker.debugOutput(QStringLiteral("Upgrade Status - starting FX3 upgrade\n"));
        const QByteArray *image = m_worker.m_usbDriverImage;
        WriteReport report(m_worker, KiteCommsThread::FileUsbDriver);
        if (image && m_commands.writeUsbDriverImage(bytesOf(image), image->size(), report) == 0) {
            upgradeStepSucceeded(KiteCommsThread::FileUsbDriver);
            m_worker.m_usbDriverVersionRetrieved = false;
        } else {
            upgradeStepFailed(KiteCommsThread::FileUsbDriver);
        }
    }

    serveRadioUpgradeSteps();

    if (batch && m_link.isConnected()) {
        // The stamp is written before the restart command, while the device is still there.
        m_guard.writeRestartStamp();
        m_commands.apiRestart();
    }
}

// Shared by both generations. The steps run as application, MAC, storage, and a failure in one
// clears the bits of those after it.
void UpgradeSequencer::serveRadioUpgradeSteps()
{
    if (upgradePending(KiteCommsThread::FileRadio1)) {
        m_worker.debugOutput(QStringLiteral("Upgrade Status - starting APP upgrade\n"));
        WriteReport report(m_worker, KiteCommsThread::FileRadio1);
        if (m_radio.upgradeApplication(m_worker.m_radio1Image, m_worker.m_radio1Loader, report) == 0) {
            upgradeStepSucceeded(KiteCommsThread::FileRadio1);
            m_worker.m_radio1VersionRetrieved = false;
        } else {
            upgradeStepFailed(KiteCommsThread::FileRadio1);
        }
    }
    if (upgradePending(KiteCommsThread::FileRadio2)) {
        m_worker.debugOutput(QStringLiteral("Upgrade Status - starting MAC upgrade\n"));
        // The pause comes before the MAC step in every case, also when no application step ran
        // before it.
        kite_clock_sleep_ms(5000);
        WriteReport report(m_worker, KiteCommsThread::FileRadio2);
        if (m_radio.upgradeMac(m_worker.m_radio2Image, report) == 0) {
            upgradeStepSucceeded(KiteCommsThread::FileRadio2);
            m_worker.m_radio2VersionRetrieved = false;
        } else {
            upgradeStepFailed(KiteCommsThread::FileRadio2);
        }
    }
    if (upgradePending(KiteCommsThread::FileStorage)) {
        m_worker.debugOutput(QStringLiteral("Upgrade Status - starting Storage upgrade\n"));
        WriteReport report(m_worker, KiteCommsThread::FileStorage);
        // Unlike the two radio steps above, a stored image has no version flag to reset.
        if (m_radio.upgradeStorage(m_worker.m_storageImage, report) == 0)
            upgradeStepSucceeded(KiteCommsThread::FileStorage);
        else
            upgradeStepFailed(KiteCommsThread::FileStorage);
    }
}

void UpgradeSequencer::serveFirstGenerationUpgrades()
{
    Running running(m_worker.m_upgradeRunning);
    // The controller's API writer, the video processor and the USB driver
    // are not there on a first-generation link; left pending they would
    // restart the radio on every pass until the device is gone.
    const quint32 unservable = m_worker.m_upgradeWord.load()
        & quint32(KiteCommsThread::FileControllerApi | KiteCommsThread::FileVideoProcessor
                  | KiteCommsThread::FileUsbDriver);
    // One unservable bit ends the whole request: with FileControllerApi and FileRadio1 both set,
    // the radio step does not run either. The signal carries just the unservable bits, possibly
    // several combined.
    if (unservable != 0) {
        m_worker.m_upgradeWord = 0;
        emit m_worker.upgradeFinished(false, int(unservable));
        return;
    }
    // Taken before the steps run, because they clear their bits and the word may be zero
    // afterwards.
    const bool batch = m_worker.m_upgradeWord.load() != 0;
    // The result is not needed; the link state tested next shows how it ended. After a successful
    // flash the link has been closed, so radio bits stay set for the pass that opens the device
    // anew.
    if (upgradePending(KiteCommsThread::FileControllerDfu))
        waitForBootloaderAndFlash();
    if (m_link.isConnected() && m_link.mode() == KiteCommsThread::Radio1Device)
        serveRadioUpgradeSteps();
    if (!batch)
        return;
    if (!m_link.isConnected()) {
        m_link.setMode(KiteCommsThread::NoDevice);
        emit m_worker.connectionChange(false, KiteCommsThread::NoDevice);
    } else if (m_worker.m_side == 2 && m_worker.modelInfo().modelId > 623) {
        // Everything read from the device so far is marked as unread, so that it is fetched again
        // instead of restarting the radio.
        m_worker.m_modelRetrieved = false;
        m_worker.m_controllerVersionRetrieved = false;
        m_worker.m_sideRetrieved = false;
        m_worker.m_radio1VersionRetrieved = false;
        m_worker.m_radio2VersionRetrieved = false;
        m_worker.m_channelsRetrieved = false;
        m_worker.m_regionRetrieved = false;
    } else {
        m_worker.radioRestartAndReconnect();
    }
}
