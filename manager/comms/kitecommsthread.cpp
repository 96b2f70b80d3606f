/*
 * Runs the worker loop that finds a device on the bus, reads its data, carries out queued changes
 * and reports through signals. The request methods store a value, set its bit in the setting or
 * upgrade word and emit killTaskWait(), in that order, so that a pass that sees the bit finds the
 * value. With a device open, a pass probes it, reads items whose retrieved flag is down, then
 * serves settings and last upgrades. Writing a region, channel table or name lowers its flag, so a
 * later pass reads it back. Byte arrays shared with the GUI are guarded by m_mutex.
 */
#include "kitecommsthread.h"

#include "apiprotocol.h"
#include "kite_clock.h"
#include "modelcatalogue.h"
#include "lutpresetstore.h"
#include "presetflash.h"
#include "radioframes.h"

#include <QEventLoop>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <memory>
#include <vector>

using namespace kite;

namespace {

// The casts keep bytes above 127 positive where char is signed: without them byte 200 would print
// as -56. The array must hold at least two bytes.
QString versionText2(const QByteArray &v)
{
    return QString::asprintf("%d.%d", uint8_t(v[0]), uint8_t(v[1]));
}

QString versionText3(const QByteArray &v)
{
    return QString::asprintf("%d.%d.%d", uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]));
}

}  // namespace

// The buffers start at full length and filled with zeros, so getters and version texts can index
// them before a device has answered. An unread video processor version prints as 0.0.0 and so
// stays below the 2.2.0 that the LUT size read demands.
KiteCommsThread::KiteCommsThread(QObject *parent)
    : QObject(parent),
      m_requestedChannels(ChannelTableSize, '\0'),
      m_requestedTxName(TxNameSize, '\0'),
      m_controllerVersion(2, '\0'),
      m_videoProcessorVersion(3, '\0'),
      m_usbDriverVersion(3, '\0'),
      m_radio1Version(3, '\0'),
      m_radio2Version(4, '\0'),
      m_txName(TxNameSize, '\0')
{
    m_channels.table = QByteArray(ChannelTableSize, '\0');
    // The link learns about recent restarts through this callback and needs no knowledge of the
    // shared memory. Both m_link and m_guard are members, so the captured pointer serves for as
    // long as the worker exists.
    m_link.setRestartHoldBack([this] { return m_guard.restartStampIsRecent(); });
    m_radio.setEvents(&m_radioReports);
}

// Lowers the retrieved flags but leaves the request words alone, unlike a close without
// keepRequests. Requests queued before the restart are therefore still pending after it.
void KiteCommsThread::RadioReports::closedForRestart()
{
    m_worker.clearRetrievedFlags();
}

// The upgrade progress signal doubles as the channel for restart news: both numbers are 0 and the
// third argument alone tells what happened.
void KiteCommsThread::RadioReports::radioRestarting()
{
    emit m_worker.upgradeProgess(0, 0, FileRadioRestarting);
}

void KiteCommsThread::RadioReports::radioBack()
{
    emit m_worker.upgradeProgess(0, 0, FileRadioBack);
}

KiteCommsThread::~KiteCommsThread() = default;

void KiteCommsThread::setUtilsDir(const QString &dir) { m_dfuTool.setUtilsDir(dir); }
QString KiteCommsThread::utilsDir() const { return m_dfuTool.utilsDir(); }
void KiteCommsThread::writeRestartStamp() { m_guard.writeRestartStamp(); }
bool KiteCommsThread::restartStampIsRecent() const { return m_guard.restartStampIsRecent(); }
quint32 KiteCommsThread::restartStamp() const { return m_guard.restartStamp(); }

int KiteCommsThread::flashControllerWithDfuTool(const QString &imagePath)
{
    return m_dfuTool.flashControllerWithDfuTool(imagePath);
}

void KiteCommsThread::debugOutput(const QString &text)
{
    emit sendDebugOutput(text);
}

void KiteCommsThread::DebugLog::log(const QString &text)
{
    m_worker.debugOutput(text);
}

// ------------------------------------------------------------ GUI side

void KiteCommsThread::startThread()
{
    {
        // m_running goes up before the loop itself starts, so a stopThread() that follows at once
        // is not ignored: threadTask() looks at the stop flag before its first pass.
        QMutexLocker lock(&m_mutex);
        m_running = true;
        m_stopRequested = false;
    }
    emit threadStartRequested();
}

// This only asks for the stop. The loop looks at the flag between passes, so a pass under way runs
// to its end first, and a caller that needs the loop gone must wait for threadStopped().
void KiteCommsThread::stopThread()
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_running)
            return;
        m_stopRequested = true;
        // Without the wake-up the loop would sleep out its current wait
        // first.  Posted under the lock: the loop sees the stop only after
        // the wake-up event is queued, so it never ends (and tears down its
        // event dispatcher) while this thread is still posting to it.
        emit killTaskWait();
    }
}

bool KiteCommsThread::isRunning() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

bool KiteCommsThread::isConnected() const { return m_link.isConnected(); }
int KiteCommsThread::usbCommsMode() const { return m_link.mode(); }
quint32 KiteCommsThread::upgradeRequests() const { return m_upgradeWord; }
void KiteCommsThread::clearUpgradeRequests() { m_upgradeWord = 0; }
quint32 KiteCommsThread::settingRequests() const { return m_settingWord; }

// Keeps the pointer, not a copy, so the image must stay alive and unchanged until the upgrade has
// been reported finished. The pointer is stored before the bit because the worker may act on the
// bit at once. The other image requests work the same way.
void KiteCommsThread::requestControllerUpgrade(const QByteArray *image)
{
    m_controllerImage = image;
    m_upgradeWord |= FileControllerApi;
    emit killTaskWait();
}

void KiteCommsThread::requestVideoProcessorUpgrade(const QByteArray *image)
{
    m_videoProcessorImage = image;
    m_upgradeWord |= FileVideoProcessor;
    emit killTaskWait();
}

void KiteCommsThread::requestUsbDriverUpgrade(const QByteArray *image)
{
    m_usbDriverImage = image;
    m_upgradeWord |= FileUsbDriver;
    emit killTaskWait();
}

void KiteCommsThread::requestRadio1Upgrade(const QByteArray *image, const QByteArray *loader)
{
    m_radio1Image = image;
    m_radio1Loader = loader;
    m_upgradeWord |= FileRadio1;
    emit killTaskWait();
}

void KiteCommsThread::requestRadio2Upgrade(const QByteArray *image)
{
    m_radio2Image = image;
    m_upgradeWord |= FileRadio2;
    emit killTaskWait();
}

void KiteCommsThread::requestStorageUpgrade(const QByteArray *image)
{
    m_storageImage = image;
    m_upgradeWord |= FileStorage;
    emit killTaskWait();
}

// Gathers the bits first and publishes them in one step, so the worker cannot start on part of the
// batch while the rest is still being stored. A batch with only a controller and a storage image
// adds two bits; an empty one returns without waking the loop.
void KiteCommsThread::requestUpgrades(const UpgradeBatch &batch)
{
    quint32 bits = 0;
    if (batch.controller) {
        m_controllerImage = batch.controller;
        // The same image pointer serves both paths, and the bit alone tells them apart.
        // detectionPass() looks for the DFU bit when it meets a Radio 1 device or the boot loader.
        bits |= batch.controllerThroughDfu ? FileControllerDfu : FileControllerApi;
    }
    if (batch.videoProcessor) {
        m_videoProcessorImage = batch.videoProcessor;
        bits |= FileVideoProcessor;
    }
    if (batch.usbDriver) {
        m_usbDriverImage = batch.usbDriver;
        bits |= FileUsbDriver;
    }
    if (batch.radio1) {
        m_radio1Image = batch.radio1;
        m_radio1Loader = batch.radio1Loader;
        bits |= FileRadio1;
    }
    if (batch.radio2) {
        m_radio2Image = batch.radio2;
        bits |= FileRadio2;
    }
    if (batch.storage) {
        m_storageImage = batch.storage;
        bits |= FileStorage;
    }
    if (bits == 0)
        return;
    m_upgradeWord |= bits;
    emit killTaskWait();
}

void KiteCommsThread::requestControllerDfuUpgrade(const QByteArray *image)
{
    m_controllerImage = image;
    m_upgradeWord |= FileControllerDfu;
    emit killTaskWait();
}

void KiteCommsThread::requestRegion(quint8 code)
{
    m_requestedRegion = code;
    m_settingWord |= InfoRegion;
    emit killTaskWait();
}

void KiteCommsThread::requestFreqChannels(const QByteArray &table)
{
    {
        QMutexLocker lock(&m_mutex);
        // Cuts to 28 bytes, then pads with zeros to the full table, so the later write of 28 bytes
        // stays inside the array even when the argument was empty. The requested bandwidth is left
        // as it was.
        m_requestedChannels = table.left(28).leftJustified(ChannelTableSize, '\0', true);
        m_requestedChannelCount = 28;
    }
    m_settingWord |= InfoFreqChannels;
    emit killTaskWait();
}

void KiteCommsThread::requestFreqChannels(const QByteArray &table, int count, quint8 bandwidth)
{
    {
        QMutexLocker lock(&m_mutex);
        m_requestedChannels = table.leftJustified(ChannelTableSize, '\0', true);
        // The upper bound leaves room for the leading byte that serveSettingRequests() puts before
        // the channels, so both together just fill a table. A negative count becomes 0, which is
        // later sent as the bytes 1, FF, FF.
        m_requestedChannelCount = qBound(0, count, ChannelTableSize - 1);
        m_requestedBandwidth = bandwidth;
    }
    m_settingWord |= InfoFreqChannels;
    emit killTaskWait();
}

void KiteCommsThread::requestTxName(const QByteArray &text)
{
    // The name gets its fixed length before the lock is taken, so the worker waits only for the
    // copy. Whatever the length of the text, exactly TxNameSize bytes are stored, and the write to
    // the device relies on that.
    uint8_t name[TxNameSize];
    kite::radio::radioName(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), name,
                           sizeof name);
    {
        QMutexLocker lock(&m_mutex);
        m_requestedTxName = QByteArray(reinterpret_cast<const char *>(name), TxNameSize);
    }
    m_settingWord |= InfoTxName;
    emit killTaskWait();
}

void KiteCommsThread::requestFanMode(quint8 mode)
{
    m_requestedFanMode = mode;
    m_settingWord |= InfoFanMode;
    emit killTaskWait();
}

void KiteCommsThread::requestAudioPhase(quint8 mode)
{
    m_requestedAudioPhase = mode;
    m_settingWord |= InfoAudioPhase;
    emit killTaskWait();
}

void KiteCommsThread::requestHighQualityMode(quint8 mode)
{
    m_requestedHighQuality = mode;
    m_settingWord |= quint32(InfoHighQuality);
    emit killTaskWait();
}

void KiteCommsThread::requestIrKey(quint8 code)
{
    m_requestedIrKey = code;
    m_settingWord |= InfoIrKey;
    emit killTaskWait();
}

// There is one slot, not a queue: a second command that arrives before the worker has picked up
// the first replaces it, and the shared bit then yields a single result. The other setting
// requests behave alike.
void KiteCommsThread::requestConsoleCommand(const QString &text)
{
    {
        QMutexLocker lock(&m_mutex);
        m_requestedConsoleCommand = text;
    }
    m_settingWord |= InfoConsoleCommand;
    emit killTaskWait();
}

// The store is borrowed and goes into the same member as setLutStore(), so the later of the two
// calls decides which store is used for the flash write, the reread and the LUT size.
void KiteCommsThread::requestFlashWrite(LutPresetStore *store)
{
    m_lutStore = store;
    m_settingWord |= InfoFlashWrite;
    emit killTaskWait();
}

// Switching the override off only drops the flag; the record stays in the link. While it is on,
// readDeviceInformation() does not ask the device for its identity.
void KiteCommsThread::setModelInfoOverride(const ModelInfo &record, bool enable)
{
    if (enable)
        m_link.setModelRecord(record);
    m_modelOverridden = enable;
}

bool KiteCommsThread::modelInfoOverridden() const { return m_modelOverridden; }

ModelInfo KiteCommsThread::modelInfo() const
{
    return m_link.modelRecord();
}

QByteArray KiteCommsThread::controllerVersion() const
{
    QMutexLocker lock(&m_mutex);
    return m_controllerVersion;
}

QByteArray KiteCommsThread::videoProcessorVersion() const
{
    QMutexLocker lock(&m_mutex);
    return m_videoProcessorVersion;
}

QByteArray KiteCommsThread::usbDriverVersion() const
{
    QMutexLocker lock(&m_mutex);
    return m_usbDriverVersion;
}

QByteArray KiteCommsThread::radioVersions() const
{
    QMutexLocker lock(&m_mutex);
    // Radio 1 comes first with three bytes, then radio 2 with four, seven in all, and parts that
    // were never read are zeros. One lock covers both halves.
    return m_radio1Version + m_radio2Version;
}

bool KiteCommsThread::regionRetrieved() const { return m_regionRetrieved; }
quint8 KiteCommsThread::region() const { return m_region; }
quint8 KiteCommsThread::bandwidth() const { return m_bandwidth; }
bool KiteCommsThread::channelsRetrieved() const { return m_channelsRetrieved; }

ChannelTable KiteCommsThread::channelTable() const
{
    QMutexLocker lock(&m_mutex);
    return m_channels;
}

bool KiteCommsThread::txNameRetrieved() const { return m_txNameRetrieved; }

QByteArray KiteCommsThread::txName() const
{
    QMutexLocker lock(&m_mutex);
    return m_txName;
}

quint8 KiteCommsThread::fanMode() const { return m_fanMode; }
quint8 KiteCommsThread::audioPhaseMode() const { return m_audioPhase; }
quint8 KiteCommsThread::highQualityMode() const { return m_highQuality; }
int KiteCommsThread::side() const { return m_side; }

void KiteCommsThread::setLutStore(LutPresetStore *store) { m_lutStore = store; }
LutPresetStore *KiteCommsThread::lutStore() const { return m_lutStore; }
void KiteCommsThread::markLutRereadPending() { m_lutRereadPending = true; }
quint8 KiteCommsThread::lutSize() const { return m_lutSize; }

int KiteCommsThread::timerStepCounter() const { return m_timerStepCounter; }
void KiteCommsThread::setTimerStepCounter(int counter) { m_timerStepCounter = counter; }
int KiteCommsThread::timerStepSize() const { return m_timerStepSize; }
int KiteCommsThread::timerTotal() const { return m_timerTotal; }

// ------------------------------------------------------------ the connection

bool KiteCommsThread::connectApi(bool quiet)
{
    return reportConnect(&DeviceLink::api_connect, ApiDevice, quiet);
}

bool KiteCommsThread::connectKite(bool quiet)
{
    return reportConnect(&DeviceLink::kite_connect, Radio1Device, quiet);
}

// Both kinds of connection open through this path, with the DeviceLink method passed in as a
// pointer. An open connection counts as success and is not announced again. A quiet open sends no
// signal and leaves the operator's model pick in force.
bool KiteCommsThread::reportConnect(bool (DeviceLink::*open)(bool), int mode, bool quiet)
{
    if (m_link.isConnected())
        return true;
    if (!(m_link.*open)(quiet))
        return false;
    if (!quiet) {
        // A second-generation device names its own model. The window
        // clears an operator's pick on this report too, but only once the
        // report has crossed threads: by then this pass has read the
        // identity under the old pick.
        if (mode == ApiDevice)
            m_modelOverridden = false;
        emit connectionChange(true, mode);
    }
    return true;
}

void KiteCommsThread::closeApi(bool keepRequests, bool quiet)
{
    m_link.api_close(quiet);
    reportClose(ApiDevice, keepRequests, quiet);
}

void KiteCommsThread::closeKite(bool keepRequests, bool quiet)
{
    m_link.kite_close(quiet);
    reportClose(Radio1Device, keepRequests, quiet);
}

// The loss of the connection is announced before the pending requests are failed, so listeners
// hear the cause first. With keepRequests the request words stay for the next connection. The
// retrieved flags fall either way, since the next device may be a different one.
void KiteCommsThread::reportClose(int mode, bool keepRequests, bool quiet)
{
    if (!quiet)
        emit connectionChange(false, mode);
    if (!keepRequests)
        failPendingRequests();
    clearRetrievedFlags();
}

// ------------------------------------------------------------ the loop

void KiteCommsThread::threadTask()
{
    // The loop lives on this stack, so m_eventLoop is valid only while this method runs. It
    // belongs to the worker thread, so a killTaskWait() emitted by the GUI thread arrives as a
    // queued quit instead of a call across threads.
    QEventLoop loop;
    m_eventLoop = &loop;
    connect(this, &KiteCommsThread::killTaskWait, &loop, &QEventLoop::quit);
    QThread::currentThread()->setPriority(QThread::HighestPriority);

    // Where libusb reports plugs, one ends the wait at once as
    // killTaskWait() does: queued, so one that comes while a pass is busy
    // ends the next wait.  The 2000 ms poll stays for everything else.
    std::vector<std::unique_ptr<QSocketNotifier>> plugEvents;
    if (m_link.watchPlugs([&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); })) {
        for (int fd : m_link.plugEventFds()) {
            plugEvents.push_back(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read));
            // The notifiers are created in the worker thread and depend on its event dispatcher,
            // so plug events are handled while the loop waits, without another thread touching
            // m_link.
            connect(plugEvents.back().get(), &QSocketNotifier::activated, &loop, [this] { m_link.handlePlugEvents(); });
        }
    }

    // The first pass comes right after start-up, the others after a wait.
    for (bool first = true;; first = false) {
        if (stopRequested())
            break;
        if (!first) {
            timedWait();
            // A stop request ends the wait; it is served before another pass.
            if (stopRequested())
                break;
        }

        const bool video = m_link.probe_video_device();
        // The video device is tracked apart from the connection mode, and only a change is
        // reported, so a steady state sends no signal on each pass.
        if (video != m_videoPresent) {
            m_videoPresent = video;
            emit connectionChange(video, VideoDevice);
        }

        if (!m_link.isConnected())
            detectionPass();
        else if (m_link.mode() == Radio1Device)
            firstGenerationPass();
        else
            secondGenerationPass();
    }

    // Closing with keepRequests false answers requests that are still pending with a failure,
    // instead of leaving them for the next start of the thread.
    if (m_link.isConnected()) {
        if (m_link.mode() == Radio1Device)
            closeKite(false, false);
        else
            closeApi(false, false);
    }
    // The notifiers refer to the watched descriptors, so they go before unwatchPlugs() ends the
    // watch. The watch in turn must end before this method returns, because its callback holds a
    // reference to the local loop.
    plugEvents.clear();
    m_link.unwatchPlugs();
    disconnect(this, &KiteCommsThread::killTaskWait, &loop, &QEventLoop::quit);
    m_eventLoop = nullptr;
    {
        // Both flags fall before threadStopped() goes out, so a listener that checks isRunning()
        // or starts the thread again finds the state settled.
        QMutexLocker lock(&m_mutex);
        m_running = false;
        m_stopRequested = false;
    }
    emit threadStopped();
}

bool KiteCommsThread::stopRequested() const
{
    QMutexLocker lock(&m_mutex);
    return m_stopRequested;
}

void KiteCommsThread::timedWait()
{
    // A killTaskWait() that came while the loop was busy is already queued
    // and ends this wait at once.
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    // The lambda writes to a local through a reference. This holds because the timer is declared
    // after timedOut and is therefore destroyed before it, taking the connection along.
    connect(&timer, &QTimer::timeout, m_eventLoop, [this, &timedOut] {
        timedOut = true;
        m_eventLoop->quit();
    });
    timer.start(int(kite_clock_wait_slice_ms(2000)));
    m_eventLoop->exec();
    timer.stop();
    kite_clock_wait_done(2000, timedOut ? 1 : 0);
}

void KiteCommsThread::failPendingRequests()
{
    // The exchange takes and clears the word in one step, so a bit the GUI sets meanwhile is
    // either in the failed mask or still pending, not lost. One signal carries the whole mask and
    // may stand for several requests.
    const quint32 upgrades = m_upgradeWord.exchange(0);
    if (upgrades != 0)
        emit upgradeFinished(false, int(upgrades));
    const quint32 settings = m_settingWord.exchange(0);
    if (settings != 0)
        emit setFinished(false, int(settings));
}

// Only the flags fall. The cached values remain, so getters go on returning the last data until
// new reads replace it, and callers should look at the flag where there is one. The pending LUT
// reread is kept across a close.
void KiteCommsThread::clearRetrievedFlags()
{
    m_modelRetrieved = false;
    m_fanRetrieved = false;
    m_audioRetrieved = false;
    m_txNameRetrieved = false;
    m_highQualityRetrieved = false;
    m_controllerVersionRetrieved = false;
    m_usbDriverVersionRetrieved = false;
    m_videoProcessorVersionRetrieved = false;
    m_sideRetrieved = false;
    m_radio1VersionRetrieved = false;
    m_radio2VersionRetrieved = false;
    m_bandwidthRetrieved = false;
    m_channelsRetrieved = false;
    m_regionRetrieved = false;
    m_lutSizeRetrieved = false;
}

bool KiteCommsThread::isApiModelId(int modelId) const
{
    return isApiModel(modelId);
}

// Looks for an API device, then a Radio 1 device, then the boot loader, and the first one found
// ends the pass. Only when none of them is there are pending requests failed, so a request can
// wait through a pass that finds a device but does not serve it.
void KiteCommsThread::detectionPass()
{
    if (connectApi(false))
        return;

    if (m_link.probe_kite_device()) {
        // connectKite() can fail although the probe saw the device, so the DFU request is taken up
        // only with the connection open. After a failure the pass ends and the next one tries
        // again.
        if (connectKite(false) && (m_upgradeWord.load() & FileControllerDfu))
            m_sequencer.waitForBootloaderAndFlash();
        return;
    }

    if (m_link.probe_dfu_bootloader()) {
        // The link mode remembers what was last announced, so a boot loader that stays plugged in
        // is reported once. The DFU request is still checked on every pass.
        if (m_link.mode() != DfuBootloader) {
            m_link.setMode(DfuBootloader);
            emit connectionChange(true, DfuBootloader);
        }
        if (m_upgradeWord.load() & FileControllerDfu)
            m_sequencer.flashControllerInBootloader();
        return;
    }

    // A setting left pending here would be served to whatever device is
    // plugged in next.
    failPendingRequests();
    if (m_link.mode() != NoDevice) {
        m_link.setMode(NoDevice);
        emit connectionChange(false, NoDevice);
    }
}

// Bus probe of the open second-generation device; a lost device is
// closed with its report and the pass ends.
bool KiteCommsThread::apiPresent()
{
    if (m_link.probe_api_device())
        return true;
    closeApi(false, false);
    return false;
}

void KiteCommsThread::secondGenerationPass()
{
    // Presence on the bus is not enough, the device must also answer a ping; the ping is skipped
    // when the probe fails. Either failure closes the connection and fails the pending requests.
    if (!m_link.probe_api_device() || m_commands.apiPing() != 0) {
        closeApi(false, false);
        return;
    }
    readDeviceInformation();
    // readDeviceInformation() closes the connection itself when the device vanishes between two
    // reads, so the state must be checked again before anything more is sent. The same holds after
    // the settings.
    if (!m_link.isConnected())
        return;
    serveSettingRequests();
    if (!m_link.isConnected())
        return;
    if (m_upgradeWord.load() != 0)
        m_sequencer.serveUpgradeRequests();
}

void KiteCommsThread::readDeviceInformation()
{
    int mask = 0;
    bool lastReadOk = true;

    // Model record.
    bool modelOk = false;
    // Without an override the identity is read until one read succeeds. m_modelReadAttempted stays
    // true after a failed read, so a model picked by the operator then counts as the answer once,
    // and the flag falls again below. A pick made after a successful read does not enter the
    // block.
    if (!m_modelOverridden && !m_modelRetrieved) {
        modelOk = m_commands.readIdentity() == 0;
        lastReadOk = modelOk;
        m_modelReadAttempted = true;
    } else if (m_modelOverridden && m_modelReadAttempted) {
        modelOk = true;
    }
    if (modelOk) {
        m_link.resetConnectAttempts();
        m_modelRetrieved = true;
        m_modelReadAttempted = false;
        mask = InfoModel;
        if (m_side == 1) {
            bool audioOk = m_audioRetrieved;
            if (!audioOk) {
                uint8_t mode = 0;
                audioOk = m_commands.apiAudioPhaseRead(&mode) == 0;
                lastReadOk = audioOk;
                if (audioOk)
                    m_audioPhase = mode;
            }
            if (audioOk) {
                m_audioRetrieved = true;
                mask = InfoModel | InfoAudioPhase;
            }
        }
    }

    const int modelId = modelInfo().modelId;
    const bool apiModel = isApiModelId(modelId);

    // Component versions the model has.
    bool hasController = false, hasUsbDriver = false, hasVideoProcessor = false;
    modelUpgradeRows(modelId, &hasController, &hasUsbDriver, &hasVideoProcessor);
    struct Component {
        bool has;
        bool *retrieved;
        int (ApiCommands::*read)(QByteArray *);
        QByteArray *cached;
        int bit;
    };
    // One row per component lets the loop treat them alike. The rows hold pointers to the members,
    // so flag and cached version are updated in place. Each read goes into a local first, so the
    // lock is not held during device traffic.
    const Component components[] = {
        {hasController, &m_controllerVersionRetrieved, &ApiCommands::readControllerVersion, &m_controllerVersion,
         InfoControllerVersion},
        {hasVideoProcessor, &m_videoProcessorVersionRetrieved, &ApiCommands::readVideoProcessorVersion,
         &m_videoProcessorVersion, InfoVideoProcessorVersion},
        {hasUsbDriver, &m_usbDriverVersionRetrieved, &ApiCommands::readUsbDriverVersion, &m_usbDriverVersion,
         InfoUsbDriverVersion},
    };
    for (const Component &c : components) {
        if (!c.has)
            continue;
        // The device may be unplugged between two reads, so its presence is checked before each
        // component. Returning here loses the mask, but the close has lowered all retrieved flags,
        // so the values are read and reported again on the next connection.
        if (!apiPresent())
            return;
        if (!*c.retrieved) {
            QByteArray version;
            lastReadOk = (m_commands.*c.read)(&version) == 0;
            if (lastReadOk) {
                {
                    QMutexLocker lock(&m_mutex);
                    *c.cached = version;
                }
                *c.retrieved = true;
                mask |= c.bit;
            }
        }
    }

    // Radio side, through the pass-through.
    if (!apiPresent())
        return;
    bool radioReads = true;
    if (!m_radio1VersionRetrieved) {
        uint8_t version[3] = {};
        if (m_radio.readVersion1(version) == 0) {
            {
                QMutexLocker lock(&m_mutex);
                m_radio1Version = QByteArray(reinterpret_cast<const char *>(version), 3);
            }
            m_radio1VersionRetrieved = true;
            m_radioVersionFailures = 0;
            mask |= InfoRadio1Version;
            const uint8_t trace[2] = {1, 0};
            m_radio.registerWrite(0x169, trace, 2, 0);
        } else {
            radioReads = false;
            // Failures are counted across passes. The fifth in a row writes register 0x169 with
            // 1000 as the last argument and starts the count anew; a successful version read
            // writes the same bytes with 0 and also resets the count.
            if (++m_radioVersionFailures >= 5) {
                m_radioVersionFailures = 0;
                const uint8_t trace[2] = {1, 0};
                m_radio.registerWrite(0x169, trace, 2, 1000);
            }
        }
    } else if (!lastReadOk) {
        radioReads = false;
    }
    if (radioReads) {
        QMutexLocker lock(&m_mutex);
        // A first version byte of 0 means the radio settings are left alone in this pass: version
        // 0.4.1 would skip them, 2.4.1 goes on.
        radioReads = uint8_t(m_radio1Version[0]) != 0;
    }

    if (radioReads) {
        if (!readRadioSettings(&mask, apiModel, modelId))
            return;
    }

    // LUT size, from video processor 2.2.0 on (text comparison).
    if (!m_lutSizeRetrieved && versionTextAtLeast(versionText3(videoProcessorVersion()), QStringLiteral("2.2.0"))) {
        uint8_t size = 0;
        if (m_commands.apiGetLutSize(&size) == 0) {
            // Sizes outside 1 to 64 are replaced by 17, so 0 and 65 both become 17 while 33 stays.
            // The replacement counts as retrieved and is not asked for again until the flags fall.
            if (size < 1 || size > 64)
                size = 17;
            m_lutSize = size;
            storeLutSize(size);
            m_lutSizeRetrieved = true;
        }
    }

    // Presets written back after a video processor upgrade.
    if (m_lutRereadPending && m_lutSizeRetrieved) {
        if (versionTextAtLeast(versionText2(controllerVersion()), QStringLiteral("1.6"))
            && versionTextAtLeast(versionText3(videoProcessorVersion()), QStringLiteral("2.2.0"))) {
            if (!rereadLutPresets())
                emit setFinished(false, InfoLutReread);
        }
        // The wish is dropped after one try, whatever came of it, so a failing reread is not
        // repeated on every pass.
        m_lutRereadPending = false;
    }

    if (mask != 0)
        emit deviceInfoChanged(mask);
}

// Side, channel parameters, region, TX name, high quality mode and the
// radio 2 version.  False when the device went away.
bool KiteCommsThread::readRadioSettings(int *mask, bool apiModel, int modelId)
{
    bool sideOk = m_sideRetrieved;
    if (!m_sideRetrieved) {
        int side = 0;
        if (apiModel) {
            // For API models the side follows from the model id, so this costs no radio traffic
            // and cannot fail. Other models have to be asked.
            side = modelSide(modelId);
            sideOk = true;
        } else {
            sideOk = m_radio.readSide(&side) == 0;
        }
        if (sideOk) {
            m_side = side;
            m_sideRetrieved = true;
            *mask |= InfoSide;
        }
    }
    const int side = m_side;

    if (sideOk && (!m_bandwidthRetrieved || !m_channelsRetrieved)) {
        *mask |= InfoSide;
        // Models in these ranges that are not API models hold the channels as a plain 28-byte
        // table, at 0x7F for side 1 and at 0x76 for side 2.
        const bool tableModel = (modelId >= 1289 && modelId <= 1291) || (modelId >= 621 && modelId <= 634);
        if (apiModel) {
            if (!apiPresent())
                return false;
            if (side == 1) {
                if (!m_bandwidthRetrieved) {
                    uint8_t bw = 0;
                    int length = 1;
                    // The length goes in as the room offered and is tested afterwards as the
                    // number of bytes received, so an empty answer leaves the flag down and the
                    // read is repeated on the next pass.
                    if (m_radio.paramRead(0x5D, &bw, &length) == 0 && length >= 1) {
                        m_bandwidth = bw;
                        m_bandwidthRetrieved = true;
                    }
                }
                if (!m_channelsRetrieved) {
                    uint8_t table[ChannelTableSize] = {};
                    int length = ChannelTableSize;
                    if (m_radio.paramRead(0x16B, table, &length) == 0) {
                        QMutexLocker lock(&m_mutex);
                        m_channels.table = QByteArray(reinterpret_cast<const char *>(table), ChannelTableSize);
                        // The reported length is clamped to the table, so users of the count stay
                        // inside it: a length of -1 would give a count of 0.
                        m_channels.count = qBound(0, length, ChannelTableSize);
                        lock.unlock();
                        m_channelsRetrieved = true;
                        *mask |= InfoFreqChannels;
                    }
                }
            } else if (side == 2) {
                // Nothing is read for side 2 of an API model. Raising both flags keeps the
                // enclosing block from being entered on every pass.
                m_bandwidthRetrieved = true;
                m_channelsRetrieved = true;
            }
        } else if (tableModel) {
            if (!apiPresent())
                return false;
            if (side == 1 || side == 2) {
                uint8_t table[28] = {};
                int length = 28;
                if (m_radio.paramRead(side == 1 ? 0x7F : 0x76, table, &length) == 0) {
                    QMutexLocker lock(&m_mutex);
                    m_channels.table = QByteArray(reinterpret_cast<const char *>(table), 28)
                                           .leftJustified(ChannelTableSize, '\0');
                    m_channels.count = 28;
                    lock.unlock();
                    m_channelsRetrieved = true;
                    // These models have no separate bandwidth read here. The flag goes up with the
                    // channels, because the enclosing block would otherwise run again on each
                    // pass.
                    m_bandwidthRetrieved = true;
                    *mask |= InfoFreqChannels;
                }
            }
        }
    }

    if (!apiPresent())
        return false;
    if (!m_regionRetrieved) {
        uint8_t region = 0;
        int length = 1;
        // API models use different numbers for reading and writing: the region is read at 0x57 and
        // written at 0x58, the name read at 0x15A and written at 0x159. The other models use 0x01
        // for the region both ways.
        if (m_radio.paramRead(apiModel ? 0x57 : 0x01, &region, &length) == 0 && length >= 1) {
            m_region = region;
            m_regionRetrieved = true;
            *mask |= InfoRegion;
        }
    }

    if (!apiPresent())
        return false;
    if (side == 1) {
        if (!m_txNameRetrieved) {
            uint8_t name[TxNameSize] = {};
            int length = TxNameSize;
            const int rc = apiModel ? m_radio.paramRead(0x15A, name, &length) : m_radio.readTxName(name);
            if (rc == 0) {
                {
                    QMutexLocker lock(&m_mutex);
                    m_txName = QByteArray(reinterpret_cast<const char *>(name), TxNameSize);
                }
                m_txNameRetrieved = true;
                *mask |= InfoTxName;
            }
        }
        const bool hqModel = modelId == 1289 || modelId == 1290 || (modelId >= 621 && modelId <= 633);
        if (!apiModel && hqModel && !m_highQualityRetrieved) {
            uint8_t mode = 0;
            int length = 1;
            if (m_radio.paramRead(0x7C, &mode, &length) == 0 && length >= 1) {
                m_highQuality = mode;
                m_highQualityRetrieved = true;
                *mask |= InfoHighQuality;
            }
        }
    }

    if (!m_radio2VersionRetrieved) {
        uint8_t version[4] = {};
        if (m_radio.readVersion2(version) == 0) {
            {
                QMutexLocker lock(&m_mutex);
                m_radio2Version = QByteArray(reinterpret_cast<const char *>(version), 4);
            }
            m_radio2VersionRetrieved = true;
            *mask |= InfoRadio2Version;
        }
    }
    return true;
}

// ------------------------------------------------------------ setting requests

void KiteCommsThread::settingSucceeded(quint32 bit)
{
    // Clears only its own bit, so other requests stay pending. The bit falls before the signal
    // goes out, so a listener that answers with a new request of the same kind does not have it
    // wiped.
    m_settingWord &= ~bit;
    emit setFinished(true, int(bit));
}

void KiteCommsThread::settingFailed(quint32 bit)
{
    // Unlike a success, a failure drops all pending settings: with region and fan mode both
    // waiting, a failed region write ends the fan request too. The signal names only the bit that
    // failed.
    m_settingWord = 0;
    emit setFinished(false, int(bit));
}

// Puts a written setting into effect according to the side. Side 1 takes one step, the API notice
// on API models and a radio restart on others. Side 2 restarts the radio in any case, after an API
// notice when the model id is above 1263. An unknown side does nothing.
void KiteCommsThread::applySettingsStep()
{
    const int side = m_side;
    if (side == 1) {
        if (isApiModelId(modelInfo().modelId))
            m_commands.apiSettingsChanged();
        else
            m_radio.restart();
    } else if (side == 2) {
        if (modelInfo().modelId > 1263)
            m_commands.apiSettingsChanged();
        m_radio.restart();
    }
}

// The region comes first because on API models it replaces the channels, and on side 1 the
// bandwidth, that the channel block further down may still send. Later blocks test their bits
// anew, so they are skipped once an earlier one has failed.
void KiteCommsThread::serveSettingRequests()
{
    const int modelId = modelInfo().modelId;
    const bool apiModel = isApiModelId(modelId);
    const int side = m_side;

    if (settingPending(InfoRegion)) {
        const uint8_t region = m_requestedRegion;
        int rc;
        if (apiModel) {
            // This write alone decides between success and failure. The writes that depend on the
            // region follow only after it has succeeded, and their results are not evaluated.
            rc = m_radio.paramWrite(0x58, &region, 1);
            if (rc == 0) {
                // Region 15 takes the lower values: 90 instead of 180 on side 1, and 120 instead
                // of 200 on any other side.
                const uint8_t power = region == 15 ? (side == 1 ? 90 : 120) : (side == 1 ? 180 : 200);
                m_radio.paramWrite(0x166, &power, 1);
                if (side == 1) {
                    {
                        QMutexLocker lock(&m_mutex);
                        m_requestedBandwidth = 0;
                    }
                    if (m_bandwidth != 0) {
                        const uint8_t zero = 0;
                        m_radio.paramWrite(0x67, &zero, 1);
                    }
                }
                const uint8_t table[3] = {1, 0xFF, 0xFF};
                {
                    QMutexLocker lock(&m_mutex);
                    // The stored request is brought in line with the table sent here. A channel
                    // request still pending in this pass then takes these two bytes, puts 1 before
                    // them and sends the same 1, FF, FF.
                    m_requestedChannels = QByteArray(reinterpret_cast<const char *>(table + 1), 2)
                                              .leftJustified(ChannelTableSize, '\0');
                    m_requestedChannelCount = 2;
                }
                m_radio.paramWrite(0x167, table, 3);
            }
        } else {
            rc = m_radio.paramWrite(0x01, &region, 1);
        }
        if (rc == 0) {
            settingSucceeded(InfoRegion);
            // Lowering the flag makes a later pass read the region back, so the value reported is
            // the device's own and not the one requested.
            m_regionRetrieved = false;
            applySettingsStep();
        } else {
            settingFailed(InfoRegion);
        }
    }

    if (settingPending(InfoFanMode)) {
        if (m_commands.apiFanMode(m_requestedFanMode) == 0) {
            settingSucceeded(InfoFanMode);
            m_fanRetrieved = false;
        } else {
            settingFailed(InfoFanMode);
        }
    }

    if (settingPending(InfoAudioPhase)) {
        if (m_commands.apiAudioPhaseWrite(m_requestedAudioPhase) == 0) {
            settingSucceeded(InfoAudioPhase);
            m_audioRetrieved = false;
        } else {
            settingFailed(InfoAudioPhase);
        }
    }

    if (settingPending(InfoTxName)) {
        QByteArray name;
        {
            QMutexLocker lock(&m_mutex);
            name = m_requestedTxName;
        }
        // The pointer refers to the local copy, so it stays valid after the lock is released, even
        // when the GUI stores a new name meanwhile.
        const auto *bytes = reinterpret_cast<const uint8_t *>(name.constData());
        const int rc = apiModel ? m_radio.paramWrite(0x159, bytes, TxNameSize) : m_radio.writeTxName(bytes);
        if (rc == 0) {
            settingSucceeded(InfoTxName);
            m_txNameRetrieved = false;
            if (apiModel)
                m_commands.apiSettingsChanged();
        } else {
            settingFailed(InfoTxName);
        }
    }

    if (settingPending(quint32(InfoHighQuality))) {
        const uint8_t mode = m_requestedHighQuality;
        if (m_radio.paramWrite(0x7C, &mode, 1) == 0) {
            settingSucceeded(quint32(InfoHighQuality));
            m_highQualityRetrieved = false;
            m_radio.restart();
        } else {
            settingFailed(quint32(InfoHighQuality));
        }
    }

    if (settingPending(InfoFreqChannels)) {
        QByteArray requested;
        int count;
        uint8_t bandwidth;
        {
            QMutexLocker lock(&m_mutex);
            requested = m_requestedChannels;
            count = m_requestedChannelCount;
            bandwidth = m_requestedBandwidth;
        }
        int rc;
        if (apiModel) {
            QByteArray table;
            if (count == 0) {
                table = QByteArray("\x01\xFF\xFF", 3);
            } else {
                // A leading 1 precedes the channels: count 2 with channels 5 and 9 goes out as 1,
                // 5, 9. Only count bytes follow it, not the zero padding of the stored table.
                table = QByteArray(1, '\x01') + requested.left(count);
            }
            if (bandwidth != m_bandwidth)
                m_radio.paramWrite(0x67, &bandwidth, 1);
            rc = m_radio.paramWrite(0x167, reinterpret_cast<const uint8_t *>(table.constData()), table.size());
        } else if (side == 1 || side == 2) {
            rc = m_radio.paramWrite(side == 1 ? 0x7F : 0x76, reinterpret_cast<const uint8_t *>(requested.constData()), 28);
        } else {
            // Without a known side there is no parameter number to write to, so the request fails
            // without any traffic.
            rc = 1;
        }
        if (rc == 0) {
            settingSucceeded(InfoFreqChannels);
            m_channelsRetrieved = false;
            m_bandwidthRetrieved = false;
            applySettingsStep();
        } else {
            settingFailed(InfoFreqChannels);
        }
    }

    serveKeyAndConsoleRequests();

    if (settingPending(InfoFlashWrite)) {
        debugOutput(QStringLiteral("Upgrade Status - Writing Flash Filesystem\n"));
        // The pointer is read once, so the test and the write use the same store even if the GUI
        // sets another in between. Without a store the request fails before the device is touched.
        LutPresetStore *store = m_lutStore;
        if (store && writeFlashArea(m_commands, store) == 0)
            settingSucceeded(InfoFlashWrite);
        else
            settingFailed(InfoFlashWrite);
    }
}

// ------------------------------------------------------------ first generation

void KiteCommsThread::firstGenerationPass()
{
    // Follows the same order as the second-generation pass, but the bus probe is the only sign of
    // life asked for; there is no ping.
    if (!m_link.probe_kite_device()) {
        closeKite(false, false);
        return;
    }
    readFirstGenerationInformation();
    if (!m_link.isConnected())
        return;
    serveFirstGenerationSettings();
    if (!m_link.isConnected())
        return;
    if (m_upgradeWord.load() != 0)
        m_sequencer.serveFirstGenerationUpgrades();
}

void KiteCommsThread::readFirstGenerationInformation()
{
    int mask = 0;
    bool radioReads = true;
    if (!m_sideRetrieved) {
        int side = 0;
        if (m_radio.readSide(&side) == 0) {
            m_side = side;
            m_sideRetrieved = true;
            mask = InfoSide;
        } else if (m_radio1VersionRetrieved) {
            // A failed side read stops the other reads only when the radio has already given its
            // version. Before that, the version read below still gets its try.
            radioReads = false;
        }
    }
    if (radioReads && !m_radio1VersionRetrieved) {
        uint8_t version[3] = {};
        if (m_radio.readVersion1(version) == 0) {
            {
                QMutexLocker lock(&m_mutex);
                m_radio1Version = QByteArray(reinterpret_cast<const char *>(version), 3);
            }
            m_radio1VersionRetrieved = true;
            mask |= InfoRadio1Version;
        } else {
            radioReads = false;
        }
    }
    if (radioReads) {
        QMutexLocker lock(&m_mutex);
        radioReads = uint8_t(m_radio1Version[0]) != 0;
    }
    if (radioReads) {
        const int modelId = modelInfo().modelId;
        const int side = m_side;
        if (modelId >= 621 && modelId <= 634) {
            // Probing before each group of reads does here what apiPresent() does for the second
            // generation: a lost device is closed and the pass ends, and the values already read
            // are fetched again after the next connection.
            if (!m_link.probe_kite_device()) {
                closeKite(false, false);
                return;
            }
            if (!m_channelsRetrieved && (side == 1 || side == 2)) {
                uint8_t table[28] = {};
                int length = 28;
                if (m_radio.paramRead(side == 1 ? 0x7F : 0x76, table, &length) == 0) {
                    QMutexLocker lock(&m_mutex);
                    m_channels.table = QByteArray(reinterpret_cast<const char *>(table), 28)
                                           .leftJustified(ChannelTableSize, '\0');
                    m_channels.count = 28;
                    lock.unlock();
                    m_channelsRetrieved = true;
                    mask |= InfoFreqChannels;
                }
            }
        }
        if (!m_link.probe_kite_device()) {
            closeKite(false, false);
            return;
        }
        if (!m_regionRetrieved) {
            uint8_t region = 0;
            int length = 1;
            if (m_radio.paramRead(0x01, &region, &length) == 0 && length >= 1) {
                m_region = region;
                m_regionRetrieved = true;
                mask |= InfoRegion;
            }
        }
        if (!m_link.probe_kite_device()) {
            closeKite(false, false);
            return;
        }
        if (!m_radio2VersionRetrieved) {
            uint8_t version2[4] = {};
            if (m_radio.readVersion2(version2) == 0) {
                version2[3] = 255;  // first-generation reads give three numbers
                {
                    QMutexLocker lock(&m_mutex);
                    m_radio2Version = QByteArray(reinterpret_cast<const char *>(version2), 4);
                }
                m_radio2VersionRetrieved = true;
                mask |= InfoRadio2Version;
            }
        }
    }
    if (mask != 0)
        emit deviceInfoChanged(mask);
}

void KiteCommsThread::serveFirstGenerationSettings()
{
    const int side = m_side;
    if (settingPending(InfoRegion)) {
        const uint8_t region = m_requestedRegion;
        if (m_radio.paramWrite(0x01, &region, 1) == 0) {
            settingSucceeded(InfoRegion);
            m_regionRetrieved = false;
            radioRestartAndReconnect();
            // The restart closes the connection and the radio may not come back. Without this
            // check the remaining settings would be sent over a closed connection.
            if (!m_link.isConnected())
                return;
        } else {
            settingFailed(InfoRegion);
        }
    }
    // Fan and audio do not exist on these devices: dropped without a result.
    if (settingPending(InfoFanMode)) {
        m_settingWord &= ~quint32(InfoFanMode);
        m_fanRetrieved = false;
    }
    if (settingPending(InfoAudioPhase)) {
        m_settingWord &= ~quint32(InfoAudioPhase);
        m_audioRetrieved = true;
    }
    if (settingPending(InfoFreqChannels)) {
        QByteArray requested;
        {
            QMutexLocker lock(&m_mutex);
            requested = m_requestedChannels;
        }
        const int rc = (side == 1 || side == 2)
            ? m_radio.paramWrite(side == 1 ? 0x7F : 0x76, reinterpret_cast<const uint8_t *>(requested.constData()), 28)
            : 1;
        if (rc == 0) {
            settingSucceeded(InfoFreqChannels);
            m_channelsRetrieved = false;
            radioRestartAndReconnect();
            if (!m_link.isConnected())
                return;
        } else {
            settingFailed(InfoFreqChannels);
        }
    }
    serveKeyAndConsoleRequests();
}

// The IR key and console requests are served alike in both passes.
void KiteCommsThread::serveKeyAndConsoleRequests()
{
    if (settingPending(InfoIrKey)) {
        if (m_radio.sendIrKey(m_requestedIrKey) == 0)
            settingSucceeded(InfoIrKey);
        else
            settingFailed(InfoIrKey);
    }
    if (settingPending(InfoConsoleCommand)) {
        QString command;
        {
            // The command is copied and the lock released before it runs, so a slow command does
            // not block the GUI in methods that take the mutex.
            QMutexLocker lock(&m_mutex);
            command = m_requestedConsoleCommand;
        }
        if (runConsoleCommand(command) == 0)
            settingSucceeded(InfoConsoleCommand);
        else
            settingFailed(InfoConsoleCommand);
    }
}

// ------------------------------------------------------------ LUT presets

void KiteCommsThread::storeLutSize(uint8_t size)
{
    if (LutPresetStore *store = m_lutStore)
        store->setLutSize(size);
}

bool KiteCommsThread::rereadLutPresets()
{
    return readLutPresetsFromDevice(m_commands, m_lutStore) == 0;
}

// On a Radio 1 connection the restart closes the connection and opens it
// again once the radio is back.
void KiteCommsThread::radioRestartAndReconnect()
{
    // Gives no result, so callers have to test isConnected() afterwards before they send anything
    // else.
    m_radio.restart();
}

// ------------------------------------------------------------ console

// The outcome is in the log only; the request itself always succeeds.
int KiteCommsThread::runConsoleCommand(const QString &text)
{
    // The console gets a snapshot of the device for this one command. The side is the last one
    // read and stays 0 until a read has succeeded.
    DiagnosticConsole::Device device;
    device.firstGeneration = m_link.mode() == Radio1Device;
    device.modelId = m_link.modelRecord().modelId;
    device.side = m_side;
    m_console.run(text, device);
    return 0;
}
