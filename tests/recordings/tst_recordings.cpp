// Recorded runs played back through kitectl, in this process on virtual
// time.  Each NAME.jsonl in this folder is a recording and NAME.expect what
// kitectl must make of it:
//
//   args: info --model 621        kitectl's arguments (@DEMO: the demo package)
//   exit: 0                       its exit status
//   ---
//   connection: ...               lines its output must hold, in this order
//
// A recording from the field becomes a test by dropping it here with its
// .expect.  The runs against the emulated units are also recorded and
// played back afresh each time: the played run must end as the live one.
// KITE_WRITE_RECORDINGS=DIR writes those recordings and their .expect
// files to DIR (how the ones here were made).
#include "emulatorteardown.h"
#include "zipentries.h"
#include "api_device.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitectl.h"
#include "replay.h"
#include "replayfixture.h"

#include <QDir>
#include <QHostInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>


namespace {

struct Result {
    int code = -1;
    QString out, err;
};

// What an upgrade's outcome is, without the progress lines and their
// timings (those follow the real clock of the run).
QStringList outcomeLines(const QString &out)
{
    QStringList lines;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts))
        if (!line.contains('%'))
            lines << line;
    return lines;
}

// True when `wanted` appear in `lines` in this order.
bool inOrder(const QStringList &lines, const QStringList &wanted, QString *missing)
{
    int at = 0;
    for (const QString &w : wanted) {
        while (at < lines.size() && lines[at] != w)
            ++at;
        if (at == lines.size()) {
            *missing = w;
            return false;
        }
        ++at;
    }
    return true;
}

struct Expectation {
    QStringList args;
    int exit = -1;
    QStringList lines;
};

bool readExpectation(const QString &path, Expectation *e, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = path + ": cannot be read";
        return false;
    }
    bool body = false;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (body) {
            if (!line.isEmpty())
                e->lines << line;
        } else if (line == "---") {
            body = true;
        } else if (line.startsWith("args: ")) {
            for (QString a : line.mid(6).split(' ', Qt::SkipEmptyParts))
                e->args << (a == "@DEMO" ? QString(KITE_DEMO_PACKAGE) : a);
        } else if (line.startsWith("exit: ")) {
            e->exit = line.mid(6).toInt();
        } else if (!line.isEmpty() && !line.startsWith('#')) {
            *error = path + ": not understood: " + line;
            return false;
        }
    }
    if (e->args.isEmpty() || e->exit < 0 || !body) {
        *error = path + ": needs args:, exit: and the --- line";
        return false;
    }
    return true;
}

}  // namespace

class TestRecordings : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    Result kitectl(const QStringList &args)
    {
        Result r;
        QTextStream o(&r.out), e(&r.err);
        KitectlOptions options;
        options.defaultUtilsDir = dir.filePath("utils");
        options.deviceWaitMs = 30000;
        options.returnWaitMs = 30000;
        r.code = kitectlMain(args, o, e, options);
        o.flush();
        e.flush();
        return r;
    }

    std::shared_ptr<kemu::Replay> replay(const QString &file) { return playRecording(file); }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void init() { kemu::reset(); }
    void cleanup() { KEMU_TEARDOWN(); }

    void fromFiles_data()
    {
        QTest::addColumn<QString>("recording");
        const QDir here(QStringLiteral(KITE_RECORDINGS));
        const QStringList files = here.entryList({"*.jsonl"}, QDir::Files, QDir::Name);
        QVERIFY(!files.isEmpty());
        for (const QString &name : files)
            QTest::newRow(qPrintable(name)) << here.filePath(name);
    }

    void fromFiles()
    {
        QFETCH(QString, recording);
        Expectation expected;
        QString error;
        QVERIFY2(readExpectation(recording.chopped(6) + ".expect", &expected, &error), qPrintable(error));
        auto played = replay(recording);
        QVERIFY(played);
        const Result r = kitectl(expected.args);
        if (!played->report().empty())
            qInfo("%s", played->report().c_str());
        QVERIFY2(r.code == expected.exit, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QString missing;
        QVERIFY2(inOrder(r.out.split('\n'), expected.lines, &missing),
                 qPrintable("no line \"" + missing + "\" in:\n" + r.out));
    }

    void selfRecorded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("info of a second-generation receiver") << "api-1232-info" << "api" << QStringList{"info"};
        QTest::newRow("info of a first-generation transmitter")
            << "kite-tx-621-info" << "kite-tx" << QStringList{"info", "--model", "621"};
        QTest::newRow("full upgrade of a second-generation receiver")
            << "api-1232-upgrade" << "api" << QStringList{"upgrade", "@DEMO"};
        QTest::newRow("full upgrade of a first-generation transmitter")
            << "kite-tx-621-upgrade" << "kite-tx" << QStringList{"upgrade", "@DEMO", "--model", "621"};
        QTest::newRow("a unit that never comes back")
            << "api-1232-never-back" << "api-never-back" << QStringList{"upgrade", "@DEMO", "--only", "controller", "--wait", "5"};
    }

    // Recorded against the emulated unit, then played back: the same exit
    // status and the same lines (the whole output of info; the outcome of
    // an upgrade).
    void selfRecorded()
    {
        QFETCH(QString, name);
        QFETCH(QString, unit);
        QFETCH(QStringList, args);
        for (QString &a : args)
            if (a == "@DEMO")
                a = QString(KITE_DEMO_PACKAGE);
        if (unit == "kite-tx") {
            kemu::plug(kemu::makeKiteDevice(1));
        } else {
            auto device = kemu::makeApiDevice(123200417, 2);
            if (unit == "api-never-back")
                device->restartBackAfterMs = 24 * 3600 * 1000;
            kemu::plug(device);
        }
        const QString file = dir.filePath(name + ".jsonl");
        const Result live = kitectl(args + QStringList{"--record", file});
        QVERIFY2(live.code == (unit == "api-never-back" ? 1 : 0), qPrintable(live.out + live.err));
        const bool info = args.first() == "info";
        // Written before the replay, so that a failing one can be looked at.
        const QByteArray target = qgetenv("KITE_WRITE_RECORDINGS");
        if (!target.isEmpty()) {
            const QDir out(QString::fromLocal8Bit(target));
            QFile::remove(out.filePath(name + ".jsonl"));
            QVERIFY(QFile::copy(file, out.filePath(name + ".jsonl")));
            QFile expect(out.filePath(name + ".expect"));
            QVERIFY(expect.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text));
            QStringList shown = args;
            shown.replaceInStrings(QString(KITE_DEMO_PACKAGE), "@DEMO");
            QTextStream s(&expect);
            s << "# Recorded from the emulated unit by tst_recordings.\n"
              << "args: " << shown.join(' ') << "\nexit: " << live.code << "\n---\n"
              << (info ? live.out : outcomeLines(live.out).join('\n') + '\n');
        }

        auto played = replay(file);
        QVERIFY(played);
        const Result again = kitectl(args);
        QVERIFY2(played->unmatched().empty(), played->report().c_str());
        if (again.code != live.code)
            qWarning("%s", qPrintable(again.out.right(1200) + again.err + QString::fromStdString(played->report())));
        QCOMPARE(again.code, live.code);
        QCOMPARE(info ? again.out : outcomeLines(again.out).join('\n'),
                 info ? live.out : outcomeLines(live.out).join('\n'));
        QCOMPARE(again.err, live.err);
    }

    // The support bundle: a zip whose entries are what its README says,
    // whose recording plays back to the same information, with nothing of
    // the computer's names in it.
    void report()
    {
        kemu::plug(kemu::makeApiDevice(123200417, 2));
        const QString zip = dir.filePath("report.zip");
        const Result r = kitectl({"report", zip});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, "report written to " + zip + "\n");
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray archive = f.readAll();
        QString unreadable;
        QMap<QString, QByteArray> entries;
        for (const auto &entry : storedZipEntries(archive, &unreadable))
            entries[entry.first] = entry.second;
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable));
        QCOMPARE(entries.keys(), QStringList({"README.txt", "identification.jsonl", "info.txt", "session.log",
                                              "version.txt"}));
        QVERIFY(entries["info.txt"].contains("serial: 123200417B\n"));
        QVERIFY(entries["version.txt"].startsWith("program: kitectl"));
        for (const QByteArray &personal : {QHostInfo::localHostName().toUtf8(), qgetenv("USER"), qgetenv("HOME")})
            if (personal.size() >= 4)
                for (const QByteArray &data : entries)
                    QVERIFY2(!data.contains(personal), personal.constData());

        const QString recording = dir.filePath("from-report.jsonl");
        QFile out(recording);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(entries["identification.jsonl"]);
        out.close();
        auto played = replay(recording);
        QVERIFY(played);
        const Result again = kitectl({"info"});
        QCOMPARE(again.out.toUtf8(), entries["info.txt"]);

        // No unit: the report says so and is written all the same.
        kemu::reset();
        const QString empty = dir.filePath("no-unit.zip");
        const Result none = kitectl({"report", empty, "--wait", "1"});
        QCOMPARE(none.code, 1);
        QCOMPARE(none.out, "report written to " + empty + " (the unit could not be identified)\n");
        QCOMPARE(none.err, QString("kitectl: no device found\n"));
        QVERIFY(QFileInfo(empty).size() > 0);
        QCOMPARE(kitectl({"report"}).code, 2);
        QCOMPARE(kitectl({"report", dir.path()}).code, 2);
    }

    // A recording does not replay another program's requests: a run of
    // info played to an upgrade fails and names what was never seen.
    void foreignRequestsReported()
    {
        auto played = replay(QDir(QStringLiteral(KITE_RECORDINGS)).filePath("api-1232-info.jsonl"));
        QVERIFY(played);
        const Result r = kitectl({"upgrade", QString(KITE_DEMO_PACKAGE), "--only", "controller", "--wait", "20"});
        QCOMPARE(r.code, 1);
        QVERIFY(!played->unmatched().empty());
        QVERIFY2(played->report().find("the recording never saw got no answer") != std::string::npos,
                 played->report().c_str());
    }
};

QTEST_GUILESS_MAIN(TestRecordings)
#include "tst_recordings.moc"
