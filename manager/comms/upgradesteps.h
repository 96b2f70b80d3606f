// The upgrade steps: one row per component, in the fixed order the
// sequencer runs them.  A row says which bit asks for the step, what it
// logs, which image it writes with which writer, on which road it is
// served, what the device needs around the write and what has to be read
// again afterwards.  A new component is a row here, its writer below and
// its test.
#pragma once

#include "devicestate.h"
#include "requests.h"

#include <QByteArray>
#include <QString>

class ApiCommands;
class DfuTool;
class ImageWriteProgress;
class LogSink;
class RadioLink;

// What a writer works with.
struct StepTools {
    ApiCommands &commands;
    RadioLink &radio;
    DfuTool &dfuTool;
    LogSink &log;
    bool inBootloader = false;  // the controller was found in its bootloader
};

struct UpgradeStep {
    // Where a step is served: on a second-generation connection, a
    // first-generation one, or from the controller's bootloader.
    enum Road : unsigned {
        SecondGeneration = 1,
        FirstGeneration = 2,
    };
    // What the device needs once the step has succeeded.
    enum After {
        Nothing,
        // Restarted and awaited when a later step of the batch follows.
        RestartIfMoreFollow,
        // Awaited as a second-generation device (the controller starts
        // anew after its flash).
        Reconnect,
    };
    using Writer = int (*)(StepTools &tools, const QByteArray *image, const QByteArray *companion,
                           ImageWriteProgress &report);

    int fileId;
    QString startLine;  // a literal: it crosses to the window's thread unshared
    const QByteArray *UpgradeImages::*image;
    const QByteArray *UpgradeImages::*companion;  // the Radio 1 loader; null elsewhere
    Writer write;                                 // 0 on success
    unsigned roads;
    // The controller's bootloader must be awaited before the write.
    bool throughBootloader;
    int waitBeforeMs;
    // The restart stamp is written and the device given 2 s after the
    // write, whatever its result (the write restarts it).
    bool stampAndSettle;
    // The LUT presets are read back once the device is up again.
    bool rereadLuts;
    DeviceState::Items rewrites;  // read again after a success
    After after;
    int reconnectTries;  // for RestartIfMoreFollow and Reconnect, 2 s apart
};

// The rows in the fixed order.
const UpgradeStep *upgradeStepsBegin();
const UpgradeStep *upgradeStepsEnd();
const UpgradeStep *upgradeStep(int fileId);
// The bits of the steps served on `road`, and of those after `step`.
quint32 upgradeStepBits(unsigned road);
quint32 upgradeBitsAfter(const UpgradeStep &step, unsigned road);
