/*
 * Writes output so that a target keeps its old content until the new data is complete on disk.
 * Both classes work in two phases: stage() checks the target, writes the data to a hidden
 * temporary file beside it and records the pair; commit() renames the recorded files into place.
 * Whatever is still recorded at destruction is deleted, so giving up needs no call. OutputFiles
 * takes paths and follows links to their files, while FolderFiles works by name inside one opened
 * folder, refuses live links and must be opened first. Temporary files and created folders are
 * also registered with interruptcleanup until renamed or removed.
 */
#include "outputfiles.h"

#include "interruptcleanup.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so call it before anything else that may change errno.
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
        // A write may be partial: of 10000 bytes, a return of 4096 moves p on and leaves 5904 for
        // the next round. Empty data skips the loop and is only synced.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is left as write() set it, for the caller's message.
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
    // A rename onto a link would replace the link itself. A dangling link has no file to resolve
    // to, so its own path is returned and the rename replaces it.
    if (info.isSymLink() && info.exists())
        return info.canonicalFilePath();
    return path;
}

} // namespace

// Device and inode identify the file itself, so another spelling of the path, a link or a hard
// link gives the same identity. When stat() fails, the result is left without valid set.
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
    // Unlinked first, forgotten second: an interrupt between the two just tries a second removal,
    // while the other order could leave the file behind.
    for (const Staged &s : m_staged) {
        ::unlink(QFile::encodeName(s.temporary).constData());
        interruptcleanup::forget(s.cleanup);
    }
    m_staged.clear();
}

// An existing target may be replaced only when it is a regular file and
// none of the inputs.
static bool existingTargetUsable(const struct stat &st, const QList<FileIdentity> &inputs, const QString &shown,
                                 QString *error)
{
    // The rename would put a plain file in place of a device such as /dev/null.
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("refusing to write %1: it exists and is not a regular file").arg(shown);
        return false;
    }
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.valid = true;
    if (inputs.contains(id)) {
        *error = QStringLiteral("refusing to write %1: it is one of the input files").arg(shown);
        return false;
    }
    return true;
}

void OutputFiles::addInput(const QString &path)
{
    const FileIdentity id = fileIdentity(path);
    // An input that cannot be found has no identity to compare and is skipped.
    if (id.valid)
        m_inputs.append(id);
}

bool OutputFiles::check(const QString &path, QString *error) const
{
    // Compared after links are resolved, so two links to one file count as the same target.
    const QString target = QFileInfo(resolvedTarget(path)).absoluteFilePath();
    for (const Staged &s : m_staged) {
        if (QFileInfo(s.target).absoluteFilePath() == target) {
            *error = QStringLiteral("refusing to write %1 twice").arg(path);
            return false;
        }
    }
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // Nothing there yet, or a dangling link. A missing parent folder also passes here and
        // fails later, in mkstemp().
        if (errno == ENOENT)
            return true;
        *error = QStringLiteral("cannot write %1: %2").arg(path, systemError());
        return false;
    }
    return existingTargetUsable(st, m_inputs, path, error);
}

bool OutputFiles::stage(const QString &path, const QByteArray &data, QString *error)
{
    if (!check(path, error))
        return false;
    const QString target = resolvedTarget(path);
    const QFileInfo info(target);
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems.
    QByteArray name = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                                        + QStringLiteral(".XXXXXX"));
    int fd = -1;
    void *cleanup = nullptr;
    {
        // Made and registered for removal on an interrupt in one step.
        const interruptcleanup::Held held;
        fd = ::mkstemp(name.data());
        if (fd >= 0)
            cleanup = interruptcleanup::addFile(AT_FDCWD, name);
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
        // The mask can only be read by setting it, so it is put back at once. fchmod() does not
        // apply it, hence the step by hand: 0666 with mask 022 gives 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data);
    // Taken before close(), which may overwrite errno.
    QString reason = ok ? QString() : systemError();
    // Delayed write errors can surface at close; an earlier failure keeps its own reason.
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = systemError();
    }
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, reason);
        ::unlink(name.constData());
        interruptcleanup::forget(cleanup);
        return false;
    }
    m_staged.append({QFile::decodeName(name), target, cleanup});
    return true;
}

bool OutputFiles::commit(QString *error)
{
    const interruptcleanup::Held held;
    while (!m_staged.isEmpty()) {
        const Staged s = m_staged.first();
        // On failure the files already renamed stay in place; this one and those after it remain
        // in the list for discard().
        if (::rename(QFile::encodeName(s.temporary).constData(), QFile::encodeName(s.target).constData()) != 0) {
            *error = QStringLiteral("cannot write %1: %2").arg(s.target, systemError());
            return false;
        }
        interruptcleanup::forget(s.cleanup);
        m_staged.removeFirst();
    }
    return true;
}

FolderFiles::FolderFiles(const QStringList &inputs)
{
    for (const QString &p : inputs) {
        const FileIdentity id = fileIdentity(p);
        if (id.valid)
            m_inputs.append(id);
    }
}

FolderFiles::~FolderFiles()
{
    discard();
    if (m_fd >= 0)
        ::close(m_fd);
}

QString FolderFiles::shown(const QString &name) const
{
    return QDir(m_folder).filePath(name);
}

bool FolderFiles::open(const QString &folder, QString *error)
{
    m_folder = folder;
    // The missing levels, outermost first, each registered before it is
    // made so that an interrupt removes it.
    QStringList missing;
    // With only /x present, /x/out/a yields /x/out, then /x/out/a. An existing path leaves the
    // list empty.
    for (QString p = QDir::cleanPath(QDir(folder).absolutePath()); !QFileInfo::exists(p) && p != QLatin1String("/");
         p = QFileInfo(p).path())
        missing.prepend(p);
    for (const QString &p : missing) {
        const QByteArray path = QFile::encodeName(p);
        void *cleanup = interruptcleanup::addFolder(path);
        if (::mkdir(path.constData(), 0777) != 0) {
            interruptcleanup::forget(cleanup);
            // Someone else made this level meanwhile, so it is used but not recorded, and
            // discard() will not remove it. forget() only stores a flag, so errno is still
            // mkdir's.
            if (errno == EEXIST)
                continue;
            *error = QStringLiteral("cannot create folder %1: %2").arg(folder, systemError());
            discard();
            return false;
        }
        m_created.append({path, cleanup});
    }
    // Later calls go through this descriptor, so they stay in the same folder even if its path is
    // renamed.
    m_fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        *error = errno == ENOTDIR ? QStringLiteral("%1 exists and is not a folder").arg(folder)
                                  : QStringLiteral("cannot open folder %1: %2").arg(folder, systemError());
        discard();
        return false;
    }
    return true;
}

bool FolderFiles::check(const QString &name, QString *error) const
{
    const QByteArray target = QFile::encodeName(name);
    for (const Staged &s : m_staged) {
        if (s.target == target) {
            *error = QStringLiteral("refusing to write %1 twice").arg(shown(name));
            return false;
        }
    }
    struct stat st;
    // Looks at the link itself, not at what it leads to.
    if (::fstatat(m_fd, target.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        *error = QStringLiteral("cannot write %1: %2").arg(shown(name), systemError());
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // A dangling link is replaced by the file; one that leads somewhere
        // would be written through, out of the folder perhaps.
        if (::fstatat(m_fd, target.constData(), &st, 0) != 0 && errno == ENOENT)
            return true;
        *error = QStringLiteral("refusing to write %1: it is a symbolic link").arg(shown(name));
        return false;
    }
    return existingTargetUsable(st, m_inputs, shown(name), error);
}

bool FolderFiles::stage(const QString &name, const QByteArray &data, QString *error)
{
    if (!check(name, error))
        return false;
    const QByteArray target = QFile::encodeName(name);
    // Replaced files keep their permissions; new ones get the usual ones.
    struct stat st;
    mode_t mode = 0666;
    if (::fstatat(m_fd, target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    QByteArray temporary;
    void *cleanup = nullptr;
    int fd = -1;
    // A name already taken makes O_EXCL fail with EEXIST and another is tried, up to 100 times;
    // other errors end the loop. For a.bin and the number 71 the name is .a.bin.1z, as 71 is 1 *
    // 36 + 35.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = '.' + target + '.' + QByteArray::number(QRandomGenerator::system()->generate(), 36);
        cleanup = interruptcleanup::addFile(m_fd, temporary);
        // Private to the user until fchmod() below sets the final mode.
        fd = ::openat(m_fd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            interruptcleanup::forget(cleanup);
            if (errno != EEXIST)
                break;
        }
    }
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(shown(name), systemError());
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data);
    QString reason = ok ? QString() : systemError();
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = systemError();
    }
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(shown(name), reason);
        ::unlinkat(m_fd, temporary.constData(), 0);
        interruptcleanup::forget(cleanup);
        return false;
    }
    m_staged.append({temporary, target, cleanup});
    return true;
}

bool FolderFiles::commit(QString *error)
{
    const interruptcleanup::Held held;
    while (!m_staged.isEmpty()) {
        // A copy, since removeFirst() destroys the entry.
        const Staged s = m_staged.first();
        if (::renameat(m_fd, s.temporary.constData(), m_fd, s.target.constData()) != 0) {
            *error = QStringLiteral("cannot write %1: %2").arg(shown(QFile::decodeName(s.target)), systemError());
            return false;
        }
        interruptcleanup::forget(s.cleanup);
        m_staged.removeFirst();
    }
    // The folders hold the output now.
    for (const auto &c : m_created)
        interruptcleanup::forget(c.second);
    // Emptied so that the destructor's discard() leaves these folders alone. After a failed commit
    // they are still listed, but rmdir() spares those that already hold a file.
    m_created.clear();
    return true;
}

void FolderFiles::discard()
{
    for (const Staged &s : m_staged) {
        ::unlinkat(m_fd, s.temporary.constData(), 0);
        interruptcleanup::forget(s.cleanup);
    }
    m_staged.clear();
    // Innermost first, as rmdir() removes only empty folders: /x/out/a before /x/out. The
    // temporary files are gone by then for the same reason.
    for (int i = m_created.size() - 1; i >= 0; --i) {
        ::rmdir(m_created[i].first.constData());
        interruptcleanup::forget(m_created[i].second);
    }
    m_created.clear();
}

bool writeOutputFile(const QString &path, const QByteArray &data, const QStringList &inputs, QString *error)
{
    OutputFiles out(inputs);
    // commit() runs only after a successful stage(). If either fails, the destructor of out
    // removes the temporary file on return.
    return out.stage(path, data, error) && out.commit(error);
}
