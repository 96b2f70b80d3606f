// The restart stamp in the shared memory segment "KiteManagerSharedMem".
#include "instanceguard.h"

#include "kite_clock.h"

#include <QDebug>

#include <cstring>

namespace {

quint32 nowSeconds()
{
    int64_t sec = 0;
    int32_t usec = 0;
    kite_clock_wall(&sec, &usec);
    return quint32(sec);
}

}  // namespace

InstanceGuard::InstanceGuard()
{
    m_sharedMemory.setKey(QStringLiteral("KiteManagerSharedMem"));
    if (m_sharedMemory.attach(QSharedMemory::ReadWrite)) {
        // An existing segment keeps its contents, so a stamp written by another copy survives this
        // attach. The system may round a segment up to a larger size, hence the test for at least
        // four bytes.
        m_sharedMemoryUsable = m_sharedMemory.size() >= int(sizeof(quint32));
    } else if (m_sharedMemory.create(int(sizeof(quint32)), QSharedMemory::ReadWrite)) {
        m_sharedMemoryUsable = true;
        if (m_sharedMemory.lock()) {
            std::memset(m_sharedMemory.data(), 0, sizeof(quint32));
            m_sharedMemory.unlock();
        }
    }
    // Without the segment this copy neither holds back nor is held back.
    if (!m_sharedMemoryUsable)
        qDebug() << "restart stamp unavailable:" << m_sharedMemory.errorString();
}

InstanceGuard::~InstanceGuard()
{
    if (m_sharedMemory.isAttached())
        m_sharedMemory.detach();
}

void InstanceGuard::writeRestartStamp()
{
    if (!m_sharedMemoryUsable || !m_sharedMemory.lock())
        return;
    const quint32 now = nowSeconds();
    std::memcpy(m_sharedMemory.data(), &now, sizeof now);
    m_sharedMemory.unlock();
}

quint32 InstanceGuard::restartStamp() const
{
    if (!m_sharedMemoryUsable || !m_sharedMemory.lock())
        return 0;
    quint32 stamp = 0;
    std::memcpy(&stamp, m_sharedMemory.constData(), sizeof stamp);
    m_sharedMemory.unlock();
    return stamp;
}

bool InstanceGuard::restartStampIsRecent() const
{
    if (!m_sharedMemoryUsable)
        return false;
    const quint32 stamp = restartStamp();
    // Adding 13 first turns the two-sided test into one unsigned comparison. With now at 1000,
    // stamp 990 gives 23 and passes, stamp 1013 gives 0 and passes, and stamp 1014 wraps to
    // 4294967295 and fails. A stamp of 0, as after a failed lock, fails too unless the clock
    // itself is near 0.
    return quint32(nowSeconds() + 13u - stamp) <= 26u;
}
