// The KiteManager program itself: its command line, and the session log it
// writes while an emulated device (preloaded, real clock) is connected.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Starts from the caller's environment, so library paths and the like carry over. KITE_EMU is set
// in both cases; otherwise a value inherited from the caller would reach a program that is meant
// to run without an emulated device.
QProcessEnvironment programEnvironment(bool emulated)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (emulated) {
        env.insert("KITE_EMU", "api:1232");
        env.insert("LD_PRELOAD", KITE_EMU_PATH);
        // A sanitizer build wants its runtime first; the preload comes before it.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    } else {
        env.insert("KITE_EMU", "none");
    }
    return env;
}

// No window system at all, as on a server or in a plain terminal session.
QProcessEnvironment withoutDisplay()
{
    // The base environment selects the offscreen platform, which would let the program open a GUI
    // without a display. Removing that along with both display variables means that just the text
    // answers can work.
    QProcessEnvironment env = programEnvironment(false);
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    return env;
}

// The About tab's version: the first three dotted parts of the resource.
QByteArray shippedVersion()
{
    QFile f(KITE_VERSION_RESOURCE);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll().trimmed().split('.').mid(0, 3).join('.');
}

// The program run to its end without a display, in `dir`.
struct Ended {
    bool finished = false;
    int exitCode = -1;
    QByteArray out, err;
};

Ended runWithoutDisplay(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessEnvironment(withoutDisplay());
    p.start(KITE_MANAGER_PATH, args);
    Ended e;
    e.finished = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit;
    e.exitCode = p.exitCode();
    e.out = p.readAllStandardOutput();
    e.err = p.readAllStandardError();
    return e;
}

// A missing file and an empty one look the same, which suits polling a log that may not exist yet.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestKiteManager : public QObject
{
    Q_OBJECT

private slots:
    void textOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("--help") << QStringList{"--help"} << QByteArray("--log-file <path>");
        QTest::newRow("--help names --device") << QStringList{"--help"} << QByteArray("--device <unit>");
        QTest::newRow("-h") << QStringList{"-h"} << QByteArray("--log-file <path>");
        QTest::newRow("--version") << QStringList{"--version"} << "KiteManager " + shippedVersion() + "\n";
        QTest::newRow("-v after another option") << QStringList{"--log-file", "unused.log", "-v"}
                                                 << "KiteManager " + shippedVersion() + "\n";
        // Qt's own options are the window system's, not mistakes.
        QTest::newRow("-platform before --version") << QStringList{"-platform", "offscreen", "--version"}
                                                    << "KiteManager " + shippedVersion() + "\n";
    }

    // Answered without a display, before any window system is needed.
    void textOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, output);
        QVERIFY(shippedVersion().count('.') == 2);
        QTemporaryDir dir;
        const Ended p = runWithoutDisplay(args, dir.path());
        QVERIFY(p.finished);
        QCOMPARE(p.exitCode, 0);
        const QByteArray out = p.out;
        if (output.endsWith('\n'))
            QCOMPARE(out, output);
        else
            QVERIFY2(out.contains(output), out.constData());
        QVERIFY(!QFile::exists(dir.filePath("unused.log")));
    }

    // A mistyped command line is answered before the window system is
    // needed: a message and exit 1, not the display's abort.
    void badCommandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << QStringList{"--log-fle", "x.log"} << "Unknown option 'log-fle'.";
        QTest::newRow("missing value") << QStringList{"--log-file"} << "Missing value after '--log-file'.";
        QTest::newRow("unexpected argument") << QStringList{"session.log"} << "unexpected argument 'session.log'.";
        QTest::newRow("--device neither port nor serial")
            << QStringList{"--device", "1-"} << "--device takes a port such as 1-4.2 or a serial number, not '1-'.";
        QTest::newRow("--device serial out of range")
            << QStringList{"--device", "4294967296"}
            << "--device takes a port such as 1-4.2 or a serial number, not '4294967296'.";
        QTest::newRow("--device without a value") << QStringList{"--device"} << "Missing value after '--device'.";
    }

    void badCommandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const Ended p = runWithoutDisplay(args, dir.path());
        QVERIFY(p.finished);
        QCOMPARE(p.exitCode, 1);
        const QString err = QString::fromLocal8Bit(p.err);
        QVERIFY2(err.contains("KiteManager: " + message), qPrintable(err));
        QVERIFY2(err.contains("--help"), qPrintable(err));
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void logFileCannotBeOpened_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "missing/folder/session.log" << "No such file or directory";
        QTest::newRow("a folder") << "" << "it is a folder";
        // Neither may block the start or swallow the lines.
        QTest::newRow("a FIFO") << "fifo" << "it is not a regular file";
        QTest::newRow("/dev/full") << "/dev/full" << "it is not a regular file";
    }

    void logFileCannotBeOpened()
    {
        QFETCH(QString, relative);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QString path = relative.isEmpty() ? dir.path() : dir.filePath(relative);
        if (relative.startsWith('/'))
            path = relative;
        if (relative == "fifo")
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        QProcess p;
        p.setProcessEnvironment(programEnvironment(false));
        p.start(KITE_MANAGER_PATH, {"--log-file", path});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("cannot open log file \"%1\": %2").arg(path, reason)), qPrintable(err));
        if (relative.startsWith("missing"))
            QVERIFY(!QFile::exists(path));
    }

    // A log that stops taking lines while the program runs (a full disk;
    // here the file size limit) is reported; the program goes on.
    void logFileStopsTakingLines()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("support.log");
        const QByteArray before(4000, 'k');
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(before + "\n");
        }
        QProcess p;
        p.setProcessEnvironment(programEnvironment(true));
        // The child inherits the limit and the ignored signal; the test's
        // own limit is put back once the child runs.
        struct rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = before.size() + 1 + 100;  // the first line of the run, not the next
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        p.start(KITE_MANAGER_PATH, {"--log-file", path});
        const bool started = p.waitForStarted(30000);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);
        QVERIFY(started);
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("cannot write log file"), 30000);
        QVERIFY2(err.contains("KiteManager: cannot write log file \"" + QFile::encodeName(path) + "\": "), err.constData());
        QCOMPARE(err.count("cannot write log file"), 1);
        QCOMPARE(p.state(), QProcess::Running);
        QVERIFY(fileBytes(path).contains(" started\n"));
        p.terminate();
        QVERIFY(p.waitForFinished(30000));
    }

    void sessionLogOfAConnection()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("support.log");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("kept from before\n");
        }
        QProcess p;
        p.setProcessEnvironment(programEnvironment(true));
        // Passes the program's output on to the test's own, where it helps to explain a timeout.
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(KITE_MANAGER_PATH, {"--log-file", path});
        QVERIFY(p.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(path).contains("Connection Status - Connected to Lumetra device.\n"), 30000);
        QCOMPARE(p.state(), QProcess::Running);
        p.terminate();
        QVERIFY(p.waitForFinished(30000));
        // Text that ends in a newline splits into a last, empty element, so an empty last element
        // proves that the final line is complete.
        const QList<QByteArray> lines = fileBytes(path).split('\n');
        // Only whole lines reach the file.
        QCOMPARE(lines.last(), QByteArray());
        QCOMPARE(lines[0], QByteArray("kept from before"));
        // Each line of this run starts with its local time; the run starts
        // with the program version.
        const QRegularExpression stamp("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)) (.*)$");
        for (int i = 1; i + 1 < lines.size(); ++i)
            QVERIFY2(stamp.match(QString::fromUtf8(lines[i])).hasMatch(), lines[i].constData());
        const QRegularExpressionMatch first = stamp.match(QString::fromUtf8(lines[1]));
        QCOMPARE(first.captured(3), "KiteManager " + QString::fromLatin1(shippedVersion()) + " started");
        const QDateTime started = QDateTime::fromString(first.captured(1), Qt::ISODateWithMs);
        QVERIFY(started.isValid());
        // The three waits above add up to at most 90 seconds, so 120 leaves a margin while a wrong
        // time zone in the stamp would still be noticed.
        QVERIFY(qAbs(started.msecsTo(QDateTime::currentDateTime())) < 120000);
        QCOMPARE(stamp.match(QString::fromUtf8(lines[2])).captured(3),
                 QStringLiteral("Connection Status - Connected to Lumetra device."));
    }
};

// The test needs no GUI itself; the program under test runs in its own process with its own
// platform setting.
QTEST_GUILESS_MAIN(TestKiteManager)
#include "tst_kitemanager.moc"
