/*
 * Carries out the pending bits of the request word, one image at a time. Each generation has its
 * entry point; both send the controller through its bootloader first and then let runSteps() walk
 * the step table. A step that succeeds marks its bit done, while a failure clears the whole word,
 * so later steps find nothing pending. A cleared word is also how a cancel reaches the writers and
 * the bootloader wait.
 */
#include "upgradesequencer.h"

#include "apicommands.h"
#include "apiprotocol.h"
#include "devicelink.h"
#include "dfutool.h"
#include "instanceguard.h"
#include "kite_clock.h"
#include "logsink.h"
#include "radiolink.h"

using namespace kite;

// Marks the sequencer busy with upgrade steps for as long as it lives; the
// entry points nest.
class UpgradeSequencer::Running {
public:
    // exchange() sets the flag and keeps what it was. A nested object finds true and puts true
    // back; the outermost found false and clears it.
    explicit Running(std::atomic<bool> &flag) : m_flag(flag), m_before(flag.exchange(true)) {}
    ~Running() { m_flag = m_before; }

private:
    std::atomic<bool> &m_flag;
    bool m_before;
};

// An image writer's reports as the host's; a cleared upgrade word is the
// operator's cancel.
class UpgradeSequencer::WriteReport : public ImageWriteProgress {
public:
    WriteReport(UpgradeHost &host, const RequestWord &requests, int fileId)
        : m_host(host), m_requests(requests), m_fileId(fileId)
    {
    }

    void progress(qint64 done, qint64 total) override { m_host.stepProgress(done, total, m_fileId); }
    void eraseStarted(int stepSize, int total) override { m_host.timerStarted(m_fileId, stepSize, total); }
    int eraseFinished() override { return m_host.timerStopped(m_fileId); }
    // The running step's bit stays in the word until stepSucceeded(), so zero here means that the
    // word was cleared, not that the work is done.
    bool cancelled() override { return m_requests.load() == 0; }

private:
    UpgradeHost &m_host;
    const RequestWord &m_requests;
    int m_fileId;
};

void UpgradeSequencer::stepSucceeded(int bit)
{
    m.requests.done(quint32(bit));
    m.host.stepFinished(true, bit);
}

void UpgradeSequencer::stepFailed(int bit)
{
    m.requests.clear();
    m.host.stepFinished(false, bit);
}

bool UpgradeSequencer::controllerImageUsable()
{
    const DfuToolInput input = m.images.controller ? dfuToolInput(*m.images.controller)
                                                   : DfuToolInput{QByteArray(), QStringLiteral("no image")};
    if (input.error.isEmpty())
        return true;
    m.log.log(QStringLiteral("Upgrade Status - Controller image refused: %1\n").arg(input.error));
    stepFailed(FileControllerDfu);
    return false;
}

bool UpgradeSequencer::flashControllerInBootloader()
{
    Running running(m_running);
    const UpgradeStep &step = *upgradeStep(FileControllerDfu);
    StepTools tools{m.commands, m.radio, m.dfuTool, m.log, m.link.mode() == DfuBootloader};
    m.log.log(step.startLine);
    if (!controllerImageUsable())
        return false;
    // The tool is given the bootloader of this unit, never one it might be.
    uint8_t bus = 0, address = 0;
    const int bootloaders = m.link.unitBootloader(&bus, &address);
    if (bootloaders != 1) {
        m.log.log(bootloaders == 0 ? QStringLiteral("Upgrade Status - The controller bootloader has gone\n")
                                   : QStringLiteral("Upgrade Status - Two controller bootloaders could be this "
                                                    "unit's; unplug the other one\n"));
        stepFailed(step.fileId);
        return false;
    }
    m.dfuTool.setTarget(bus, address);
    WriteReport report(m.host, m.requests, step.fileId);
    if (step.write(tools, m.images.*step.image, nullptr, report) != 0) {
        stepFailed(step.fileId);
        return false;
    }
    stepSucceeded(step.fileId);
    return true;
}

// Sleeps before each try, so 5 failing tries take at least 10 seconds. Giving up is reported as
// FileDeviceNotBack, since the step before it was already reported as succeeded.
bool UpgradeSequencer::reconnectQuietly(int tries)
{
    for (int i = 0; i < tries; ++i) {
        kite_clock_sleep_ms(2000);
        if (m.host.connectApiQuietly())
            return true;
    }
    m.requests.clear();
    m.host.stepFinished(false, FileDeviceNotBack);
    m.host.disconnected(ApiDevice);
    return false;
}

bool UpgradeSequencer::waitForBootloaderAndFlash()
{
    Running running(m_running);
    // A bad image fails before the operator is asked to reset the device.
    if (!controllerImageUsable())
        return false;
    // Read before the link is closed: it picks the link to close and, after the flash, decides
    // whether the batch can go on.
    const int mode = m.link.mode();
    const qlonglong size = m.images.controller ? m.images.controller->size() : 0;
    m.host.stepProgress(-1, size, FileControllerDfu);
    if (mode == ApiDevice)
        m.host.closeApi(true, true);
    else
        m.host.closeKite(true, true);

    bool found = false;
    // Up to 90 probes, a second apart. A cleared word ends the wait early and is reported like a
    // timeout, as a failed controller step; UpgradeRun tells the two apart by its own cancel flag.
    for (int i = 0; i < 90; ++i) {
        kite_clock_sleep_ms(1000);
        if (m.link.probe_dfu_bootloader()) {
            found = true;
            break;
        }
        if (m.requests.load() == 0)
            break;
    }
    if (!found) {
        m.requests.clear();
        m.host.stepFinished(false, FileControllerDfu);
        return false;
    }
    if (!flashControllerInBootloader())
        return false;

    if (!reconnectQuietly(upgradeStep(FileControllerDfu)->reconnectTries))
        return false;
    // True is returned just for a unit that was on the API link before and is in upgrade mode
    // again, ready for the next image.
    if (mode == ApiDevice) {
        m.commands.apiUpgradeMode();
        return true;
    }
    // A first-generation unit whose controller is now a second-generation
    // one: report it gone; the next detection pass opens it anew.
    m.host.closeApi(false, false);
    return false;
}

// One row: its line, its wait, its writer, then what the device needs.
void UpgradeSequencer::runStep(const UpgradeStep &step, unsigned road, bool *batch)
{
    m.log.log(step.startLine);
    if (step.waitBeforeMs > 0)
        kite_clock_sleep_ms(uint32_t(step.waitBeforeMs));
    StepTools tools{m.commands, m.radio, m.dfuTool, m.log};
    WriteReport report(m.host, m.requests, step.fileId);
    const int rc = step.write(tools, m.images.*step.image, step.companion ? m.images.*step.companion : nullptr,
                              report);
    // Done before the result is looked at, so a failed write is stamped and given its two seconds
    // as well.
    if (step.stampAndSettle) {
        m.guard.writeRestartStamp();
        kite_clock_sleep_ms(2000);
    }
    if (rc != 0) {
        stepFailed(step.fileId);
        return;
    }
    stepSucceeded(step.fileId);
    // The finished step is reported first, then the rest is dropped, so the test for following
    // steps below finds none and the closing restart is left to the caller.
    if (m_stopAfterStep)
        m.requests.clear();
    m.state.forget(step.rewrites);
    if (step.rereadLuts)
        m.state.setLutRereadPending(true);
    // Restarts here while later steps of this road wait; after the last one,
    // serveUpgradeRequests() restarts the unit for the whole batch.
    if (step.after == UpgradeStep::RestartIfMoreFollow && pending(upgradeBitsAfter(step, road))) {
        m.commands.apiRestart();
        m.host.closeApi(true, true);
        if (reconnectQuietly(step.reconnectTries))
            m.commands.apiUpgradeMode();
        else
            *batch = false;
    }
}

void UpgradeSequencer::runSteps(unsigned road, bool *batch)
{
    for (const UpgradeStep *step = upgradeStepsBegin(); step != upgradeStepsEnd(); ++step) {
        if (m_stopAfterStep)
            m.requests.clear();
        // Bootloader rows are left out because the entry points serve them before this walk.
        if ((step->roads & road) && !step->throughBootloader && pending(quint32(step->fileId)))
            runStep(*step, road, batch);
    }
}

void UpgradeSequencer::serveUpgradeRequests()
{
    Running running(m_running);
    m.commands.apiUpgradeMode();
    bool batch = true;
    if (pending(FileControllerDfu))
        batch = waitForBootloaderAndFlash() && m.link.isConnected();
    runSteps(UpgradeStep::SecondGeneration, &batch);
    // A failed table step leaves batch true, so a unit that is still connected is restarted even
    // then.
    if (batch && m.link.isConnected()) {
        m.guard.writeRestartStamp();
        m.commands.apiRestart();
    }
}

void UpgradeSequencer::serveFirstGenerationUpgrades()
{
    Running running(m_running);
    // Steps not there on a first-generation link; left pending they would
    // restart the radio on every pass until the device is gone.
    const quint32 unservable = m.requests.load() & ~upgradeStepBits(UpgradeStep::FirstGeneration);
    // One bit that this road lacks refuses the whole request: with 0x6 pending and 0x2 served, 0x4
    // is reported as failed and 0x2 is not written either.
    if (unservable != 0) {
        m.requests.clear();
        m.host.stepFinished(false, int(unservable));
        return;
    }
    // Taken now because the steps empty the word as they run.
    const bool batch = m.requests.load() != 0;
    if (pending(FileControllerDfu))
        waitForBootloaderAndFlash();
    bool unused = true;
    if (m.link.isConnected() && m.link.mode() == Radio1Device)
        runSteps(UpgradeStep::FirstGeneration, &unused);
    if (!batch)
        return;
    if (!m.link.isConnected()) {
        m.link.setMode(NoDevice);
        m.host.disconnected(NoDevice);
    } else if (m.state.side() == 2 && m.link.modelRecord().modelId > 623) {
        // In this case the radio is not restarted; what was read of the unit is forgotten instead.
        m.state.forget(DeviceState::Model | DeviceState::ControllerVersion | DeviceState::Side
                       | DeviceState::Radio1Version | DeviceState::Radio2Version | DeviceState::Channels
                       | DeviceState::Region);
    } else {
        m.radio.restart();
    }
}
