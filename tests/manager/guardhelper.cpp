// A second copy of the program for the restart stamp test: attaches the
// segment the way the worker's guard does and prints what it sees; or runs
// several guards at once, as the workers of one process do.
#include "instanceguard.h"
#include "stamplock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <thread>
#include <vector>

namespace {

// Rounds of four guards in threads of their own, coming first and going
// first in turn, each stamping and reading while the others come and go.
// 0 when every guard saw its own stamp and the lock is free at the end.
int severalAtOnce()
{
    std::atomic<int> missed{0};
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; clock.elapsed() < 4000; ++round) {
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) {
            workers.emplace_back([i, round, &missed] {
                std::this_thread::sleep_for(std::chrono::microseconds(((i + round) % 4) * 300));
                InstanceGuard guard(2000);
                for (int k = 0; k < 2 + ((i * 7 + round) % 4); ++k) {
                    guard.writeRestartStamp();
                    // Its own stamp, at least, while it is attached.
                    if (guard.restartStamp() == 0)
                        ++missed;
                    std::this_thread::sleep_for(std::chrono::microseconds(100 * ((k + i) % 4)));
                }
            });
        }
        for (std::thread &t : workers)
            t.join();
    }
    // Nobody holds the lock any more, as every copy of the program sees it.
    const int id = stamplock::semaphore();
    if (id >= 0 && semctl(id, 0, GETVAL) != 1)
        return 3;
    return missed.load() == 0 ? 0 : 2;
}

// A guard takes the lock while the copy that made the key file ends (Qt
// removes it then) and, with `renew`, another copy makes it anew with a
// semaphore of its own: the lock goes back to the semaphore it was taken
// on, else Qt, which keeps that one, waits on it for ever.  0 when it did,
// 3 when it stayed taken.
int keyFileChangedWhileHeld(bool renew)
{
    InstanceGuard guard(3000);
    const int held = stamplock::semaphore();
    const QStringList files = QDir(QDir::tempPath())
                                  .entryList({QStringLiteral("qipc_systemsem_KiteManagerSharedMem*")},
                                             QDir::Files | QDir::System | QDir::Hidden);
    if (held < 0 || files.size() != 1)
        return 4;
    const QByteArray keyFile = QFile::encodeName(QDir(QDir::tempPath()).filePath(files.first()));
    const QByteArray aside = keyFile + ".old";
    const key_t oldKey = ftok(keyFile.constData(), 'Q');
    // The stamp waits for the lock, taken by "another copy".
    semctl(held, 0, SETVAL, 0);
    std::thread writer([&guard] { guard.writeRestartStamp(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A new key file at the same name (another inode, so another key) and
    // a free semaphore for it.
    if (std::rename(keyFile.constData(), aside.constData()) != 0)
        return 4;
    int renewed = -1;
    for (int attempt = 0; renew && attempt < 8 && renewed < 0; ++attempt) {
        QFile file(QString::fromLocal8Bit(keyFile));
        file.remove();
        if (!file.open(QIODevice::WriteOnly))
            return 4;
        file.close();
        const key_t key = ftok(keyFile.constData(), 'Q');
        if (key != oldKey && key != -1)
            renewed = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (renewed < 0)
            std::rename(keyFile.constData(), (keyFile + ".x" + QByteArray::number(attempt)).constData());
    }
    if (renew && renewed < 0)
        return 4;
    if (renewed >= 0)
        semctl(renewed, 0, SETVAL, 1);
    // "The other copy" gives the lock back; the stamp is written.
    semctl(held, 0, SETVAL, 1);
    writer.join();
    const int left = semctl(held, 0, GETVAL);
    if (renewed >= 0)
        semctl(renewed, 0, IPC_RMID);
    // Qt removes the file by its name at the end.
    std::rename(aside.constData(), keyFile.constData());
    // Free again for Qt's own detach at the end.
    if (left != 1) {
        semctl(held, 0, SETVAL, 1);
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == QLatin1String("several"))
        return severalAtOnce();
    if (mode == QLatin1String("removed") || mode == QLatin1String("renewed"))
        return keyFileChangedWhileHeld(mode == QLatin1String("renewed"));
    InstanceGuard guard;
    if (mode == QLatin1String("write")) {
        guard.writeRestartStamp();
        std::printf("%u\n", guard.restartStamp());
    } else if (mode == QLatin1String("read")) {
        std::printf("%u\n", guard.restartStamp());
    } else if (mode == QLatin1String("recent")) {
        std::printf("%d\n", guard.restartStampIsRecent() ? 1 : 0);
    } else {
        return 2;
    }
    return 0;
}
