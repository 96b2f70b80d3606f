// ServiceRecord: the service record of every unit, one row per event, kept
// in a database that outlives the session: an SQLite file in the user's data
// folder, or a PostgreSQL database that several benches share.  The schema
// carries its version and is migrated forward when a record is opened.
//
// A leaf: Qt Core and Qt SQL (and the catalogue's serial texts), no device,
// no worker.  One ServiceRecord is one connection and belongs to the thread
// that made it; each has a connection name of its own, so several records
// (threads, workers, processes) write to one database at once.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

enum class RecordEvent {
    Identified,
    UpgradeStarted,
    StepEnded,
    UpgradeEnded,
    SettingChanged,
    LutPresetsRestored,
};

// "identified", "upgrade started", "step ended", "upgrade ended",
// "setting changed", "LUT presets restored": as stored and shown.
QString recordEventName(RecordEvent event);
bool recordEventFromName(const QString &name, RecordEvent *event);

// One event of one unit.
struct RecordEntry {
    qint64 id = 0;      // given by the record when written
    QDateTime time;     // UTC, to the millisecond; invalid: now, when written
    quint32 serial = 0; // 0: the link does not name it (first generation)
    int revision = 0;   // 1..26, A..Z; 0 not known
    int modelId = 0;    // 0 not known
    QString port;       // "1-4.2"
    QString program;    // "kitectl", "KiteManager"
    QString programVersion;
    QString host;       // the bench's computer; empty: this one, when written
    RecordEvent event = RecordEvent::Identified;
    // The package of an upgrade event: its file name (no folder), its
    // version and the SHA-256 of the file (lower-case hex).
    QString packageFile;
    QString packageVersion;
    QString packageSha256;
    // Versions keyed by component as `kitectl upgrade --only` names them
    // (controller, video-processor, usb-driver, radio1, radio2, storage);
    // for a setting change its value keyed by the setting (region, tx-name ...).
    QJsonObject before;
    QJsonObject after;
    QString result;     // done, failed, not back, cancelled, applied, identified ...
    QString failure;    // why it failed, as the operator was told
};

// Which rows a query returns.
struct RecordFilter {
    quint32 serial = 0;  // 0: every unit
    int revision = 0;    // with the serial: 0 any revision
    QString port;        // empty: every port
    QDateTime since;     // invalid: from the first row
    int limit = -1;      // -1: all
};

// What the record last knew of a unit's versions: every component's newest
// known version, from the rows that tell versions (identified, and the
// versions after an upgrade or a step).
struct UnitVersions {
    quint32 serial = 0;
    int revision = 0;
    int modelId = 0;
    QString port;      // where it was last seen
    QDateTime time;    // its newest row
    QJsonObject versions;
};

class ServiceRecord {
public:
    // The schema this program writes.  Older records are migrated forward
    // when opened; a newer one is not written to.
    static int schemaVersion();

    // $XDG_DATA_HOME/kitemanager/service-record.sqlite.
    static QString defaultLocation();
    // The record to open: `option` (--service-record) if given, else the
    // environment variable KITE_SERVICE_RECORD, else the deployment's
    // (the build's KITE_SERVICE_RECORD_LOCATION), else the default.
    static QString chooseLocation(const QString &option);
    // Whether a location names a PostgreSQL database
    // (postgresql://[user[:password]@][host][:port]/database[?host=SOCKETDIR]).
    static bool isServerLocation(const QString &location);
    // The location as it may be shown: without a password.
    static QString shownLocation(const QString &location);

    // Opens (an SQLite file and its folder are created) and migrates.
    explicit ServiceRecord(const QString &location);
    ~ServiceRecord();
    ServiceRecord(const ServiceRecord &) = delete;
    ServiceRecord &operator=(const ServiceRecord &) = delete;

    bool isOpen() const;
    QString location() const;
    // Why the record is not open, or why the last call failed.
    QString errorText() const;
    // The schema version found when it was opened (0: a new record).
    int foundSchemaVersion() const;

    // One row, in a transaction of its own; it waits for other writers.
    // Fills entry->id (and an invalid time, an empty host) when given.
    bool write(RecordEntry *entry);
    bool write(const RecordEntry &entry);
    // Newest first.
    QList<RecordEntry> events(const RecordFilter &filter, bool *ok = nullptr);
    // One per unit seen with a serial number, newest first.
    QList<UnitVersions> lastKnownVersions(bool *ok = nullptr);
    // Removes every row older than `before`; the number removed, -1 on failure.
    int pruneBefore(const QDateTime &before);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The record's exports, for kitectl history and the window's record.
// Time in UTC ISO 8601 with milliseconds ("2026-12-31T19:40:00.123Z").
QString recordTimeText(const QDateTime &time);
QDateTime recordTimeFromText(const QString &text);
// "123200418B"; empty when the serial is not known.
QString recordSerialText(const RecordEntry &entry);
// One JSON object: time, serial, revision, model, modelName, port, program,
// programVersion, host, event, package ({file, version, sha256} or null),
// before, after, result, failure.
QJsonObject recordJson(const RecordEntry &entry);
// The columns of recordCsv, in order.
QStringList recordCsvHeader();
// RFC 4180: a header row, every field quoted, CRLF line ends; before and
// after as compact JSON text.
QByteArray recordCsv(const QList<RecordEntry> &entries);
