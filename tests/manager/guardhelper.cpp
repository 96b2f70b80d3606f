// A second copy of the program for the restart stamp test: attaches the
// segment the way the worker's guard does and prints what it sees; or runs
// several guards at once, as the workers of one process do.
#include "instanceguard.h"
#include "stamplock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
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

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == QLatin1String("several"))
        return severalAtOnce();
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
