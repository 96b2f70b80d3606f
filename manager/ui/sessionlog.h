#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>

#include <functional>

// The session log for support: every status-log line is also appended to a
// file the operator names, so a technician can be handed what happened.
// In the file each line starts with the local time it was written (ISO 8601
// with milliseconds and the offset from UTC) and each run starts with a line
// naming the program version.
class SessionLog
{
public:
    SessionLog() = default;
    SessionLog(const SessionLog &) = delete;
    SessionLog &operator=(const SessionLog &) = delete;

    // Opens (creating if needed) the file for appending. Only a regular file
    // is taken: a FIFO would block the program until someone reads it, and a
    // device such as /dev/full or /dev/null keeps nothing. On failure returns
    // false with a reason for the operator in *error.
    bool open(const QString &path, QString *error);
    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_path; }

    // The first line of a run: "KiteManager VERSION started". False when
    // it could not be written.
    bool begin(const QString &programVersion);

    // Written and flushed at once, so a crash loses nothing already logged.
    // A text may hold several lines or end inside one; only line starts get
    // a time. A write that fails closes the log and tells the failure
    // handler once; false then.
    bool append(const QString &text);

    // Told (once) why the file can no longer be written.
    void setFailureHandler(std::function<void(const QString &reason)> handler) { m_failed = std::move(handler); }
    // Why the log stopped; empty while it writes.
    QString failure() const { return m_failure; }

    // Where the times come from (the local clock unless set).
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    // A time as the file shows it.
    static QString timestamp(const QDateTime &time);

private:
    bool openRegularFile(const QString &path, QString *reason);
    bool writeAll(const QByteArray &bytes, QString *reason);

    QFile m_file;
    QString m_path;
    bool m_atLineStart = true;
    QString m_failure;
    std::function<void(const QString &)> m_failed;
    std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTime(); };
};
