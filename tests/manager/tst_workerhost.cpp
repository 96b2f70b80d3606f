// The worker host: the worker runs its loop on the host's thread, a stop
// ends the loop before the worker is deleted, and a host never started or
// stopped twice does nothing more.
#include "api_device.h"
#include "emulatorteardown.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "threadsignallog.h"
#include "workerhost.h"

#include <QtTest>

#include <atomic>

class TestWorkerHost : public QObject {
    Q_OBJECT

private slots:
    void init() { kemu::reset(); }
    void cleanup() { KEMU_TEARDOWN(); }

    void neverStarted()
    {
        WorkerHost host;
        QVERIFY(host.worker());
        QVERIFY(!host.worker()->isRunning());
        host.stop();
        QVERIFY(!host.worker());
        host.stop();
    }

    void loopOnItsThread()
    {
        std::atomic<QThread *> loopThread{nullptr};
        WorkerHost host([&] { loopThread = QThread::currentThread(); });
        ThreadSignalLog stopped(host.worker(), &KiteCommsThread::threadStopped);
        kemu::plug(kemu::makeApiDevice(123200042, 2));
        ThreadSignalLog connections(host.worker(), &KiteCommsThread::connectionChange);
        host.start();
        QTRY_VERIFY(!connections.isEmpty());
        QCOMPARE(loopThread.load(), host.thread());
        QVERIFY(host.thread() != QThread::currentThread());
        QVERIFY(host.worker()->isRunning());

        host.stop();
        QVERIFY(!host.worker());
        QVERIFY(host.thread()->isFinished());
        // The loop closed the device before it ended.
        QCOMPARE(kemu::openHandles(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(connections.last(), (QVariantList{false, 1}));
    }
};

QTEST_GUILESS_MAIN(TestWorkerHost)
#include "tst_workerhost.moc"
