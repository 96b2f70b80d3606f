// A second copy of the program for the restart stamp test: attaches the
// segment the way the worker's guard does and prints what it sees.
#include "instanceguard.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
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
