#pragma once

#include <QFile>
#include <QString>

// The session log for support: every status-log line is also appended to a
// file the operator names, so a technician can be handed what happened.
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

    // Written and flushed at once, so a crash loses nothing already logged.
    void append(const QString &text);

private:
    QFile m_file;
};
