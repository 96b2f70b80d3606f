// How soon the window says "Connected": from its start with the device
// already plugged, and from a plug while it runs, with libusb's hotplug
// events and with the 2000 ms poll alone.  The window and its worker run
// against the emulator on the real clock (bench_plug), or on the system's
// real libusb with the device behind usbdevfs (bench_plug_realusb).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QRandomGenerator>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

#include <sys/resource.h>

#include "api_device.h"
#include "kemu.h"
#include "updatesdialog.h"
#ifdef KITE_BENCH_REAL_USB
#include "usbdevfs.h"
#endif

namespace {

// The label text is compared whole, markup included, so both strings must match what the window
// sets letter for letter. Otherwise until() runs into its limit and measure() gives up.
const QString Connected = QStringLiteral("<font color='green'>Connected</font>");
const QString NotConnected = QStringLiteral("<font color='red'>...not connected...</font>");

QTextStream out(stdout);

// Looks the label up by object name at every call, so the window must own a QLabel with exactly
// this name.
QString status(updatesdialog &w)
{
    return w.findChild<QLabel *>(QStringLiteral("connectionStatusLabel"))->text();
}

// Milliseconds until `done`, -1 after `limitMs`.
qint64 until(const std::function<bool()> &done, qint64 limitMs = 10000)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the limit, so one that already holds returns at once, without
    // handling events.
    while (!done()) {
        if (t.elapsed() > limitMs)
            return -1;
        // The window lives in this thread, so its events must be handled here or the label would
        // stay as it is. The pause after it keeps the loop from spinning, at the price of about
        // 0.1 ms of resolution.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(100);
    }
    return t.elapsed();
}

struct Figures {
    QVector<double> ms;
    void add(const QElapsedTimer &t) { ms << double(t.nsecsElapsed()) / 1e6; }
    QString text() const
    {
        // Sorts a copy, so the samples keep their order. At least one sample is needed; with 5 the
        // median is index 2, with 15 it is index 7.
        QVector<double> s = ms;
        std::sort(s.begin(), s.end());
        return QStringLiteral("median %1 ms, min %2 ms, max %3 ms over %4")
            .arg(s.at(s.size() / 2), 0, 'f', 1)
            .arg(s.first(), 0, 'f', 1)
            .arg(s.last(), 0, 'f', 1)
            .arg(s.size());
    }
};

void settle()
{
#ifdef KITE_BENCH_REAL_USB
    kemu::UsbdevfsBus::open(nullptr)->settle();
#endif
}

// With the real libusb the argument has no effect, and main() skips the poll-only pass there.
void resetBus(bool hotplug)
{
#ifdef KITE_BENCH_REAL_USB
    (void)hotplug;
    kemu::UsbdevfsBus::open(nullptr)->reset();
#else
    kemu::reset();
    // The figures come from QElapsedTimer, which reads the machine's clock, so the emulator has to
    // run in real time too.
    kemu::setVirtualTime(false);
    kemu::setHotplugSupport(hotplug);
#endif
}

// User plus system time of all threads of the process. It is meaningful as a difference between
// two calls.
double cpuMs()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Fills start with 5 samples and plug with 15. The first wait that passes the limit ends it with
// false, and the idle figure is then left unwritten.
bool measure(bool hotplug, Figures &start, Figures &plug, double *idleCpuPerMinute)
{
    auto device = kemu::makeApiDevice(123200417, 2);
    for (int i = 0; i < 5; ++i) {
        resetBus(hotplug);
        kemu::plug(device);
        settle();
        QElapsedTimer t;
        t.start();
        updatesdialog w(nullptr);
        if (until([&w] { return status(w) == Connected; }) < 0)
            return false;
        start.add(t);
    }
    resetBus(hotplug);
    updatesdialog w(nullptr);
    for (int i = 0; i < 15; ++i) {
        // Waiting for the red text first makes sure that the green text seen later comes from the
        // new plug and is not left over.
        kemu::unplug(device);
        if (until([&w] { return status(w) == NotConnected; }) < 0)
            return false;
        // Anywhere in the worker's wait.
        QThread::msleep(QRandomGenerator::global()->bounded(0, 2000));
        QElapsedTimer t;
        t.start();
        kemu::plug(device);
        if (until([&w] { return status(w) == Connected; }) < 0)
            return false;
        plug.add(t);
    }
    // Connected and idle: what the wait costs this process (worker,
    // window and emulated device together).
    const double before = cpuMs();
    QElapsedTimer idle;
    idle.start();
    QEventLoop loop;
    // Events are handled normally during these five seconds. The result is scaled by the time
    // really taken: 10 ms of CPU in 5000 ms gives 120 ms per minute.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    *idleCpuPerMinute = (cpuMs() - before) * 60000.0 / double(idle.elapsed());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
#ifdef KITE_BENCH_REAL_USB
    kemu::UsbdevfsBus::preloadSelf(argv, KEMU_UMOCKDEV_PRELOAD);
    std::string why;
    if (!kemu::UsbdevfsBus::open(&why)) {
        out << "umockdev cannot run here: " << QString::fromStdString(why) << "\n";
        return 1;
    }
    const QString where = QStringLiteral("real libusb, umockdev");
#else
    const QString where = QStringLiteral("emulator, real clock");
#endif
    // Must exist before measure() builds the first window, since Qt allows no widget without it.
    QApplication app(argc, argv);
    for (bool hotplug : {true, false}) {
#ifdef KITE_BENCH_REAL_USB
        if (!hotplug)
            continue;  // the system's libusb always has hotplug here
#endif
        Figures start, plug;
        double idle = 0;
        if (!measure(hotplug, start, plug, &idle)) {
            out << "the window never showed \"Connected\"\n";
            return 1;
        }
        const QString how = hotplug ? QStringLiteral("hotplug") : QStringLiteral("poll only");
        out << where << ", " << how << ": start to \"Connected\": " << start.text() << "\n";
        out << where << ", " << how << ": plug to \"Connected\": " << plug.text() << "\n";
        out << where << ", " << how << ": idle and connected: " << QString::number(idle, 'f', 0)
            << " ms CPU per minute (the whole process: window, worker, emulated device)\n";
        // Shows the figures of this pass while the next one is still running.
        out.flush();
    }
    return 0;
}
