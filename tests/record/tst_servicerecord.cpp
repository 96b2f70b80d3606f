// The service record itself, against SQLite and a PostgreSQL server of the
// test's own: every field back as written, the queries' order and filters,
// the last known versions, pruning, the migration from the first schema, a
// newer schema and a corrupt file refused, and two processes writing at
// once without losing a row.
#include "pgserver.h"
#include "servicerecord.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

namespace {

const QDateTime T0 = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);

RecordEntry row(quint32 serial, const QString &port, const QDateTime &time, RecordEvent event)
{
    RecordEntry e;
    e.serial = serial;
    e.revision = 2;
    e.modelId = int(serial / 100000);
    e.port = port;
    e.time = time;
    e.program = QStringLiteral("kitectl");
    e.programVersion = QStringLiteral("1.0.6");
    e.event = event;
    return e;
}

QJsonObject versions(std::initializer_list<std::pair<const char *, const char *>> items)
{
    QJsonObject o;
    for (const auto &i : items)
        o.insert(QLatin1String(i.first), QLatin1String(i.second));
    return o;
}

// The child mode of this program: N rows into the record, then exit.
int writerMain(const QString &spec)
{
    const QStringList parts = spec.split(QLatin1Char('|'));
    ServiceRecord record(parts.at(0));
    if (!record.isOpen()) {
        fprintf(stderr, "not open: %s\n", qPrintable(record.errorText()));
        return 3;
    }
    const int count = parts.at(1).toInt();
    for (int i = 0; i < count; ++i) {
        RecordEntry e = row(123200417, parts.at(2), QDateTime(), RecordEvent::SettingChanged);
        e.after.insert(QStringLiteral("n"), i);
        if (!record.write(e)) {
            fprintf(stderr, "write %d: %s\n", i, qPrintable(record.errorText()));
            return 4;
        }
    }
    return 0;
}

}  // namespace

class TestServiceRecord : public QObject {
    Q_OBJECT

    TestRecords m_records;

    // Runs SQL on the record's database directly, as an older program would.
    static bool direct(const QString &location, const QStringList &statements)
    {
        bool ok = true;
        {
            QSqlDatabase db;
            if (ServiceRecord::isServerLocation(location)) {
                const QUrl url(location);
                db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("direct"));
                db.setHostName(QUrlQuery(url).queryItemValue(QStringLiteral("host")));
                db.setUserName(url.userName());
                db.setDatabaseName(url.path().mid(1));
            } else {
                QDir().mkpath(QFileInfo(location).absolutePath());
                db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("direct"));
                db.setDatabaseName(location);
            }
            ok = db.open();
            for (const QString &sql : statements) {
                QSqlQuery q(db);
                if (ok && !q.exec(sql)) {
                    qWarning() << sql << q.lastError().text();
                    ok = false;
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("direct"));
        return ok;
    }

private slots:
    void initTestCase() { QVERIFY(m_records.valid()); }
    void cleanupTestCase() { m_records.stop(); }

    void initTestCase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }

    // Every field comes back as written; newest first; the filters.
    void writeAndQuery()
    {
        FRESH_RECORD(m_records, where);
        ServiceRecord record(where);
        QVERIFY2(record.isOpen(), qPrintable(record.errorText()));
        QCOMPARE(record.foundSchemaVersion(), 0);

        RecordEntry full = row(123200417, QStringLiteral("1-4.2"), T0.addSecs(60), RecordEvent::UpgradeEnded);
        full.time = full.time.addMSecs(123);
        full.packageFile = QStringLiteral("lark-4.2.0.bin");
        full.packageVersion = QStringLiteral("4.2.0");
        full.packageSha256 = QString(64, QLatin1Char('a'));
        full.before = versions({{"controller", "1.6"}, {"radio1", "1.0.3"}});
        full.after = versions({{"controller", "1.7"}, {"radio1", "1.0.4"}});
        full.result = QStringLiteral("failed");
        full.failure = QStringLiteral("radio1: \"failed\", then,\nthe unit did not come back — ü");
        full.host = QStringLiteral("bench-2");
        QVERIFY2(record.write(&full), qPrintable(record.errorText()));
        QVERIFY(full.id > 0);

        // A second connection in the same thread writes alongside.
        ServiceRecord other(where);
        QVERIFY(other.isOpen());
        QVERIFY(other.write(row(123200417, QStringLiteral("1-4.2"), T0, RecordEvent::Identified)));
        QVERIFY(other.write(row(123200417, QStringLiteral("1-4.2"), T0.addSecs(120), RecordEvent::UpgradeStarted)));
        RecordEntry otherRevision = row(123200417, QStringLiteral("1-4.2"), T0.addSecs(30), RecordEvent::Identified);
        otherRevision.revision = 3;
        QVERIFY(other.write(otherRevision));
        QVERIFY(record.write(row(116100001, QStringLiteral("1-3"), T0.addSecs(90), RecordEvent::SettingChanged)));
        RecordEntry firstGen = row(0, QStringLiteral("1-3"), T0.addSecs(100), RecordEvent::Identified);
        firstGen.modelId = 1161;
        QVERIFY(record.write(firstGen));

        bool ok = false;
        const QList<RecordEntry> all = record.events(RecordFilter(), &ok);
        QVERIFY(ok);
        QCOMPARE(all.size(), 6);
        const int order[] = {120, 100, 90, 60, 30, 0};
        for (int i = 0; i < all.size(); ++i)
            QCOMPARE(all.at(i).time.toSecsSinceEpoch(), T0.addSecs(order[i]).toSecsSinceEpoch());
        const RecordEntry back = all.at(3);
        QCOMPARE(back.id, full.id);
        QCOMPARE(back.time, full.time);
        QCOMPARE(back.serial, full.serial);
        QCOMPARE(back.revision, 2);
        QCOMPARE(back.modelId, 1232);
        QCOMPARE(back.port, full.port);
        QCOMPARE(back.program, full.program);
        QCOMPARE(back.programVersion, full.programVersion);
        QCOMPARE(back.host, full.host);
        QCOMPARE(back.event, RecordEvent::UpgradeEnded);
        QCOMPARE(back.packageFile, full.packageFile);
        QCOMPARE(back.packageVersion, full.packageVersion);
        QCOMPARE(back.packageSha256, full.packageSha256);
        QCOMPARE(back.before, full.before);
        QCOMPARE(back.after, full.after);
        QCOMPARE(back.result, full.result);
        QCOMPARE(back.failure, full.failure);
        // An empty host is this computer's.
        QVERIFY(!all.at(0).host.isEmpty());

        auto count = [&](const RecordFilter &f) { return record.events(f).size(); };
        RecordFilter bySerial;
        bySerial.serial = 123200417;
        QCOMPARE(count(bySerial), 4);
        bySerial.revision = 3;
        QCOMPARE(count(bySerial), 1);
        RecordFilter byPort;
        byPort.port = QStringLiteral("1-3");
        QCOMPARE(count(byPort), 2);
        RecordFilter since;
        since.since = T0.addSecs(90);
        QCOMPARE(count(since), 3);
        since.limit = 1;
        QCOMPARE(record.events(since).value(0).event, RecordEvent::UpgradeStarted);
    }

    // The newest version of each component a unit reported or was written.
    void lastKnownVersions()
    {
        FRESH_RECORD(m_records, where);
        ServiceRecord record(where);
        QVERIFY2(record.isOpen(), qPrintable(record.errorText()));
        RecordEntry seen = row(123200417, QStringLiteral("1-4"), T0, RecordEvent::Identified);
        seen.after = versions({{"controller", "1.6"}, {"radio1", "1.0.3"}, {"radio2", "2.1.3.4"}});
        QVERIFY(record.write(seen));
        RecordEntry started = row(123200417, QStringLiteral("1-4"), T0.addSecs(10), RecordEvent::UpgradeStarted);
        started.after = versions({{"controller", "9.9"}});  // planned only
        QVERIFY(record.write(started));
        RecordEntry step = row(123200417, QStringLiteral("1-4"), T0.addSecs(20), RecordEvent::StepEnded);
        step.after = versions({{"controller", "1.7"}});
        QVERIFY(record.write(step));
        RecordEntry setting = row(123200417, QStringLiteral("1-5"), T0.addSecs(30), RecordEvent::SettingChanged);
        setting.after = versions({{"region", "3"}});
        QVERIFY(record.write(setting));
        RecordEntry other = row(116100001, QStringLiteral("1-3"), T0.addSecs(5), RecordEvent::Identified);
        other.after = versions({{"radio1", "1.0.1"}});
        QVERIFY(record.write(other));
        QVERIFY(record.write(row(0, QStringLiteral("1-3"), T0.addSecs(50), RecordEvent::Identified)));

        bool ok = false;
        const QList<UnitVersions> units = record.lastKnownVersions(&ok);
        QVERIFY(ok);
        QCOMPARE(units.size(), 2);
        QCOMPARE(units.at(0).serial, 123200417u);
        QCOMPARE(units.at(0).port, QStringLiteral("1-5"));
        QCOMPARE(units.at(0).versions, versions({{"controller", "1.7"}, {"radio1", "1.0.3"}, {"radio2", "2.1.3.4"}}));
        QCOMPARE(units.at(1).serial, 116100001u);
        QCOMPARE(units.at(1).versions, versions({{"radio1", "1.0.1"}}));
    }

    void prune()
    {
        FRESH_RECORD(m_records, where);
        ServiceRecord record(where);
        QVERIFY2(record.isOpen(), qPrintable(record.errorText()));
        for (int day = 0; day < 5; ++day)
            QVERIFY(record.write(row(123200417, QStringLiteral("1-4"), T0.addDays(day), RecordEvent::Identified)));
        QCOMPARE(record.pruneBefore(T0.addDays(2)), 2);
        const QList<RecordEntry> left = record.events(RecordFilter());
        QCOMPARE(left.size(), 3);
        QCOMPARE(left.last().time, T0.addDays(2));
        QCOMPARE(record.pruneBefore(T0), 0);
    }

    // A record of the first schema, as the first program wrote it, is
    // migrated and keeps its rows.
    void migrateFromFirstSchema()
    {
        FRESH_RECORD(m_records, where);
        const bool server = ServiceRecord::isServerLocation(where);
        const QString id = server ? "id BIGSERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
        QVERIFY(direct(where, {
            "CREATE TABLE events (" + id + ", time_utc TEXT NOT NULL,"
            " serial BIGINT NOT NULL DEFAULT 0, revision INTEGER NOT NULL DEFAULT 0, model INTEGER NOT NULL DEFAULT 0,"
            " port TEXT NOT NULL DEFAULT '', program TEXT NOT NULL DEFAULT '', program_version TEXT NOT NULL DEFAULT '',"
            " event TEXT NOT NULL, package_file TEXT NOT NULL DEFAULT '', package_version TEXT NOT NULL DEFAULT '',"
            " package_sha256 TEXT NOT NULL DEFAULT '', versions_before TEXT NOT NULL DEFAULT '',"
            " versions_after TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', failure TEXT NOT NULL DEFAULT '')",
            "CREATE TABLE schema_version (version INTEGER NOT NULL)",
            "INSERT INTO schema_version (version) VALUES (1)",
            "INSERT INTO events (time_utc, serial, revision, model, port, event, versions_after, result)"
            " VALUES ('2025-01-02T03:04:05.006Z', 123200417, 2, 1232, '1-4', 'identified', '{\"radio1\":\"1.0.2\"}',"
            " 'identified')",
        }));
        {
            ServiceRecord record(where);
            QVERIFY2(record.isOpen(), qPrintable(record.errorText()));
            QCOMPARE(record.foundSchemaVersion(), 1);
            RecordEntry e = row(123200417, QStringLiteral("1-4"), T0, RecordEvent::Identified);
            e.host = QStringLiteral("bench-9");
            QVERIFY2(record.write(e), qPrintable(record.errorText()));
            const QList<RecordEntry> rows = record.events(RecordFilter());
            QCOMPARE(rows.size(), 2);
            QCOMPARE(rows.at(0).host, QStringLiteral("bench-9"));
            QCOMPARE(rows.at(1).time, QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5, 6), Qt::UTC));
            QCOMPARE(rows.at(1).after, versions({{"radio1", "1.0.2"}}));
            QCOMPARE(rows.at(1).host, QString());
        }
        ServiceRecord again(where);
        QVERIFY(again.isOpen());
        QCOMPARE(again.foundSchemaVersion(), ServiceRecord::schemaVersion());
    }

    // A record a newer program migrated is not written to.
    void newerSchemaRefused()
    {
        FRESH_RECORD(m_records, where);
        {
            ServiceRecord record(where);
            QVERIFY(record.isOpen());
        }
        QVERIFY(direct(where, {"UPDATE schema_version SET version = 99"}));
        ServiceRecord record(where);
        QVERIFY(!record.isOpen());
        QVERIFY2(record.errorText().contains("schema version 99"), qPrintable(record.errorText()));
        QVERIFY(!record.write(row(1, "1-1", T0, RecordEvent::Identified)));
    }

    // Two processes creating the record and writing to it at once lose no row.
    void twoProcessesAtOnce()
    {
        FRESH_RECORD(m_records, where);
        // Both create the record as well: neither is the first on its own.
        const int each = 150;
        QProcess a, b;
        for (QProcess *p : {&a, &b}) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("KITE_RECORD_WRITER", QStringLiteral("%1|%2|%3").arg(where).arg(each).arg(p == &a ? "a" : "b"));
            p->setProcessEnvironment(env);
            p->setProcessChannelMode(QProcess::ForwardedChannels);
        }
        a.start(QCoreApplication::applicationFilePath(), QStringList());
        b.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(a.waitForFinished(120000));
        QVERIFY(b.waitForFinished(120000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        ServiceRecord record(where);
        const QList<RecordEntry> rows = record.events(RecordFilter());
        QCOMPARE(rows.size(), 2 * each);
        QSet<QString> seen;
        for (const RecordEntry &e : rows)
            seen.insert(e.port + QString::number(e.after.value("n").toInt()));
        QCOMPARE(seen.size(), 2 * each);
    }

    // A file that is not a database is reported and left as it was.
    void corruptFile()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("sqlite"))
            QSKIP("a file of the SQLite record only");
        const QString path = m_records.path("corrupt.sqlite");
        QByteArray garbage(8192, '\0');
        for (int i = 0; i < garbage.size(); ++i)
            garbage[i] = char(i * 7 + 3);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(garbage);
        f.close();
        ServiceRecord record(path);
        QVERIFY(!record.isOpen());
        QVERIFY2(record.errorText().contains("not a database"), qPrintable(record.errorText()));
        QVERIFY(!record.write(row(1, "1-1", T0, RecordEvent::Identified)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), garbage);
    }

    // The option, then the environment, then the user's data folder.
    void location_choice()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("sqlite"))
            QSKIP("the choice is the same for both");
        qputenv("KITE_SERVICE_RECORD", "/from/environment.sqlite");
        QCOMPARE(ServiceRecord::chooseLocation("/from/option.sqlite"), QStringLiteral("/from/option.sqlite"));
        QCOMPARE(ServiceRecord::chooseLocation(QString()), QStringLiteral("/from/environment.sqlite"));
        qunsetenv("KITE_SERVICE_RECORD");
        qputenv("XDG_DATA_HOME", m_records.path("data").toUtf8());
        QCOMPARE(ServiceRecord::chooseLocation(QString()), m_records.path("data/kitemanager/service-record.sqlite"));
        QVERIFY(ServiceRecord::isServerLocation("postgresql://kite@db.example/record"));
        QVERIFY(!ServiceRecord::isServerLocation("/var/lib/postgresql.sqlite"));
        QCOMPARE(ServiceRecord::shownLocation("postgresql://kite:secret@db.example/record"),
                 QStringLiteral("postgresql://kite@db.example/record"));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString writer = qEnvironmentVariable("KITE_RECORD_WRITER");
    if (!writer.isEmpty())
        return writerMain(writer);
    TestServiceRecord test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_servicerecord.moc"
