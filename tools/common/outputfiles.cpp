/*
 * Replaces output files by way of temporary ones, so that a failure while data is being written
 * leaves the old targets untouched. Staging checks a target against the inputs and the outputs
 * already staged, writes and syncs a hidden file beside it, and records the pair; committing
 * renames the pairs in the order they were staged. Inputs must be registered before staging, since
 * later ones are not compared with what is already staged. Whatever is still in the staged list
 * when the object dies is unlinked.
 */
#include "outputfiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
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
        // A write may take only part of the data, so the loop goes on from the first unwritten
        // byte.
        p += n;
        left -= n;
    }
    return ::fsync(fd) == 0;
}

// Where the data goes: the file a link points to, so that the link stays.
QString resolvedTarget(const QString &path)
{
    const QFileInfo info(path);
    // A dangling link fails this test and keeps its own path, so the rename replaces the link
    // itself.
    if (info.isSymLink() && info.exists())
        return info.canonicalFilePath();
    return path;
}

} // namespace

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
    for (const Staged &s : m_staged)
        ::unlink(QFile::encodeName(s.temporary).constData());
    m_staged.clear();
}

void OutputFiles::addInput(const QString &path)
{
    const FileIdentity id = fileIdentity(path);
    // A missing input has no identity and could never match, so it is left out.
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
        // Only a missing file counts as a new target; other stat failures, such as a denied
        // folder, refuse it.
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
    // Comparing device and inode also catches an input reached through a hard link or another
    // spelling of its path.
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
    // Staying in the target's folder keeps the rename within one file system. mkstemp fills in the
    // X's in place, so name then holds the real path.
    QByteArray name = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                                        + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(name.data());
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
        // The mask can only be read by setting it, hence the second call. A mask of 022 turns 0666
        // into 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data);
    // The reason is taken before close, which may overwrite errno.
    QString reason = ok ? QString() : systemError();
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = systemError();
    }
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, reason);
        ::unlink(name.constData());
        return false;
    }
    m_staged.append({QFile::decodeName(name), target});
    return true;
}

bool OutputFiles::commit(QString *error)
{
    while (!m_staged.isEmpty()) {
        const Staged s = m_staged.first();
        if (::rename(QFile::encodeName(s.temporary).constData(), QFile::encodeName(s.target).constData()) != 0) {
            *error = QStringLiteral("cannot write %1: %2").arg(s.target, systemError());
            return false;
        }
        // An entry leaves the list only after its rename, so after a failure discard still finds
        // this one and the rest; earlier targets stay replaced.
        m_staged.removeFirst();
    }
    return true;
}

bool writeOutputFile(const QString &path, const QByteArray &data, const QStringList &inputs, QString *error)
{
    OutputFiles out(inputs);
    return out.stage(path, data, error) && out.commit(error);
}
