// The worker and its thread, owned together: the worker is moved to the
// thread, its start request starts the thread, the thread's start runs the
// loop, and the loop's end quits the thread.  The window, kitectl and the
// tests hold one of these instead of wiring the pair themselves.
//
// Shutdown order: the stop request ends the loop's wait (a running device
// step finishes first), the loop closes the device and reports it, the
// thread ends, then the worker is deleted; nothing of the worker runs on a
// thread that is gone.
#pragma once

#include <functional>
#include <memory>

class KiteCommsThread;
class QThread;

class WorkerHost {
public:
    // `beforeLoop` runs on the worker thread just before the loop starts.
    explicit WorkerHost(std::function<void()> beforeLoop = {});
    ~WorkerHost();
    WorkerHost(const WorkerHost &) = delete;
    WorkerHost &operator=(const WorkerHost &) = delete;

    // Null once stopped.
    KiteCommsThread *worker() const { return m_worker; }
    QThread *thread() const { return m_thread.get(); }

    void start();
    // Waits for the loop to end, then deletes the worker.  Again: nothing.
    void stop();

private:
    std::unique_ptr<QThread> m_thread;
    KiteCommsThread *m_worker = nullptr;
};
