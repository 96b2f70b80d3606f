#include "kitecommsthread.h"

#include "kite_clock.h"
#include "radioframes.h"

#include <QEventLoop>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kite;

KiteCommsThread::KiteCommsThread(QObject *parent) : QObject(parent)
{
    m_link.setRestartHoldBack([this] { return m_guard.restartStampIsRecent(); });
    // The check of a reopened board waits 2 s, not 10: its boot loader may
    // not answer register reads, and each reconnect of an upgrade pays it.
    m_link.setBoardSerialReader([this] { return m_radio.boardSerial(2); });
    m_radio.setEvents(&m_reports);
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

// ------------------------------------------------------------ requests (GUI side)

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
quint32 KiteCommsThread::upgradeRequests() const
{
    QMutexLocker lock(&m_mutex);
    return m_upgradeWord.load() | m_queuedBits;
}

void KiteCommsThread::clearUpgradeRequests()
{
    QMutexLocker lock(&m_mutex);
    m_queuedBits = 0;
    m_upgradeWord.clear();
}

void KiteCommsThread::stopAfterRunningStep()
{
    QMutexLocker lock(&m_mutex);
    m_queuedBits = 0;
    // No step has begun: nothing is to be finished.
    if (!m_batchRunning) {
        m_upgradeWord.clear();
        return;
    }
    m_sequencer.stopAfterRunningStep();
}

quint32 KiteCommsThread::settingRequests() const { return m_settingWord.load(); }

namespace {

// The images that go with `bits`, over those of `to`: each step's own.
void takeImages(UpgradeImages *to, const UpgradeImages &from, quint32 bits)
{
    for (const UpgradeStep *step = upgradeStepsBegin(); step != upgradeStepsEnd(); ++step) {
        if (!(bits & quint32(step->fileId)))
            continue;
        to->*step->image = from.*step->image;
        if (step->companion)
            to->*step->companion = from.*step->companion;
    }
}

}  // namespace

// While a batch runs (a cancelled step may still be writing) a new one
// waits for its end: in the running word it would undo the cancel and
// be run as part of the batch it was not meant for.
void KiteCommsThread::postUpgrades(const UpgradeImages &images, quint32 bits)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_batchRunning) {
            takeImages(&m_queuedImages, images, bits);
            m_queuedBits |= bits;
            return;
        }
        takeImages(&m_images, images, bits);
        m_upgradeWord.post(bits);
    }
    emit killTaskWait();
}

void KiteCommsThread::postImage(const QByteArray *UpgradeImages::*slot, const QByteArray *image, quint32 bit)
{
    UpgradeImages images;
    images.*slot = image;
    postUpgrades(images, bit);
}

void KiteCommsThread::requestControllerUpgrade(const QByteArray *image)
{
    postImage(&UpgradeImages::controller, image, FileControllerApi);
}

void KiteCommsThread::requestVideoProcessorUpgrade(const QByteArray *image)
{
    postImage(&UpgradeImages::videoProcessor, image, FileVideoProcessor);
}

void KiteCommsThread::requestUsbDriverUpgrade(const QByteArray *image)
{
    postImage(&UpgradeImages::usbDriver, image, FileUsbDriver);
}

void KiteCommsThread::requestRadio1Upgrade(const QByteArray *image, const QByteArray *loader)
{
    UpgradeImages images;
    images.radio1 = image;
    images.radio1Loader = loader;
    postUpgrades(images, FileRadio1);
}

void KiteCommsThread::requestRadio2Upgrade(const QByteArray *image)
{
    postImage(&UpgradeImages::radio2, image, FileRadio2);
}

void KiteCommsThread::requestStorageUpgrade(const QByteArray *image)
{
    postImage(&UpgradeImages::storage, image, FileStorage);
}

void KiteCommsThread::requestControllerDfuUpgrade(const QByteArray *image)
{
    postImage(&UpgradeImages::controller, image, FileControllerDfu);
}

// A step is asked for when its image is given; the controller's image goes
// to the API writer or to the DFU tool.
void KiteCommsThread::requestUpgrades(const UpgradeBatch &batch)
{
    quint32 bits = 0;
    for (const UpgradeStep *step = upgradeStepsBegin(); step != upgradeStepsEnd(); ++step) {
        if (step->image == &UpgradeImages::controller && step->throughBootloader != batch.controllerThroughDfu)
            continue;
        if (batch.*step->image)
            bits |= quint32(step->fileId);
    }
    if (bits != 0)
        postUpgrades(batch, bits);
}

void KiteCommsThread::postSetting(quint32 bit)
{
    m_settingWord.post(bit);
    emit killTaskWait();
}

void KiteCommsThread::requestRegion(quint8 code)
{
    m_parameters.setRegion(code);
    postSetting(InfoRegion);
}

void KiteCommsThread::requestFreqChannels(const QByteArray &table)
{
    m_parameters.setChannels(table.left(28).leftJustified(ChannelTableSize, '\0', true), 28);
    postSetting(InfoFreqChannels);
}

void KiteCommsThread::requestFreqChannels(const QByteArray &table, int count, quint8 bandwidth)
{
    m_parameters.setChannels(table.leftJustified(ChannelTableSize, '\0', true), qBound(0, count, ChannelTableSize - 1),
                             bandwidth);
    postSetting(InfoFreqChannels);
}

void KiteCommsThread::requestTxName(const QByteArray &text)
{
    uint8_t name[TxNameSize];
    kite::radio::radioName(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), name,
                           sizeof name);
    m_parameters.setTxName(QByteArray(reinterpret_cast<const char *>(name), TxNameSize));
    postSetting(InfoTxName);
}

void KiteCommsThread::requestFanMode(quint8 mode)
{
    m_parameters.setFanMode(mode);
    postSetting(InfoFanMode);
}

void KiteCommsThread::requestAudioPhase(quint8 mode)
{
    m_parameters.setAudioPhase(mode);
    postSetting(InfoAudioPhase);
}

void KiteCommsThread::requestHighQualityMode(quint8 mode)
{
    m_parameters.setHighQuality(mode);
    postSetting(quint32(InfoHighQuality));
}

void KiteCommsThread::requestIrKey(quint8 code)
{
    m_parameters.setIrKey(code);
    postSetting(InfoIrKey);
}

void KiteCommsThread::requestConsoleCommand(const QString &text)
{
    m_parameters.setConsoleCommand(text);
    postSetting(InfoConsoleCommand);
}

void KiteCommsThread::requestFlashWrite(LutPresetStore *store)
{
    m_parameters.setLutStore(store);
    postSetting(InfoFlashWrite);
}

void KiteCommsThread::setModelInfoOverride(const ModelInfo &record, bool enable)
{
    if (enable)
        m_link.setModelRecord(record);
    m_state.setModelOverridden(enable);
}

// ------------------------------------------------------------ the cached state

bool KiteCommsThread::modelInfoOverridden() const { return m_state.modelOverridden(); }
ModelInfo KiteCommsThread::modelInfo() const { return m_link.modelRecord(); }
QByteArray KiteCommsThread::controllerVersion() const { return m_state.version(DeviceState::ControllerVersion); }
QByteArray KiteCommsThread::videoProcessorVersion() const
{
    return m_state.version(DeviceState::VideoProcessorVersion);
}
QByteArray KiteCommsThread::usbDriverVersion() const { return m_state.version(DeviceState::UsbDriverVersion); }

QByteArray KiteCommsThread::radioVersions() const
{
    const DeviceState::Snapshot s = m_state.snapshot();
    return s.radio1Version + s.radio2Version;
}

bool KiteCommsThread::regionRetrieved() const { return m_state.retrieved(DeviceState::Region); }
quint8 KiteCommsThread::region() const { return m_state.byteValue(DeviceState::Region); }
quint8 KiteCommsThread::bandwidth() const { return m_state.byteValue(DeviceState::Bandwidth); }
bool KiteCommsThread::channelsRetrieved() const { return m_state.retrieved(DeviceState::Channels); }
ChannelTable KiteCommsThread::channelTable() const { return m_state.channels(); }
bool KiteCommsThread::txNameRetrieved() const { return m_state.retrieved(DeviceState::TxName); }
QByteArray KiteCommsThread::txName() const { return m_state.txName(); }
quint8 KiteCommsThread::fanMode() const { return m_state.byteValue(DeviceState::Fan); }
quint8 KiteCommsThread::audioPhaseMode() const { return m_state.byteValue(DeviceState::Audio); }
quint8 KiteCommsThread::highQualityMode() const { return m_state.byteValue(DeviceState::HighQuality); }
int KiteCommsThread::side() const { return m_state.side(); }
DeviceState::Snapshot KiteCommsThread::deviceSnapshot() const { return m_state.snapshot(); }

void KiteCommsThread::setLutStore(LutPresetStore *store) { m_parameters.setLutStore(store); }
LutPresetStore *KiteCommsThread::lutStore() const { return m_parameters.lutStore(); }
void KiteCommsThread::markLutRereadPending() { m_state.setLutRereadPending(true); }
quint8 KiteCommsThread::lutSize() const { return m_state.byteValue(DeviceState::LutSize); }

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
            m_state.setModelOverridden(false);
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

void KiteCommsThread::reportClose(int mode, bool keepRequests, bool quiet)
{
    if (!quiet)
        emit connectionChange(false, mode);
    if (!keepRequests)
        failPendingRequests();
    // The next unit on the bus may be another one.
    m_state.clear();
    m_radio.forgetUnit();
}

void KiteCommsThread::failPendingRequests()
{
    const quint32 upgrades = m_upgradeWord.take();
    if (upgrades != 0)
        emit upgradeFinished(false, int(upgrades));
    const quint32 settings = m_settingWord.take();
    if (settings != 0)
        emit setFinished(false, int(settings));
}

// ------------------------------------------------------------ the loop

void KiteCommsThread::threadTask()
{
    QEventLoop loop;
    m_eventLoop = &loop;
    connect(this, &KiteCommsThread::killTaskWait, &loop, &QEventLoop::quit);
    QThread::currentThread()->setPriority(QThread::HighestPriority);

    // Where libusb reports plugs, one ends the wait at once as
    // killTaskWait() does: queued, so one that comes while a pass is busy
    // ends the next wait.  The 2000 ms poll stays for everything else.
    // A notifier registers the types of its signal on first use; several
    // workers starting at once (kitectl --all) would register them side by
    // side, so it is done once, behind a guard.
    static const bool notifierTypes = [] {
        qRegisterMetaType<QSocketDescriptor>();
        qRegisterMetaType<QSocketNotifier::Type>();
        return true;
    }();
    (void)notifierTypes;
    std::vector<std::unique_ptr<QSocketNotifier>> plugEvents;
    // By name, not by a functor: the functor's slot object would be freed
    // by whichever thread drops it last, libusb's or this one.
    const bool hotplug = m_link.watchPlugs([this, &loop] {
        m_busChanged = true;
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    if (hotplug) {
        for (int fd : m_link.plugEventFds()) {
            plugEvents.push_back(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read));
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
        if (video != m_videoPresent) {
            m_videoPresent = video;
            emit connectionChange(video, VideoDevice);
        }

        followUnitChoice();
        if (!m_link.isConnected())
            detectionPass();
        else if (m_link.mode() == Radio1Device)
            firstGenerationPass();
        else
            secondGenerationPass();
        // Without hotplug news any pass may be the one that sees a change.
        listUnits(m_busChanged.exchange(false) || !hotplug);
    }

    if (m_link.isConnected()) {
        if (m_link.mode() == Radio1Device)
            closeKite(false, false);
        else
            closeApi(false, false);
    }
    plugEvents.clear();
    m_link.unwatchPlugs();
    disconnect(this, &KiteCommsThread::killTaskWait, &loop, &QEventLoop::quit);
    m_eventLoop = nullptr;
    {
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

void KiteCommsThread::detectionPass()
{
    if (connectApi(false))
        return;

    if (m_link.probe_kite_device()) {
        if (connectKite(false) && m_upgradeWord.pending(FileControllerDfu))
            runBatch(&UpgradeSequencer::waitForBootloaderAndFlash);
        return;
    }

    if (m_link.probe_dfu_bootloader()) {
        if (m_link.mode() != DfuBootloader) {
            m_link.setMode(DfuBootloader);
            emit connectionChange(true, DfuBootloader);
        }
        if (m_upgradeWord.pending(FileControllerDfu))
            runBatch(&UpgradeSequencer::flashControllerInBootloader);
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

template <typename Result>
void KiteCommsThread::runBatch(Result (UpgradeSequencer::*serve)())
{
    {
        QMutexLocker lock(&m_mutex);
        m_batchRunning = true;
    }
    (m_sequencer.*serve)();
    QMutexLocker lock(&m_mutex);
    m_batchRunning = false;
    m_sequencer.batchEnded();
    if (m_queuedBits != 0) {
        takeImages(&m_images, m_queuedImages, m_queuedBits);
        m_upgradeWord.post(m_queuedBits);
        m_queuedBits = 0;
        // As the request's own wake-up would have: the next wait ends at once.
        QMetaObject::invokeMethod(m_eventLoop, &QEventLoop::quit, Qt::QueuedConnection);
    }
}

// Bus probe of the open device; a lost device is closed with its report
// and the pass ends.
bool KiteCommsThread::openDevicePresent()
{
    if (m_link.mode() == Radio1Device) {
        if (m_link.probe_kite_device())
            return true;
        closeKite(false, false);
        return false;
    }
    if (m_link.probe_api_device())
        return true;
    closeApi(false, false);
    return false;
}

void KiteCommsThread::secondGenerationPass()
{
    if (!m_link.probe_api_device() || m_commands.apiPing() != 0) {
        closeApi(false, false);
        return;
    }
    m_settings.readSecondGeneration();
    if (!m_link.isConnected())
        return;
    m_settings.serveSecondGeneration();
    if (!m_link.isConnected())
        return;
    if (m_upgradeWord.load() != 0)
        runBatch(&UpgradeSequencer::serveUpgradeRequests);
}

void KiteCommsThread::firstGenerationPass()
{
    if (!openDevicePresent())
        return;
    m_settings.readFirstGeneration();
    if (!m_link.isConnected())
        return;
    bindBoardSerial();
    m_settings.serveFirstGeneration();
    if (!m_link.isConnected())
        return;
    bindBoardSerial();
    if (m_upgradeWord.load() != 0)
        runBatch(&UpgradeSequencer::serveFirstGenerationUpgrades);
}

// ------------------------------------------------------------ several units

void KiteCommsThread::setUnitChoice(const UnitChoice &choice)
{
    m_link.setUnitChoice(choice);
    emit killTaskWait();
}

UnitChoice KiteCommsThread::bindUnit()
{
    UnitChoice bound = m_link.unitChoice();
    const ModelInfo model = m_link.modelRecord();
    if (m_link.mode() == ApiDevice && m_link.isConnected() && model.serialNumber != 0)
        bound.serial = model.serialNumber;
    else if (bound.port.empty())
        // A unit found in its controller bootloader comes back on that port.
        bound.port = m_link.mode() == DfuBootloader ? m_link.bootloaderPort() : m_link.unitPort();
    if (bound.chosen())
        m_link.setUnitChoice(bound);
    // A first-generation board's serial is read on the worker's next pass,
    // before anything restarts the unit.
    if (m_link.mode() == Radio1Device && m_link.isConnected() && bound.port == m_link.unitPort())
        m_bindBoardSerial = true;
    return bound;
}

void KiteCommsThread::bindBoardSerial()
{
    if (!m_bindBoardSerial.exchange(false) || !m_link.isConnected())
        return;
    const std::string serial = m_radio.boardSerial();
    if (!serial.empty())
        m_link.setChoiceBoardSerial(m_link.unitPort(), serial);
}

void KiteCommsThread::setWatchUnits(bool on)
{
    m_watchUnits = on;
    m_busChanged = true;
    emit killTaskWait();
}

std::vector<UnitEntry> KiteCommsThread::units() const
{
    QMutexLocker lock(&m_unitsMutex);
    return m_units;
}

// Between jobs: a unit that is no longer the chosen one is let go, with
// its report, so that this pass opens the chosen one.
void KiteCommsThread::followUnitChoice()
{
    if (m_link.unitFitsChoice())
        return;
    // The list keeps what was read of the unit: it was not opened for the
    // list while driven, and is not opened for it now.
    const ModelInfo model = m_link.modelRecord();
    if (m_link.isConnected() && m_link.mode() == ApiDevice && model.serialNumber != 0 && !m_state.modelOverridden()) {
        const std::string port = m_link.unitPort();
        QMutexLocker lock(&m_unitsMutex);
        for (UnitEntry &unit : m_units) {
            if (unit.port == port && unit.state == UnitEntry::Running && !unit.identified) {
                unit.identified = true;
                unit.serial = model.serialNumber;
                unit.revision = model.hwRevision;
            }
        }
    }
    if (m_link.isConnected()) {
        if (m_link.mode() == Radio1Device)
            closeKite(false, false);
        else
            closeApi(false, false);
    }
    m_link.forgetUnit();
}

namespace {

bool sameEntry(const UnitEntry &a, const UnitEntry &b)
{
    return a.port == b.port && a.bus == b.bus && a.address == b.address && a.generation == b.generation
        && a.state == b.state && a.identified == b.identified && a.serial == b.serial && a.revision == b.revision
        && a.heldBy == b.heldBy && a.heldSerial == b.heldSerial;
}

}  // namespace

void KiteCommsThread::listUnits(bool busChanged)
{
    if (!m_watchUnits)
        return;
    const std::vector<UnitEntry> previous = units();
    // A unit another process held may have come free without a plug.
    const bool busy = std::any_of(previous.begin(), previous.end(),
                                  [](const UnitEntry &u) { return u.state == UnitEntry::Busy; });
    if (!busChanged && !busy)
        return;
    std::vector<UnitEntry> listed = m_lister.listUnits(false);
    const std::string driven = m_link.unitPort();
    for (UnitEntry &unit : listed) {
        const auto before = std::find_if(previous.begin(), previous.end(), [&unit](const UnitEntry &u) {
            return u.port == unit.port && u.address == unit.address;
        });
        // A second-generation unit not opened for the list before (driven,
        // or alone then) is looked at now.
        const bool lookedAt = before != previous.end() && before->state != UnitEntry::Busy
            && (before->identified || before->state != UnitEntry::Running || before->generation != 2);
        if (lookedAt) {
            unit = *before;
            continue;
        }
        // The unit this worker drives is known to it, and not opened twice.
        if (unit.port == driven)
            continue;
        // One unit alone is never opened for the list.
        if (listed.size() < 2 || unit.state == UnitEntry::Bootloader)
            continue;
        UnitChoice here;
        here.port = unit.port;
        const std::vector<UnitEntry> identified = m_lister.listUnits(true, here);
        if (identified.size() == 1 && identified.front().address == unit.address)
            unit = identified.front();
    }
    const bool changed = listed.size() != previous.size()
        || !std::equal(listed.begin(), listed.end(), previous.begin(), sameEntry);
    if (!changed)
        return;
    {
        QMutexLocker lock(&m_unitsMutex);
        m_units = listed;
    }
    emit unitsChanged();
}

// ------------------------------------------------------------ reports

void KiteCommsThread::Reports::log(const QString &text) { emit m_worker.sendDebugOutput(text); }
void KiteCommsThread::Reports::closedForRestart() { m_worker.m_state.clear(); }
void KiteCommsThread::Reports::radioRestarting() { emit m_worker.upgradeProgess(0, 0, FileRadioRestarting); }
void KiteCommsThread::Reports::radioBack() { emit m_worker.upgradeProgess(0, 0, FileRadioBack); }

void KiteCommsThread::Reports::stepProgress(qint64 done, qint64 total, int fileId)
{
    emit m_worker.upgradeProgess(done, total, fileId);
}

void KiteCommsThread::Reports::timerStarted(int fileId, int stepSize, int total)
{
    m_worker.m_timerStepCounter = 0;
    m_worker.m_timerStepSize = stepSize;
    m_worker.m_timerTotal = total;
    emit m_worker.upgradeProgressByTimer(true, fileId);
}

int KiteCommsThread::Reports::timerStopped(int fileId)
{
    emit m_worker.upgradeProgressByTimer(false, fileId);
    return m_worker.m_timerStepCounter;
}

void KiteCommsThread::Reports::stepFinished(bool succeeded, int fileId)
{
    emit m_worker.upgradeFinished(succeeded, fileId);
}

void KiteCommsThread::Reports::disconnected(int mode) { emit m_worker.connectionChange(false, mode); }
bool KiteCommsThread::Reports::connectApiQuietly() { return m_worker.connectApi(true); }
void KiteCommsThread::Reports::closeApi(bool keepRequests, bool quiet) { m_worker.closeApi(keepRequests, quiet); }
void KiteCommsThread::Reports::closeKite(bool keepRequests, bool quiet) { m_worker.closeKite(keepRequests, quiet); }
bool KiteCommsThread::Reports::stillPresent() { return m_worker.openDevicePresent(); }
void KiteCommsThread::Reports::infoChanged(int deviceInfoId) { emit m_worker.deviceInfoChanged(deviceInfoId); }

void KiteCommsThread::Reports::settingFinished(bool succeeded, int deviceInfoId)
{
    emit m_worker.setFinished(succeeded, deviceInfoId);
}
