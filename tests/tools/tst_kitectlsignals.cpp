// kitectl as a user runs it, with no device on the bus: how long it takes
// to give up when the restart stamp's lock was left taken, and how SIGTERM,
// SIGHUP and a second Ctrl-C end it while it waits.
#include <QtTest>

#include "stamplock.h"

#include <QProcess>

#include "emulatedprocess.h"
#include <QRegularExpression>
#include <QSharedMemory>

#include <csignal>

class TestKitectlSignals : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void wedgedLock();
    void signalDuringWait_data();
    void signalDuringWait();
    void signalDuringWrite_data();
    void signalDuringWrite();
    void signalDuringSetting_data();
    void signalDuringSetting();

private:
    void start(QProcess &p, int waitSeconds);
    // Holds the segment, so that the lock exists to be wedged.
    std::unique_ptr<QSharedMemory> m_segment;
};

void TestKitectlSignals::init()
{
    m_segment.reset(new QSharedMemory(QStringLiteral("KiteManagerSharedMem")));
    QVERIFY(m_segment->attach() || m_segment->create(4));
    QVERIFY(stamplock::semaphore() >= 0);
}

void TestKitectlSignals::cleanup()
{
    stamplock::set(1);
    m_segment.reset();
}

void TestKitectlSignals::start(QProcess &p, int waitSeconds)
{
    p.start(QStringLiteral(KITECTL_PATH), {QStringLiteral("info"), QStringLiteral("--wait"), QString::number(waitSeconds)});
    QVERIFY(p.waitForStarted());
}

// Every wait on the lock is bounded: the program says why it goes on
// without the stamp and ends as it would without a device.
void TestKitectlSignals::wedgedLock()
{
    QVERIFY(stamplock::set(0));
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    start(p, 1);
    QVERIFY2(p.waitForFinished(15000), "kitectl still waits on the lock");
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.contains("the lock of the shared memory segment KiteManagerSharedMem did not come free within 3 s"),
             err.constData());
    QVERIFY2(err.contains("going on without the restart stamp"), err.constData());
    QVERIFY2(err.contains("kitectl: no device found"), err.constData());
}

void TestKitectlSignals::signalDuringWait_data()
{
    QTest::addColumn<bool>("wedged");       // waiting on the lock, else for a device
    QTest::addColumn<QList<int>>("sent"); // sent 0.5 s apart
    QTest::newRow("SIGTERM, waiting for the lock") << true << QList<int>{SIGTERM};
    QTest::newRow("SIGTERM, waiting for a device") << false << QList<int>{SIGTERM};
    QTest::newRow("SIGHUP, waiting for a device") << false << QList<int>{SIGHUP};
    QTest::newRow("second SIGINT, waiting for the lock") << true << QList<int>{SIGINT, SIGINT};
}

// Outside a device write the program ends promptly, by the signal.
void TestKitectlSignals::signalDuringWait()
{
    QFETCH(bool, wedged);
    QFETCH(QList<int>, sent);
    if (wedged)
        QVERIFY(stamplock::set(0));
    QProcess p;
    start(p, 60);
    QTest::qWait(wedged ? 500 : 1500);
    QVERIFY2(p.state() == QProcess::Running, p.readAllStandardError().constData());
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < sent.size(); ++i) {
        if (i > 0)
            QTest::qWait(500);
        QVERIFY(p.state() == QProcess::Running);
        QCOMPARE(::kill(pid_t(p.processId()), sent[i]), 0);
    }
    QVERIFY2(p.waitForFinished(10000), "kitectl did not end");
    QVERIFY2(clock.elapsed() < 500 * sent.size() + 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(p.exitCode(), sent.last());
}

void TestKitectlSignals::signalDuringWrite_data()
{
    QTest::addColumn<QList<int>>("sent"); // 0.2 s apart, once the video processor is being written
    QTest::newRow("SIGTERM") << QList<int>{SIGTERM};
    QTest::newRow("second SIGINT") << QList<int>{SIGINT, SIGINT};
}

// Inside an upgrade step the program waits for the step's end, starts no
// further step, and says why it does not end at once.
void TestKitectlSignals::signalDuringWrite()
{
    QFETCH(QList<int>, sent);
    QProcess p;
    QProcessEnvironment env = emulatedEnvironment(QStringLiteral("api:1232"), KITE_EMU_PATH);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KITECTL_PATH), {QStringLiteral("upgrade"), QStringLiteral(KITE_DEMO_PACKAGE)});
    QVERIFY(p.waitForStarted());
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains("video-processor: 10%") && clock.elapsed() < 60000 && p.state() == QProcess::Running) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    QVERIFY2(out.contains("video-processor: 10%"), out.constData());
    for (int i = 0; i < sent.size(); ++i) {
        if (i > 0)
            QTest::qWait(200);
        QCOMPARE(::kill(pid_t(p.processId()), sent[i]), 0);
    }
    QVERIFY2(p.waitForFinished(60000), "kitectl did not end");
    out += p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY(p.exitCode() != 0);
    QVERIFY2(err.contains("kitectl: a device write is in progress: it is finished first, then kitectl stops\n"),
             err.constData());
    // The end of the running step is awaited and reported (how it ends
    // after the cancel is the upgrade's business, not the signal's).
    QVERIFY2(out.contains("video-processor: done\n") || out.contains("video-processor: failed\n"),
             (out.right(300) + err.right(300)).constData());
    // No further step was started (the summary may name radio1 as not
    // written, and its version as read back).
    QVERIFY2(!QString::fromUtf8(out).contains(QRegularExpression(QStringLiteral("radio1: (\\d+%|done|failed)"))),
             out.constData());
}

void TestKitectlSignals::signalDuringSetting_data()
{
    QTest::addColumn<int>("sent");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("Ctrl-C") << int(SIGINT);
}

// kitectl set: the setting in flight when the signal comes is finished and
// read back, no further one is sent, and the exit says what was applied.
void TestKitectlSignals::signalDuringSetting()
{
    QFETCH(int, sent);
    QProcess p;
    QProcessEnvironment env = emulatedEnvironment(QStringLiteral("api:1231"), KITE_EMU_PATH);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KITECTL_PATH),
            {QStringLiteral("set"), QStringLiteral("region=14"), QStringLiteral("tx-name=CAM1"), QStringLiteral("fan=1")});
    QVERIFY(p.waitForStarted());
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    // The region is done: the name is sent next, at once, and takes
    // seconds; the signal almost always lands while it is on its way.
    while (!out.contains("region=14: applied and read back\n") && clock.elapsed() < 60000
           && p.state() == QProcess::Running) {
        p.waitForReadyRead(20);
        out += p.readAllStandardOutput();
    }
    QVERIFY2(out.contains("region=14: applied and read back\n"), (out + p.readAllStandardError()).constData());
    QCOMPARE(::kill(pid_t(p.processId()), sent), 0);
    QVERIFY2(p.waitForFinished(60000), "kitectl did not end");
    out += p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 1, (out + err).constData());
    if (sent == SIGTERM)
        QVERIFY2(err.contains("kitectl: a device write is in progress: it is finished first, then kitectl stops\n"),
                 err.constData());
    // Should the signal still come before the name is sent (a loaded
    // machine may run this test between the line and the send), the report
    // matches what was printed; the fan setting is never sent.
    if (out.contains("tx-name")) {
        QCOMPARE(out, QByteArray("region=14: applied and read back\ntx-name=CAM1: applied and read back\n"));
        QVERIFY2(err.endsWith("kitectl: interrupted; applied: region=14, tx-name=CAM1; not sent: fan=1\n"),
                 err.constData());
    } else {
        QCOMPARE(out, QByteArray("region=14: applied and read back\n"));
        QVERIFY2(err.endsWith("kitectl: interrupted; applied: region=14; not sent: tx-name=CAM1, fan=1\n"),
                 err.constData());
    }
}

QTEST_GUILESS_MAIN(TestKitectlSignals)
#include "tst_kitectlsignals.moc"
