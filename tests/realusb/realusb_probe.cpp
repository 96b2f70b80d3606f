// A process with the emulated bus behind usbdevfs that ends as it is told,
// for tst_realusb_temporaries: it prints where its testbed is and the folder
// it handed to removeAtExit, then
//   exit   returns normally,
//   abort  aborts (as a crash or a failed assertion does),
//   hang   starts a child that outlives it and waits to be killed.
// Exit 77: umockdev cannot run here.
#include "api_device.h"
#include "usbdevfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    kemu::UsbdevfsBus::preloadSelf(argv, KEMU_UMOCKDEV_PRELOAD);
    QCoreApplication app(argc, argv);
    const char *mode = argc > 1 ? argv[1] : "exit";
    std::string why;
    kemu::UsbdevfsBus *bus = kemu::UsbdevfsBus::open(&why);
    if (!bus) {
        std::printf("skip: %s\n", why.c_str());
        return 77;
    }
    const QString own = QDir::temp().filePath(QStringLiteral("probe-own"));
    QDir().mkpath(own + QStringLiteral("/inner"));
    bus->removeAtExit(own.toStdString());
    kemu::plug(kemu::makeApiDevice(123200417, 2));
    if (!bus->settle())
        return 2;
    const char *root = std::getenv("UMOCKDEV_DIR");
    std::printf("testbed: %s\nown: %s\n", root ? root : "", qPrintable(own));
    std::fflush(stdout);
    if (std::strcmp(mode, "abort") == 0)
        std::abort();
    if (std::strcmp(mode, "hang") == 0) {
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, QString(), &pid))
            return 2;
        std::printf("child: %lld\n", pid);
        std::fflush(stdout);
        for (;;)
            pause();
    }
    return 0;
}
