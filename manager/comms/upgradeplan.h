// UpgradePlan: what an upgrade of one unit from one package is, as plain
// data.  From the package's plan for the unit (FirmwareInfo) and what was
// read of the unit, the steps in the fixed order with their verdicts, the
// rules between them, and the batch to hand to the worker.  The Upgrade tab
// and kitectl both build their batch here.
#pragma once

#include "firmwareinfo.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"

#include <QList>
#include <QString>

// The six components a unit can be upgraded in, in the fixed order.
constexpr int kUpgradeComponentCount = 6;

// What was read of the unit.
struct UnitReading {
    int usbCommsMode = 0;
    ModelInfo model;
    int side = 0;  // 1 TX, 2 RX, 0 not read
    // Current-version texts as FirmwareInfo holds them ("1.6", "0.0.0",
    // "N/A", "Unknown"), and whether each was read from the unit.
    QString current[kUpgradeComponentCount];
    bool read[kUpgradeComponentCount] = {};
};

enum class StepVerdict {
    Upgrade,        // runs: newer, or not comparable (not programmed, unknown)
    Downgrade,      // the package's version is older than the unit's
    UpToDate,
    NotChosen,      // the caller named other components
    NotOnThisLink,  // the model has it, this link cannot write it
};

struct PlanStep {
    FirmwareComponent component = FirmwareComponent::Controller;
    int fileId = 0;         // request bit it runs as
    QString current;        // as the table shows it
    QString planned;
    StepVerdict verdict = StepVerdict::Upgrade;
    bool runs = false;      // part of the batch
    const QByteArray *image = nullptr;
    const QByteArray *loader = nullptr;  // Radio 1's loader script, if packaged
    qint64 countedBytes = 0;  // toward the batch's total (a DFU flash counts nothing)
};

enum class PlanProblem {
    None,
    VersionNotRead,       // component(): the unit's version of it is not read
    VideoProcessorFirst,  // an unprogrammed video processor must come first
    Radio1First,          // an unprogrammed Radio 1 must come before Radio 2 and Storage
    MissingFile,          // component(): chosen, but the package has no image for it
    NotOnThisLink,        // component(): named, but not in the package for this unit or link
};

struct PlanRequest {
    enum Selection {
        Automatic,  // every component that is not up to date
        Chosen,     // exactly the components in `chosen`
        Wizard,     // the radio components the upgrade wizard picks on its own
    };
    Selection selection = Automatic;
    bool chosen[kUpgradeComponentCount] = {};
    // Downgrades run only when allowed; else they are planned and held back.
    bool allowDowngrade = false;
    // What this link cannot write is not planned, and naming it is refused
    // (the window offers the rows of the model and leaves that to the worker).
    bool refuseOffLink = true;
};

class UpgradePlan {
public:
    // `package` holds the plan for this unit (planComponents) and the
    // images, and must outlive the batch.
    static UpgradePlan make(const FirmwareInfo &package, const UnitReading &unit, const PlanRequest &request);

    // Every component the package plans for the unit, in the fixed order.
    const QList<PlanStep> &steps() const { return m_steps; }
    const PlanStep *step(FirmwareComponent component) const;
    // Steps that write older versions (run or held back).
    QList<PlanStep> downgrades() const;

    PlanProblem problem() const { return m_problem; }
    FirmwareComponent problemComponent() const { return m_problemComponent; }
    bool runsAnything() const;

    // The link the plan was made for.
    int usbCommsMode() const { return m_mode; }
    KiteCommsThread::UpgradeBatch batch() const;
    int requestBits() const;  // fileId bits of the batch
    qint64 totalBytes() const;
    // deviceInfoChanged bits of the versions the batch rewrites.
    int versionBits() const;

private:
    QList<PlanStep> m_steps;
    int m_mode = 0;
    PlanProblem m_problem = PlanProblem::None;
    FirmwareComponent m_problemComponent = FirmwareComponent::Controller;
};

// The component's request bit and version bit; the controller's bit by link.
int upgradeFileId(FirmwareComponent component, int usbCommsMode);
int versionInfoBit(FirmwareComponent component);
// The component of a reported fileId (0x1 and 0x40 are the controller);
// false for ids of no component.
bool componentOfFileId(int fileId, FirmwareComponent *component);
// Whether the link can write the model's component.
bool writableOnLink(FirmwareComponent component, int modelId, int usbCommsMode);
// planned older than current, both read as dotted numbers (Radio 2 by its
// first three numbers, and the fourth where both have one).
bool isDowngrade(FirmwareComponent component, const QString &current, const QString &planned);
// Plans `info` for the model anew from its manifest; false without one.
bool planForModel(FirmwareInfo &info, const ModelInfo &model);
