// The restart stamp in the shared memory segment "KiteManagerSharedMem".
#include "instanceguard.h"

#include "kite_clock.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

const char kKey[] = "KiteManagerSharedMem";

quint32 nowSeconds()
{
    int64_t sec = 0;
    int32_t usec = 0;
    kite_clock_wall(&sec, &usec);
    return quint32(sec);
}

// QSharedMemory's lock is a System V semaphore whose key Qt derives from a
// file in the temporary folder; its own lock(), attach() and detach() wait
// on it for ever. The same semaphore is reached here directly, so that
// every wait is bounded and copies that lock through Qt still agree.
QByteArray semaphoreKeyFile()
{
    const QString key = QString::fromLatin1(kKey);
    QString name = QStringLiteral("qipc_systemsem_");
    for (QChar c : key) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            name += c;
    }
    name += QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    return QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name);
}

// -1 when there is no semaphore yet (nobody can be holding it).
int semaphoreId()
{
    const key_t key = ftok(semaphoreKeyFile().constData(), 'Q');
    return key == -1 ? -1 : semget(key, 1, 0);
}

// The semaphore's id + 1 when taken, 0 not within ms, -1 no semaphore.
// The lock is given back on the id it was taken on: by then another copy
// may have removed the key file and made a semaphore anew, which a second
// look-up would find, and this one would stay taken for ever.
int takeSemaphore(int ms)
{
    const int id = semaphoreId();
    if (id < 0)
        return -1;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const qint64 left = ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0)
            return 0;
        struct timespec wait = {time_t(left / 1000), long(left % 1000) * 1000000};
        struct sembuf op = {0, -1, SEM_UNDO};
        if (semtimedop(id, &op, 1, &wait) == 0)
            return id + 1;
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return -1;  // removed meanwhile: nobody holds it
    }
}

// `taken` as takeSemaphore() returned it; a semaphore removed meanwhile
// is not held by anyone any more.
void giveSemaphore(int taken)
{
    struct sembuf op = {0, 1, SEM_UNDO};
    if (taken > 0)
        semop(taken - 1, &op, 1);
}

// The segment as this process holds it, one for all its guards (a worker
// per unit with kitectl --all): Qt's semaphore object creates the lock and
// its key file, and removes both when it goes, so each worker with one of
// its own would remove them under the others, and a lock taken on one
// semaphore and given back on another is never free again.
struct ProcessSegment {
    std::mutex mutex;
    // The stamp's readers and writers of this process, one at a time: the
    // semaphore orders them too, but no thread checker sees it do so.
    std::mutex stampMutex;
    int guards = 0;
    QSharedMemory *memory = nullptr;
    bool usable = false;
};

ProcessSegment &processSegment()
{
    static ProcessSegment segment;
    return segment;
}

}  // namespace

InstanceGuard::InstanceGuard(int lockWaitMs) : m_lockWaitMs(lockWaitMs)
{
    // Attaching and creating take the lock inside Qt, without a bound.
    if (!lockComesFree()) {
        reportStuck();
        return;
    }
    ProcessSegment &segment = processSegment();
    std::lock_guard<std::mutex> lock(segment.mutex);
    m_sharedMemory = segment.memory;
    if (segment.guards++ > 0) {
        m_sharedMemoryUsable = segment.usable;
        return;
    }
    m_sharedMemory = segment.memory = new QSharedMemory;
    m_sharedMemory->setKey(QString::fromLatin1(kKey));
    if (m_sharedMemory->attach(QSharedMemory::ReadWrite)) {
        m_sharedMemoryUsable = m_sharedMemory->size() >= int(sizeof(quint32));
    } else if (m_sharedMemory->create(int(sizeof(quint32)), QSharedMemory::ReadWrite)) {
        m_sharedMemoryUsable = true;
        const int taken = this->lock();
        if (taken != 0) {
            std::memset(m_sharedMemory->data(), 0, sizeof(quint32));
            unlock(taken);
        }
    }
    segment.usable = m_sharedMemoryUsable;
    // Without the segment this copy neither holds back nor is held back.
    if (!m_sharedMemoryUsable)
        qDebug() << "restart stamp unavailable:" << m_sharedMemory->errorString();
}

InstanceGuard::~InstanceGuard()
{
    if (!m_sharedMemory)
        return;  // never joined
    ProcessSegment &segment = processSegment();
    std::lock_guard<std::mutex> lock(segment.mutex);
    if (--segment.guards > 0)
        return;
    segment.memory = nullptr;
    segment.usable = false;
    if (!m_sharedMemory->isAttached()) {
        delete m_sharedMemory;
        return;
    }
    // Detaching takes the lock too: with the lock stuck the segment is left
    // to the system, which detaches it when the process ends.
    // (The object is not deleted then: its end would detach.)
    if (lockComesFree()) {
        m_sharedMemory->detach();
        delete m_sharedMemory;
    }
}

int InstanceGuard::lock() const
{
    const int taken = takeSemaphore(m_lockWaitMs);
    if (taken == 0)
        reportStuck();
    return taken;
}

void InstanceGuard::unlock(int taken) const
{
    // Without a semaphore nobody could hold it, and nothing is given back.
    giveSemaphore(taken);
}

bool InstanceGuard::lockComesFree() const
{
    const int taken = takeSemaphore(m_lockWaitMs);
    giveSemaphore(taken);
    return taken != 0;
}

void InstanceGuard::reportStuck() const
{
    if (m_stuckReported.exchange(true))
        return;
    qWarning("restart stamp: the lock of the shared memory segment %s did not come free within %g s "
             "(a copy of the program may have died holding it); going on without the restart stamp",
             kKey, m_lockWaitMs / 1000.0);
}

void InstanceGuard::writeRestartStamp()
{
    if (!m_sharedMemoryUsable)
        return;
    // Read before the lock: the clock has a lock of its own.
    const quint32 now = nowSeconds();
    std::lock_guard<std::mutex> inProcess(processSegment().stampMutex);
    const int taken = lock();
    if (taken == 0)
        return;
    std::memcpy(m_sharedMemory->data(), &now, sizeof now);
    unlock(taken);
}

quint32 InstanceGuard::restartStamp() const
{
    if (!m_sharedMemoryUsable)
        return 0;
    std::lock_guard<std::mutex> inProcess(processSegment().stampMutex);
    const int taken = lock();
    if (taken == 0)
        return 0;
    quint32 stamp = 0;
    std::memcpy(&stamp, m_sharedMemory->constData(), sizeof stamp);
    unlock(taken);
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
