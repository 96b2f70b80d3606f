// The restart stamp shared by all running copies: the 13/14-second window,
// its effect on connecting, and two processes sharing it.
#include "api_device.h"
#include "devicelink.h"
#include "emulatorteardown.h"
#include "kemu.h"
#include "kite_clock.h"
#include "instanceguard.h"
#include "limitedrun.h"
#include "stamplock.h"

#include <QtTest>

#include <cstring>

namespace {

// Checks a time stamp in wall-clock seconds that lives in shared memory, and the hold-back it
// causes on connecting. The guard under test reads and writes the stamp, a second view of the same
// memory plants chosen values, and a helper program does the same from another process. The
// emulator is reset before and after each test, and its clock is moved on to let a stamp age.
quint32 wallSeconds()
{
    int64_t sec = 0;
    int32_t usec = 0;
    kite_clock_wall(&sec, &usec);
    return quint32(sec);
}

// The test's own view of the segment, to plant any stamp.
class Segment {
public:
    Segment()
    {
        m_memory.setKey(QStringLiteral("KiteManagerSharedMem"));
        // This only attaches and never creates the segment, so an InstanceGuard must exist before
        // it.
        m_attached = m_memory.attach();
    }
    bool attached() const { return m_attached; }
    void write(quint32 stamp)
    {
        m_memory.lock();
        // The stamp is the first four bytes of the segment, in the machine's own byte order.
        std::memcpy(m_memory.data(), &stamp, sizeof stamp);
        m_memory.unlock();
    }

private:
    QSharedMemory m_memory;
    bool m_attached = false;
};

QString runHelper(const QString &mode)
{
    QProcess helper;
    helper.start(QStringLiteral(KITE_GUARD_HELPER), {mode});
    if (!helper.waitForFinished(30000) || helper.exitCode() != 0)
        return QStringLiteral("helper failed");
    return QString::fromLatin1(helper.readAllStandardOutput()).trimmed();
}

}  // namespace

class TestInstanceGuard : public QObject {
    Q_OBJECT

private slots:
    void init() { kemu::reset(); }
    void cleanup() { KEMU_TEARDOWN(); }
    void newSegmentStartsAtZero();
    void window_data();
    void window();
    void connectHeldBack_data();
    void connectHeldBack();
    void twoProcesses();
    void wedgedLock();
    void severalInOneProcess();
    void keyFileChangedWhileHeld_data();
    void keyFileChangedWhileHeld();
};

void TestInstanceGuard::newSegmentStartsAtZero()
{
    InstanceGuard guard;
    // This holds only while no other process keeps the segment in use with a stamp of its own.
    QCOMPARE(guard.restartStamp(), 0u);
    QVERIFY(!guard.restartStampIsRecent());
    guard.writeRestartStamp();
    QCOMPARE(guard.restartStamp(), wallSeconds());
    QVERIFY(guard.restartStampIsRecent());
}

void TestInstanceGuard::window_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("recent");
    QTest::newRow("now") << 0 << true;
    QTest::newRow("13 s ago") << -13 << true;
    QTest::newRow("14 s ago") << -14 << false;
    QTest::newRow("10 s ahead") << 10 << true;
    QTest::newRow("13 s ahead") << 13 << true;
    // The window is the same in both directions: a stamp 13 s away counts as recent, one 14 s away
    // does not.
    QTest::newRow("14 s ahead") << 14 << false;
    QTest::newRow("an hour ago") << -3600 << false;
}

void TestInstanceGuard::window()
{
    QFETCH(int, offset);
    QFETCH(bool, recent);
    InstanceGuard guard;
    Segment segment;
    QVERIFY(segment.attached());
    // A negative offset works through unsigned wrap-around: adding quint32(-13) gives the time 13
    // s earlier.
    segment.write(wallSeconds() + quint32(offset));
    QCOMPARE(guard.restartStampIsRecent(), recent);
}

void TestInstanceGuard::connectHeldBack_data()
{
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("opens");
    QTest::newRow("stamped 13 s ago") << 13 << false;
    QTest::newRow("stamped 14 s ago") << 14 << true;
}

void TestInstanceGuard::connectHeldBack()
{
    QFETCH(int, age);
    QFETCH(bool, opens);
    auto device = kemu::makeApiDevice(123100042, 3);
    kemu::plug(device);

    InstanceGuard guard;
    guard.writeRestartStamp();
    kemu::advance(uint32_t(age) * 1000);
    DeviceLink link;
    // The guard is captured by reference, so it is declared before the link and outlives it.
    link.setRestartHoldBack([&guard] { return guard.restartStampIsRecent(); });
    QCOMPARE(link.api_connect(true), opens);
    QCOMPARE(link.isConnected(), opens);
    QCOMPARE(kemu::openHandles(), opens ? 1 : 0);
    // When held back, the device must not have received a single frame; a failed connect alone is
    // not enough.
    QCOMPARE(device->frames().empty(), !opens);
    if (opens)
        link.api_close(true);
    QCOMPARE(kemu::contextReferences(), 0);
}

void TestInstanceGuard::twoProcesses()
{
    InstanceGuard guard;  // holds the segment for the helpers
    Segment segment;
    QVERIFY(segment.attached());
    segment.write(123456789u);
    QCOMPARE(runHelper(QStringLiteral("read")), QString("123456789"));

    const QString written = runHelper(QStringLiteral("write"));
    bool ok = false;
    const quint32 stamp = written.toUInt(&ok);
    QVERIFY2(ok, qPrintable(written));
    // The guard sees what another process wrote without attaching again.
    QCOMPARE(guard.restartStamp(), stamp);
    QCOMPARE(runHelper(QStringLiteral("recent")), QString("1"));
}

// A lock left taken costs each wait its bound, then the copy goes on as if
// no stamp were set; once the lock is free the stamp works again.
void TestInstanceGuard::wedgedLock()
{
    InstanceGuard first;
    // The lock is given back however this test ends, before the segment is
    // let go, or the segment would outlive the test.
    struct Restore {
        ~Restore() { stamplock::set(1); }
    } restore;
    first.writeRestartStamp();
    QVERIFY(first.restartStampIsRecent());
    QVERIFY(stamplock::set(0));
    QElapsedTimer clock;
    clock.start();
    {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
            "restart stamp: the lock of the shared memory segment KiteManagerSharedMem did not come free within 3 s")));
        InstanceGuard later;
        QVERIFY(!later.restartStampIsRecent());
        QCOMPARE(later.restartStamp(), 0u);
        later.writeRestartStamp();
    }
    // Construction, and nothing more: a guard that never attached waits no further.
    QVERIFY2(clock.elapsed() >= 2900 && clock.elapsed() < 4500, qPrintable(QString::number(clock.elapsed())));

    clock.restart();
    {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not come free within 0.3 s")));
        InstanceGuard quick(300);
        QCOMPARE(quick.restartStamp(), 0u);
    }
    // An attached copy: each wait bounded, reported once, and the end does
    // not wait either. In a child, since that copy leaves its attachment to
    // the system, which would keep the segment beyond this test.
    QVERIFY(stamplock::set(1));
    const LimitedRun child = runLimited(
        [] {
            InstanceGuard attached(300);
            if (!attached.restartStampIsRecent() || !stamplock::set(0))
                return 1;
            if (attached.restartStamp() != 0 || attached.restartStampIsRecent())
                return 2;
            attached.writeRestartStamp();
            return 0;
        },
        qint64(1) << 30);
    QVERIFY2(child.exited(0), qPrintable(child.describe()));
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));

    QVERIFY(stamplock::set(1));
    QVERIFY(first.restartStampIsRecent());
    first.writeRestartStamp();
    QVERIFY(first.restartStampIsRecent());
}

// Several workers of one process (kitectl upgrade --all) come and go at
// their own times while the others stamp and read: every wait stays
// bounded, none hangs on the lock, and the lock is free at the end.  In a
// process of its own, which a wait that never ends cannot take down.
void TestInstanceGuard::severalInOneProcess()
{
    QProcess helper;
    helper.start(QStringLiteral(KITE_GUARD_HELPER), {QStringLiteral("several")});
    QVERIFY(helper.waitForStarted());
    const bool ended = helper.waitForFinished(30000);
    if (!ended) {
        helper.kill();
        helper.waitForFinished();
    }
    QVERIFY2(ended, "a guard waits on the lock for ever");
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    // 2: a guard without the stamp while attached; 3: the lock left taken.
    QCOMPARE(helper.exitCode(), 0);
}

// The lock is given back to the semaphore it was taken on, also when the
// key file went meanwhile, or another copy made it anew.  In a process of
// its own: with the lock left taken, its end would wait for ever.
void TestInstanceGuard::keyFileChangedWhileHeld_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("removed") << "removed";
    QTest::newRow("made anew") << "renewed";
}

void TestInstanceGuard::keyFileChangedWhileHeld()
{
    QFETCH(QString, mode);
    QProcess helper;
    helper.start(QStringLiteral(KITE_GUARD_HELPER), {mode});
    QVERIFY(helper.waitForStarted());
    const bool ended = helper.waitForFinished(30000);
    if (!ended) {
        helper.kill();
        helper.waitForFinished();
    }
    QVERIFY2(ended, "the guard's end waits on the lock for ever");
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    // 3: the lock stayed taken; 4: the test could not set the scene up.
    QCOMPARE(helper.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestInstanceGuard)
#include "tst_instanceguard.moc"
