// The KiteManager program itself: its command line, and the session log it
// writes while an emulated device (preloaded, real clock) is connected.
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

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

// A missing file and an empty one look the same, which suits polling a log that may not exist yet.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Each test runs the built program as a separate process and judges it by exit code, output and
// files. Nothing is shared between tests: each makes its own temporary folder, declared before the
// process so that the process is gone when the folder is removed.
class TestKiteManager : public QObject
{
    Q_OBJECT

private slots:
    void textOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("output");
        // An expected output without a final newline has to occur somewhere in the program's
        // output; one that ends in a newline has to be the whole of it.
        QTest::newRow("--help") << QStringList{"--help"} << QByteArray("--log-file <path>");
        QTest::newRow("-h") << QStringList{"-h"} << QByteArray("--log-file <path>");
        QTest::newRow("--version") << QStringList{"--version"} << "KiteManager " + shippedVersion() + "\n";
        QTest::newRow("-v after another option") << QStringList{"--log-file", "unused.log", "-v"}
                                                 << "KiteManager " + shippedVersion() + "\n";
    }

    // Answered without a display, before any window system is needed.
    void textOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, output);
        QVERIFY(shippedVersion().count('.') == 2);
        QTemporaryDir dir;
        QProcess p;
        // "unused.log" is a relative path, so it would appear in this folder if the program opened
        // the log before answering.
        p.setWorkingDirectory(dir.path());
        p.setProcessEnvironment(withoutDisplay());
        p.start(KITE_MANAGER_PATH, args);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QByteArray out = p.readAllStandardOutput();
        if (output.endsWith('\n'))
            QCOMPARE(out, output);
        else
            QVERIFY2(out.contains(output), out.constData());
        QVERIFY(!QFile::exists(dir.filePath("unused.log")));
    }

    void logFileCannotBeOpened_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("missing folder") << "missing/folder/session.log";
        // An empty name stands for the temporary folder itself, which exists but cannot be opened
        // as a file.
        QTest::newRow("a folder") << "";
    }

    void logFileCannotBeOpened()
    {
        QFETCH(QString, relative);
        QTemporaryDir dir;
        const QString path = relative.isEmpty() ? dir.path() : dir.filePath(relative);
        QProcess p;
        p.setProcessEnvironment(programEnvironment(false));
        p.start(KITE_MANAGER_PATH, {"--log-file", path});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        // The program has to end by itself with code 2 and name the path on standard error,
        // instead of running on without the log that was asked for.
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(err.contains(path), qPrintable(err));
        // The missing folder must not be created on the way. In the other case the path is the
        // temporary folder, which exists anyway.
        QVERIFY(!QFile::exists(dir.filePath(relative)) || relative.isEmpty());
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
