// Shared by the tests of the product on the system's real libusb: the
// program runs itself again under umockdev's preload, and the emulated bus
// appears behind usbdevfs (emulator/usbdevfs.h) on the real clock.
#pragma once

#include "usbdevfs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <string>

// Real milliseconds a test waits for the product at most.
constexpr int RealUsbWait = 15000;

// The bus, or a skip with umockdev's reason.  Call it in initTestCase(),
// before anything in the process touches libusb.
#define KITE_OPEN_REAL_BUS(bus)                                      \
    do {                                                             \
        std::string why;                                             \
        (bus) = kemu::UsbdevfsBus::open(&why);                       \
        if (!(bus))                                                  \
            QSKIP(("umockdev cannot run here: " + why).c_str());     \
    } while (0)

#define KITE_REAL_USB_MAIN(TestObject, Application)                  \
    int main(int argc, char **argv)                                  \
    {                                                                \
        kemu::UsbdevfsBus::preloadSelf(argv, KEMU_UMOCKDEV_PRELOAD); \
        Application app(argc, argv);                                 \
        TestObject test;                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                   \
        return QTest::qExec(&test, argc, argv);                      \
    }

inline bool waitUntil(const std::function<bool()> &condition, int ms = RealUsbWait)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

inline std::string joined(const std::vector<std::string> &list)
{
    std::string out;
    for (const std::string &item : list)
        out += (out.empty() ? "" : "; ") + item;
    return out;
}

inline int countOf(const std::vector<std::string> &list, const std::string &item)
{
    return int(std::count(list.begin(), list.end(), item));
}

// A program run to its end while this process's event loop keeps turning
// (the units answer from here); status -1 when it did not end in `ms` or
// did not exit normally.
struct ProgramRun {
    int status = -1;
    QByteArray out, err;
};

inline ProgramRun runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                             int ms = 20000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ProgramRun r;
    if (!waitUntil([&p] { return p.state() == QProcess::NotRunning; }, ms)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
