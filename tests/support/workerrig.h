// The worker in its host as the window holds it, for the tests: a record
// of every report, the worker thread's id, and waiting on the test thread.
#pragma once

#include "kemu.h"
#include "kitecommsthread.h"
#include "workerhost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <functional>
#include <mutex>
#include <thread>

// Gives a test a worker in its host, plus a text record of what the worker reports. Each signal is
// connected with the Recorder as context object, so reports emitted on the worker's thread are
// queued and reach the lists only while the Recorder's own thread processes events. A test
// therefore calls start(), turns the event loop with waitFor() until the record shows what it
// wants, and ends with stop(), which the destructor also calls.
inline kemu::Fault fault(kemu::FaultKind kind, int code, int times = -1)
{
    kemu::Fault f;
    f.kind = kind;
    f.code = code;
    f.times = times;
    return f;
}

inline QByteArray bytes(const kemu::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

// Every report of the worker, in arrival order, as short texts.
class Recorder : public QObject {
public:
    QStringList events;
    QStringList log;
    int count(const QString &event) const { return events.count(event); }
    bool has(const QString &event) const { return events.contains(event); }
    // The union of the masks in the info events so far, parsed back from the hex text behind the
    // five characters of "info ": "info 3" and "info 10" give 0x13.
    int infoMasks() const
    {
        int mask = 0;
        for (const QString &e : events)
            if (e.startsWith("info "))
                mask |= int(e.mid(5).toUInt(nullptr, 16));
        return mask;
    }
};

// The worker and its thread, held as the window holds them.
class Rig {
public:
    // The callback given to the host uses idMutex and workerThreadId, which are declared after
    // host and so constructed later; it may run only once the Rig is complete.
    Rig()
        : host([this] {
              std::lock_guard<std::mutex> lock(idMutex);
              workerThreadId = std::this_thread::get_id();
          }),
          thread(*host.thread()), worker(host.worker())
    {
        auto &ev = recorder.events;
        QObject::connect(worker, &KiteCommsThread::connectionChange, &recorder,
                         [&ev](bool on, int mode) { ev << QString("conn %1 %2").arg(int(on)).arg(mode); });
        QObject::connect(worker, &KiteCommsThread::deviceInfoChanged, &recorder,
                         [&ev](int mask) { ev << QString("info %1").arg(uint(mask), 0, 16); });
        QObject::connect(worker, &KiteCommsThread::setFinished, &recorder,
                         [&ev](bool ok, int bit) { ev << QString("set %1 %2").arg(int(ok)).arg(uint(bit), 0, 16); });
        QObject::connect(worker, &KiteCommsThread::upgradeFinished, &recorder,
                         [&ev](bool ok, int bit) { ev << QString("upg %1 %2").arg(int(ok)).arg(uint(bit), 0, 16); });
        QObject::connect(worker, &KiteCommsThread::threadStopped, &recorder, [&ev] { ev << "stopped"; });
        QObject::connect(worker, &KiteCommsThread::sendDebugOutput, &recorder,
                         [this](const QString &line) { recorder.log << line; });
    }
    ~Rig() { stop(); }

    void start() { host.start(); }
    // The reports still queued reach the recorder before the worker goes.
    void stop()
    {
        if (!worker)
            return;
        // The thread has ended before the events are processed, so no report can be posted after
        // that last delivery. Clearing the pointer makes a second stop(), such as the
        // destructor's, do nothing.
        worker->stopThread();
        thread.wait();
        QCoreApplication::processEvents();
        host.stop();
        worker = nullptr;
    }
    std::thread::id workerId()
    {
        std::lock_guard<std::mutex> lock(idMutex);
        return workerThreadId;
    }

    WorkerHost host;
    QThread &thread;
    KiteCommsThread *worker = nullptr;
    Recorder recorder;
    std::mutex idMutex;
    std::thread::id workerThreadId;
};

// The condition is tried before the clock, so one that already holds succeeds even with ms at 0.
// It runs on the calling thread, between rounds of event processing.
inline bool waitFor(const std::function<bool()> &condition, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

