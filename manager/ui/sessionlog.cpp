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
    return true;
}

void SessionLog::append(const QString &text)
{
    if (!m_file.isOpen())
        return;
    m_file.write(text.toUtf8());
    m_file.flush();
}
