// kitectl: the connected device's information, and an upgrade from a
// package, without the window: the same worker and upgrade sequencer as
// KiteManager, watched from the command line.
#pragma once

#include <QString>
#include <QStringList>

class QIODevice;
struct UnitChoice;
class QTextStream;

struct KitectlOptions {
    // Where the DFU tool is looked for when --utils is not given.
    QString defaultUtilsDir;
    // How long to wait for a device and its information (--wait), and for
    // the device to come back after an upgrade (--return-wait), in ms.
    int deviceWaitMs = 60000;
    int returnWaitMs = 180000;
    // Where `console` reads its lines when none are given; null: stdin.
    QIODevice *input = nullptr;
};

// Runs one command (arguments without the program name) in the calling
// thread, which needs a QCoreApplication.  0 success, 1 failure, 2 bad
// usage or a package that does not fit the device, 130 cancelled (Ctrl-C).
int kitectlMain(const QStringList &arguments, QTextStream &out, QTextStream &err,
                const KitectlOptions &options = KitectlOptions());

// Asks a running kitectlMain to cancel its upgrade (from a signal handler).
void kitectlInterrupt();
// Whether a Ctrl-C has asked the running command to stop.
bool kitectlInterrupted();

// With several units plugged in and none chosen: lists them on `err`, says
// to choose one with --device and returns true (the command exits 2).
bool kitectlSeveralUnits(const UnitChoice &choice, QTextStream &err);

// While one lives, a device write is in progress (a setting and its read
// back): a SIGTERM, SIGHUP or second Ctrl-C then waits for it as the first
// Ctrl-C does.
class KitectlDeviceWrite {
public:
    KitectlDeviceWrite();
    ~KitectlDeviceWrite();
    KitectlDeviceWrite(const KitectlDeviceWrite &) = delete;
    KitectlDeviceWrite &operator=(const KitectlDeviceWrite &) = delete;
};

// What a signal asks of a running kitectlMain; async-signal-safe. The first
// SIGINT cancels the upgrade after the running step. SIGTERM, SIGHUP and a
// second SIGINT end the program at once (true: the caller ends it by the
// signal), except during a device write, which is then finished first, as
// the first SIGINT does, and the user is told so.
bool kitectlSignal(int signal);
