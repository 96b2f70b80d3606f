/*
 * Keeps a history of service events in an SQLite file or a PostgreSQL database, chosen by the form
 * of the location. The constructor connects and then migrates the schema; reads and writes are
 * refused unless both succeeded. Migrations, inserts and deletions run through
 * Private::inTransaction(), which commits or rolls back as a whole. Failures leave their text in
 * Private::error for errorText(). Times are stored as fixed-width UTC text, so that plain text
 * comparison in SQL sorts and filters them by time. lastKnownVersions() builds on events() and
 * merges its rows per unit.
 */
#include "servicerecord.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <atomic>
#include <functional>

#ifndef KITE_SERVICE_RECORD_LOCATION
#error "KITE_SERVICE_RECORD_LOCATION must be set by the build"
#endif

namespace {

// Must equal the "to" of the last entry in Migrations: migrate() refuses a database at a higher
// version, so a lower number here would lock the program out of records it made itself.
constexpr int CurrentSchema = 2;
// How long a writer waits for the others before its write fails.
constexpr int BusyTimeoutMs = 20000;
// Held while a PostgreSQL record is created or migrated, so that two
// programs opening a new record at once do not both create it.
constexpr qint64 MigrationLock = 0x4b697465;  // "Kite"

// These texts are what the event column holds. Renaming one would leave stored rows with a name
// that recordEventFromName() no longer finds.
const struct {
    RecordEvent event;
    const char *name;
} EventNames[] = {
    {RecordEvent::Identified, "identified"},
    {RecordEvent::UpgradeStarted, "upgrade started"},
    {RecordEvent::StepEnded, "step ended"},
    {RecordEvent::UpgradeEnded, "upgrade ended"},
    {RecordEvent::SettingChanged, "setting changed"},
    {RecordEvent::LutPresetsRestored, "LUT presets restored"},
};

QString errorOf(const QSqlError &error)
{
    const QString database = error.databaseText().trimmed();
    const QString driver = error.driverText().trimmed();
    if (database.isEmpty())
        return driver.isEmpty() ? QStringLiteral("unknown error") : driver;
    return driver.isEmpty() ? database : database + QStringLiteral(" (") + driver + QLatin1Char(')');
}

// An empty object becomes an empty text, matching the column default; jsonObject() turns it back
// into an empty object.
QString jsonText(const QJsonObject &o)
{
    return o.isEmpty() ? QString() : QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject jsonObject(const QString &text)
{
    return text.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(text.toUtf8()).object();
}

}  // namespace

QString recordEventName(RecordEvent event)
{
    for (const auto &e : EventNames)
        if (e.event == event)
            return QLatin1String(e.name);
    return QString();
}

// For an unknown name *event keeps its value, which events() relies on.
bool recordEventFromName(const QString &name, RecordEvent *event)
{
    for (const auto &e : EventNames) {
        if (name == QLatin1String(e.name)) {
            *event = e.event;
            return true;
        }
    }
    return false;
}

// Always UTC with three millisecond digits, so the texts sort in time order: 01:30 at UTC+2 is
// stored as 23:30:00.000Z of the day before. Another format would break the comparisons and the
// ordering in SQL against rows already stored.
QString recordTimeText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QDateTime recordTimeFromText(const QString &text)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : t;
}

struct ServiceRecord::Private {
    QString location;
    // Name of the connection in Qt's registry. The handle itself is not kept as a member, because
    // removeDatabase() wants no handle left.
    QString connection;
    bool server = false;
    bool open = false;
    // Schema version read before any migration, so 0 for a new record.
    int found = 0;
    // Text of the last failure; a later success does not clear it.
    QString error;

    // The false keeps Qt from opening a closed connection as a side effect of the lookup.
    QSqlDatabase db() const { return QSqlDatabase::database(connection, false); }

    bool fail(const QString &what, const QSqlError &e)
    {
        error = what.isEmpty() ? errorOf(e) : what + QStringLiteral(": ") + errorOf(e);
        return false;
    }

    bool exec(QSqlQuery &q, const QString &sql)
    {
        if (q.exec(sql))
            return true;
        return fail(QString(), q.lastError());
    }

    // `work` runs inside a transaction that holds the write lock from its
    // start: SQLite waits for other writers there (its busy timeout), and no
    // reader's snapshot turns into a write that must be given up.
    bool inTransaction(const std::function<bool(QSqlQuery &)> &work)
    {
        QSqlDatabase database = db();
        QSqlQuery q(database);
        // PostgreSQL has no BEGIN IMMEDIATE; there a plain BEGIN opens the transaction and
        // migrate() takes a lock of its own.
        if (!exec(q, server ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")))
            return false;
        // When work returns false it must have set error already. A failed COMMIT goes the same
        // way into the rollback.
        if (work(q)) {
            if (q.exec(QStringLiteral("COMMIT")))
                return true;
            fail(QString(), q.lastError());
        }
        const QString why = error;
        QSqlQuery rollback(database);
        rollback.exec(QStringLiteral("ROLLBACK"));
        error = why;
        return false;
    }

    bool connect();
    bool migrate();
};

namespace {

// Qt's connection names are shared by the whole process, so each ServiceRecord takes the next
// number for its own; atomic, so that two threads cannot draw the same one.
std::atomic<int> g_connections{0};

// One schema step in both SQL dialects. Each list ends at a null pointer, so its four slots hold
// at most three statements.
struct Migration {
    int to;
    const char *sqlite[4];
    const char *server[4];
};

// Each step takes the schema one version forward; a new record goes
// through all of them.  Add steps, never change one.
const Migration Migrations[] = {
    {1,
     {"CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, time_utc TEXT NOT NULL,"
      " serial BIGINT NOT NULL DEFAULT 0, revision INTEGER NOT NULL DEFAULT 0, model INTEGER NOT NULL DEFAULT 0,"
      " port TEXT NOT NULL DEFAULT '', program TEXT NOT NULL DEFAULT '', program_version TEXT NOT NULL DEFAULT '',"
      " event TEXT NOT NULL, package_file TEXT NOT NULL DEFAULT '', package_version TEXT NOT NULL DEFAULT '',"
      " package_sha256 TEXT NOT NULL DEFAULT '', versions_before TEXT NOT NULL DEFAULT '',"
      " versions_after TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', failure TEXT NOT NULL DEFAULT '')",
      nullptr},
     {"CREATE TABLE events (id BIGSERIAL PRIMARY KEY, time_utc TEXT NOT NULL,"
      " serial BIGINT NOT NULL DEFAULT 0, revision INTEGER NOT NULL DEFAULT 0, model INTEGER NOT NULL DEFAULT 0,"
      " port TEXT NOT NULL DEFAULT '', program TEXT NOT NULL DEFAULT '', program_version TEXT NOT NULL DEFAULT '',"
      " event TEXT NOT NULL, package_file TEXT NOT NULL DEFAULT '', package_version TEXT NOT NULL DEFAULT '',"
      " package_sha256 TEXT NOT NULL DEFAULT '', versions_before TEXT NOT NULL DEFAULT '',"
      " versions_after TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', failure TEXT NOT NULL DEFAULT '')",
      nullptr}},
    // The bench that wrote the row (one record for several service desks),
    // and the unit and time lookups the history makes.
    {2,
     {"ALTER TABLE events ADD COLUMN host TEXT NOT NULL DEFAULT ''",
      "CREATE INDEX events_unit ON events (serial, time_utc)", "CREATE INDEX events_time ON events (time_utc)",
      nullptr},
     {"ALTER TABLE events ADD COLUMN host TEXT NOT NULL DEFAULT ''",
      "CREATE INDEX events_unit ON events (serial, time_utc)", "CREATE INDEX events_time ON events (time_utc)",
      nullptr}},
};

}  // namespace

bool ServiceRecord::Private::connect()
{
    const QString driver = server ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        error = server ? QStringLiteral("Qt's PostgreSQL driver (QPSQL, package libqt5sql5-psql) is not installed")
                       : QStringLiteral("Qt's SQLite driver (QSQLITE, package libqt5sql5-sqlite) is not installed");
        return false;
    }
    QSqlDatabase database = QSqlDatabase::addDatabase(driver, connection);
    if (server) {
        const QUrl url(location);
        // A Unix socket folder such as /run/postgresql cannot stand in the host part of a URL
        // because of its slashes, so it comes as the host query item, which wins over the host
        // part.
        const QString socketHost = QUrlQuery(url).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
        const QString host = !socketHost.isEmpty() ? socketHost : url.host();
        if (!host.isEmpty())
            database.setHostName(host);
        if (url.port() > 0)
            database.setPort(url.port());
        database.setUserName(url.userName(QUrl::FullyDecoded));
        database.setPassword(url.password(QUrl::FullyDecoded));
        // The path starts with a slash that is not part of the name: /records names the database
        // records.
        database.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
        database.setConnectOptions(QStringLiteral("connect_timeout=10"));
        if (database.databaseName().isEmpty()) {
            error = QStringLiteral("the address names no database (postgresql://user@host/database)");
            return false;
        }
    } else {
        const QFileInfo file(location);
        if (!QDir().mkpath(file.absolutePath())) {
            error = QStringLiteral("cannot create the folder %1").arg(file.absolutePath());
            return false;
        }
        if (file.exists() && !file.isFile()) {
            error = QStringLiteral("it is not a regular file");
            return false;
        }
        database.setDatabaseName(location);
        // Writers wait for each other this long before a write fails.
        database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    }
    if (!database.open())
        return fail(QString(), database.lastError());
    QSqlQuery q(database);
    if (server)
        return exec(q, QStringLiteral("SET client_min_messages TO WARNING"));
    // A crash at any point leaves every committed row: the write-ahead log,
    // each commit synced.  A file that is not a database fails here.
    // The change of a new file's journal needs it to itself: while another
    // program creates the same record it is tried again, as long as a
    // writer waits.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const bool ran = q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        if (ran && q.next() && q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
            break;
        const QSqlError e = q.lastError();
        // 5 is SQLITE_BUSY and 6 is SQLITE_LOCKED. A statement that ran but left another mode in
        // force is retried too, until the 20 seconds are over; other errors end the loop at once.
        const bool busy = !ran ? e.nativeErrorCode() == QLatin1String("5") || e.nativeErrorCode() == QLatin1String("6")
                               : true;
        if (!busy || waited.elapsed() > BusyTimeoutMs) {
            return ran ? (error = QStringLiteral("the write-ahead log cannot be used"), false)
                       : fail(QString(), e);
        }
        // Resets the statement before the next try, so that it holds nothing during the pause.
        q.finish();
        QThread::msleep(20);
    }
    // FULL syncs the log at each commit; with NORMAL the latest commits could be lost when the
    // power fails.
    return exec(q, QStringLiteral("PRAGMA synchronous=FULL"));
}

// The version check, the table creation and the steps share one transaction, so a failure in the
// middle leaves the schema as it was found.
bool ServiceRecord::Private::migrate()
{
    return inTransaction([this](QSqlQuery &q) {
        // The lock ends with the transaction. A second program waits here, then finds the tables
        // made and the version current.
        if (server && !exec(q, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(MigrationLock)))
            return false;
        if (!db().tables().contains(QStringLiteral("schema_version"))) {
            if (!exec(q, QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"))
                || !exec(q, QStringLiteral("INSERT INTO schema_version (version) VALUES (0)")))
                return false;
        }
        if (!exec(q, QStringLiteral("SELECT version FROM schema_version")))
            return false;
        if (!q.next()) {
            error = QStringLiteral("its schema version is missing");
            return false;
        }
        found = q.value(0).toInt();
        // Rows of a newer schema could be misread or written incompletely, so the record is
        // refused instead.
        if (found > CurrentSchema) {
            error = QStringLiteral("it has schema version %1, newer than this program's %2").arg(found).arg(CurrentSchema);
            return false;
        }
        // With version 1 found, step 1 is skipped, step 2 runs and 2 is stored; with 0 found both
        // run. The array must stay in ascending order of "to".
        for (const Migration &m : Migrations) {
            if (m.to <= found)
                continue;
            for (const char *const *sql = server ? m.server : m.sqlite; *sql; ++sql)
                if (!exec(q, QLatin1String(*sql)))
                    return false;
            if (!exec(q, QStringLiteral("UPDATE schema_version SET version = %1").arg(m.to)))
                return false;
        }
        return true;
    });
}

int ServiceRecord::schemaVersion()
{
    return CurrentSchema;
}

// GenericDataLocation is per user and has no application name in it, so different programs of one
// user arrive at the same file.
QString ServiceRecord::defaultLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/kitemanager/service-record.sqlite");
}

// The first non-empty one wins: the option, the environment variable, the location set by the
// build, then the default file.
QString ServiceRecord::chooseLocation(const QString &option)
{
    if (!option.isEmpty())
        return option;
    const QString environment = qEnvironmentVariable("KITE_SERVICE_RECORD");
    if (!environment.isEmpty())
        return environment;
    const QString deployment = QStringLiteral(KITE_SERVICE_RECORD_LOCATION);
    return deployment.isEmpty() ? defaultLocation() : deployment;
}

bool ServiceRecord::isServerLocation(const QString &location)
{
    return location.startsWith(QLatin1String("postgresql://")) || location.startsWith(QLatin1String("postgres://"));
}

QString ServiceRecord::shownLocation(const QString &location)
{
    if (!isServerLocation(location))
        return location;
    QUrl url(location);
    url.setPassword(QString());
    return url.toString();
}

// A failure shows in isOpen() and errorText(); the migration runs only after a successful connect.
// Qt allows a connection to be used only in the thread that created it, so the object belongs to
// the thread that constructs it.
ServiceRecord::ServiceRecord(const QString &location) : d(new Private)
{
    d->location = location;
    d->server = isServerLocation(location);
    d->connection = QStringLiteral("kite-service-record-%1").arg(++g_connections);
    d->open = d->connect() && d->migrate();
}

ServiceRecord::~ServiceRecord()
{
    {
        QSqlDatabase database = d->db();
        // Without the driver, connect() returns before registering a connection, and the handle
        // found here is invalid.
        if (database.isValid())
            database.close();
    }
    // The connection is removed once no handle to it is left.
    QSqlDatabase::removeDatabase(d->connection);
}

bool ServiceRecord::isOpen() const
{
    return d->open;
}

QString ServiceRecord::location() const
{
    return d->location;
}

QString ServiceRecord::errorText() const
{
    return d->error;
}

int ServiceRecord::foundSchemaVersion() const
{
    return d->found;
}

// Works on a copy, so the time, host and id filled in by the other overload do not reach the
// caller.
bool ServiceRecord::write(const RecordEntry &entry)
{
    RecordEntry copy = entry;
    return write(&copy);
}

// Fills in a missing time and host and, after the insert, the id. Time and host stay set even when
// the write fails, so a repeated attempt keeps the original time.
bool ServiceRecord::write(RecordEntry *entry)
{
    if (!d->open) {
        if (d->error.isEmpty())
            d->error = QStringLiteral("the record is not open");
        return false;
    }
    if (!entry->time.isValid())
        entry->time = QDateTime::currentDateTimeUtc();
    if (entry->host.isEmpty())
        entry->host = QSysInfo::machineHostName();
    return d->inTransaction([&](QSqlQuery &q) {
        const QString sql = QStringLiteral(
            "INSERT INTO events (time_utc, serial, revision, model, port, program, program_version, host, event,"
            " package_file, package_version, package_sha256, versions_before, versions_after, result, failure)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // Adding RETURNING id makes PostgreSQL answer the insert with a row that holds the new id;
        // for SQLite lastInsertId() gives it.
        if (!q.prepare(d->server ? sql + QStringLiteral(" RETURNING id") : sql))
            return d->fail(QString(), q.lastError());
        // Null texts would go in as NULL, which the columns refuse.
        auto text = [](const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; };
        q.addBindValue(recordTimeText(entry->time));
        // events() reads serials back as quint32; stored as 64-bit numbers, even 4294967295 stays
        // positive in the BIGINT column.
        q.addBindValue(qint64(entry->serial));
        q.addBindValue(entry->revision);
        q.addBindValue(entry->modelId);
        q.addBindValue(text(entry->port));
        q.addBindValue(text(entry->program));
        q.addBindValue(text(entry->programVersion));
        q.addBindValue(text(entry->host));
        // An event missing from EventNames gives a null text, which the NOT NULL column refuses.
        q.addBindValue(recordEventName(entry->event));
        q.addBindValue(text(entry->packageFile));
        q.addBindValue(text(entry->packageVersion));
        q.addBindValue(text(entry->packageSha256));
        q.addBindValue(text(jsonText(entry->before)));
        q.addBindValue(text(jsonText(entry->after)));
        q.addBindValue(text(entry->result));
        q.addBindValue(text(entry->failure));
        if (!q.exec())
            return d->fail(QString(), q.lastError());
        entry->id = d->server ? (q.next() ? q.value(0).toLongLong() : 0) : q.lastInsertId().toLongLong();
        return true;
    });
}

// Returns the matching rows, newest first. An empty list can mean no match or a failure; *ok tells
// which.
QList<RecordEntry> ServiceRecord::events(const RecordFilter &filter, bool *ok)
{
    QList<RecordEntry> rows;
    if (ok)
        *ok = false;
    if (!d->open)
        return rows;
    QStringList where;
    QVariantList values;
    if (filter.serial != 0) {
        where << QStringLiteral("serial = ?");
        values << qint64(filter.serial);
        // A revision counts only together with a serial; alone it is ignored.
        if (filter.revision != 0) {
            where << QStringLiteral("revision = ?");
            values << filter.revision;
        }
    }
    if (!filter.port.isEmpty()) {
        where << QStringLiteral("port = ?");
        values << filter.port;
    }
    if (filter.since.isValid()) {
        where << QStringLiteral("time_utc >= ?");
        values << recordTimeText(filter.since);
    }
    QString sql = QStringLiteral(
        "SELECT id, time_utc, serial, revision, model, port, program, program_version, host, event, package_file,"
        " package_version, package_sha256, versions_before, versions_after, result, failure FROM events");
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    // The id decides between rows of the same millisecond: the later insert comes first.
    sql += QStringLiteral(" ORDER BY time_utc DESC, id DESC");
    // A negative limit means no limit, while 0 asks for no rows.
    if (filter.limit >= 0)
        sql += QStringLiteral(" LIMIT %1").arg(filter.limit);
    QSqlQuery q(d->db());
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        d->fail(QString(), q.lastError());
        return rows;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        d->fail(QString(), q.lastError());
        return rows;
    }
    while (q.next()) {
        RecordEntry e;
        e.id = q.value(0).toLongLong();
        e.time = recordTimeFromText(q.value(1).toString());
        e.serial = quint32(q.value(2).toLongLong());
        e.revision = q.value(3).toInt();
        e.modelId = q.value(4).toInt();
        e.port = q.value(5).toString();
        e.program = q.value(6).toString();
        e.programVersion = q.value(7).toString();
        e.host = q.value(8).toString();
        // A row of a later program's kind of event keeps its place as "identified".
        recordEventFromName(q.value(9).toString(), &e.event);
        e.packageFile = q.value(10).toString();
        e.packageVersion = q.value(11).toString();
        e.packageSha256 = q.value(12).toString();
        e.before = jsonObject(q.value(13).toString());
        e.after = jsonObject(q.value(14).toString());
        e.result = q.value(15).toString();
        e.failure = q.value(16).toString();
        rows << e;
    }
    if (ok)
        *ok = true;
    return rows;
}

// Merges the rows into one UnitVersions per serial and returns the units with the most recent
// first. After a failed read the list is empty and *ok is false.
QList<UnitVersions> ServiceRecord::lastKnownVersions(bool *ok)
{
    QList<UnitVersions> units;
    bool read = false;
    QList<RecordEntry> rows = events(RecordFilter(), &read);
    if (ok)
        *ok = read;
    // Oldest first, so that each newer row overrides what it tells again.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        const RecordEntry &e = *it;
        if (e.serial == 0)
            continue;
        // Looked up again for each row, since an append may move the units and make an older
        // pointer stale.
        UnitVersions *unit = nullptr;
        for (UnitVersions &u : units)
            if (u.serial == e.serial)
                unit = &u;
        if (!unit) {
            units.append(UnitVersions());
            unit = &units.last();
            unit->serial = e.serial;
        }
        // A 0 means the row did not tell it, so the earlier value stays; port and time below come
        // from the newest row, whatever its event.
        unit->revision = e.revision ? e.revision : unit->revision;
        unit->modelId = e.modelId ? e.modelId : unit->modelId;
        unit->port = e.port;
        unit->time = e.time;
        // What a unit reported, or had written and confirmed.
        const bool tells = e.event == RecordEvent::Identified || e.event == RecordEvent::StepEnded
            || e.event == RecordEvent::UpgradeEnded;
        if (!tells)
            continue;
        // Merged key by key: after {a: 1, b: 1} and a newer {b: 2} the unit has a at 1 and b at 2.
        for (auto v = e.after.constBegin(); v != e.after.constEnd(); ++v)
            unit->versions.insert(v.key(), v.value());
    }
    std::stable_sort(units.begin(), units.end(),
                     [](const UnitVersions &a, const UnitVersions &b) { return a.time > b.time; });
    return units;
}

// Returns how many rows went, or -1 on failure. A row exactly at the given time stays.
int ServiceRecord::pruneBefore(const QDateTime &before)
{
    if (!d->open)
        return -1;
    int removed = -1;
    const bool done = d->inTransaction([&](QSqlQuery &q) {
        if (!q.prepare(QStringLiteral("DELETE FROM events WHERE time_utc < ?")))
            return d->fail(QString(), q.lastError());
        q.addBindValue(recordTimeText(before));
        if (!q.exec())
            return d->fail(QString(), q.lastError());
        removed = q.numRowsAffected();
        return true;
    });
    // removed is already set when the COMMIT fails, and the rollback then keeps the rows, so -1 is
    // returned.
    return done ? removed : -1;
}
