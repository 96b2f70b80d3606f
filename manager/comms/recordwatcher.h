// RecordWatcher: writes the service record of what is done to one unit.
// It follows an UpgradeRun (started, each step, the end, with the package
// and the plan's versions) and takes the events its owner sees of the
// worker: the unit identified, a setting's result, the LUT presets restored.
// The window and kitectl each hold one per unit they drive.
//
// A record that is not open, or a write that fails, never stops the work:
// the watcher says so once (problem()) and goes on without writing.
//
// The thread of the record (the one that made it), as the run's.
#pragma once

#include "firmwareinfo.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

class KiteCommsThread;
class ServiceRecord;
class UpgradeRun;
struct RecordEntry;
struct UnitReading;

// The unit the rows are about.
struct RecordUnit {
    quint32 serial = 0;  // 0: not named on this link
    int revision = 0;
    int modelId = 0;
    QString port;
};

// The package of an upgrade.
struct RecordPackage {
    QString fileName;  // without its folder
    QString version;
    QString sha256;    // of the file, lower-case hex

    // From the package file's path and bytes, and the version its manifest gives.
    static RecordPackage of(const QString &path, const QByteArray &fileBytes, const QString &version);
};

// The component's key in the record: the name `kitectl upgrade --only` takes.
QString recordComponentKey(FirmwareComponent component);
// What was read of the unit's versions, keyed so and as the plan's steps
// show them ("1.6", "Not programmed"); components the unit does not have,
// or whose version was not read, are left out.
QJsonObject recordVersions(const UnitReading &unit);

class RecordWatcher : public QObject {
    Q_OBJECT
public:
    // `record` may be null or not open: nothing is written then, and the
    // problem is said once.  It must outlive the watcher.
    explicit RecordWatcher(ServiceRecord *record, QObject *parent = nullptr);
    ~RecordWatcher() override;

    // Program name and version as the rows carry them (default: the
    // application's).
    void setProgram(const QString &name, const QString &version);
    void setUnit(const RecordUnit &unit);
    const RecordUnit &unit() const { return m_unit; }
    // The identity and port the worker has of its open unit (the serial only
    // where the link names it).
    static RecordUnit unitOf(KiteCommsThread *worker);
    void setPackage(const RecordPackage &package);

    // Follows the run from its start() to its end: "upgrade started", a
    // "step ended" per step, "upgrade ended".  Connect before run->start().
    void watchRun(UpgradeRun *run);

    // "identified", with the versions read.
    void identified(const QJsonObject &versions);
    // "setting changed": the setting by the name kitectl gives it, its value
    // before and after as shown to the operator; `applied` false with the
    // failure when the unit did not apply it.
    void settingChanged(const QString &key, const QString &before, const QString &after, bool applied,
                        const QString &failure = QString());
    // "LUT presets restored" after a video processor upgrade.
    void lutPresetsRestored(bool succeeded, const QString &failure = QString());

    // Whether rows are written (the record is open and no write failed).
    bool recording() const;
    int rowsWritten() const { return m_rows; }

signals:
    // Once: the record cannot be opened or a write failed; the work goes on
    // without a record.  The text is whole ("the service record ... cannot
    // be opened: ...; going on without a record").
    void problem(const QString &text);

private:
    void runStarted();
    void stepEnded(int fileId, bool succeeded);
    void runEnded();
    RecordEntry entry(int event) const;
    void write(RecordEntry &entry);
    void reportProblem(const QString &why, bool opening);

    ServiceRecord *m_record;
    QPointer<UpgradeRun> m_run;
    QString m_program, m_programVersion;
    RecordUnit m_unit;
    RecordPackage m_package;
    bool m_failed = false;
    bool m_reported = false;
    int m_rows = 0;
};
