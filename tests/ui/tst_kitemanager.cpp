// The KiteManager program itself: its command line, and the session log it
// writes while an emulated device (preloaded, real clock) is connected.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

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
    void help()
    {
        QProcess p;
        p.setProcessEnvironment(programEnvironment(false));
        p.start(KITE_MANAGER_PATH, {"--help"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().contains("--log-file <path>"));
    }

    void logFileCannotBeOpened_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("missing folder") << "missing/folder/session.log";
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
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(err.contains(path), qPrintable(err));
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
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(KITE_MANAGER_PATH, {"--log-file", path});
        QVERIFY(p.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(path).contains("Connection Status - Connected to Lumetra device.\n"), 30000);
        QCOMPARE(p.state(), QProcess::Running);
        p.terminate();
        QVERIFY(p.waitForFinished(30000));
        const QByteArray log = fileBytes(path);
        QVERIFY(log.startsWith("kept from before\nConnection Status - Connected to Lumetra device.\n"));
        // Only whole lines reach the file.
        QVERIFY(log.endsWith('\n'));
    }
};

QTEST_GUILESS_MAIN(TestKiteManager)
#include "tst_kitemanager.moc"
