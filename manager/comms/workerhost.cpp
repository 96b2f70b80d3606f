/*
 * Ties a KiteCommsThread to its QThread by signals; stop() blocks until that thread ends, so it
 * must be called from another thread.
 */
#include "workerhost.h"

#include "kitecommsthread.h"

#include <QThread>

WorkerHost::WorkerHost(std::function<void()> beforeLoop) : m_thread(std::make_unique<QThread>())
{
    m_worker = new KiteCommsThread;
    m_worker->moveToThread(m_thread.get());
    QThread *thread = m_thread.get();
    QObject::connect(m_worker, &KiteCommsThread::threadStartRequested, thread, [thread] { thread->start(); });
    // Before threadTask, which runs inside the same emission.
    if (beforeLoop)
        QObject::connect(thread, &QThread::started, m_worker, std::move(beforeLoop), Qt::DirectConnection);
    QObject::connect(thread, &QThread::started, m_worker, &KiteCommsThread::threadTask);
    // Direct, because stop() blocks its caller in wait(): a quit queued to that thread would not
    // be delivered, and wait() would not return.
    QObject::connect(m_worker, &KiteCommsThread::threadStopped, thread, &QThread::quit, Qt::DirectConnection);
}

WorkerHost::~WorkerHost()
{
    stop();
}

void WorkerHost::start()
{
    if (m_worker)
        m_worker->startThread();
}

void WorkerHost::stop()
{
    if (!m_worker)
        return;
    m_worker->stopThread();
    m_thread->wait();
    delete m_worker;
    m_worker = nullptr;
}
