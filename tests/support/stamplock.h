// The restart stamp's lock as every copy of the program sees it: the system
// semaphore whose key comes from Qt's key file in the temporary folder.
// Tests set it to 0 to leave it as a copy that died holding it would.
#pragma once

#include <QDir>
#include <QFile>
#include <QStringList>

#include <sys/ipc.h>
#include <sys/sem.h>

namespace stamplock {

// -1 when there is none.
inline int semaphore()
{
    const QDir tmp(QDir::tempPath());
    const QStringList files = tmp.entryList({QStringLiteral("qipc_systemsem_KiteManagerSharedMem*")},
                                            QDir::Files | QDir::System | QDir::Hidden);
    if (files.size() != 1)
        return -1;
    const key_t key = ftok(QFile::encodeName(tmp.filePath(files.first())).constData(), 'Q');
    return key == -1 ? -1 : semget(key, 1, 0);
}

inline bool set(int value)
{
    const int id = semaphore();
    return id >= 0 && semctl(id, 0, SETVAL, value) == 0;
}

} // namespace stamplock
