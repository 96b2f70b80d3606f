/*
 * Turns the worker's loose reports into one ordered run: Writing, then Returning, then Ended.
 * start() resets the state and posts the batch, and once the written bits cover the requested
 * ones, beginReturn() starts the wait for the unit. connectionChange() and deviceInfoChanged()
 * collect signs of a restart, which checkBack() weighs. Failure, timeout, cancel and return all
 * meet in end(). Handlers test the phase first, since a report may arrive after the run has moved
 * on.
 */
#include "upgraderun.h"

#include "kitecommsthread.h"

namespace {

// The batch's own restart, the other copies' 14 s hold-off and a few passes.
const int DefaultReturnWaitMs = 90000;

}  // namespace

UpgradeRun::UpgradeRun(KiteCommsThread *worker, QObject *parent) : QObject(parent), m_worker(worker)
{
    m_returnTimer.setSingleShot(true);
    m_returnTimer.setInterval(DefaultReturnWaitMs);
    connect(&m_returnTimer, &QTimer::timeout, this, [this] {
        if (m_phase != Phase::Returning)
            return;
        end(m_cancelRequested ? Outcome::Cancelled : Outcome::NotBack);
    });
    m_progressTimer.setInterval(1000);
    connect(&m_progressTimer, &QTimer::timeout, this, &UpgradeRun::timerTick);
    m_cancelWatch.setInterval(100);
    connect(&m_cancelWatch, &QTimer::timeout, this, &UpgradeRun::checkCancelled);
}

void UpgradeRun::watchWorker()
{
    connect(m_worker, &KiteCommsThread::upgradeProgess, this, &UpgradeRun::upgradeProgess);
    connect(m_worker, &KiteCommsThread::upgradeFinished, this, &UpgradeRun::upgradeFinished);
    connect(m_worker, &KiteCommsThread::upgradeProgressByTimer, this, &UpgradeRun::upgradeProgressByTimer);
    connect(m_worker, &KiteCommsThread::connectionChange, this, &UpgradeRun::connectionChange);
    connect(m_worker, &KiteCommsThread::deviceInfoChanged, this, &UpgradeRun::deviceInfoChanged);
}

void UpgradeRun::start(const UpgradePlan &plan)
{
    m_plan = plan;
    m_phase = Phase::Writing;
    m_outcome = Outcome::None;
    m_batchMode = plan.usbCommsMode();
    m_reportedMode = m_batchMode;
    m_requestedBits = plan.requestBits();
    m_writtenBits = 0;
    m_failedFileId = 0;
    m_currentFileId = 0;
    m_cancelRequested = false;
    m_awaitingBootloader = false;
    m_bytesTotal = plan.totalBytes();
    m_bytesDone = 0;
    m_sawLoss = false;
    m_infoSince = 0;
    m_radioLinkBack = false;
    m_unitBack = false;
    m_unitPresent = true;
    m_stepTimer.reset();
    m_returnTimer.stop();
    m_cancelWatch.stop();
    m_progressTimer.stop();
    m_clock.start();
    ++m_runs;
    // The choice is read before bindUnit() replaces it; the other way round, end() would restore
    // the binding.
    m_choiceBefore = m_worker->unitChoice();
    m_unitSerial = m_worker->bindUnit().serial;
    m_worker->requestUpgrades(plan.batch());
    emit started();
}

void UpgradeRun::cancel()
{
    if (!active() || m_cancelRequested)
        return;
    m_cancelRequested = true;
    m_sawLoss = false;
    m_infoSince = 0;
    m_radioLinkBack = false;
    // While the bootloader is awaited no image is being written, so there is no step to let finish
    // and the requests are cleared at once.
    if (m_cancelFinishesStep && m_phase == Phase::Writing && !m_awaitingBootloader)
        m_worker->stopAfterRunningStep();
    else
        m_worker->clearUpgradeRequests();
    if (m_phase == Phase::Writing) {
        // The worker may still be inside a step, so the run stays in Writing and checkCancelled()
        // polls every 100 ms until it has let go.
        m_cancelWatch.start();
        return;
    }
    // Every step was written: only the wait for the return is given up.
    end(Outcome::Cancelled);
}

double UpgradeRun::overallPercent(qint64 stepBytes) const
{
    // A batch of nothing but a DFU flash has a total of 0 and shows 0 percent. With 400 bytes in
    // all, 100 done and 100 of the running step, the result is 50.
    if (m_bytesTotal <= 0)
        return 0.0;
    return double(m_bytesDone + stepBytes) * 100.0 / double(m_bytesTotal);
}

qint64 UpgradeRun::elapsedMs() const
{
    return m_clock.isValid() ? m_clock.elapsed() : 0;
}

QString UpgradeRun::stepTimingText() const
{
    return m_stepTimer.text(elapsedMs());
}

qint64 UpgradeRun::countedBytes(int fileId) const
{
    for (const PlanStep &s : m_plan.steps()) {
        if (s.runs && s.fileId == fileId)
            return s.countedBytes;
    }
    return 0;
}

bool UpgradeRun::workerIdle() const
{
    // Both are needed: a cancel can empty the request word while a step still runs, and between
    // steps nothing runs while requests remain.
    return m_worker->upgradeRequests() == 0 && !m_worker->upgradeRunning();
}

void UpgradeRun::end(Outcome outcome)
{
    if (m_phase == Phase::Ended || m_phase == Phase::Idle)
        return;
    m_phase = Phase::Ended;
    m_outcome = outcome;
    m_returnTimer.stop();
    m_cancelWatch.stop();
    m_progressTimer.stop();
    const int run = m_runs;
    emit ended(outcome);
    // The unit goes back to the choice from before the run (the watchers
    // have seen the end first), unless one of them started another run.
    if (m_runs == run)
        m_worker->setUnitChoice(m_choiceBefore);
}

bool UpgradeRun::sameUnit() const
{
    return m_unitSerial == 0 || m_worker->modelInfo().serialNumber == m_unitSerial;
}

void UpgradeRun::upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId)
{
    if (m_phase != Phase::Writing)
        return;
    // A negative byte count for the controller is no progress but the sign that its bootloader is
    // awaited. The next report of another kind means that the wait is over.
    if (fileId == KiteCommsThread::FileControllerDfu && bytesRead < 0) {
        m_awaitingBootloader = true;
        emit bootloaderAwaited(fileId);
        return;
    }
    m_awaitingBootloader = false;
    if (fileId == KiteCommsThread::FileRadioRestarting) {
        emit radioRestarting();
        return;
    }
    if (fileId == KiteCommsThread::FileRadioBack) {
        emit radioBack();
        return;
    }
    FirmwareComponent component;
    if (!componentOfFileId(fileId, &component))
        return;
    // The first progress with a new id counts as the start of a step. upgradeFinished() sets the
    // id back to 0, so the next step is noticed too.
    if (fileId != m_currentFileId) {
        m_currentFileId = fileId;
        emit stepStarted(fileId);
    }
    m_stepTimer.progress(fileId, bytesRead, totalBytes, elapsedMs());
    emit stepProgress(fileId, bytesRead, totalBytes);
}

void UpgradeRun::upgradeProgressByTimer(bool bStart, int fileId)
{
    if (m_phase != Phase::Writing)
        return;
    m_timerFileId = fileId;
    if (bStart)
        m_progressTimer.start();
    else
        m_progressTimer.stop();
}

void UpgradeRun::timerTick()
{
    if (m_phase != Phase::Writing)
        return;
    const int n = m_worker->timerStepCounter() + 1;
    const qint64 at = qint64(m_worker->timerStepSize()) * n;
    // Progress is estimated here and kept below the total. With a step size of 10 and a total of
    // 30, the ticks report 10 and 20; the third would reach 30 and is left out, as the finish is
    // for the worker to report.
    if (at < m_worker->timerTotal()) {
        m_worker->setTimerStepCounter(n);
        upgradeProgess(at, m_worker->timerTotal(), m_timerFileId);
    }
}

void UpgradeRun::upgradeFinished(bool succeeded, int fileId)
{
    if (!active())
        return;
    FirmwareComponent component;
    const bool step = componentOfFileId(fileId, &component);
    // What comes after this report is what the return is judged by.
    m_sawLoss = false;
    m_infoSince = 0;
    m_radioLinkBack = false;
    m_progressTimer.stop();
    m_currentFileId = 0;
    m_awaitingBootloader = false;
    m_stepTimer.reset();
    if (!succeeded) {
        if (step)
            emit stepEnded(fileId, false);
        m_failedFileId = fileId;
        // A failure after a cancel is the running step giving up.
        if (m_cancelRequested && m_phase == Phase::Writing) {
            // If the worker is still busy this does nothing, and m_cancelWatch tries again.
            checkCancelled();
            return;
        }
        end(Outcome::Failed);
        return;
    }
    if (m_phase != Phase::Writing)
        return;
    m_writtenBits |= fileId;
    if (step) {
        m_bytesDone += countedBytes(fileId);
        emit stepEnded(fileId, true);
    }
    if (m_phase != Phase::Writing)
        return;  // a watcher ended it meanwhile
    // With 0x6 requested and 0x2 written, 0x4 is missing and the run goes on; the report for 0x4
    // completes it. A cancel that came too late is dropped, so the run can still end as Done.
    if ((m_writtenBits & m_requestedBits) == m_requestedBits) {
        // It all ran before the cancel took effect.
        m_cancelRequested = false;
        m_cancelWatch.stop();
        emit allStepsWritten();
        beginReturn();
        return;
    }
    if (m_cancelRequested)
        checkCancelled();
}

void UpgradeRun::beginReturn()
{
    m_phase = Phase::Returning;
    m_returnTimer.start();
    // Asked at once, as no further report may come: a cancelled run that wrote nothing counts as
    // back if its unit is present.
    checkBack(false);
}

void UpgradeRun::checkCancelled()
{
    if (m_phase != Phase::Writing || !m_cancelRequested || !workerIdle())
        return;
    m_cancelWatch.stop();
    if (!m_returnAfterCancel) {
        end(Outcome::Cancelled);
        return;
    }
    beginReturn();
}

void UpgradeRun::connectionChange(bool isConnected, int usbCommsMode)
{
    if (usbCommsMode == KiteCommsThread::VideoDevice || !active())
        return;
    m_reportedMode = isConnected ? usbCommsMode : KiteCommsThread::NoDevice;
    m_unitPresent = isConnected;
    // A change to another link counts as a loss just like a disconnect. Info bits gathered before
    // it describe the unit before its restart, so they are dropped.
    if (!isConnected || usbCommsMode != m_batchMode) {
        m_sawLoss = true;
        m_infoSince = 0;
    }
    // A first-generation link names no model of its own: back is back.
    if (m_sawLoss && isConnected && usbCommsMode == KiteCommsThread::Radio1Device)
        m_radioLinkBack = true;
    if (m_phase == Phase::Returning)
        checkBack(false);
}

void UpgradeRun::deviceInfoChanged(int deviceInfoId)
{
    if (!active())
        return;
    m_infoSince |= deviceInfoId;
    if (m_phase == Phase::Returning)
        checkBack(true);
}

// Weighs the link, the loss and the info bits gathered so far. With deferred set, the run ends
// from the event loop and not inside the report being handled.
void UpgradeRun::checkBack(bool deferred)
{
    const int mode = m_reportedMode;
    bool back = false;
    if (m_cancelRequested && m_writtenBits == 0 && m_unitPresent) {
        // Nothing was written: what was read before still holds.
        back = true;
    } else if (m_sawLoss && mode == KiteCommsThread::ApiDevice && (m_infoSince & KiteCommsThread::InfoModel)) {
        // Second generation: the restarted unit's identity read anew, and
        // it is this unit's (another one plugged in meanwhile is not back).
        back = sameUnit();
    } else if (m_batchMode == KiteCommsThread::Radio1Device && mode == KiteCommsThread::Radio1Device
               && ((m_infoSince & KiteCommsThread::InfoRadio1Version) || m_radioLinkBack)) {
        // First generation: its radio read again after the closing step.
        back = true;
    } else if (m_radioLinkBack && mode == KiteCommsThread::Radio1Device) {
        // The batch began on another link here, as the case above takes those begun on
        // Radio1Device; the unit has come back on a first-generation link.
        back = true;
    }
    if (back && m_awaitVersions && !(m_cancelRequested && m_writtenBits == 0)) {
        int wanted = 0;
        for (const PlanStep &s : m_plan.steps()) {
            if (s.runs && (m_writtenBits & s.fileId))
                wanted |= versionInfoBit(s.component);
        }
        // What a first-generation link reads of them.
        if (mode == KiteCommsThread::Radio1Device)
            wanted &= KiteCommsThread::InfoRadio1Version | KiteCommsThread::InfoRadio2Version;
        // If the mask asks for two versions and one has been read, the run waits for the next info
        // report. An empty mask passes.
        back = (m_infoSince & wanted) == wanted;
    }
    if (!back)
        return;
    m_unitBack = true;
    const Outcome outcome = m_cancelRequested ? Outcome::Cancelled : Outcome::Done;
    if (!deferred) {
        end(outcome);
        return;
    }
    // The other receivers of this report see it before the run ends.
    m_returnTimer.stop();
    QTimer::singleShot(0, this, [this, outcome] {
        // Several info reports may have queued this call, or cancel() may have ended the run
        // meanwhile. Whichever ends it first leaves Returning, and the rest do nothing.
        if (m_phase == Phase::Returning)
            end(outcome);
    });
}
