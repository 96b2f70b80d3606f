// Runs code or a program in a child process whose address space may grow by
// only so much, and reports how it ended and its peak memory, so that a test
// of bounded memory fails when the bound is lost instead of swapping.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <new>
#include <vector>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KITE_LIMITED_RUN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KITE_LIMITED_RUN_SANITIZED 1
#endif
#endif

struct LimitedRun
{
    int exitCode = -1;   // when it exited
    int signal = 0;      // when a signal ended it
    qint64 peakKiB = 0;  // its largest resident size
    bool addressLimited = false;
    // fn's exit code when an allocation failed.
    static constexpr int OutOfMemory = 121;

    bool exited(int code) const { return signal == 0 && exitCode == code; }
    QString describe() const
    {
        return signal ? QStringLiteral("ended by signal %1, peak %2 MiB").arg(signal).arg(peakKiB / 1024)
                      : QStringLiteral("exit %1, peak %2 MiB").arg(exitCode).arg(peakKiB / 1024);
    }
};

namespace limitedrun {

// Virtual size of this process in bytes.
inline qint64 addressSpace()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    if (f) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return qint64(pages) * sysconf(_SC_PAGESIZE);
}

// In the child: at most `growth` bytes more address space than it has now.
// An address sanitizer reserves terabytes at start, so there only the peak
// resident size tells.
inline bool limitGrowth(qint64 growth)
{
#ifdef KITE_LIMITED_RUN_SANITIZED
    (void)growth;
    return false;
#else
    const rlim_t limit = rlim_t(addressSpace() + growth);
    const struct rlimit r = {limit, limit};
    return setrlimit(RLIMIT_AS, &r) == 0;
#endif
}

// Waits at most a minute, then kills the child.
inline LimitedRun reap(pid_t pid, bool limited)
{
    LimitedRun run;
    run.addressLimited = limited;
    int status = 0;
    struct rusage usage = {};
    for (int waited = 0; wait4(pid, &status, WNOHANG, &usage) != pid; ++waited) {
        if (waited == 6000)
            kill(pid, SIGKILL);
        usleep(10000);
    }
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    run.peakKiB = usage.ru_maxrss;
    return run;
}

} // namespace limitedrun

// fn's result is the child's exit code.
inline LimitedRun runLimited(const std::function<int()> &fn, qint64 growth)
{
    std::fflush(nullptr);
#ifdef KITE_LIMITED_RUN_SANITIZED
    const bool limited = false;
#else
    const bool limited = true;
#endif
    const pid_t pid = fork();
    if (pid == 0) {
        // The test framework's crash handlers are the parent's business.
        for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
            std::signal(sig, SIG_DFL);
        if (limited && !limitedrun::limitGrowth(growth))
            _exit(120);
        try {
            _exit(fn());
        } catch (const std::bad_alloc &) {
            _exit(LimitedRun::OutOfMemory);
        }
    }
    if (pid < 0)
        return LimitedRun();
    return limitedrun::reap(pid, limited);
}

// The program's standard error goes to errorFile, its output nowhere.
inline LimitedRun runLimitedProgram(const QString &program, const QStringList &args, qint64 limit,
                                    const QString &errorFile)
{
    const QByteArray errorPath = errorFile.toLocal8Bit();
    QList<QByteArray> bytes{program.toLocal8Bit()};
    for (const QString &a : args)
        bytes.append(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
#ifdef KITE_LIMITED_RUN_SANITIZED
    // A sanitized program reserves its shadow memory first thing.
    const bool limited = false;
#else
    const bool limited = true;
#endif
    const pid_t pid = fork();
    if (pid == 0) {
        if (limited) {
            const struct rlimit r = {rlim_t(limit), rlim_t(limit)};
            if (setrlimit(RLIMIT_AS, &r) != 0)
                _exit(120);
        }
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDOUT_FILENO);
        const int err = ::open(errorPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return LimitedRun();
    return limitedrun::reap(pid, limited);
}
