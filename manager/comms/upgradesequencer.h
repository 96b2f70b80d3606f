// The upgrade batch of a pass: the rows of the step table in their fixed
// order, the restarts and reconnections between them, and the controller
// flash through the DFU bootloader.  Runs on the worker thread, over the
// device objects; it is handed the images, the upgrade request word and
// the cached state, and reports through a small interface.
#pragma once

#include "upgradesteps.h"

#include <QString>

#include <atomic>

class ApiCommands;
class DeviceLink;
class DfuTool;
class InstanceGuard;
class LogSink;
class RadioLink;

// What the sequencer needs of the connection's owner: the reports, and the
// closes and reconnects that are reported (or kept quiet) as the owner's.
class UpgradeHost {
public:
    virtual ~UpgradeHost() = default;
    virtual void stepProgress(qint64 done, qint64 total, int fileId) = 0;
    // The long device-side erase the window shows on a timer.
    virtual void timerStarted(int fileId, int stepSize, int total) = 0;
    virtual int timerStopped(int fileId) = 0;  // timer steps shown
    virtual void stepFinished(bool succeeded, int fileId) = 0;
    virtual void disconnected(int mode) = 0;
    virtual bool connectApiQuietly() = 0;
    virtual void closeApi(bool keepRequests, bool quiet) = 0;
    virtual void closeKite(bool keepRequests, bool quiet) = 0;
};

class UpgradeSequencer {
public:
    struct Parts {
        UpgradeHost &host;
        DeviceLink &link;
        ApiCommands &commands;
        RadioLink &radio;
        DfuTool &dfuTool;
        InstanceGuard &guard;
        LogSink &log;
        DeviceState &state;
        RequestWord &requests;
        const UpgradeImages &images;
    };
    explicit UpgradeSequencer(const Parts &parts) : m(parts) {}

    // The batch on a second-generation device, and on a first-generation
    // one (controller through the DFU tool, radio steps).
    void serveUpgradeRequests();
    void serveFirstGenerationUpgrades();

    // Controller flash: from an open device (closed, then its bootloader
    // awaited for 90 s, flashed and the device reconnected), and in the
    // bootloader itself.  False when the batch cannot go on.
    bool waitForBootloaderAndFlash();
    bool flashControllerInBootloader();

    // True while steps run (also after a cancel has cleared the word,
    // until the running step has ended).
    bool running() const { return m_running; }
    // The running step writes to its end; the batch stops after it, as
    // after a cleared word.  Any thread; ends with the batch.
    void stopAfterRunningStep() { m_stopAfterStep = true; }
    void batchEnded() { m_stopAfterStep = false; }

private:
    class WriteReport;
    class Running;

    void runSteps(unsigned road, bool *batch);
    void runStep(const UpgradeStep &step, unsigned road, bool *batch);
    // The image as the tool gets it is usable; otherwise the step failed.
    bool controllerImageUsable();
    bool reconnectQuietly(int tries);
    void stepSucceeded(int bit);
    void stepFailed(int bit);
    bool pending(quint32 bits) const { return m.requests.pending(bits); }

    Parts m;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopAfterStep{false};
};
