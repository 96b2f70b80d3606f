/*
 * Appends text to a file and puts a time before each line, even when a line arrives in several
 * pieces. m_atLineStart carries the position within a line from one append() to the next. Until
 * open() has succeeded, append() drops its text.
 */
#include "sessionlog.h"

#include <QFileInfo>

bool SessionLog::open(const QString &path, QString *error)
{
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(path);
    if (QFileInfo(path).isDir() || !m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (error) {
            const QString reason = QFileInfo(path).isDir() ? QStringLiteral("it is a folder")
                                                           : m_file.errorString();
            *error = QStringLiteral("cannot open log file \"%1\": %2").arg(path, reason);
        }
        m_file.close();
        return false;
    }
    // A file that an earlier run left inside a line still gets whole lines.
    m_atLineStart = true;
    if (m_file.size() > 0) {
        // The log itself is open for writing only, so its last byte is read through a second
        // handle.
        QFile tail(path);
        if (tail.open(QIODevice::ReadOnly) && tail.seek(tail.size() - 1) && tail.read(1) != "\n")
            m_file.write("\n");
    }
    return true;
}

QString SessionLog::timestamp(const QDateTime &time)
{
    // With its offset, so that logs from machines in other zones compare.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void SessionLog::begin(const QString &programVersion)
{
    // Ends an unfinished line first, so the start message gets a line and a time of its own.
    if (!m_atLineStart)
        append(QStringLiteral("\n"));
    append(QStringLiteral("KiteManager %1 started\n").arg(programVersion));
}

void SessionLog::append(const QString &text)
{
    if (!m_file.isOpen() || text.isEmpty())
        return;
    // Taken once, so all lines of one call share the same time.
    const QString stamp = timestamp(m_now()) + QLatin1Char(' ');
    QString out;
    int from = 0;
    while (from < text.size()) {
        const int nl = text.indexOf(QLatin1Char('\n'), from);
        const int end = nl < 0 ? text.size() : nl + 1;
        if (m_atLineStart)
            out += stamp;
        out += text.midRef(from, end - from);
        // After "ab\ncd" this is false, so a following "ef\n" continues the line as "cdef" without
        // a second time.
        m_atLineStart = nl >= 0;
        from = end;
    }
    m_file.write(out.toUtf8());
    m_file.flush();
}
