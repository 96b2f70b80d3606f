// ThreadSanitizer sees only what is compiled with it, and Debian's Qt is
// not: a QMutex, QWaitCondition, QSemaphore or QThread::wait() would order
// nothing, and every field they guard would show up as a race.  These
// definitions take the place of Qt's for the test programs (the executable
// comes first in symbol lookup) and tell ThreadSanitizer what each call did;
// libQt5Core's calls to its own QMutex are sent to them too (patchQtCore).
#include <QDeadlineTimer>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <sys/mman.h>
#include <unistd.h>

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

// libQt5Core binds its own calls to QMutex::lock(), tryLock() and unlock()
// inside the library, past any definition here: its post-event lists,
// thread pool and QThread state would stay unordered.  So their entry
// points are overwritten with jumps to the core* functions below, and what
// the originals did is done by impl*, which call only what Qt exports plus
// the recursive-lock helper both originals jump to.  The bytes are checked
// first: another build of Qt stops the program rather than be patched blind.
struct Core {
    void (*lockInternal)(QBasicMutex *);
    bool (*lockInternalTimed)(QBasicMutex *, int);
    void (*unlockInternal)(QBasicMutex *);
    bool (*recursiveLock)(void *, int);
};
Core core;

using Word = std::atomic<quintptr>;
constexpr quintptr Locked = 1;
constexpr quintptr LastSpecial = 3;  // above: a QRecursiveMutexPrivate *

Word &word(QBasicMutex *m)
{
    return *reinterpret_cast<Word *>(m);
}

__attribute__((no_sanitize_thread)) void implLock(QMutex *m)
{
    quintptr current = 0;
    if (word(m).compare_exchange_strong(current, Locked, std::memory_order_acquire))
        return;
    if (current <= LastSpecial)
        core.lockInternal(m);
    else
        core.recursiveLock(reinterpret_cast<void *>(current), -1);
}

__attribute__((no_sanitize_thread)) bool implTryLock(QMutex *m, int timeout)
{
    quintptr current = 0;
    if (word(m).compare_exchange_strong(current, Locked, std::memory_order_acquire))
        return true;
    if (current <= LastSpecial)
        return core.lockInternalTimed(m, timeout);
    return core.recursiveLock(reinterpret_cast<void *>(current), timeout);
}

// A recursive mutex's private part: owner at 8, count at 16, its own
// plain mutex at 24 (what the original unlock reads).
__attribute__((no_sanitize_thread)) void implUnlock(QMutex *m)
{
    quintptr current = Locked;
    if (word(m).compare_exchange_strong(current, 0, std::memory_order_release))
        return;
    if (current <= LastSpecial) {
        core.unlockInternal(m);
        return;
    }
    char *d = reinterpret_cast<char *>(current);
    int &count = *reinterpret_cast<int *>(d + 16);
    if (count) {
        --count;
        return;
    }
    *reinterpret_cast<void **>(d + 8) = nullptr;
    auto *inner = reinterpret_cast<QBasicMutex *>(d + 24);
    quintptr held = Locked;
    if (!word(inner).compare_exchange_strong(held, 0, std::memory_order_release))
        core.unlockInternal(inner);
}

// Qt's own lock calls order memory, nothing more: a lock taken by an
// inlined fast path may be given back through unlock(), so no ownership.
void coreLock(QMutex *m)
{
    implLock(m);
    __tsan_acquire(m);
}

bool coreTryLock(QMutex *m, int timeout)
{
    const bool locked = implTryLock(m, timeout);
    if (locked)
        __tsan_acquire(m);
    return locked;
}

void coreUnlock(QMutex *m)
{
    __tsan_release(m);
    implUnlock(m);
}

// Code bytes with -1 where a 32-bit jump displacement may differ.
bool matches(const uint8_t *code, std::initializer_list<int> expected)
{
    size_t i = 0;
    for (int b : expected) {
        if (b >= 0 && code[i] != b)
            return false;
        ++i;
    }
    return true;
}

const uint8_t *jumpTarget(const uint8_t *code, size_t at)
{
    int32_t displacement;
    memcpy(&displacement, code + at, 4);
    return code + at + 4 + displacement;
}

void redirect(uint8_t *from, void *to)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = uintptr_t(from) & ~(page - 1);
    const size_t length = (uintptr_t(from) + 12 - start + page - 1) & ~(page - 1);
    if (mprotect(reinterpret_cast<void *>(start), length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        perror("qtsync: mprotect");
        abort();
    }
    // movabs $to, %rax; jmp *%rax
    uint8_t jump[12] = {0x48, 0xb8};
    const uintptr_t target = uintptr_t(to);
    memcpy(jump + 2, &target, 8);
    jump[10] = 0xff;
    jump[11] = 0xe0;
    memcpy(from, jump, sizeof jump);
    mprotect(reinterpret_cast<void *>(start), length, PROT_READ | PROT_EXEC);
    __builtin___clear_cache(reinterpret_cast<char *>(from), reinterpret_cast<char *>(from + sizeof jump));
}

[[noreturn]] void unknownQt(const char *what)
{
    fprintf(stderr, "qtsync: %s in libQt5Core is not the code this was written for\n", what);
    abort();
}

__attribute__((constructor)) void patchQtCore()
{
    auto *lock = real<uint8_t *>("_ZN6QMutex4lockEv");
    auto *tryLock = real<uint8_t *>("_ZN6QMutex7tryLockEi");
    auto *unlock = real<uint8_t *>("_ZN6QMutex6unlockEv");
    core.lockInternal = real<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    core.lockInternalTimed = real<bool (*)(QBasicMutex *, int)>("_ZN11QBasicMutex12lockInternalEi");
    core.unlockInternal = real<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");

    const int x = -1;
    if (!matches(lock, {0x31, 0xc0, 0xba, 0x01, 0x00, 0x00, 0x00, 0xf0, 0x48, 0x0f, 0xb1, 0x17, 0x75, 0x01,
                        0xc3, 0x48, 0x83, 0xf8, 0x03, 0x77, 0x05, 0xe9, x, x, x, x, 0x83, 0xce, 0xff,
                        0x48, 0x89, 0xc7, 0xe9, x, x, x, x})
        || jumpTarget(lock, 22) != reinterpret_cast<const uint8_t *>(core.lockInternal))
        unknownQt("QMutex::lock()");
    if (!matches(tryLock, {0x31, 0xc0, 0xba, 0x01, 0x00, 0x00, 0x00, 0xf0, 0x48, 0x0f, 0xb1, 0x17, 0x75, 0x06,
                           0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3, 0x48, 0x83, 0xf8, 0x03, 0x77, 0x05, 0xe9, x,
                           x, x, x, 0x48, 0x89, 0xc7, 0xe9, x, x, x, x})
        || jumpTarget(tryLock, 27) != reinterpret_cast<const uint8_t *>(core.lockInternalTimed)
        || jumpTarget(tryLock, 35) != jumpTarget(lock, 33))
        unknownQt("QMutex::tryLock()");
    if (!matches(unlock, {0xba, 0x01, 0x00, 0x00, 0x00, 0x31, 0xc9, 0x48, 0x89, 0xd0, 0xf0, 0x48, 0x0f, 0xb1,
                          0x0f, 0x0f, 0x94, 0xc1, 0x0f, 0xb6, 0xc9, 0x75, 0x01, 0xc3, 0x48, 0x83, 0xf8, 0x03,
                          0x77, 0x05, 0xe9, x, x, x, x, 0x8b, 0x70, 0x10, 0x85, 0xf6, 0x74, 0x07, 0x83, 0xee,
                          0x01, 0x89, 0x70, 0x10, 0xc3, 0x48, 0xc7, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x48,
                          0x8d, 0x78, 0x18, 0x48, 0x89, 0xd0, 0xf0, 0x48, 0x0f, 0xb1, 0x0f, 0x75, 0xd7, 0xc3})
        || jumpTarget(unlock, 31) != reinterpret_cast<const uint8_t *>(core.unlockInternal))
        unknownQt("QMutex::unlock()");
    core.recursiveLock = reinterpret_cast<bool (*)(void *, int)>(const_cast<uint8_t *>(jumpTarget(lock, 33)));

    redirect(lock, reinterpret_cast<void *>(&coreLock));
    redirect(tryLock, reinterpret_cast<void *>(&coreTryLock));
    redirect(unlock, reinterpret_cast<void *>(&coreUnlock));
}

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    __tsan_mutex_pre_lock(this, lockFlags(this));
    implLock(this);
    __tsan_mutex_post_lock(this, lockFlags(this), 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    const unsigned flags = lockFlags(this) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = implTryLock(this, timeout);
    __tsan_mutex_post_lock(this, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept
{
    beforeUnlock(this);
    implUnlock(this);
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

// A thread's event dispatcher wakes its loop through a GLib context that the
// thread makes for itself, and libQt5Core hands the dispatcher to posting
// threads through its own atomics.  Making the context releases it and a
// wake-up acquires it, so waking is ordered after the making.
extern "C" void *g_main_context_new()
{
    REAL(void *(*)(), "g_main_context_new");
    void *context = real_fn();
    __tsan_release(context);
    return context;
}

extern "C" void g_main_context_wakeup(void *context)
{
    REAL(void (*)(void *), "g_main_context_wakeup");
    __tsan_acquire(context);
    real_fn(context);
}
