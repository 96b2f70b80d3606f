/*
 * Turns the events of one unit's work into rows of the service record. The watcher's slots and its
 * direct calls start from entry(), which fills in the unit and program set beforehand, add their
 * own fields and end in write(), the one place that hands a row to the ServiceRecord. The upgrade
 * rows take component versions from the run's plan and the package from setPackage(), so package
 * and unit must be set before the run starts. A record that cannot be used sets flags that silence
 * later rows but never reach the run.
 */
#include "recordwatcher.h"

#include "kitecommsthread.h"
#include "servicerecord.h"
#include "upgradeplan.h"
#include "upgraderun.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>

// Hashes the bytes passed in, not the file on disk, so the digest describes what was loaded even
// if the file changes later. The path serves only for the name.
RecordPackage RecordPackage::of(const QString &path, const QByteArray &fileBytes, const QString &version)
{
    RecordPackage p;
    p.fileName = QFileInfo(path).fileName();
    p.version = version;
    p.sha256 = QString::fromLatin1(QCryptographicHash::hash(fileBytes, QCryptographicHash::Sha256).toHex());
    return p;
}

QString recordComponentKey(FirmwareComponent component)
{
    return QLatin1String(componentCommandName(component));
}

QJsonObject recordVersions(const UnitReading &unit)
{
    // As the plan has them (its steps' current versions), so that rows of
    // either kind compare alike.
    QJsonObject o;
    const QString &video = unit.current[int(FirmwareComponent::VideoProcessor)];
    // The loop index is both the array position and the FirmwareComponent value, so the arrays of
    // UnitReading must stay in the order of the enum.
    for (int i = 0; i < kUpgradeComponentCount; ++i) {
        const QString &text = unit.current[i];
        // The read flag is tested as well as the text, so a text whose version was not read stays
        // out of the row.
        if (!unit.read[i] || text.isEmpty() || text == QLatin1String("N/A"))
            continue;
        // The video processor's raw text goes along with every component because shownVersionText
        // takes it as context for the shown form.
        o.insert(recordComponentKey(FirmwareComponent(i)), shownVersionText(FirmwareComponent(i), text, video));
    }
    return o;
}

RecordWatcher::RecordWatcher(ServiceRecord *record, QObject *parent)
    : QObject(parent), m_record(record), m_program(QCoreApplication::applicationName()),
      m_programVersion(QCoreApplication::applicationVersion())
{
}

RecordWatcher::~RecordWatcher() = default;

void RecordWatcher::setProgram(const QString &name, const QString &version)
{
    m_program = name;
    m_programVersion = version;
}

void RecordWatcher::setUnit(const RecordUnit &unit)
{
    m_unit = unit;
}

RecordUnit RecordWatcher::unitOf(KiteCommsThread *worker)
{
    RecordUnit unit;
    const ModelInfo model = worker->modelInfo();
    // Only a second-generation link names the unit's own serial number;
    // elsewhere the record is the model chosen for it.
    if (worker->usbCommsMode() == KiteCommsThread::ApiDevice) {
        unit.serial = model.serialNumber;
        unit.revision = model.hwRevision;
    }
    // A model id of zero or below is stored as 0, so a row never carries a negative id.
    unit.modelId = model.modelId > 0 ? model.modelId : 0;
    unit.port = worker->unitPort();
    return unit;
}

void RecordWatcher::setPackage(const RecordPackage &package)
{
    m_package = package;
}

// A record that is open can still give false here: after one failed write m_failed stays set for
// the life of the watcher.
bool RecordWatcher::recording() const
{
    return m_record && m_record->isOpen() && !m_failed;
}

void RecordWatcher::watchRun(UpgradeRun *run)
{
    // Dropping the old connections first keeps a former run from writing rows here, and keeps the
    // same run, if passed twice, from writing each row twice.
    if (m_run)
        disconnect(m_run, nullptr, this, nullptr);
    m_run = run;
    connect(run, &UpgradeRun::started, this, &RecordWatcher::runStarted);
    connect(run, &UpgradeRun::stepEnded, this, &RecordWatcher::stepEnded);
    connect(run, &UpgradeRun::ended, this, &RecordWatcher::runEnded);
}

// Copies the unit and program as they are now, so a later setUnit() or setProgram() affects only
// the rows that follow. The event comes in as an int because the header only forward-declares the
// record's types.
RecordEntry RecordWatcher::entry(int event) const
{
    RecordEntry e;
    e.serial = m_unit.serial;
    e.revision = m_unit.revision;
    e.modelId = m_unit.modelId;
    e.port = m_unit.port;
    e.program = m_program;
    e.programVersion = m_programVersion;
    e.event = RecordEvent(event);
    return e;
}

void RecordWatcher::reportProblem(const QString &why, bool opening)
{
    // One flag covers both kinds of problem, so after a failed opening has been told, a later
    // write failure is not told again.
    if (m_reported)
        return;
    m_reported = true;
    const QString where = m_record ? ServiceRecord::shownLocation(m_record->location()) : QString();
    emit problem(QStringLiteral("the service record %1 cannot be %2: %3; going on without a record")
                     .arg(where, opening ? QStringLiteral("opened") : QStringLiteral("written"), why));
}

void RecordWatcher::write(RecordEntry &e)
{
    // A missing or closed record is checked on every row and does not set m_failed, so rows are
    // written again if the record is open by the next event. Only a failed write stops them for
    // good.
    if (!m_record) {
        reportProblem(QStringLiteral("no record was given"), true);
        return;
    }
    if (!m_record->isOpen()) {
        reportProblem(m_record->errorText(), true);
        return;
    }
    if (m_failed)
        return;
    if (!m_record->write(&e)) {
        m_failed = true;
        reportProblem(m_record->errorText(), false);
        return;
    }
    // Reached only after a successful write, so rowsWritten() leaves out the rows that were
    // dropped.
    ++m_rows;
}

void RecordWatcher::identified(const QJsonObject &versions)
{
    RecordEntry e = entry(int(RecordEvent::Identified));
    e.after = versions;
    e.result = QStringLiteral("identified");
    write(e);
}

void RecordWatcher::settingChanged(const QString &key, const QString &before, const QString &after, bool applied,
                                   const QString &failure)
{
    RecordEntry e = entry(int(RecordEvent::SettingChanged));
    e.before.insert(key, before);
    e.after.insert(key, after);
    e.result = applied ? QStringLiteral("applied") : QStringLiteral("failed");
    e.failure = failure;
    write(e);
}

void RecordWatcher::lutPresetsRestored(bool succeeded, const QString &failure)
{
    RecordEntry e = entry(int(RecordEvent::LutPresetsRestored));
    e.result = succeeded ? QStringLiteral("done") : QStringLiteral("failed");
    e.failure = failure;
    write(e);
}

namespace {

void addPackage(RecordEntry &e, const RecordPackage &p)
{
    e.packageFile = p.fileName;
    e.packageVersion = p.version;
    e.packageSha256 = p.sha256;
}

}  // namespace

void RecordWatcher::runStarted()
{
    // m_run is a QPointer and turns null when the run is deleted, hence the test in each slot
    // before the plan is read.
    if (!m_run)
        return;
    RecordEntry e = entry(int(RecordEvent::UpgradeStarted));
    addPackage(e, m_package);
    for (const PlanStep &step : m_run->plan().steps()) {
        // Steps the plan holds but does not run, such as those already up to date, are left out:
        // the row lists what is about to be written.
        if (!step.runs)
            continue;
        e.before.insert(recordComponentKey(step.component), step.current);
        e.after.insert(recordComponentKey(step.component), step.planned);
    }
    e.result = QStringLiteral("started");
    write(e);
}

void RecordWatcher::stepEnded(int fileId, bool succeeded)
{
    FirmwareComponent component;
    // Ids that are not components, such as FileRadioRestarting (0x200), write no row, because
    // componentOfFileId() returns false for them.
    if (!m_run || !componentOfFileId(fileId, &component))
        return;
    const PlanStep *step = m_run->plan().step(component);
    RecordEntry e = entry(int(RecordEvent::StepEnded));
    addPackage(e, m_package);
    const QString key = recordComponentKey(component);
    if (step) {
        e.before.insert(key, step->current);
        // A failed step gets no "after" version, since what the unit now holds is not known.
        if (succeeded)
            e.after.insert(key, step->planned);
    }
    e.result = succeeded ? QStringLiteral("done") : QStringLiteral("failed");
    if (!succeeded)
        e.failure = key + QStringLiteral(": failed");
    write(e);
}

void RecordWatcher::runEnded()
{
    if (!m_run)
        return;
    const UpgradeRun &run = *m_run;
    RecordEntry e = entry(int(RecordEvent::UpgradeEnded));
    addPackage(e, m_package);
    // After: what was written; a step not written keeps what the unit had,
    // one that failed is not known.
    FirmwareComponent failed = FirmwareComponent::Radio1Loader;
    // Some failures name no component: with FileDeviceNotBack (0x80) the lookup returns false and
    // stepFailed stays false. The starting value of failed is then never used.
    const bool stepFailed = run.outcome() == UpgradeRun::Outcome::Failed
        && componentOfFileId(run.failedFileId(), &failed);
    for (const PlanStep &step : run.plan().steps()) {
        if (!step.runs)
            continue;
        const QString key = recordComponentKey(step.component);
        e.before.insert(key, step.current);
        // With Radio 1 (0x8) written, Radio 2 (0x10) failed and storage (0x20) not reached,
        // writtenBits() is 0x8: Radio 1 gets its planned version, storage keeps its current one,
        // and Radio 2 has a "before" but no "after".
        if (run.writtenBits() & step.fileId)
            e.after.insert(key, step.planned);
        else if (!(stepFailed && failed == step.component))
            e.after.insert(key, step.current);
    }
    switch (run.outcome()) {
    case UpgradeRun::Outcome::Done:
        e.result = QStringLiteral("done");
        break;
    case UpgradeRun::Outcome::Failed:
        e.result = QStringLiteral("failed");
        // FileDeviceNotBack is no component, so it needs its own text before the general case of a
        // lost device.
        if (run.failedFileId() == KiteCommsThread::FileDeviceNotBack)
            e.failure = QStringLiteral("the device did not come back after a restart");
        else if (stepFailed)
            e.failure = recordComponentKey(failed) + QStringLiteral(": failed");
        else
            e.failure = QStringLiteral("the device was lost");
        break;
    case UpgradeRun::Outcome::NotBack:
        e.result = QStringLiteral("not back");
        e.failure = QStringLiteral("the device did not come back");
        break;
    case UpgradeRun::Outcome::Cancelled:
        e.result = QStringLiteral("cancelled");
        e.failure = QStringLiteral("cancelled by the operator");
        break;
    case UpgradeRun::Outcome::None:
        e.result = QStringLiteral("unknown");
        break;
    }
    write(e);
}
