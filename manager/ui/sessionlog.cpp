#include "sessionlog.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString NotRegular = QStringLiteral("it is not a regular file");

}  // namespace

bool SessionLog::openRegularFile(const QString &path, QString *reason)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        *reason = QStringLiteral("it is a folder");
        return false;
    }
    if (info.exists() && !info.isFile()) {
        *reason = NotRegular;
        return false;
    }
#ifdef Q_OS_UNIX
    // Without blocking, and checked on what was opened: the name may have
    // been swapped for a FIFO since the look above.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = errno == ENXIO ? NotRegular : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *reason = NotRegular;
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_file.setFileName(path);
    // Unbuffered: each line reaches the file when it is logged.
    if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                     QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *reason = m_file.errorString();
        return false;
    }
    return true;
#else
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        *reason = m_file.errorString();
        return false;
    }
    return true;
#endif
}

bool SessionLog::writeAll(const QByteArray &bytes, QString *reason)
{
#ifdef Q_OS_UNIX
    // Straight to the descriptor, for the system's own reason when it fails.
    const char *at = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_file.handle(), at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *reason = n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("nothing was written");
            return false;
        }
        at += n;
        left -= n;
    }
    return true;
#else
    if (m_file.write(bytes) == bytes.size() && m_file.flush())
        return true;
    *reason = m_file.errorString();
    return false;
#endif
}

bool SessionLog::open(const QString &path, QString *error)
{
    if (m_file.isOpen())
        m_file.close();
    m_failure.clear();
    m_path = path;
    QString reason;
    if (!openRegularFile(path, &reason)) {
        if (error)
            *error = QStringLiteral("cannot open log file \"%1\": %2").arg(path, reason);
        m_file.close();
        return false;
    }
    // A file that an earlier run left inside a line still gets whole lines.
    m_atLineStart = true;
    if (m_file.size() > 0) {
        QFile tail(path);
        if (tail.open(QIODevice::ReadOnly) && tail.seek(tail.size() - 1) && tail.read(1) != "\n") {
            if (!writeAll("\n", &reason)) {
                if (error)
                    *error = QStringLiteral("cannot write log file \"%1\": %2").arg(path, reason);
                m_file.close();
                return false;
            }
        }
    }
    return true;
}

QString SessionLog::timestamp(const QDateTime &time)
{
    // With its offset, so that logs from machines in other zones compare.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

bool SessionLog::begin(const QString &programVersion)
{
    if (!m_atLineStart && !append(QStringLiteral("\n")))
        return false;
    return append(QStringLiteral("KiteManager %1 started\n").arg(programVersion));
}

bool SessionLog::append(const QString &text)
{
    if (!m_file.isOpen())
        return false;
    if (text.isEmpty())
        return true;
    const QString stamp = timestamp(m_now()) + QLatin1Char(' ');
    QString out;
    int from = 0;
    bool atLineStart = m_atLineStart;
    while (from < text.size()) {
        const int nl = text.indexOf(QLatin1Char('\n'), from);
        const int end = nl < 0 ? text.size() : nl + 1;
        if (atLineStart)
            out += stamp;
        out += text.midRef(from, end - from);
        atLineStart = nl >= 0;
        from = end;
    }
    QString reason;
    if (writeAll(out.toUtf8(), &reason)) {
        m_atLineStart = atLineStart;
        return true;
    }
    // A full disk or a lost medium: say so once instead of losing every
    // line that follows without a word.
    m_failure = QStringLiteral("cannot write log file \"%1\": %2").arg(m_path, reason);
    m_file.close();
    if (m_failed)
        m_failed(m_failure);
    return false;
}
