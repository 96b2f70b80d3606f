// UpgradeRun: one running upgrade as its watchers see it.  It posts an
// UpgradePlan's batch and follows the worker's reports: the steps as they
// start, progress (bytes, or the timer of a long device-side step) and end,
// every step written, the unit's return after the batch's restart, and the
// one outcome of the run: done, failed, not back, or cancelled.  It keeps
// the byte count, the elapsed time and the estimate, so that no watcher sums
// bytes or asks the worker how it is doing.
//
// GUI thread.  watchWorker() connects it to the worker's signals; the window
// forwards the signals it receives instead.
#pragma once

#include "devicelink.h"
#include "steptimer.h"
#include "upgradeplan.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class KiteCommsThread;

class UpgradeRun : public QObject {
    Q_OBJECT
public:
    enum class Phase {
        Idle,       // not started
        Writing,    // steps running
        Returning,  // every step written (or a cancel ended them): awaiting the unit's return
        Ended,
    };
    enum class Outcome { None, Done, Failed, NotBack, Cancelled };

    explicit UpgradeRun(KiteCommsThread *worker, QObject *parent = nullptr);

    // Follows the worker's signals itself (kitectl, tests).
    void watchWorker();
    // How long the unit may take to come back after the batch's restart.
    void setReturnWait(int ms) { m_returnTimer.setInterval(ms); }
    // The unit counts as back only once the versions the run rewrote have
    // been read again (kitectl prints them); the window does not wait.
    void setAwaitVersions(bool on) { m_awaitVersions = on; }
    // A cancelled run still awaits the unit's return, to read it back.
    void setReturnAfterCancel(bool on) { m_returnAfterCancel = on; }
    // A cancel lets the running step write its image to the end (kitectl);
    // otherwise it stops an image write midway, as the window's Cancel does.
    // A wait for the controller's bootloader is given up either way.
    void setCancelFinishesStep(bool on) { m_cancelFinishesStep = on; }

    // Posts the plan's batch and starts following it.  The run is the
    // connected unit's: the worker is bound to it (KiteCommsThread::bindUnit)
    // until the run ends, then given back the choice it had; a unit with
    // another serial number is never taken for its return.
    void start(const UpgradePlan &plan);
    // The running step finishes, no other starts.
    void cancel();

    Phase phase() const { return m_phase; }
    Outcome outcome() const { return m_outcome; }
    bool active() const { return m_phase == Phase::Writing || m_phase == Phase::Returning; }
    bool cancelRequested() const { return m_cancelRequested; }
    int batchMode() const { return m_batchMode; }
    const UpgradePlan &plan() const { return m_plan; }

    int requestedBits() const { return m_requestedBits; }
    int writtenBits() const { return m_writtenBits; }
    int failedFileId() const { return m_failedFileId; }
    // Whether the unit was seen back after the batch.
    bool unitBack() const { return m_unitBack; }

    qint64 bytesTotal() const { return m_bytesTotal; }
    qint64 bytesDone() const { return m_bytesDone; }  // of the steps written
    // Of the whole batch, with `stepBytes` of the running step done.
    double overallPercent(qint64 stepBytes) const;
    qint64 elapsedMs() const;
    // "Elapsed 1:05, about 0:40 left" for a running step over ten seconds.
    QString stepTimingText() const;

    // The worker's reports.
    void upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId);
    void upgradeFinished(bool succeeded, int fileId);
    void upgradeProgressByTimer(bool bStart, int fileId);
    void connectionChange(bool isConnected, int usbCommsMode);
    void deviceInfoChanged(int deviceInfoId);
    // One tick of the progress timer of a long device-side step.
    void timerTick();

signals:
    void started();
    void stepStarted(int fileId);
    void stepProgress(int fileId, qint64 done, qint64 total);
    void stepEnded(int fileId, bool succeeded);
    void bootloaderAwaited(int fileId);  // the operator must start the bootloader
    void radioRestarting();
    void radioBack();
    void allStepsWritten();  // the return is awaited next
    void ended(UpgradeRun::Outcome outcome);

private:
    void end(Outcome outcome);
    void beginReturn();
    void checkBack(bool deferred);
    void checkCancelled();
    bool workerIdle() const;
    qint64 countedBytes(int fileId) const;

    bool sameUnit() const;

    KiteCommsThread *m_worker;
    UpgradePlan m_plan;
    UnitChoice m_choiceBefore;
    quint32 m_unitSerial = 0;  // 0: a unit that names none
    int m_runs = 0;
    Phase m_phase = Phase::Idle;
    Outcome m_outcome = Outcome::None;
    int m_batchMode = 0;
    int m_reportedMode = 0;  // the link as last reported
    int m_requestedBits = 0;
    int m_writtenBits = 0;
    int m_failedFileId = 0;
    int m_currentFileId = 0;
    bool m_cancelRequested = false;
    bool m_awaitVersions = false;
    bool m_returnAfterCancel = false;
    bool m_cancelFinishesStep = false;
    bool m_awaitingBootloader = false;
    qint64 m_bytesTotal = 0;
    qint64 m_bytesDone = 0;
    int m_timerFileId = 0;

    // What happened since the last step report (or the cancel): the unit's
    // return is judged by it, however late the reports come.
    bool m_sawLoss = false;
    int m_infoSince = 0;
    bool m_radioLinkBack = false;
    bool m_unitBack = false;
    bool m_unitPresent = true;

    QElapsedTimer m_clock;
    StepTimer m_stepTimer;
    QTimer m_returnTimer;
    QTimer m_progressTimer;
    // After a cancel: whether the worker has let go (the running step may
    // end in a report, or between steps in none).
    QTimer m_cancelWatch;
};
