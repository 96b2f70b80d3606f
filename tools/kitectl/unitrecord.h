// kitectl's part of the service record: the --service-record option, and
// what info, upgrade and set write of the unit they drive.  A record that
// cannot be opened or written is said once per command, and the command
// goes on without it.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class KiteCommsThread;
class QTextStream;
class RecordWatcher;
class ServiceRecord;
class UpgradeRun;
struct UnitReading;

// Takes --service-record LOCATION out of the arguments, for as long as it
// lives: the record every command of this run opens.  A command run inside
// another (report's info) keeps the outer one's unless it names its own.
// A new outermost command says its problems again.
class ServiceRecordOption {
public:
    explicit ServiceRecordOption(QStringList *arguments);
    ~ServiceRecordOption();
    ServiceRecordOption(const ServiceRecordOption &) = delete;
    ServiceRecordOption &operator=(const ServiceRecordOption &) = delete;
    // Empty, or why the option is wrong (it has no value).
    QString error() const { return m_error; }

private:
    QString m_error;
    QString m_outer;
};
// The record this command opens (the option, KITE_SERVICE_RECORD, the
// deployment's, the user's data folder).
QString serviceRecordLocation();

// One unit's rows, in the thread that writes them; the record is opened
// at the first row.
class UnitRecord {
public:
    explicit UnitRecord(QTextStream &err);
    ~UnitRecord();
    UnitRecord(const UnitRecord &) = delete;
    UnitRecord &operator=(const UnitRecord &) = delete;

    // "identified" with what was read of the unit.
    void identified(KiteCommsThread *worker, const UnitReading &reading);
    // The run's rows, with the package's file name, version and SHA-256.
    // Before run->start().
    void watchRun(UpgradeRun *run, KiteCommsThread *worker, const QString &packagePath,
                  const QString &packageVersion);
    // "setting changed" with the values as get shows them.
    void settingChanged(KiteCommsThread *worker, const QString &key, const QString &before, const QString &after,
                        bool applied, const QString &failure);

private:
    RecordWatcher &watcher(KiteCommsThread *worker);

    QTextStream &m_err;
    std::unique_ptr<ServiceRecord> m_record;
    std::unique_ptr<RecordWatcher> m_watcher;
};
