#include "outputfiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(strerror(errno));
}

// Writes all of data to fd and makes it durable before the rename.
bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return ::fsync(fd) == 0;
}

// Where the data goes: the file a link points to, so that the link stays.
QString resolvedTarget(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() && info.exists())
        return info.canonicalFilePath();
    return path;
}

// Staged files as the signal handler sees them: fixed slots, a path is
// complete before its slot is marked used.
constexpr int kSlots = 64;
char g_stagedPath[kSlots][4096];
volatile sig_atomic_t g_slotUsed[kSlots];

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeStagedAndDie(int sig)
{
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i])
            ::unlink(g_stagedPath[i]);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Holds the cleanup signals off while a staged file and its slot change together.
class SignalsHeld
{
public:
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kCleanupSignals)
            sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &m_old);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

int claimSlot(const QByteArray &path)
{
    if (path.size() >= int(sizeof g_stagedPath[0]))
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slotUsed[i]) {
            memcpy(g_stagedPath[i], path.constData(), size_t(path.size()) + 1);
            g_slotUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot)
{
    if (slot >= 0)
        g_slotUsed[slot] = 0;
}

} // namespace

void removeStagedFilesOnSignals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = removeStagedAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCleanupSignals)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : kCleanupSignals)
        ::sigaction(sig, &sa, nullptr);
}

FileIdentity fileIdentity(const QString &path)
{
    struct stat st;
    FileIdentity id;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.valid = true;
    }
    return id;
}

OutputFiles::OutputFiles(const QStringList &inputs)
{
    for (const QString &p : inputs)
        addInput(p);
}

OutputFiles::~OutputFiles()
{
    discard();
}

void OutputFiles::discard()
{
    const SignalsHeld held;
    for (const Staged &s : m_staged) {
        ::unlink(QFile::encodeName(s.temporary).constData());
        releaseSlot(s.slot);
    }
    m_staged.clear();
}

void OutputFiles::addInput(const QString &path)
{
    const FileIdentity id = fileIdentity(path);
    if (id.valid)
        m_inputs.append(id);
}

bool OutputFiles::check(const QString &path, QString *error) const
{
    const QString target = QFileInfo(resolvedTarget(path)).absoluteFilePath();
    for (const Staged &s : m_staged) {
        if (QFileInfo(s.target).absoluteFilePath() == target) {
            *error = QStringLiteral("refusing to write %1 twice").arg(path);
            return false;
        }
    }
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        *error = QStringLiteral("cannot write %1: %2").arg(path, systemError());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("refusing to write %1: it exists and is not a regular file").arg(path);
        return false;
    }
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.valid = true;
    if (m_inputs.contains(id)) {
        *error = QStringLiteral("refusing to write %1: it is one of the input files").arg(path);
        return false;
    }
    return true;
}

bool OutputFiles::stage(const QString &path, const QByteArray &data, QString *error)
{
    if (!check(path, error))
        return false;
    const QString target = resolvedTarget(path);
    const QFileInfo info(target);
    QByteArray name = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                                        + QStringLiteral(".XXXXXX"));
    int fd = -1;
    int slot = -1;
    {
        // The file exists only once the handler would remove it.
        const SignalsHeld held;
        fd = ::mkstemp(name.data());
        if (fd >= 0)
            slot = claimSlot(name);
    }
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, systemError());
        return false;
    }
    // Replaced files keep their permissions; new ones get the usual ones.
    struct stat st;
    mode_t mode = 0666;
    if (::stat(QFile::encodeName(target).constData(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data);
    QString reason = ok ? QString() : systemError();
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = systemError();
    }
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, reason);
        const SignalsHeld held;
        ::unlink(name.constData());
        releaseSlot(slot);
        return false;
    }
    m_staged.append({QFile::decodeName(name), target, slot});
    return true;
}

bool OutputFiles::commit(QString *error)
{
    while (!m_staged.isEmpty()) {
        const Staged s = m_staged.first();
        const SignalsHeld held;
        if (::rename(QFile::encodeName(s.temporary).constData(), QFile::encodeName(s.target).constData()) != 0) {
            *error = QStringLiteral("cannot write %1: %2").arg(s.target, systemError());
            return false;
        }
        releaseSlot(s.slot);
        m_staged.removeFirst();
    }
    return true;
}

bool writeOutputFile(const QString &path, const QByteArray &data, const QStringList &inputs, QString *error)
{
    OutputFiles out(inputs);
    return out.stage(path, data, error) && out.commit(error);
}
