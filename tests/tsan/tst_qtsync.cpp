// What the ThreadSanitizer run takes from qtsync.cpp: Qt's own hand-overs
// between threads order what came before them.  Each case writes plain
// memory on one thread and reads it on another after the hand-over; were
// the hand-over unseen, ThreadSanitizer would report a race and fail the
// program.
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <memory>

class Emitter : public QObject {
    Q_OBJECT
signals:
    void done(int value);
};

class TestQtSync : public QObject {
    Q_OBJECT

private slots:
    // A queued signal, with the argument and the memory it points to.
    void queuedSignal()
    {
        auto written = std::make_unique<int>(0);
        int *plain = written.get();
        int received = 0;
        int seen = 0;
        Emitter emitter;
        QThread thread;
        emitter.moveToThread(&thread);
        connect(&emitter, &Emitter::done, this, [&](int value) {
            received = value;
            seen = *plain;
        });
        connect(&thread, &QThread::started, &emitter, [&] {
            *plain = 42;
            emit emitter.done(7);
        });
        thread.start();
        QTRY_COMPARE(received, 7);
        QCOMPARE(seen, 42);
        thread.quit();
        QVERIFY(thread.wait(10000));
    }

    // A call posted with invokeMethod from a thread of its own.
    void postedCall()
    {
        int plain = 0;
        int seen = 0;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            plain = 5;
            QMetaObject::invokeMethod(this, [&] { seen = plain; }, Qt::QueuedConnection);
        }));
        thread->start();
        QTRY_COMPARE(seen, 5);
        QVERIFY(thread->wait(10000));
    }

    // A thread pool's task and waitForDone(), both inside Qt Core.
    void poolTask()
    {
        int plain = 0;
        QThreadPool pool;
        pool.start(QRunnable::create([&] { plain = 9; }));
        QVERIFY(pool.waitForDone(10000));
        QCOMPARE(plain, 9);
    }

    // A thread's last write, read after wait().
    void threadEnd()
    {
        int plain = 0;
        std::unique_ptr<QThread> thread(QThread::create([&] { plain = 3; }));
        thread->start();
        QVERIFY(thread->wait(10000));
        QCOMPARE(plain, 3);
    }
};

QTEST_GUILESS_MAIN(TestQtSync)
#include "tst_qtsync.moc"
