// The restart stamp shared by every running copy of the program: a copy
// that restarts a device stamps the time so that no copy grabs the device
// while it comes back.
#pragma once

#include <QSharedMemory>

#include <atomic>

class InstanceGuard {
public:
    // How long any wait on the segment's lock may take.
    static constexpr int LockWaitMs = 3000;

    // Attaches the segment, or creates it holding 0. A lock that does not
    // come free within lockWaitMs (a copy died holding it) is reported once
    // and the copy goes on as if no stamp were set.
    explicit InstanceGuard(int lockWaitMs = LockWaitMs);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    void writeRestartStamp();
    // 0 without a usable segment, or when the lock stays taken.
    quint32 restartStamp() const;
    // The stamp lies within 13 s of now, either way.
    bool restartStampIsRecent() const;

private:
    // Taken: the semaphore's id + 1, for unlock() to give back on that
    // one; 0 not within the bound; -1 no semaphore (nobody holds it).
    int lock() const;
    void unlock(int taken) const;
    // Whether the lock comes free in time (taken and given back at once).
    bool lockComesFree() const;
    void reportStuck() const;

    // The process's one segment object, null when this guard did not join it.
    QSharedMemory *m_sharedMemory = nullptr;
    bool m_sharedMemoryUsable = false;
    int m_lockWaitMs;
    mutable std::atomic<bool> m_stuckReported{false};
};
