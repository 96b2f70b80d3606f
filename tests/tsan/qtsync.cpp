// ThreadSanitizer sees only what is compiled with it, and Debian's Qt is
// not: a QMutex, QWaitCondition, QSemaphore or QThread::wait() would order
// nothing, and every field they guard would show up as a race.  These
// definitions take the place of Qt's for the test programs (the executable
// comes first in symbol lookup), call Qt's own through dlsym(RTLD_NEXT) and
// tell ThreadSanitizer what each call did.
#include <QDeadlineTimer>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn>
Fn real(const char *symbol)
{
    void *f = dlsym(RTLD_NEXT, symbol);
    if (!f) {
        fprintf(stderr, "qtsync: %s not found in Qt\n", symbol);
        abort();
    }
    return reinterpret_cast<Fn>(f);
}

#define REAL(type, symbol) static const auto real_fn = real<type>(symbol)

unsigned lockFlags(const QMutex *m)
{
    return m->isRecursive() ? __tsan_mutex_write_reentrant : 0;
}

void beforeUnlock(QMutex *m)
{
    __tsan_mutex_pre_unlock(m, 0);
}

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(void (*)(QMutex *), "_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, lockFlags(this));
    real_fn(this);
    __tsan_mutex_post_lock(this, lockFlags(this), 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(bool (*)(QMutex *, int), "_ZN6QMutex7tryLockEi");
    const unsigned flags = lockFlags(this) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = real_fn(this, timeout);
    __tsan_mutex_post_lock(this, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept
{
    REAL(void (*)(QMutex *), "_ZN6QMutex6unlockEv");
    beforeUnlock(this);
    real_fn(this);
    __tsan_mutex_post_unlock(this, 0);
}

// The slow paths of QBasicMutex's inline lock and unlock (the fast paths are
// atomics on the same address, which ThreadSanitizer sees).
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(void (*)(QBasicMutex *), "_ZN11QBasicMutex12lockInternalEv");
    real_fn(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(bool (*)(QBasicMutex *, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real_fn(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    REAL(void (*)(QBasicMutex *), "_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    real_fn(this);
}

// wait() gives the mutex up and takes it again inside Qt.
bool QWaitCondition::wait(QMutex *m, QDeadlineTimer deadline)
{
    REAL(bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer), "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    beforeUnlock(m);
    __tsan_mutex_post_unlock(m, 0);
    const bool woken = real_fn(this, m, deadline);
    __tsan_mutex_pre_lock(m, lockFlags(m));
    __tsan_mutex_post_lock(m, lockFlags(m), 0);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex *m, unsigned long time)
{
    REAL(bool (*)(QWaitCondition *, QMutex *, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    beforeUnlock(m);
    __tsan_mutex_post_unlock(m, 0);
    const bool woken = real_fn(this, m, time);
    __tsan_mutex_pre_lock(m, lockFlags(m));
    __tsan_mutex_post_lock(m, lockFlags(m), 0);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne()
{
    REAL(void (*)(QWaitCondition *), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    real_fn(this);
}

void QWaitCondition::wakeAll()
{
    REAL(void (*)(QWaitCondition *), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    real_fn(this);
}

void QSemaphore::acquire(int n)
{
    REAL(void (*)(QSemaphore *, int), "_ZN10QSemaphore7acquireEi");
    real_fn(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    REAL(bool (*)(QSemaphore *, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool got = real_fn(this, n);
    if (got)
        __tsan_acquire(this);
    return got;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    REAL(bool (*)(QSemaphore *, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool got = real_fn(this, n, timeout);
    if (got)
        __tsan_acquire(this);
    return got;
}

void QSemaphore::release(int n)
{
    REAL(void (*)(QSemaphore *, int), "_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    real_fn(this, n);
}

// Qt ends a thread without a join that ThreadSanitizer would see: the
// thread's finished() (emitted on it, before wait() can return) releases,
// and wait() acquires.
void QThread::start(Priority priority)
{
    REAL(void (*)(QThread *, Priority), "_ZN7QThread5startENS_8PriorityE");
    static const char *const key = "kiteTsanFinished";
    if (!property(key).toBool()) {
        setProperty(key, true);
        connect(this, &QThread::finished, [this] { __tsan_release(this); });
    }
    real_fn(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    REAL(bool (*)(QThread *, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real_fn(this, deadline);
    if (ended)
        __tsan_acquire(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    REAL(bool (*)(QThread *, unsigned long), "_ZN7QThread4waitEm");
    const bool ended = real_fn(this, time);
    if (ended)
        __tsan_acquire(this);
    return ended;
}
