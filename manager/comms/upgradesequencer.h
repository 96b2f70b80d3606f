// The upgrade batch of a pass: the components in their fixed order, the
// restarts and reconnections between them, and the controller flash
// through the DFU bootloader.  Runs on the worker thread, over the device
// objects; it reports through the worker's signals and keeps the worker's
// request word and cached state up to date.
#pragma once

class ApiCommands;
class DeviceLink;
class DfuTool;
class InstanceGuard;
class KiteCommsThread;
class RadioLink;
struct DfuToolInput;

class UpgradeSequencer {
public:
    UpgradeSequencer(KiteCommsThread &worker, DeviceLink &link, ApiCommands &commands, RadioLink &radio,
                     DfuTool &dfuTool, InstanceGuard &guard)
        : m_worker(worker), m_link(link), m_commands(commands), m_radio(radio), m_dfuTool(dfuTool), m_guard(guard)
    {
    }

    // The batch on a second-generation device, and on a first-generation
    // one (controller through the DFU tool, radio steps).
    void serveUpgradeRequests();
    void serveFirstGenerationUpgrades();

    // Controller flash: from an open device (closed, then its bootloader
    // awaited for 90 s, flashed and the device reconnected), and in the
    // bootloader itself.  False when the batch cannot go on.
    bool waitForBootloaderAndFlash();
    bool flashControllerInBootloader();

private:
    class WriteReport;

    // The image as the tool gets it; false (the step failed and logged)
    // when it cannot be flashed.
    bool controllerImageUsable(DfuToolInput *input);
    void serveRadioUpgradeSteps();
    bool reconnectQuietly(int tries);
    void upgradeStepSucceeded(int bit);
    void upgradeStepFailed(int bit);
    bool upgradePending(int bit) const;

    KiteCommsThread &m_worker;
    DeviceLink &m_link;
    ApiCommands &m_commands;
    RadioLink &m_radio;
    DfuTool &m_dfuTool;
    InstanceGuard &m_guard;
};
