// What kitectl leaves in the service record, against the emulated units:
// an upgrade that succeeds, one whose unit does not come back and one whose
// step fails; info and set; a corrupt record that the upgrade goes on
// without; two kitectl processes at once; and kitectl history: --json and
// --csv read back, --device and --since, --outdated and --prune-before.
#include "api_device.h"
#include "csvparse.h"
#include "emulatedprocess.h"
#include "kemu.h"
#include "kitectl.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "pgserver.h"
#include "recordwatcher.h"
#include "servicerecord.h"
#include "versionedimage.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>

namespace {

// Drives kitectl's commands against emulated units, then opens the service record on a connection
// of its own and compares the stored rows with what the run should have left. Most tests call
// kitectlMain in this process through run(); those that need parallel processes, an inherited
// environment or a signal start the real program instead. A typical path is to plug a device,
// build a package, take a fresh record location, run, and read the rows back newest first. The
// global data table repeats the test functions for SQLite and for PostgreSQL, and the emulation is
// reset before and after each one.
const uint32_t LarkRx = 123200417;  // LARK HDMI RX, revision B: controller 1.6

// What one in-process run gave back. The tests expect 0 for success, 1 for an upgrade that did not
// end well and 2 for a mistake in the arguments; out and err hold the text of the two streams
// separately, so a complaint about the record can be told from normal output.
struct Result {
    int code;
    QString out, err;
};

const QString Waiting = "waiting for the device...\n";

}  // namespace

// QtTest runs the test functions on one object, once per backend, so the members are shared
// between them and files left in dir by one function are still there for the next. A new test
// needs a file name of its own or a location from FRESH_RECORD.
class TestKitectlRecord : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    TestRecords records;
    // Version 1.7 is one step above the 1.6 that the emulated unit reports, so an upgrade has
    // something to do. The packages below name the same version in their manifest.
    QByteArray controller = versionedImage(5000, 1, "1.7");
    int m_files = 0;

    // Builds an upgrade package of two entries, the manifest and one controller image, and returns
    // its path. The manifest nests model, revision range and component, with the model key beside
    // packagetype at the top level. An empty string comes back if building or writing fails;
    // callers pass it on unchecked, so such a failure shows up as a failed kitectl run.
    QString writePackage(const QString &models, const QString &version, const QByteArray &image)
    {
        QJsonObject component;
        component.insert("version", version);
        // Has to agree with entry.name below: this name ties the component in the manifest to its
        // image.
        component.insert("filename", "xmega.img");
        QJsonObject revision;
        revision.insert("xmega", component);
        QJsonObject model;
        // The range covers the units used here: revision 2 is printed as the letter B, as in
        // 123200417B, which lies between A and Z.
        model.insert("A-Z", revision);
        QJsonObject root;
        root.insert("packagetype", "upgrade");
        root.insert("packageversion", "4.2.0");
        root.insert(models, model);
        PackageEntry manifest;
        manifest.name = "packageinfo.json";
        manifest.data = QJsonDocument(root).toJson();
        PackageEntry entry;
        entry.name = "xmega.img";
        entry.data = image;
        QByteArray file;
        if (!buildPackage(defaultPackagePassphrase(), {manifest, entry}, file, 1, 1))
            return QString();
        // Counted up before use, so the first package is lark-1.bin and a later one does not
        // overwrite it. The record keeps the bare file name, which upgradeRows compares.
        const QString path = dir.filePath(QString("lark-%1.bin").arg(++m_files));
        // Closed when it goes out of scope at the return, so the bytes have left Qt's buffer
        // before kitectl or sha256Of opens the path.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(file) != file.size())
            return QString();
        return path;
    }


    // Runs kitectl inside the test process, where it meets the devices the test has plugged into
    // the emulation. Both waits are set to 20 s here; a test that wants a shorter one passes the
    // option, as the "not back" case does with --return-wait.
    Result run(const QStringList &args)
    {
        QString out, err;
        QTextStream o(&out), e(&err);
        KitectlOptions options;
        options.defaultUtilsDir = dir.filePath("utils");
        options.deviceWaitMs = 20000;
        options.returnWaitMs = 20000;
        const int code = kitectlMain(args, o, e, options);
        // The strings are copied into the result on return, so anything the streams still hold has
        // to reach them first.
        o.flush();
        e.flush();
        return {code, out, err};
    }

    // Opens the location anew, so the rows are the ones really stored and not a state kept by the
    // writer. The default filter leaves nothing out; the newest row comes first, which is why
    // callers use first() for the end of an upgrade and last() for the identification.
    static QList<RecordEntry> rowsOf(const QString &location)
    {
        ServiceRecord record(location);
        return record.events(RecordFilter());
    }

    // Folds each row into one word pair such as "step ended/done", so that a whole run can be
    // compared as one list, order included.
    static QStringList eventsOf(const QList<RecordEntry> &rows)
    {
        QStringList names;
        for (const RecordEntry &e : rows)
            names << recordEventName(e.event) + QLatin1Char('/') + e.result;
        return names;
    }

    // Hashes the package file independently of kitectl. The result is lower-case hex, the form the
    // record is expected to hold.
    static QString sha256Of(const QString &path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
    }

private slots:
    // A data function for initTestCase is global in QtTest: each test function runs once per row
    // here, multiplied by the rows of its own table. Functions that make sense for one backend
    // read the row with QFETCH_GLOBAL and skip the other.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    // If this fails, QtTest runs none of the test functions, so they can rely on the folder and on
    // both kinds of record.
    void initTestCase() { QVERIFY(dir.isValid() && records.valid()); }
    void cleanupTestCase() { records.stop(); }
    // Called around each data row, not just each function: a device or fault left by one row would
    // otherwise be found by the next row's kitectl.
    void init() { kemu::reset(); }
    void cleanup() { kemu::reset(); }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        // usage() puts a complete --service-record pair in front of these arguments, so this is a
        // second one, last on the line, with nothing after it to take as its value.
        QTest::newRow("record without a location") << QStringList{"info", "--service-record"}
                                                   << "kitectl: --service-record needs a value";
        QTest::newRow("both formats") << QStringList{"history", "--json", "--csv"}
                                      << "kitectl: history takes --json or --csv, not both";
        // Has the shape of a date but a thirteenth month, so checking the pattern of digits and
        // dashes alone would let it through.
        QTest::newRow("not a date") << QStringList{"history", "--since", "2026-13-01"}
                                    << "kitectl: --since takes a date such as 2026-03-01";
        QTest::newRow("prune with a filter") << QStringList{"history", "--prune-before", "2026-01-01", "--device", "1-1"}
                                             << "kitectl: --prune-before takes no other option";
        QTest::newRow("output of lines") << QStringList{"history", "--output", "x.txt"}
                                         << "kitectl: --output is for --json and --csv";
        QTest::newRow("a word too many") << QStringList{"history", "all"} << "kitectl: history takes no all";
    }

    // Nothing is opened or removed on a mistake.
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        FRESH_RECORD(records, record);
        // The location goes before the row's arguments so that the last word of a row stays last,
        // which the case of the missing value depends on.
        const Result r = run(QStringList{"--service-record", record} + args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.startsWith(error), qPrintable(r.err));
        // A server location names no file, so the check that nothing was created applies to SQLite
        // alone.
        if (!ServiceRecord::isServerLocation(record))
            QVERIFY(!QFileInfo::exists(record));
    }

    // Reading a record that was never made: no event, and no file made.
    void historyOfNoRecord_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("out");
        QTest::newRow("lines") << QStringList{"history"} << "";
        QTest::newRow("json") << QStringList{"history", "--json"} << "[\n]\n";
        // The expected text is what recordCsv gives for an empty list, so the case follows the
        // header if its columns change.
        QTest::newRow("csv") << QStringList{"history", "--csv"} << QString::fromUtf8(recordCsv({}));
        // A date without a time counts as midnight UTC, which the message spells out in full.
        QTest::newRow("prune") << QStringList{"history", "--prune-before", "2026-01-01"}
                               << "removed 0 events before 2026-01-01T00:00:00.000Z\n";
    }
    void historyOfNoRecord()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "sqlite")
            QSKIP("a server's record is always there to read");
        QFETCH(QStringList, args);
        QFETCH(QString, out);
        // Both the folder and the file are missing, so the last check also catches a reader that
        // creates the parent folder and then stops.
        const QString record = dir.filePath("never-made/record.sqlite");
        const Result r = run(QStringList{"--service-record", record} + args);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, out);
        QVERIFY2(r.err.contains("there is no service record at " + record + " yet"), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(dir.filePath("never-made")));
    }

    // Each outcome leaves its rows: the identity, the start, the step and
    // the end with the package and the versions before and after.
    void upgradeRows_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("events");  // newest first
        QTest::addColumn<QString>("after");       // controller after, "" none
        QTest::addColumn<QString>("failure");
        QTest::newRow("succeeds") << "succeeds" << 0
                                  << QStringList{"upgrade ended/done", "step ended/done", "upgrade started/started",
                                                 "identified/identified"}
                                  << "1.7" << "";
        // The step itself succeeded, so its row says done and the end row still carries 1.7 as the
        // version after; the lost unit shows in the result of the end row, in the failure text and
        // in exit code 1.
        QTest::newRow("the unit does not come back")
            << "not back" << 1
            << QStringList{"upgrade ended/not back", "step ended/done", "upgrade started/started",
                           "identified/identified"}
            << "1.7" << "the device did not come back";
        QTest::newRow("the step fails") << "step fails" << 1
                                        << QStringList{"upgrade ended/failed", "step ended/failed",
                                                       "upgrade started/started", "identified/identified"}
                                        << "" << "controller: failed";
    }

    // Prepares the unit for one of the three outcomes, runs the upgrade and checks the rows from
    // both sides: what they have in common in the loop, then the oldest and the newest one for the
    // versions.
    void upgradeRows()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        QFETCH(QStringList, events);
        QFETCH(QString, after);
        QFETCH(QString, failure);
        auto device = kemu::makeApiDevice(LarkRx, 2);
        device->setPort("1-4.2");
        // 1,000,000,000 ms is more than eleven days, so the unit stays away far longer than the
        // run waits for it.
        if (situation == "not back")
            device->restartBackAfterMs = 1000000000u;
        if (situation == "step fails") {
            // The unit gives no answer to code 0x12, which makes the controller step fail. The
            // fault must be in place before the device is plugged and the run begins.
            kemu::Fault f;
            f.kind = kemu::FaultKind::Silent;
            f.code = 0x12;
            device->addFault(f);
        }
        kemu::plug(device);
        const QString package = writePackage("1232", "1.7", controller);
        FRESH_RECORD(records, record);
        QStringList args{"upgrade", package, "--service-record", record};
        // Replaces the 20 s from run(): this case has to sit out the whole wait, since the unit
        // does not return.
        if (situation == "not back")
            args << "--return-wait" << "2";
        const Result r = run(args);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        // Trouble with the record does not change the exit code, as the corrupt record below
        // shows, so the code alone would not reveal that rows were lost.
        QVERIFY2(!r.err.contains("service record"), qPrintable(r.err));

        const QList<RecordEntry> rows = rowsOf(record);
        QCOMPARE(eventsOf(rows), events);
        for (const RecordEntry &e : rows) {
            QCOMPARE(e.serial, LarkRx);
            QCOMPARE(e.revision, 2);
            QCOMPARE(e.modelId, 1232);
            QCOMPARE(e.port, QString("1-4.2"));
            QCOMPARE(e.program, QString("kitectl"));
            QVERIFY(!e.programVersion.isEmpty());
            // The identification comes before the package plays a part, so its row is excused from
            // the package fields and the version before.
            if (e.event == RecordEvent::Identified)
                continue;
            QCOMPARE(e.packageFile, QFileInfo(package).fileName());
            QCOMPARE(e.packageVersion, QString("4.2.0"));
            QCOMPARE(e.packageSha256, sha256Of(package));
            QCOMPARE(e.before.value("controller").toString(), QString("1.6"));
        }
        // The last row is the oldest, the identification: its versions are those the unit had
        // before the upgrade touched it.
        QCOMPARE(rows.last().after.value("controller").toString(), QString("1.6"));
        QCOMPARE(rows.last().after.value("video-processor").toString(), QString("2.2.1"));
        const RecordEntry ended = rows.first();
        QCOMPARE(ended.after.value("controller").toString(), after);
        // A missing key also reads as an empty string, so the comparison above cannot tell "no
        // controller" from an empty version. For the failed step the key itself has to be absent.
        QCOMPARE(ended.after.contains("controller"), !after.isEmpty());
        QCOMPARE(ended.failure, failure);
    }

    // info identifies; set keeps the value before and the one read back.
    void infoAndSet()
    {
        auto d = kemu::makeApiDevice(123100042, 1);  // LARK HDMI TX
        d->radio->parameters[0x01] = {4};
        d->radio->parameters[0x57] = {10};
        d->radio->parameters[0x5D] = {0};
        d->radio->parameters[0x7F] = {56, 60};
        d->radio->parameters[0x7C] = {0};
        d->radio->parameters[0x16B] = {0x58, 0xCA, 0x20, 0xCB};
        d->setPort("1-2");
        kemu::plug(d);
        FRESH_RECORD(records, record);
        Result r = run({"info", "--service-record", record});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        r = run({"set", "region=17", "--service-record", record});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QList<RecordEntry> rows = rowsOf(record);
        // Two runs leave two rows: set adds its change but no second identification. Index 0 is
        // therefore the change and index 1 what info wrote.
        QCOMPARE(eventsOf(rows), (QStringList{"setting changed/applied", "identified/identified"}));
        QCOMPARE(rows.at(1).serial, 123100042u);
        QCOMPARE(rows.at(1).after.value("controller").toString(), QString("1.6"));
        QVERIFY(rows.at(1).after.contains("radio1"));
        // The space and bracket after the number keep a value such as 100 from passing for 10,
        // while the description inside the brackets is left open.
        QVERIFY2(rows.at(0).before.value("region").toString().startsWith("10 ("), qPrintable(rows.at(0).before.value("region").toString()));
        QVERIFY2(rows.at(0).after.value("region").toString().startsWith("17 ("), qPrintable(rows.at(0).after.value("region").toString()));
        QCOMPARE(rows.at(0).port, QString("1-2"));
    }

    // A corrupt record is said once, and the upgrade runs and succeeds.
    void corruptRecordDoesNotStopTheUpgrade()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "sqlite")
            QSKIP("a file of the SQLite record only");
        auto device = kemu::makeApiDevice(LarkRx, 2);
        kemu::plug(device);
        const QString record = dir.filePath("corrupt.sqlite");
        // SQLite recognises its files by a fixed header, which a run of x does not have, so
        // opening fails with "not a database" and not as an empty record.
        QByteArray garbage(4096, 'x');
        QFile f(record);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(garbage);
        f.close();
        const Result r = run({"upgrade", writePackage("1232", "1.7", controller), "--service-record", record});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(r.out.endsWith("upgrade complete\n"));
        const QString said = "kitectl: the service record " + record + " cannot be opened: ";
        // The same run would have written several rows, so a complaint for each attempted write
        // would raise this count above one.
        QCOMPARE(r.err.count(said), 1);
        // The wording in the middle comes from the database library and may vary around "not a
        // database"; excluding line breaks keeps the whole match within one message.
        QVERIFY2(r.err.contains(QRegularExpression("cannot be opened: [^\n]*not a database[^\n]*; going on without a "
                                                   "record\n")),
                 qPrintable(r.err));
        // The emulated device's state is read under the emulation's lock.
        kemu::Lock lock;
        QCOMPARE(device->controllerVersion, (kemu::Bytes{1, 7}));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The file is byte for byte what it was: kitectl neither repairs nor replaces a record it
        // cannot read, so its owner can still try to rescue it.
        QCOMPARE(f.readAll(), garbage);
    }

    // The watcher says a record it cannot use once, however often it is
    // asked to write, and writes nothing after a failed write.
    void watcherSaysOnce()
    {
        // Covers two ways to lose a record: one that opens, takes a row and then fails on a write,
        // and one that does not open at all. In both the watcher must report a single problem and
        // leave its row count where it was.
        FRESH_RECORD(records, location);
        ServiceRecord record(location);
        QVERIFY(record.isOpen());
        RecordWatcher watcher(&record);
        QSignalSpy problems(&watcher, &RecordWatcher::problem);
        RecordUnit unit;
        unit.serial = LarkRx;
        watcher.setUnit(unit);
        watcher.identified(QJsonObject());
        QCOMPARE(watcher.rowsWritten(), 1);
        {
            // The table goes away under the program's feet.
            QSqlDatabase db = QSqlDatabase::addDatabase(ServiceRecord::isServerLocation(location) ? "QPSQL" : "QSQLITE", "drop");
            // A server location is a URL, taken apart here for a second connection: the host is a
            // query item, the user is in its usual place, and the database is the path without its
            // leading slash, so "/name" gives "name".
            if (ServiceRecord::isServerLocation(location)) {
                const QUrl url(location);
                db.setHostName(QUrlQuery(url).queryItemValue("host"));
                db.setUserName(url.userName());
                db.setDatabaseName(url.path().mid(1));
            } else {
                db.setDatabaseName(location);
            }
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("DROP TABLE events"));
            // Releases the statement before the connection closes, so that it holds nothing open
            // on the database.
            q.finish();
            db.close();
        }
        // Must stay outside the block above: Qt warns that a connection is still in use if a
        // QSqlDatabase or QSqlQuery object refers to it when it is removed.
        QSqlDatabase::removeDatabase("drop");
        for (int i = 0; i < 3; ++i)
            watcher.settingChanged("region", "10", "17", true);
        // Three attempts give one report. The first failed write turns recording off, and the row
        // count stays at the 1 written before the table was dropped.
        QCOMPARE(problems.size(), 1);
        const QString text = problems.at(0).at(0).toString();
        QVERIFY2(text.startsWith("the service record " + ServiceRecord::shownLocation(location) + " cannot be written: "),
                 qPrintable(text));
        QVERIFY(text.endsWith("; going on without a record"));
        QVERIFY(!watcher.recording());
        QCOMPARE(watcher.rowsWritten(), 1);

        // A folder where the file should be: not opened, said once.
        const QString folder = records.path("a-folder.sqlite");
        QVERIFY(QDir().mkpath(folder));
        ServiceRecord closed(folder);
        QVERIFY(!closed.isOpen());
        RecordWatcher never(&closed);
        QSignalSpy said(&never, &RecordWatcher::problem);
        // Two different kinds of event, to show that the single report holds for the watcher as a
        // whole and not per kind.
        never.identified(QJsonObject());
        never.lutPresetsRestored(true);
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.at(0).at(0).toString(), "the service record " + folder
                                                  + " cannot be opened: it is not a regular file; going on without a record");
        QCOMPARE(never.rowsWritten(), 0);
    }

    // --all: one worker per unit, each unit its rows.
    void upgradeAllRows()
    {
        const QString package = writePackage("1232", "1.7", controller);
        FRESH_RECORD(records, record);
        QProcessEnvironment withRecord;
        // The location reaches kitectl through the environment here, with no --service-record
        // option, so this run also covers that way of naming the record.
        withRecord.insert("KITE_SERVICE_RECORD", record);
        const EmulatedRun all = runEmulated(KITECTL_PATH, {"upgrade", package, "--all"},
                                            "api:1232:123200417@1-1,api:1232:123200418@1-2", KITE_EMU_PATH, 120000,
                                            withRecord);
        QVERIFY(all.finished);
        QVERIFY2(all.code == 0, qPrintable(all.err));
        // The two workers may interleave their rows in either order, so the rows are filtered by
        // serial first; within one unit the order is fixed and can be compared.
        for (quint32 serial : {123200417u, 123200418u}) {
            ServiceRecord r(record);
            RecordFilter filter;
            filter.serial = serial;
            const QList<RecordEntry> rows = r.events(filter);
            QCOMPARE(eventsOf(rows), (QStringList{"upgrade ended/done", "step ended/done", "upgrade started/started",
                                                  "identified/identified"}));
            QCOMPARE(rows.first().port, serial == 123200417u ? QString("1-1") : QString("1-2"));
        }
    }

    // Two kitectl processes upgrading their units at once lose no row.
    void twoProcessesAtOnce()
    {
        const QString package = writePackage("1232", "1.7", controller);
        FRESH_RECORD(records, record);
        QProcess a, b;
        // One unit per process: the text gives the model, the serial and, after the @, the port.
        // Each kitectl sees its own unit, so the record is all they share.
        const char *units[] = {"api:1232:123200417@1-1", "api:1232:123200418@1-2"};
        QProcess *processes[] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            QProcessEnvironment env = emulatedEnvironment(units[i], KITE_EMU_PATH);
            processes[i]->setProcessEnvironment(env);
        }
        // Each upgrades its unit, then identifies it again: the writes of
        // the two overlap throughout.
        const QString script = QString("\"%1\" upgrade \"%2\" --service-record \"%3\" || exit 1; "
                                       "\"%1\" info --service-record \"%3\"")
                                   .arg(KITECTL_PATH, package, record);
        a.start("/bin/sh", {"-c", script});
        b.start("/bin/sh", {"-c", script});
        QVERIFY(a.waitForFinished(180000));
        QVERIFY(b.waitForFinished(180000));
        for (QProcess *p : processes) {
            const QByteArray err = p->readAllStandardError();
            QVERIFY2(p->exitCode() == 0, err.constData());
            QVERIFY2(!err.contains("service record"), err.constData());
        }
        const QList<RecordEntry> rows = rowsOf(record);
        // Four rows from the upgrade and one from the info that follows make 5 per unit, 10 in
        // all. The counts per serial below then show that a row missing from one unit is not made
        // up by an extra one of the other.
        QVERIFY2(rows.size() == 2 * (4 + 1), qPrintable(eventsOf(rows).join(", ")));
        for (quint32 serial : {123200417u, 123200418u}) {
            int identified = 0, ended = 0;
            for (const RecordEntry &e : rows) {
                if (e.serial != serial)
                    continue;
                identified += e.event == RecordEvent::Identified;
                ended += e.event == RecordEvent::UpgradeEnded;
            }
            QCOMPARE(identified, 1 + 1);
            QCOMPARE(ended, 1);
        }
    }

    // What history prints reads back as the rows: JSON and CSV, with a
    // failure text full of commas, quotes and line breaks; --device, --since.
    void historyExports()
    {
        FRESH_RECORD(records, record);
        const QDateTime t0(QDate(2026, 5, 4), QTime(10, 0), Qt::UTC);
        QList<RecordEntry> written;
        {
            ServiceRecord r(record);
            QVERIFY(r.isOpen());
            // Four rows an hour apart, from 10:00 to 13:00. Row 0 is an identification without a
            // package, row 2 a failure with the awkward text, and row 3 belongs to a second unit
            // on another port, so each filter below has something to leave out.
            for (int i = 0; i < 4; ++i) {
                RecordEntry e;
                e.time = t0.addSecs(i * 3600);
                e.serial = i == 3 ? 123200418 : 123200417;
                e.revision = 2;
                e.modelId = 1232;
                e.port = i == 3 ? "1-2" : "1-1";
                e.program = "KiteManager";
                e.programVersion = "1.0.6";
                e.event = i == 0 ? RecordEvent::Identified : RecordEvent::UpgradeEnded;
                e.packageFile = i ? "lark, \"final\".bin" : "";
                e.packageVersion = i ? "4.2.0" : "";
                e.packageSha256 = i ? QString(64, 'c') : "";
                e.before.insert("controller", "1.6");
                e.after.insert("controller", i == 2 ? "1.6" : "1.7");
                e.result = i == 2 ? "failed" : "done";
                e.failure = i == 2 ? "controller: \"failed\",\nthen, the unit\r\nwent \"away\"" : "";
                QVERIFY(r.write(&e));
                // Put in front so that index i here is also index i in the newest-first output.
                written.prepend(e);  // newest first
            }
        }
        Result r = run({"history", "--json", "--service-record", record});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QJsonArray array = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(array.size(), written.size());
        for (int i = 0; i < array.size(); ++i) {
            const QJsonObject o = array.at(i).toObject();
            const RecordEntry &e = written.at(i);
            QCOMPARE(recordTimeFromText(o["time"].toString()), e.time);
            // The export adds the revision letter to the serial: revision 2 gives 123200417B.
            QCOMPARE(o["serial"].toString(), QString::number(e.serial) + "B");
            QCOMPARE(o["model"].toInt(), 1232);
            QCOMPARE(o["event"].toString(), recordEventName(e.event));
            QCOMPARE(o["result"].toString(), e.result);
            QCOMPARE(o["failure"].toString(), e.failure);
            QCOMPARE(o["before"].toObject(), e.before);
            QCOMPARE(o["after"].toObject(), e.after);
            if (e.packageFile.isEmpty()) {
                // A row without a package exports null, so a reader can tell it from a package
                // whose fields are empty.
                QVERIFY(o["package"].isNull());
            } else {
                QCOMPARE(o["package"].toObject()["file"].toString(), e.packageFile);
                QCOMPARE(o["package"].toObject()["sha256"].toString(), e.packageSha256);
            }
        }

        const QString csvFile = dir.filePath("history.csv");
        r = run({"history", "--csv", "--output", csvFile, "--service-record", record});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QFile f(csvFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bool ok = false;
        const QList<QStringList> table = parseCsv(f.readAll(), &ok);
        QVERIFY(ok);
        QCOMPARE(table.size(), written.size() + 1);
        const QStringList header = table.first();
        QCOMPARE(header, recordCsvHeader());
        for (int i = 0; i < written.size(); ++i) {
            const QStringList &cells = table.at(i + 1);
            QCOMPARE(cells.size(), header.size());
            // Finds a cell by its column name. The name has to be in the header, because at() does
            // not accept the -1 that indexOf gives for an unknown one.
            auto cell = [&](const char *name) { return cells.at(header.indexOf(name)); };
            const RecordEntry &e = written.at(i);
            QCOMPARE(recordTimeFromText(cell("time")), e.time);
            QCOMPARE(cell("serial"), QString::number(e.serial) + "B");
            QCOMPARE(cell("event"), recordEventName(e.event));
            QCOMPARE(cell("package"), e.packageFile);
            QCOMPARE(cell("failure"), e.failure);
            // The versions are a JSON object written as text into one CSV cell, so this also
            // checks that its quotes and commas survive the CSV quoting.
            QCOMPARE(QJsonDocument::fromJson(cell("after").toUtf8()).object(), e.after);
        }

        // --device takes a serial, as here, or a port, as in the next run.
        r = run({"history", "--device", "123200418", "--json", "--service-record", record});
        QCOMPARE(QJsonDocument::fromJson(r.out.toUtf8()).array().size(), 1);
        // The unit on 1-1 has rows at 10:00, 11:00 and 12:00. Two remain, and the older one lies
        // exactly on the limit, so --since includes its own moment.
        r = run({"history", "--device", "1-1", "--since", "2026-05-04T11:00:00Z", "--json", "--service-record", record});
        const QJsonArray filtered = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(filtered.size(), 2);
        QCOMPARE(filtered.at(1).toObject()["time"].toString(), QString("2026-05-04T11:00:00.000Z"));
        r = run({"history", "--since", "yesterday", "--service-record", record});
        QCOMPARE(r.code, 2);
    }

    // The units whose last known versions are older than the package's.
    // A signal while `history --output` stages its file: kitectl ends by it
    // and leaves no temporary beside the output.
    void historyOutputInterrupted()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "sqlite")
            QSKIP("the output file is written the same way for both records");
        FRESH_RECORD(records, record);
        {
            ServiceRecord r(record);
            QVERIFY(r.isOpen());
            RecordEntry e;
            e.serial = 123200417;
            e.event = RecordEvent::Identified;
            e.result = "identified";
            QVERIFY(r.write(&e));
        }
        QTemporaryDir out;
        QVERIFY(out.isValid());
        const QString marker = dir.filePath("fsync-marker");
        // The marker is the sign that the fsync was reached; one left from before would end the
        // wait below at once.
        QFile::remove(marker);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", qEnvironmentVariable("KITE_SLOW_FSYNC"));
        env.insert("KITE_SLOW_FSYNC_MARKER", marker);
        // AddressSanitizer refuses to start when another library is preloaded ahead of it; this
        // option turns that check off. It is appended after a colon so that options already set
        // stay in force.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        p.setProcessEnvironment(env);
        p.start(KITECTL_PATH, {"history", "--csv", "--output", out.filePath("h.csv"), "--service-record", record});
        QVERIFY(p.waitForStarted());
        // Also ends when the process is gone, so an early failure shows its error text at the next
        // check instead of using up the 30 s.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) || p.state() != QProcess::Running, 30000);
        const auto entries = [&] {
            // Hidden entries are listed too, since a temporary file may have a name that begins
            // with a dot.
            return QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        };
        // Held in the output's fsync: its temporary is there.
        QVERIFY2(QFile::exists(marker), p.readAllStandardError().constData());
        // One entry that is not yet h.csv: the output is staged under another name, so an
        // interrupted run does not leave a half-written file under the requested one.
        QCOMPARE(entries().size(), 1);
        QVERIFY(!QFile::exists(out.filePath("h.csv")));
        QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
        QVERIFY(p.waitForFinished(30000));
        // QProcess reports death by a signal as CrashExit. A normal exit here would mean that
        // kitectl had swallowed the signal, and a calling shell could not tell that it was
        // interrupted.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(entries(), QStringList());
    }

    // Of four units one is due: 123200417, last seen with 1.6 against the package's 1.7. The
    // others show that the latest sighting counts, that versions compare by number (as text, 1.10
    // would sort before 1.7), and that a model outside the package is left out.
    void outdated()
    {
        FRESH_RECORD(records, record);
        {
            ServiceRecord r(record);
            auto seen = [&](quint32 serial, const char *controllerVersion, int day) {
                RecordEntry e;
                e.time = QDateTime(QDate(2026, 6, day), QTime(9, 0), Qt::UTC);
                e.serial = serial;
                e.revision = 2;
                // The leading digits of a serial are its model: 123200417 / 100000 is 1232, and
                // 123100044 gives 1231, which the package does not list.
                e.modelId = int(serial / 100000);
                e.port = "1-1";
                e.event = RecordEvent::Identified;
                e.after.insert("controller", controllerVersion);
                return r.write(e);
            };
            QVERIFY(seen(123200417, "1.6", 1));  // older
            QVERIFY(seen(123200418, "1.6", 1));
            QVERIFY(seen(123200418, "1.7", 2));  // since upgraded
            QVERIFY(seen(123200419, "1.10", 1));  // newer: 1.10 is after 1.7
            QVERIFY(seen(123100044, "1.2", 1));  // a model the package does not serve
        }
        const QString package = writePackage("1232", "1.7", controller);
        Result r = run({"history", "--outdated", package, "--json", "--service-record", record});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QJsonArray units = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(units.size(), 1);
        const QJsonObject unit = units.at(0).toObject();
        QCOMPARE(unit["serial"].toString(), QString("123200417B"));
        QCOMPARE(unit["components"].toObject()["controller"].toObject()["known"].toString(), QString("1.6"));
        QCOMPARE(unit["components"].toObject()["controller"].toObject()["package"].toString(), QString("1.7"));
        r = run({"history", "--outdated", package, "--service-record", record});
        QVERIFY2(r.out.startsWith("123200417B  LARK HDMI RX (1232)  last seen 2026-06-01T09:00:00.000Z on 1-1  "
                                  "controller 1.6 -> 1.7\n"),
                 qPrintable(r.out));
    }

    // Only --prune-before removes rows, and only those before its date.
    void prune()
    {
        FRESH_RECORD(records, record);
        {
            ServiceRecord r(record);
            // One row at noon on each of 1 to 4 July. The limit of 3 July means midnight UTC, so
            // days 1 and 2 go and days 3 and 4 stay.
            for (int day = 1; day <= 4; ++day) {
                RecordEntry e;
                e.time = QDateTime(QDate(2026, 7, day), QTime(12, 0), Qt::UTC);
                e.serial = LarkRx;
                QVERIFY(r.write(e));
            }
        }
        Result r = run({"history", "--service-record", record});
        QCOMPARE(r.out.count('\n'), 4);
        QCOMPARE(rowsOf(record).size(), 4);
        // A refused combination must leave the rows alone: the arguments have to be checked before
        // anything is deleted, and the count of 4 below proves it.
        r = run({"history", "--prune-before", "2026-07-03", "--json", "--service-record", record});
        QCOMPARE(r.code, 2);
        QCOMPARE(rowsOf(record).size(), 4);
        r = run({"history", "--prune-before", "2026-07-03", "--service-record", record});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QString("removed 2 events before 2026-07-03T00:00:00.000Z\n"));
        const QList<RecordEntry> left = rowsOf(record);
        QCOMPARE(left.size(), 2);
        // The last row is the oldest one left. It falls on the day of the limit but after
        // midnight, so the whole of that day is kept.
        QCOMPARE(left.last().time, QDateTime(QDate(2026, 7, 3), QTime(12, 0), Qt::UTC));
    }
};

// Creates a QCoreApplication, which is enough for child processes and database drivers, so the
// test runs without a display.
QTEST_GUILESS_MAIN(TestKitectlRecord)
#include "tst_kitectlrecord.moc"
