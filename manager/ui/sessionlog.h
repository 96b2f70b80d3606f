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

    // Opens (creating if needed) the file for appending. On failure returns
    // false with a reason for the operator in *error.
    bool open(const QString &path, QString *error);
    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }

    // The first line of a run: "KiteManager VERSION started".
    void begin(const QString &programVersion);

    // Written and flushed at once, so a crash loses nothing already logged.
    // A text may hold several lines or end inside one; only line starts get
    // a time.
    void append(const QString &text);

    // Where the times come from (the local clock unless set).
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    // A time as the file shows it.
    static QString timestamp(const QDateTime &time);

private:
    QFile m_file;
    bool m_atLineStart = true;
    std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTime(); };
};
