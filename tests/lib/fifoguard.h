// A FIFO in place of a file.  A call that opens it as a plain file would
// block until the other end is opened; after `releaseMs` of real time the
// guard opens that end itself, so such a call ends, and reports it.
#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class FifoGuard {
public:
    explicit FifoGuard(const QByteArray &path, int releaseMs = 2000) : m_path(path)
    {
        // A writer released into a FIFO whose reader is gone must not die.
        std::signal(SIGPIPE, SIG_IGN);
        m_made = mkfifo(path.constData(), 0600) == 0;
        if (m_made)
            m_thread = std::thread([this, releaseMs] { watch(releaseMs); });
    }
    ~FifoGuard()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_made)
            unlink(m_path.constData());
    }
    bool made() const { return m_made; }
    // The call under test had to be let go: it waited on the FIFO.
    bool released() const { return m_released; }

private:
    void watch(int releaseMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(releaseMs);
        while (!m_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_stop)
            return;
        // Both ends at once never blocks; closing at once ends the call's read.
        const int fd = open(m_path.constData(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) {
            m_released = true;
            close(fd);
        }
    }

    QByteArray m_path;
    bool m_made = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_released{false};
    std::thread m_thread;
};
