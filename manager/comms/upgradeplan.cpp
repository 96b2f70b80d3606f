/*
 * Decides which firmware components of a package are written to a unit, and hands the result to
 * the worker. planForModel() first fills the package's component plan for the model;
 * UpgradePlan::make() then builds one step per component in write order, gives each a verdict and
 * checks the whole for problems. The remaining methods derive the batch, the request bits, the
 * byte total and the version bits from those finished steps. Steps point at image bytes held by
 * the package, which must therefore outlive the plan and any batch made from it.
 */
#include "upgradeplan.h"

#include "apiprotocol.h"
#include "versioncompare.h"

namespace {

// make() walks this table, so it sets the order of the steps. Radio1Loader is absent because it
// travels with the Radio 1 step and has no step of its own.
const FirmwareComponent Order[kUpgradeComponentCount] = {
    FirmwareComponent::Controller, FirmwareComponent::VideoProcessor, FirmwareComponent::UsbDriver,
    FirmwareComponent::Radio1,     FirmwareComponent::Radio2,         FirmwareComponent::Storage,
};

// Gives a pointer to the entry's own bytes, not a copy. Null means either that no file is planned
// or that the package lacks the planned file; make() reports the latter as MissingFile when the
// step would be written.
const QByteArray *imageOf(const FirmwareInfo &info, FirmwareComponent component)
{
    const QString &file = info.component(component).plannedFile;
    if (file.isEmpty())
        return nullptr;
    const PackageEntry *entry = info.findPackageEntry(file);
    return entry ? &entry->data : nullptr;
}

qint64 countedSize(FirmwareComponent component, const QByteArray &image, int fileId)
{
    // A controller step through DFU adds nothing to the byte total, whatever the size of its
    // image.
    if (fileId == KiteCommsThread::FileControllerDfu)
        return 0;
    // For the video processor only the trimmed length counts, so its share of the total can be
    // smaller than the file.
    if (component == FirmwareComponent::VideoProcessor)
        return kite::trimmedLength(reinterpret_cast<const uint8_t *>(image.constData()), image.size());
    return image.size();
}

}  // namespace

// The controller is the one component whose id depends on the link: FileControllerDfu (0x40) on a
// Radio 1 or DFU connection, FileControllerApi (0x1) otherwise. Components without a step of their
// own give 0, which sets no request bit.
int upgradeFileId(FirmwareComponent component, int usbCommsMode)
{
    switch (component) {
    case FirmwareComponent::Controller:
        return usbCommsMode == KiteCommsThread::Radio1Device || usbCommsMode == KiteCommsThread::DfuBootloader
            ? KiteCommsThread::FileControllerDfu
            : KiteCommsThread::FileControllerApi;
    case FirmwareComponent::VideoProcessor:
        return KiteCommsThread::FileVideoProcessor;
    case FirmwareComponent::UsbDriver:
        return KiteCommsThread::FileUsbDriver;
    case FirmwareComponent::Radio1:
        return KiteCommsThread::FileRadio1;
    case FirmwareComponent::Radio2:
        return KiteCommsThread::FileRadio2;
    case FirmwareComponent::Storage:
        return KiteCommsThread::FileStorage;
    default:
        return 0;
    }
}

int versionInfoBit(FirmwareComponent component)
{
    switch (component) {
    case FirmwareComponent::Controller:
        return KiteCommsThread::InfoControllerVersion;
    case FirmwareComponent::VideoProcessor:
        return KiteCommsThread::InfoVideoProcessorVersion;
    case FirmwareComponent::UsbDriver:
        return KiteCommsThread::InfoUsbDriverVersion;
    case FirmwareComponent::Radio1:
        return KiteCommsThread::InfoRadio1Version;
    case FirmwareComponent::Radio2:
        return KiteCommsThread::InfoRadio2Version;
    // Storage falls here: it has no version bit, so a plan that writes only storage gives
    // versionBits() of 0.
    default:
        return 0;
    }
}

// The reverse of upgradeFileId(). On false the output is left untouched, so callers must test the
// result before using the component.
bool componentOfFileId(int fileId, FirmwareComponent *component)
{
    // The loop below asks for ids in ApiDevice mode, where the controller gives 0x1, so the DFU id
    // has to be matched here. Both ids lead to the same component.
    if (fileId == KiteCommsThread::FileControllerDfu) {
        *component = FirmwareComponent::Controller;
        return true;
    }
    for (FirmwareComponent c : Order) {
        if (upgradeFileId(c, KiteCommsThread::ApiDevice) == fileId) {
            *component = c;
            return true;
        }
    }
    return false;
}

bool writableOnLink(FirmwareComponent component, int modelId, int usbCommsMode)
{
    bool controller = false, usb = false, video = false;
    // The model decides only for the controller, USB driver and video processor; the flags start
    // false in case the call leaves one unset.
    modelUpgradeRows(modelId, &controller, &usb, &video);
    switch (component) {
    case FirmwareComponent::Controller:
        return controller;
    case FirmwareComponent::VideoProcessor:
        return video && usbCommsMode == KiteCommsThread::ApiDevice;
    case FirmwareComponent::UsbDriver:
        return usb && usbCommsMode == KiteCommsThread::ApiDevice;
    // Radio 1, Radio 2 and storage depend on the link alone and can also be written over a direct
    // Radio 1 connection, unlike the video processor and USB driver.
    default:
        return usbCommsMode == KiteCommsThread::ApiDevice || usbCommsMode == KiteCommsThread::Radio1Device;
    }
}

bool isDowngrade(FirmwareComponent component, const QString &current, const QString &planned)
{
    // Storage is never treated as a downgrade, so it never needs allowDowngrade.
    if (component == FirmwareComponent::Storage)
        return false;
    if (component != FirmwareComponent::Radio2) {
        bool ok = false;
        // The comparison must stay on the left of &&, because it sets ok. Texts that cannot be
        // compared leave ok false and do not count as a downgrade.
        return compareVersions(planned, current, &ok) < 0 && ok;
    }
    // A first-generation link reads three numbers of Radio 2.
    const QStringList a = current.split(QLatin1Char('.')), b = planned.split(QLatin1Char('.'));
    if (a.size() < 3 || b.size() < 3)
        return false;
    const int parts = (a.size() >= 4 && b.size() >= 4) ? 4 : 3;
    bool ok = false;
    const int order = compareVersions(QStringList(b.mid(0, parts)).join(QLatin1Char('.')),
                                      QStringList(a.mid(0, parts)).join(QLatin1Char('.')), &ok);
    return ok && order < 0;
}

bool planForModel(FirmwareInfo &info, const ModelInfo &model)
{
    // Looked up before clearPlan(), so a package without a manifest keeps the plan it had. The
    // result tells only whether the manifest was found, not whether any component fits the model.
    const PackageEntry *manifest = info.findPackageEntry(QStringLiteral("packageinfo.json"));
    if (!manifest)
        return false;
    info.clearPlan();
    info.planComponents(manifest->data, model.modelId, model.hwRevision);
    return true;
}

UpgradePlan UpgradePlan::make(const FirmwareInfo &package, const UnitReading &unit, const PlanRequest &request)
{
    UpgradePlan plan;
    const int mode = unit.usbCommsMode;
    plan.m_mode = mode;
    const QString video = unit.current[int(FirmwareComponent::VideoProcessor)];

    // The wizard's own pick, judged by the texts the table shows.
    AutomaticSelection wizard;
    // For the other selections this stays at its default and is not read.
    if (request.selection == PlanRequest::Wizard)
        wizard = package.automaticSelection(mode, [&](FirmwareComponent c) {
            return isComponentUpToDate(c, shownVersionText(c, unit.current[int(c)], video),
                                       package.component(c).plannedVersion);
        });

    for (FirmwareComponent c : Order) {
        const int index = int(c);
        const ComponentPlan &planned = package.component(c);
        const bool chosen = request.selection == PlanRequest::Chosen && request.chosen[index];
        // A component the caller chose by name gets a step even without a planned file, so that
        // the checks below can report it instead of dropping it silently.
        if (planned.plannedFile.isEmpty() && !chosen)
            continue;
        PlanStep step;
        step.component = c;
        step.fileId = upgradeFileId(c, mode);
        // The shown text, not the raw reading, goes into the step and is what the up-to-date and
        // downgrade tests below compare.
        step.current = shownVersionText(c, unit.current[index], video);
        step.planned = planned.plannedVersion;
        step.image = imageOf(package, c);
        if (c == FirmwareComponent::Radio1)
            step.loader = imageOf(package, FirmwareComponent::Radio1Loader);

        const bool onLink = writableOnLink(c, unit.model.modelId, mode);
        const bool upToDate = isComponentUpToDate(c, step.current, step.planned);
        const bool older = isDowngrade(c, step.current, step.planned);
        bool wanted = false;
        switch (request.selection) {
        case PlanRequest::Automatic:
            wanted = onLink && !upToDate;
            break;
        case PlanRequest::Chosen:
            // An explicit choice is not held back by upToDate, so the same version can be written
            // again.
            wanted = chosen;
            break;
        case PlanRequest::Wizard:
            wanted = (c == FirmwareComponent::Radio1 && wizard.radio1)
                || (c == FirmwareComponent::Radio2 && wizard.radio2)
                || (c == FirmwareComponent::Storage && wizard.storage);
            // The Radio 1 loader is sent only if the wizard picked it too; a null loader leaves
            // Radio 1 itself in the plan.
            if (c == FirmwareComponent::Radio1 && !wizard.radio1Loader)
                step.loader = nullptr;
            break;
        }
        // Without refuseOffLink a chosen step keeps its normal verdict and can run on a link that
        // writableOnLink() turns down.
        const bool offLink = !onLink && request.refuseOffLink;
        if (offLink)
            step.verdict = StepVerdict::NotOnThisLink;
        else if (wanted)
            step.verdict = older ? StepVerdict::Downgrade : StepVerdict::Upgrade;
        else if (request.selection == PlanRequest::Automatic
                 || (request.selection == PlanRequest::Wizard && upToDate))
            step.verdict = StepVerdict::UpToDate;
        else
            step.verdict = StepVerdict::NotChosen;
        // A downgrade without permission keeps its verdict but does not run. downgrades() goes by
        // the verdict, so it lists such steps with or without permission.
        step.runs = wanted && step.verdict != StepVerdict::NotOnThisLink
            && (step.verdict != StepVerdict::Downgrade || request.allowDowngrade);
        if (step.runs && step.image)
            step.countedBytes = countedSize(c, *step.image, step.fileId);
        plan.m_steps.append(step);
    }

    // Only the first problem is kept, so the order of the checks below is also their priority.
    auto fail = [&plan](PlanProblem problem, FirmwareComponent c) {
        if (plan.m_problem != PlanProblem::None)
            return;
        plan.m_problem = problem;
        plan.m_problemComponent = c;
    };
    // Nothing is planned on a version that was not read.
    if (request.selection == PlanRequest::Automatic) {
        for (const PlanStep &s : plan.m_steps) {
            // Steps already judged off the link are exempt, since nothing will be written for
            // them.
            if (s.verdict != StepVerdict::NotOnThisLink && !unit.read[int(s.component)])
                fail(PlanProblem::VersionNotRead, s.component);
        }
    }
    if (request.selection == PlanRequest::Chosen) {
        for (const PlanStep &s : plan.m_steps) {
            if (request.chosen[int(s.component)] && s.verdict == StepVerdict::NotOnThisLink)
                fail(PlanProblem::NotOnThisLink, s.component);
            // A chosen component with no planned version is reported as not on this link, ahead of
            // the missing file check further down.
            if (request.chosen[int(s.component)] && s.planned.isEmpty() && request.refuseOffLink)
                fail(PlanProblem::NotOnThisLink, s.component);
        }
    }
    // The ordering rules, on what the unit reported (the wizard's own pick
    // is the radio's alone).
    const bool ordered = request.selection != PlanRequest::Wizard;
    // A downgrade still waiting for permission counts as running, so the ordering rules give the
    // same answer before and after it is allowed.
    auto runs = [&plan](FirmwareComponent c) {
        const PlanStep *s = plan.step(c);
        return s && (s->runs || s->verdict == StepVerdict::Downgrade);
    };
    // Tests the raw reading, because the step holds the shown text, which can differ. With the
    // video processor at "0.0.0" and only Radio 1 to be written, the plan fails with
    // VideoProcessorFirst; adding the video processor step clears it. The controller is not bound
    // by this rule.
    if (ordered && unit.current[int(FirmwareComponent::VideoProcessor)] == QLatin1String("0.0.0")
        && !runs(FirmwareComponent::VideoProcessor)
        && (runs(FirmwareComponent::UsbDriver) || runs(FirmwareComponent::Radio1) || runs(FirmwareComponent::Radio2)
            || runs(FirmwareComponent::Storage)))
        fail(PlanProblem::VideoProcessorFirst, FirmwareComponent::VideoProcessor);
    if (ordered && unit.current[int(FirmwareComponent::Radio1)] == QLatin1String("0.0.0") && !runs(FirmwareComponent::Radio1)
        && (runs(FirmwareComponent::Radio2) || runs(FirmwareComponent::Storage)))
        fail(PlanProblem::Radio1First, FirmwareComponent::Radio1);
    // Every image is looked up before anything is requested.
    for (const PlanStep &s : plan.m_steps) {
        // Unpermitted downgrades are checked as well, so a missing image shows up before anyone is
        // asked to allow them.
        if ((s.runs || s.verdict == StepVerdict::Downgrade) && !s.image)
            fail(PlanProblem::MissingFile, s.component);
    }
    return plan;
}

// The pointer leads into this plan's own list and is good only while the plan lives and its steps
// are unchanged. Null means the component has no step.
const PlanStep *UpgradePlan::step(FirmwareComponent component) const
{
    for (const PlanStep &s : m_steps) {
        if (s.component == component)
            return &s;
    }
    return nullptr;
}

QList<PlanStep> UpgradePlan::downgrades() const
{
    QList<PlanStep> list;
    for (const PlanStep &s : m_steps) {
        if (s.verdict == StepVerdict::Downgrade)
            list << s;
    }
    return list;
}

bool UpgradePlan::runsAnything() const
{
    // Both tests are needed: requestBits() looks only at the steps and can be nonzero in a plan
    // that has a problem.
    return m_problem == PlanProblem::None && requestBits() != 0;
}

KiteCommsThread::UpgradeBatch UpgradePlan::batch() const
{
    KiteCommsThread::UpgradeBatch batch;
    // A plan with a problem hands out a batch with nothing filled in, so none of it can be written
    // in part.
    if (m_problem != PlanProblem::None)
        return batch;
    for (const PlanStep &s : m_steps) {
        if (!s.runs)
            continue;
        switch (s.component) {
        case FirmwareComponent::Controller:
            batch.controller = s.image;
            // Taken from the step's id, so the batch follows the link mode the plan was made for.
            batch.controllerThroughDfu = s.fileId == KiteCommsThread::FileControllerDfu;
            break;
        case FirmwareComponent::VideoProcessor:
            batch.videoProcessor = s.image;
            break;
        case FirmwareComponent::UsbDriver:
            batch.usbDriver = s.image;
            break;
        case FirmwareComponent::Radio1:
            batch.radio1 = s.image;
            batch.radio1Loader = s.loader;
            break;
        case FirmwareComponent::Radio2:
            batch.radio2 = s.image;
            break;
        // Only storage can arrive here, as the steps come from the Order table and the other five
        // have their own cases.
        default:
            batch.storage = s.image;
            break;
        }
    }
    return batch;
}

int UpgradePlan::requestBits() const
{
    int bits = 0;
    for (const PlanStep &s : m_steps) {
        // Each id is a single bit of its own, so the sum is lossless: video processor (0x2) and
        // Radio 1 (0x8) give 0xA. The controller contributes either 0x1 or 0x40, never both.
        if (s.runs)
            bits |= s.fileId;
    }
    return bits;
}

qint64 UpgradePlan::totalBytes() const
{
    qint64 total = 0;
    // Only steps that run and have an image were given a counted size in make(), so no filter is
    // needed here.
    for (const PlanStep &s : m_steps)
        total += s.countedBytes;
    return total;
}

int UpgradePlan::versionBits() const
{
    int bits = 0;
    for (const PlanStep &s : m_steps) {
        // Covers just the components being written, as their versions are the ones the upgrade
        // changes.
        if (s.runs)
            bits |= versionInfoBit(s.component);
    }
    return bits;
}
