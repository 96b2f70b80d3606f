// The restart stamp shared by every running copy of the program: a copy
// that restarts a device stamps the time so that no copy grabs the device
// while it comes back.
#pragma once

#include <QSharedMemory>

class InstanceGuard {
public:
    // Attaches the segment, or creates it holding 0.
    InstanceGuard();
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    void writeRestartStamp();
    // 0 without a usable segment.
    quint32 restartStamp() const;
    // The stamp lies within 13 s of now, either way.
    bool restartStampIsRecent() const;

private:
    mutable QSharedMemory m_sharedMemory;
    bool m_sharedMemoryUsable = false;
};
