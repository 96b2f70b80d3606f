/*
 * Drives units from the command line. kitectlMain() sends history and the settings commands to
 * their own entry points, parses the rest into Arguments and goes on to the report, the listing,
 * upgradeAll() or a single Command. A Command reads the package, opens a Session that runs the
 * worker in its thread and gathers which facts have been read, and only with all of them plans and
 * starts an UpgradeRun. Events reach the user through an UpgradePrinter, as text or JSON Lines,
 * while the exit status is returned from method to method. Two atomics tie this to signals:
 * g_interrupted, which the waits poll, and g_deviceWrite, which counts batches that must not be
 * cut off.
 */
#include "kitectl.h"

#include "firmwareinfo.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "packagesignature.h"
#include "steptimer.h"
#include "workerhost.h"
#include "upgradeplan.h"
#include "upgraderun.h"
#include "settingscommands.h"
#include "historycommand.h"
#include "unitrecord.h"
#include "supportbundle.h"
#include "unitlist.h"
#include "upgradejson.h"
#include "usbrecorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

namespace {

// Set by kitectlSignal() and kitectlInterrupt(), cleared at the start of kitectlMain(). Nothing is
// woken by it: waitUntil() and the timer in runBatch() look at it about every 20 ms. With --all
// the threads of all units see the same flag, so one Ctrl-C reaches each of them.
std::atomic<bool> g_interrupted{false};
// Upgrade batches posted whose worker may still be writing (several with
// --all): a signal must not end the program before each worker is idle or
// its thread ended.
std::atomic<int> g_deviceWrite{0};

// One run's share of g_deviceWrite.
class DeviceWrite {
public:
    // Gives the share back on every way out of the owner's scope.
    ~DeviceWrite() { end(); }
    void begin()
    {
        // Counts at most one per object, however often begin() is called.
        if (!m_on)
            ++g_deviceWrite;
        m_on = true;
    }
    void end()
    {
        // end() is called when the last step is written, after the run's loop and again when the
        // Session goes. Without this test the second call would take away another unit's share,
        // and a SIGTERM could then stop the program during that unit's write.
        if (m_on)
            --g_deviceWrite;
        m_on = false;
    }

private:
    bool m_on = false;
};

// The default waits quoted here are only text. The values used come from KitectlOptions if the
// options are not given, so the two have to change together, as do the ranges and combinations
// that parse() enforces.
const char Usage[] =
    "Usage: kitectl COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  info [--json]\n"
    "      What KiteManager shows of the connected device: model, serial\n"
    "      number with revision, every component version, side and region.\n"
    "  upgrade PACKAGE [--only COMPONENT,...] [--all] [--json]\n"
    "      Read the connected device's identity and every version, plan\n"
    "      PACKAGE for it, print the plan, upgrade the components that are\n"
    "      not up to date (or exactly those named with --only), wait for the\n"
    "      device to come back and read its versions again.  COMPONENT is\n"
    "      controller, video-processor, usb-driver, radio1, radio2 or\n"
    "      storage (or its manifest key).\n"
    "  report OUTPUT.zip\n"
    "      Identify the connected device afresh and put what the support desk\n"
    "      needs into OUTPUT.zip: its information, the status log, a recording\n"
    "      of the USB traffic, the program version and the platform.\n"
    "  list [--json]\n"
    "      Every unit of the product line on the bus, one line each: port,\n"
    "      generation, state (running, controller bootloader, busy: held by\n"
    "      another program or process), model and serial number where the\n"
    "      unit names them.  Reads identities only; a busy unit is not opened.\n"
    "  get [KEY ...] [--json]\n"
    "      The unit's settings as KiteManager shows them, each only where the\n"
    "      unit's model and link have it: region, bandwidth, channels,\n"
    "      tx-name, fan, audio-phase, hq-mode.  Lines \"key: value\", or one\n"
    "      JSON object with --json.\n"
    "  set KEY=VALUE ...\n"
    "      Check every value against what KiteManager's dialog allows for the\n"
    "      unit, then apply them one at a time in the order given, each read\n"
    "      back.  A region by code or name, channels as the channel dialog's\n"
    "      numbers (comma-separated, or all).\n"
    "  key NAME ...\n"
    "      Press the receiver's screen keys by the names of KiteManager's\n"
    "      Screen Controls: Menu, Status, Up, Left, OK, Right, Down, Source,\n"
    "      Exit, Add, Delete, \"Input 1\" to \"Input 8\".\n"
    "  pair\n"
    "      The pairing instructions KiteManager's Pairing tab shows for the\n"
    "      unit's model (a first-generation unit's with --model); nothing is\n"
    "      sent to the unit for them: pairing is done on the units.\n"
    "  history [--device PORT|SERIAL] [--since DATE] [--json|--csv] [--output FILE]\n"
    "      The service record's events, newest first: every unit identified,\n"
    "      upgraded (each step) or set by kitectl or KiteManager, with the\n"
    "      package and the versions before and after (docs/record.md).\n"
    "  history --outdated PACKAGE [--device PORT|SERIAL] [--json]\n"
    "      The units seen whose last known versions are older than PACKAGE's.\n"
    "  history --prune-before DATE\n"
    "      Remove the events before DATE; nothing else ever removes one.\n"
    "  console [LINE ...]\n"
    "      Run console lines as KiteManager's \"Send Message...\" prompt sends\n"
    "      them (from standard input, one per line, when none are given) and\n"
    "      print the console's answers.\n"
    "\n"
    "Options:\n"
    "  --device PORT|SERIAL\n"
    "                    drive only this unit: a port as list prints it (1-4.2;\n"
    "                    no other unit is opened) or a serial number, with or\n"
    "                    without its revision letter.  Needed when several\n"
    "                    units are plugged in\n"
    "  --all             upgrade: every unit the package fits, at once, each\n"
    "                    line of output led by the unit's port, then a table\n"
    "                    (port, serial, each component's old and new version,\n"
    "                    the result); units it does not fit are skipped\n"
    "  --json            list: a JSON array of objects (port, generation,\n"
    "                    state, model, name, serial); info: one JSON object\n"
    "                    (port, connection, model, name, serial, versions,\n"
    "                    side, region, complete); get: one JSON object of the\n"
    "                    settings asked for; upgrade: JSON Lines, one event\n"
    "                    per line (plan, step-start, step-progress, step-end,\n"
    "                    return-wait, unit-back or unit-not-back, result;\n"
    "                    with --all each unit's, then a summary)\n"
    "  --model ID        the model of a device that cannot name it itself\n"
    "                    (a first-generation device or the controller's\n"
    "                    bootloader), as KiteManager's model list does; a\n"
    "                    model whose side or generation contradicts the\n"
    "                    device is refused\n"
    "  --wait SECONDS    how long to wait for the device and for its identity\n"
    "                    and versions (default 60)\n"
    "  --return-wait SECONDS\n"
    "                    how long to wait for the device to come back after\n"
    "                    the upgrade (default 180)\n"
    "  --allow-downgrade also write components whose package version is older\n"
    "                    than the device's (without it such a plan is refused)\n"
    "  --utils DIR       folder of the DFU tool (default: utils beside the program)\n"
    "  --passphrase P    package passphrase (default: the deployment's; the\n"
    "                    environment variable KITEPKG_PASSPHRASE also sets it)\n"
    "  --digest NAME     OpenSSL digest of the key derivation\n"
    "  -v, --verbose     also print KiteManager's status log and debug lines\n"
    "  --record FILE     write every USB exchange of the run to FILE (JSON Lines)\n"
    "  --record-images   record the bytes of images written, not only their SHA-256\n"
    "  --record-limit MIB  stop recording at that size (default 64)\n"
    "  --service-record LOCATION\n"
    "                    the service record to write and read: an SQLite file or\n"
    "                    postgresql://USER@HOST/DATABASE (default: the environment\n"
    "                    variable KITE_SERVICE_RECORD, else\n"
    "                    $XDG_DATA_HOME/kitemanager/service-record.sqlite)\n"
    "  -h, --help        show this help\n"
    "  --version         print the version\n"
    "\n"
    "Ctrl-C during an upgrade lets the running step finish and starts no\n"
    "other; kitectl then says what was written and what was not, reads the\n"
    "device's versions back if it is there, and exits with 130.  During set,\n"
    "Ctrl-C or SIGTERM lets the setting in flight finish and be read back,\n"
    "sends no further one, and exits with 1 naming those applied.\n"
    "\n"
    "Exit status: 0 when everything asked for was done and the device came\n"
    "back, 1 when it was not (no device, no unit matching --device, the unit\n"
    "in use by another process, its identity or a version not read, a step\n"
    "failed, the device did not come back, another unit came back or it\n"
    "reports other versions), 2 for bad usage, several units and no\n"
    "--device, or a package that does not fit the device, 130 when cancelled\n"
    "with Ctrl-C.  list exits with 0, also when no unit is there.  set exits\n"
    "1 on the first setting the unit did not apply or read back other than\n"
    "sent, and names those applied before it; a key or value the unit does\n"
    "not take exits 2 with nothing sent.  console exits 1 when a line's\n"
    "answer reports a failure.\n";

struct Component {
    FirmwareComponent component;
    const char *name;  // on the command line and in the output
};

// In FirmwareComponent order; request and version bits are UpgradePlan's.
const Component Components[] = {
    {FirmwareComponent::Controller, componentCommandName(FirmwareComponent::Controller)},
    {FirmwareComponent::VideoProcessor, componentCommandName(FirmwareComponent::VideoProcessor)},
    {FirmwareComponent::UsbDriver, componentCommandName(FirmwareComponent::UsbDriver)},
    {FirmwareComponent::Radio1, componentCommandName(FirmwareComponent::Radio1)},
    {FirmwareComponent::Radio2, componentCommandName(FirmwareComponent::Radio2)},
    {FirmwareComponent::Storage, componentCommandName(FirmwareComponent::Storage)},
};

// Accepts the command name or the manifest key, ignoring case and outer spaces, so " Radio1 "
// finds radio1. The result points into the constant table and is null for an unknown name.
const Component *componentNamed(const QString &text)
{
    const QString name = text.trimmed().toLower();
    for (const Component &c : Components) {
        if (name == QLatin1String(c.name) || name == componentManifestKey(c.component))
            return &c;
    }
    return nullptr;
}

// Modes without a case of their own, VideoDevice among them, read as "none". The texts also go
// into the JSON output as the connection, so changing one changes what scripts receive.
QString modeText(int mode)
{
    switch (mode) {
    case KiteCommsThread::ApiDevice:
        return QStringLiteral("second generation");
    case KiteCommsThread::Radio1Device:
        return QStringLiteral("first generation (Radio 1)");
    case KiteCommsThread::DfuBootloader:
        return QStringLiteral("controller bootloader");
    default:
        return QStringLiteral("none");
    }
}

// Carries a usage mistake out of parse() to kitectlMain(), which prints it and returns 2. It is a
// different type from the class of the same name in historycommand.cpp; both are local to their
// file.
class UsageError {
public:
    explicit UsageError(QString text) : message(std::move(text)) {}
    QString message;
};

struct Arguments {
    QString command;
    // The package to install, or for report the file to write.
    QString package;
    // Names as typed. parse() has looked up each one before it returns.
    QStringList only;
    // 0 means that no model was given.
    int modelId = 0;
    // -1 here and in returnWaitMs means not given; the values of KitectlOptions apply then.
    int waitMs = -1;
    int returnWaitMs = -1;
    bool allowDowngrade = false;
    QString utils;
    QString passphrase;
    QString digest;
    bool verbose = false;
    bool help = false;
    QString record;
    UsbRecorder::Options recordOptions;
    QString device;     // --device as given
    UnitChoice choice;  // what it names
    bool json = false;
    bool all = false;
};

// Reads the options in any order, then checks them against the command, and throws UsageError at
// the first mistake. Positional words are collected on the way: the first is the command, the rest
// are its arguments.
Arguments parse(const QStringList &args)
{
    Arguments a;
    // Kept apart from the text so that an explicitly empty passphrase is used as it is and not
    // replaced from the environment.
    bool passphraseGiven = false;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args[i];
        // Moves `i` onto the value, whatever it looks like. In "upgrade p --only --json" the word
        // --json becomes a component name and is refused as unknown further down.
        auto value = [&]() {
            if (i + 1 >= args.size())
                throw UsageError(QStringLiteral("%1 needs a value").arg(arg));
            return args[++i];
        };
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            a.help = true;
        } else if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            a.verbose = true;
        } else if (arg == QLatin1String("--only")) {
            // Several --only options add up and empty parts are dropped: "radio1,,radio2" gives
            // two names. A lone comma gives none, which the next check refuses.
            for (const QString &part : value().split(QLatin1Char(','), Qt::SkipEmptyParts))
                a.only << part;
            if (a.only.isEmpty())
                throw UsageError(QStringLiteral("--only names no component"));
        } else if (arg == QLatin1String("--model")) {
            bool ok = false;
            a.modelId = value().toInt(&ok);
            if (!ok || !knownModelIds().contains(a.modelId))
                throw UsageError(QStringLiteral("--model takes a model id of the product line"));
        } else if (arg == QLatin1String("--wait") || arg == QLatin1String("--return-wait")) {
            bool ok = false;
            const int seconds = value().toInt(&ok);
            // The upper bound also keeps the conversion to milliseconds small: 3600 s gives
            // 3600000, well within an int.
            if (!ok || seconds < 1 || seconds > 3600)
                throw UsageError(QStringLiteral("%1 takes a number of seconds from 1 to 3600").arg(arg));
            (arg == QLatin1String("--wait") ? a.waitMs : a.returnWaitMs) = seconds * 1000;
        } else if (arg == QLatin1String("--allow-downgrade")) {
            a.allowDowngrade = true;
        } else if (arg == QLatin1String("--utils")) {
            a.utils = value();
        } else if (arg == QLatin1String("--passphrase")) {
            a.passphrase = value();
            passphraseGiven = true;
        } else if (arg == QLatin1String("--digest")) {
            a.digest = value();
        } else if (arg == QLatin1String("--device")) {
            a.device = value();
            if (!parseUnitChoice(a.device.toStdString(), &a.choice))
                throw UsageError(QStringLiteral("--device takes a port such as 1-4.2 or a serial number, not %1")
                                     .arg(a.device));
        } else if (arg == QLatin1String("--json")) {
            a.json = true;
        } else if (arg == QLatin1String("--all")) {
            a.all = true;
        } else if (arg == QLatin1String("--record")) {
            a.record = value();
        } else if (arg == QLatin1String("--record-images")) {
            a.recordOptions.images = true;
        } else if (arg == QLatin1String("--record-limit")) {
            if (!UsbRecorder::parseLimitMiB(value().toStdString(), &a.recordOptions.limitBytes))
                throw UsageError(QStringLiteral("--record-limit takes a number of MiB from 1 to 65536"));
        } else if (arg.startsWith(QLatin1Char('-'))) {
            // Anything else with a leading dash is an unknown option, so a file whose name begins
            // with a dash has to be given as ./-name.
            throw UsageError(QStringLiteral("unknown option %1").arg(arg));
        } else {
            positional << arg;
        }
    }
    // Returns before the command is checked, so a bare --help is no mistake. The passphrase is not
    // filled in then; callers must look at `help` first.
    if (a.help)
        return a;
    if (positional.isEmpty())
        throw UsageError(QStringLiteral("no command"));
    a.command = positional.takeFirst();
    // The history command has its own parser, so its --json does not pass through here.
    if (a.json && a.command != QLatin1String("list") && a.command != QLatin1String("info")
        && a.command != QLatin1String("upgrade"))
        throw UsageError(QStringLiteral("--json is for list, info and upgrade"));
    // With --all each unit gets its own choice of port, while g_debugTarget can point at one
    // session only and a recording file belongs to one run. Hence none of these options fits
    // beside it.
    if (a.all && (a.command != QLatin1String("upgrade") || a.choice.chosen() || a.verbose || !a.record.isEmpty()))
        throw UsageError(QStringLiteral("--all is for upgrade, without --device, -v or --record"));
    if (a.command == QLatin1String("list")) {
        if (!positional.isEmpty() || !a.only.isEmpty())
            throw UsageError(QStringLiteral("list takes no arguments"));
    } else if (a.command == QLatin1String("info")) {
        if (!positional.isEmpty() || !a.only.isEmpty())
            throw UsageError(QStringLiteral("info takes no package"));
    } else if (a.command == QLatin1String("report")) {
        if (positional.size() != 1 || !a.only.isEmpty() || !a.record.isEmpty())
            throw UsageError(QStringLiteral("report takes one output file"));
        a.package = positional.first();
    } else if (a.command == QLatin1String("upgrade")) {
        if (positional.size() != 1)
            throw UsageError(QStringLiteral("upgrade takes one package"));
        a.package = positional.first();
    } else {
        throw UsageError(QStringLiteral("unknown command %1").arg(a.command));
    }
    // upgrade() looks the names up again and uses the result without a test for null, so an
    // unknown one has to stop here.
    for (const QString &name : a.only) {
        if (!componentNamed(name))
            throw UsageError(QStringLiteral("unknown component %1").arg(name));
    }
    if (!passphraseGiven) {
        const QByteArray env = qgetenv("KITEPKG_PASSPHRASE");
        a.passphrase = env.isEmpty() ? defaultPackagePassphrase() : QString::fromUtf8(env);
    }
    if (!a.digest.isEmpty() && !isPackageDigest(a.digest))
        throw UsageError(QStringLiteral("unknown digest %1").arg(a.digest));
    return a;
}

class Session;

// Debug lines of the worker and the device objects (qDebug) are for -v:
// they reach the session's output on its own thread, or nowhere.
std::atomic<Session *> g_debugTarget{nullptr};
QtMessageHandler g_previousHandler = nullptr;
// Sessions alive (several with --all): the first installs the handler,
// the last puts the previous one back.
std::mutex g_handlerMutex;
int g_sessions = 0;
// Declared ahead because messageHandler() needs it while Session is still an incomplete type.
void queueDebugLine(Session *session, const QString &message);

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Warnings and anything worse go on to the handler that was installed before. Debug and info
    // lines go to the target session alone and are dropped if there is none, which is the case
    // without -v.
    if (type != QtDebugMsg && type != QtInfoMsg) {
        if (g_previousHandler)
            g_previousHandler(type, context, message);
        return;
    }
    // Loaded once, so that the test and the call use the same pointer.
    if (Session *target = g_debugTarget.load())
        queueDebugLine(target, message);
}

// The worker in its thread as the window runs it, and what it reported.
class Session : public QObject {
public:
    Session(QTextStream &out, const QString &utils, bool verbose, const UnitChoice &choice) : m_out(out)
    {
        // All settings and connections are made before m_host.start() at the end of the
        // constructor, so the worker begins with the right unit choice and none of its first
        // signals is missed.
        m_worker = m_host.worker();
        m_worker->setUtilsDir(utils);
        m_worker->setUnitChoice(choice);
        // With `this` as the context the lambda runs in the session's own thread, so
        // m_infoSinceConnect needs no lock. It also means that the mask moves only while that
        // thread runs an event loop, as waitUntil() does.
        connect(m_worker, &KiteCommsThread::connectionChange, this, [this](bool on, int mode) {
            if (mode == KiteCommsThread::VideoDevice)
                return;
            // A second-generation device names its own model, as the window
            // lets it.
            if (on && mode == KiteCommsThread::ApiDevice)
                m_worker->setModelInfoOverride(ModelInfo(), false);
            // A loss empties the mask just as a new connection does. What was read before a
            // restart therefore does not count afterwards, and the versions have to be read again.
            m_infoSinceConnect = 0;
        });
        connect(m_worker, &KiteCommsThread::deviceInfoChanged, this, [this](int mask) { m_infoSinceConnect |= mask; });
        if (verbose) {
            // The log signal is connected directly, so its lambda runs in the emitting thread.
            // That is why it goes through queueLine() and does not write to m_out itself.
            g_debugTarget = this;
            connect(m_worker, &KiteCommsThread::sendDebugOutput, this,
                    [this](const QString &line) { queueLine(QStringLiteral("log: ") + line); },
                    Qt::DirectConnection);
        }
        {
            std::lock_guard<std::mutex> lock(g_handlerMutex);
            if (g_sessions++ == 0)
                g_previousHandler = qInstallMessageHandler(messageHandler);
        }
        m_host.start();
    }
    ~Session() override
    {
        // The worker has to stop first. Until it has, a write may still be running, and giving up
        // the share in g_deviceWrite earlier would let a signal end the program in the middle of
        // it.
        m_host.stop();
        m_writing.end();
        // The worker thread has ended: nothing logs any more.
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        if (--g_sessions == 0)
            qInstallMessageHandler(g_previousHandler);
        // A session with -v is the only one alive, since parse() refuses -v with --all, so no
        // other session loses its target here.
        g_debugTarget = nullptr;
        // No event loop will deliver the posted event any more, so the remaining lines are printed
        // directly.
        printQueuedLines();
    }

    // From any thread: a line for -v, printed in this object's thread.  The
    // line is a copy of its own, handed over under the lock.
    void queueLine(const QString &line)
    {
        QString text(line.constData(), line.size());
        if (!text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        QMutexLocker lock(&m_linesLock);
        // Only the line that enters an empty list posts an event, and that event prints whatever
        // has gathered by then. The test and the append share one lock with the swap in
        // printQueuedLines(), so no line is left without an event to print it.
        const bool first = m_lines.isEmpty();
        m_lines.append(std::move(text));
        if (first)
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }

    KiteCommsThread *worker() const { return m_worker; }
    DeviceWrite &writing() { return m_writing; }

    // Runs the event loop until `done` holds, `ms` have passed or Ctrl-C.
    // An interrupt ends the wait unless it is for a step to end.
    bool waitUntil(const std::function<bool()> &done, int ms, bool interruptible = true)
    {
        // `done` is tested before the time, so a condition that already holds succeeds even with 0
        // ms. Between tests the event loop runs for 20 ms, which is what delivers the worker's
        // queued signals. A false result may mean the time or an interrupt; callers look at
        // g_interrupted to tell them apart.
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms || (interruptible && g_interrupted))
                return false;
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    // A unit in its bootloader counts as connected on the strength of its mode alone.
    bool connected() const
    {
        const int mode = m_worker->usbCommsMode();
        return mode == KiteCommsThread::DfuBootloader || m_worker->isConnected();
    }
    // The Info bits reported since the last change of the connection; a bit that is not set must
    // be treated as not read.
    int infoSinceConnect() const { return m_infoSinceConnect; }

protected:
    bool event(QEvent *e) override
    {
        // QEvent::User is the wake-up posted by queueLine(). All other events must reach the base
        // class: queued signals arrive as events too, and the connections made in the constructor
        // would go dead without it.
        if (e->type() != QEvent::User)
            return QObject::event(e);
        printQueuedLines();
        return true;
    }

private:
    void printQueuedLines()
    {
        QStringList lines;
        {
            // The lock covers the swap only, so the worker is not held up while the lines are
            // written out.
            QMutexLocker lock(&m_linesLock);
            lines.swap(m_lines);
        }
        for (const QString &line : lines)
            m_out << line;
        m_out.flush();
    }

    QTextStream &m_out;
    WorkerHost m_host;
    // Obtained from m_host, and usable no longer than it.
    KiteCommsThread *m_worker = nullptr;
    DeviceWrite m_writing;
    int m_infoSinceConnect = 0;
    QMutex m_linesLock;
    QStringList m_lines;
};

void queueDebugLine(Session *session, const QString &message)
{
    session->queueLine(QStringLiteral("debug: ") + message);
}

// What must have been read of the device on its link: the identity and
// every version the model has (and for `info` its side and region too).
int wantedInformation(int mode, int modelId, bool forInfo)
{
    // Nothing is waited for in the bootloader. The model must then come from --model, which
    // upgrade() checks.
    if (mode == KiteCommsThread::DfuBootloader)
        return 0;
    int wanted = KiteCommsThread::InfoRadio1Version | KiteCommsThread::InfoRadio2Version;
    if (forInfo)
        wanted |= KiteCommsThread::InfoRegion;
    if (mode == KiteCommsThread::ApiDevice) {
        wanted |= KiteCommsThread::InfoModel;
        bool controller = false, usb = false, video = false;
        // Until the identity has arrived the model is unknown and the rows add nothing. Callers
        // work the mask out again at each test, so the model's own versions join the wanted set as
        // soon as its id is known.
        if (modelUpgradeRows(modelId, &controller, &usb, &video))
            wanted |= (controller ? KiteCommsThread::InfoControllerVersion : 0)
                | (video ? KiteCommsThread::InfoVideoProcessorVersion : 0)
                | (usb ? KiteCommsThread::InfoUsbDriverVersion : 0);
    } else {
        // The side is what a first-generation link tells of the model.
        wanted |= KiteCommsThread::InfoSide;
    }
    return wanted;
}

// Names the set bits in table order: InfoModel | InfoSide gives "identity, side".
QString missingText(int missing)
{
    static const struct {
        int bit;
        const char *text;
    } Items[] = {
        {KiteCommsThread::InfoModel, "identity"},
        {KiteCommsThread::InfoControllerVersion, "controller version"},
        {KiteCommsThread::InfoVideoProcessorVersion, "video processor version"},
        {KiteCommsThread::InfoUsbDriverVersion, "usb driver version"},
        {KiteCommsThread::InfoRadio1Version, "radio 1 version"},
        {KiteCommsThread::InfoRadio2Version, "radio 2 version"},
        {KiteCommsThread::InfoSide, "side"},
        {KiteCommsThread::InfoRegion, "region"},
    };
    QStringList names;
    for (const auto &item : Items) {
        if (missing & item.bit)
            names << QLatin1String(item.text);
    }
    return names.join(QStringLiteral(", "));
}

struct Shown {
    QString model, serial;
    QString raw[kFirmwareComponentCount];    // as FirmwareInfo holds them
    // True also for a part the model does not have or this link cannot read: nothing remains to be
    // waited for there.
    bool read[kFirmwareComponentCount] = {};
    QString texts[kFirmwareComponentCount];  // as the Upgrade tab shows them
};

// The device's texts as KiteManager's Upgrade tab has them.
Shown shownTexts(KiteCommsThread *worker, int infoMask)
{
    // Works in two passes. First each component gets a raw text and a flag telling whether it is
    // settled, then the display texts are made from the raw ones. The raw texts feed the plan, the
    // display texts feed the output and the check after an upgrade.
    Shown shown;
    const ModelInfo info = worker->modelInfo();
    const int mode = worker->usbCommsMode();
    const bool second = mode == KiteCommsThread::ApiDevice;
    bool controller = false, usb = false, video = false;
    const bool known = modelUpgradeRows(info.modelId, &controller, &usb, &video);
    shown.model = known ? QStringLiteral("%1 (%2)").arg(modelDisplayName(info.modelId)).arg(info.modelId)
                        : QStringLiteral("unknown");
    shown.serial = second ? serialText(info.serialNumber, info.hwRevision) : QStringLiteral("not read on this link");
    const QString notRead = QStringLiteral("not read");
    QString *raw = shown.raw;
    bool *got = shown.read;
    auto read = [&](int bit) { return (infoMask & bit) != 0; };
    const int c = int(FirmwareComponent::Controller), v = int(FirmwareComponent::VideoProcessor),
              u = int(FirmwareComponent::UsbDriver), r1 = int(FirmwareComponent::Radio1),
              r2 = int(FirmwareComponent::Radio2), st = int(FirmwareComponent::Storage);
    // What the model does not have, or this link cannot read, is known as such.
    got[c] = !controller || !second || read(KiteCommsThread::InfoControllerVersion);
    // Three cases besides a version that was read: "N/A" if the model has no controller, "not
    // read" if a second-generation link has not delivered it yet, and "Unknown" on other links,
    // where it counts as settled.
    raw[c] = !controller ? QStringLiteral("N/A")
        : read(KiteCommsThread::InfoControllerVersion)
            ? reportedVersionText(FirmwareComponent::Controller, worker->controllerVersion(), second)
            : (second ? notRead : QStringLiteral("Unknown"));
    got[v] = !video || read(KiteCommsThread::InfoVideoProcessorVersion);
    raw[v] = !video ? QStringLiteral("N/A")
        : read(KiteCommsThread::InfoVideoProcessorVersion)
            ? reportedVersionText(FirmwareComponent::VideoProcessor, worker->videoProcessorVersion(), second)
            : notRead;
    got[u] = !usb || read(KiteCommsThread::InfoUsbDriverVersion);
    raw[u] = !usb ? QStringLiteral("N/A")
        : read(KiteCommsThread::InfoUsbDriverVersion)
            ? reportedVersionText(FirmwareComponent::UsbDriver, worker->usbDriverVersion(), second)
            : notRead;
    // One array holds both versions: bytes 0 to 2 are radio 1's three parts, bytes 3 to 6 radio
    // 2's four.
    const QByteArray radio = worker->radioVersions();
    got[r1] = read(KiteCommsThread::InfoRadio1Version);
    raw[r1] = got[r1] ? reportedVersionText(FirmwareComponent::Radio1, radio.left(3), second) : notRead;
    got[r2] = read(KiteCommsThread::InfoRadio2Version);
    raw[r2] = got[r2] ? reportedVersionText(FirmwareComponent::Radio2, radio.mid(3, 4), second) : notRead;
    // No version is read for storage, so it is settled from the start and does not hold up a plan.
    got[st] = true;
    raw[st] = QStringLiteral("N/A");
    // A video processor at 0.0.0 sets both radios to zero and marks them as read, whatever the
    // mask says. The plan then sees a version of zero and not a missing one.
    if (raw[v] == QLatin1String("0.0.0")) {
        raw[r1] = QStringLiteral("0.0.0");
        raw[r2] = QStringLiteral("0.0.0.0");
        got[r1] = got[r2] = true;
    }
    // Comes after the correction above, because each display text is made from the component's raw
    // text together with the video processor's.
    for (const Component &comp : Components)
        shown.texts[int(comp.component)] = shownVersionText(comp.component, raw[int(comp.component)], raw[v]);
    return shown;
}

// What was read of the unit, as the plan takes it (and the record keeps it).
UnitReading readingOf(KiteCommsThread *worker, int infoMask)
{
    // The plan receives the raw texts, not those made for display. kUpgradeComponentCount must not
    // exceed kFirmwareComponentCount, the size of the arrays copied from.
    const Shown shown = shownTexts(worker, infoMask);
    UnitReading unit;
    unit.usbCommsMode = worker->usbCommsMode();
    unit.model = worker->modelInfo();
    unit.side = worker->side();
    for (int i = 0; i < kUpgradeComponentCount; ++i) {
        unit.current[i] = shown.raw[i];
        unit.read[i] = shown.read[i];
    }
    return unit;
}

void printInfo(QTextStream &out, KiteCommsThread *worker, int infoMask)
{
    const int mode = worker->usbCommsMode();
    out << "connection: " << modeText(mode) << '\n';
    // In the bootloader without --model only the kind of connection is known, so the output ends
    // there.
    if (mode == KiteCommsThread::DfuBootloader && worker->modelInfo().modelId <= 0) {
        out.flush();
        return;
    }
    const Shown shown = shownTexts(worker, infoMask);
    out << "model: " << shown.model << '\n';
    out << "serial: " << shown.serial << '\n';
    // Indexes shown.texts, so the labels have to follow the order of FirmwareComponent. Storage is
    // left out; it has no version to show.
    static const char *const Labels[] = {"controller", "video processor", "usb driver", "radio 1", "radio 2"};
    for (int i = 0; i < 5; ++i)
        out << Labels[i] << ": " << shown.texts[i] << '\n';
    // The catalogue decides the side for a model it lists as an API model; otherwise the side the
    // device reported is used. 1 is the transmitter, 2 the receiver, and anything else prints as
    // not read.
    const int side = isApiModel(worker->modelInfo().modelId) ? modelSide(worker->modelInfo().modelId) : worker->side();
    out << "side: " << (side == 1 ? "TX" : side == 2 ? "RX" : "not read") << '\n';
    out << "region: "
        << ((infoMask & KiteCommsThread::InfoRegion) ? QString::number(worker->region()) : QStringLiteral("not read"))
        << '\n';
    out.flush();
}

// The same as one JSON object, for scripts: what is not known is null.
void printInfoJson(QTextStream &out, KiteCommsThread *worker, int infoMask, bool incomplete)
{
    const int mode = worker->usbCommsMode();
    QJsonObject o;
    o.insert(QStringLiteral("port"), worker->unitPort());
    o.insert(QStringLiteral("connection"), modeText(mode));
    const ModelInfo info = worker->modelInfo();
    // False for a bootloader without --model. Model and versions are null then, although
    // shownTexts() has filled in texts such as "N/A".
    const bool named = !(mode == KiteCommsThread::DfuBootloader && info.modelId <= 0);
    const Shown shown = shownTexts(worker, infoMask);
    const bool known = named && modelUpgradeRows(info.modelId, nullptr, nullptr, nullptr);
    o.insert(QStringLiteral("model"), known ? QJsonValue(info.modelId) : QJsonValue(QJsonValue::Null));
    // An unknown name is an empty string here, unlike the fields around it, which become null.
    o.insert(QStringLiteral("name"), known ? modelDisplayName(info.modelId) : QString());
    o.insert(QStringLiteral("serial"), mode == KiteCommsThread::ApiDevice ? QJsonValue(shown.serial)
                                                                          : QJsonValue(QJsonValue::Null));
    // Same order as FirmwareComponent. A part the model does not have counts as read, so it
    // appears with its text and not as null.
    static const char *const Keys[] = {"controller", "videoProcessor", "usbDriver", "radio1", "radio2"};
    QJsonObject versions;
    for (int i = 0; i < 5; ++i)
        versions.insert(QLatin1String(Keys[i]),
                        named && shown.read[i] ? QJsonValue(shown.texts[i]) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("versions"), versions);
    const int side = isApiModel(info.modelId) ? modelSide(info.modelId) : worker->side();
    o.insert(QStringLiteral("side"), side == 1 ? QJsonValue(QStringLiteral("TX"))
                                     : side == 2 ? QJsonValue(QStringLiteral("RX"))
                                                 : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("region"), (infoMask & KiteCommsThread::InfoRegion) ? QJsonValue(worker->region())
                                                                                 : QJsonValue(QJsonValue::Null));
    // False goes together with exit status 1 from run(), so a script can rely on either.
    o.insert(QStringLiteral("complete"), !incomplete);
    out << QJsonDocument(o).toJson(QJsonDocument::Compact) << '\n';
    out.flush();
}

// These words appear in the plan on the terminal and are handed to the JSON printer as well.
const char *verdictText(StepVerdict verdict)
{
    switch (verdict) {
    case StepVerdict::Upgrade:
        return "upgrade";
    case StepVerdict::Downgrade:
        return "downgrade";
    case StepVerdict::UpToDate:
        return "up to date";
    case StepVerdict::NotChosen:
        return "not chosen";
    default:
        return "not on this link";
    }
}

// Everything but 1 reads as receiver, so an unknown side (0) has to be ruled out by the caller, as
// modelContradiction() does.
const char *sideName(int side)
{
    return side == 1 ? "transmitter" : "receiver";
}

// Indexes the table by the enum's value. A row out of order would put another component's name on
// plans, errors and summaries.
const Component &componentRow(FirmwareComponent component)
{
    return Components[int(component)];
}

// An identified unit gives its serial with the revision, a busy one the serial known without
// opening it. Otherwise the text is empty, and the callers decide whether that shows as a dash,
// null or an empty string.
QString unitSerialText(const UnitEntry &unit)
{
    if (unit.identified)
        return serialText(unit.serial, unit.revision);
    return unit.state == UnitEntry::Busy ? QString::fromStdString(unit.heldSerial) : QString();
}

// Used by the listing and, with --all, as the reason why a unit was skipped.
const char *unitStateText(UnitEntry::State state)
{
    switch (state) {
    case UnitEntry::Bootloader:
        return "controller bootloader";
    case UnitEntry::Busy:
        return "busy";
    case UnitEntry::Unreachable:
        return "not answering";
    default:
        return "running";
    }
}

// The digits above the last five of a serial number are the model: 123100042 / 100000 gives 1231.
// A unit that was not identified gives -1, which callers show as a dash or null. Command::run()
// applies the same rule backwards for --model.
int unitModelId(const UnitEntry &unit)
{
    return unit.identified ? int(unit.serial / 100000u) : -1;
}

// One line of a listing: port, generation, state, model, serial.
QString unitLine(const UnitEntry &unit)
{
    const int model = unitModelId(unit);
    const QString serial = unitSerialText(unit);
    // The padding only fills up: a port of more than eight characters pushes the rest of its line
    // to the right.
    return QStringLiteral("%1  generation %2  %3  %4  %5")
        .arg(QString::fromStdString(unit.port).leftJustified(8))
        .arg(unit.generation)
        .arg(QString::fromLatin1(unitStateText(unit.state)))
        .arg(model >= 0 ? QStringLiteral("%1 (%2)").arg(modelDisplayName(model)).arg(model) : QStringLiteral("-"))
        .arg(serial.isEmpty() ? QStringLiteral("-") : serial);
}

// An empty port and a serial of 0 match any unit. Once a serial is asked for, a unit that was not
// identified no longer matches, since there is no number to compare.
bool unitMatches(const UnitEntry &unit, const UnitChoice &choice)
{
    if (!choice.port.empty() && unit.port != choice.port)
        return false;
    if (choice.serial == 0)
        return true;
    return unit.identified && unit.serial == choice.serial && (choice.revision == 0 || unit.revision == choice.revision);
}

int listCommand(const Arguments &args, QTextStream &out, QTextStream &err)
{
    // The choice is passed to the scan and applied again to its result, so the output keeps to it
    // whatever else the scan returned.
    std::vector<UnitEntry> units = listUnitsOnBus(true, args.choice);
    units.erase(std::remove_if(units.begin(), units.end(),
                               [&](const UnitEntry &u) { return !unitMatches(u, args.choice); }),
                units.end());
    if (args.json) {
        QJsonArray array;
        for (const UnitEntry &unit : units) {
            QJsonObject o;
            const int model = unitModelId(unit);
            o.insert(QStringLiteral("port"), QString::fromStdString(unit.port));
            o.insert(QStringLiteral("bus"), unit.bus);
            o.insert(QStringLiteral("address"), unit.address);
            o.insert(QStringLiteral("generation"), unit.generation);
            o.insert(QStringLiteral("state"), QString::fromLatin1(unitStateText(unit.state)));
            o.insert(QStringLiteral("model"), model >= 0 ? QJsonValue(model) : QJsonValue(QJsonValue::Null));
            o.insert(QStringLiteral("name"), model >= 0 ? modelDisplayName(model) : QString());
            o.insert(QStringLiteral("serial"), unitSerialText(unit));
            // Present only for a busy unit whose holder is known; scripts have to expect the key
            // to be missing.
            if (unit.state == UnitEntry::Busy && unit.heldBy > 0)
                o.insert(QStringLiteral("heldBy"), double(unit.heldBy));
            array.append(o);
        }
        out << QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else {
        for (const UnitEntry &unit : units)
            out << unitLine(unit) << '\n';
        // Goes to the error stream, so standard output stays empty. The status is 0 all the same:
        // finding no unit is a valid answer to list.
        if (units.empty())
            err << "kitectl: no unit of the product line is plugged in\n";
    }
    return 0;
}

// The upgrade's events for people, as lines on stdout.
class TextPrinter : public UpgradePrinter {
public:
    TextPrinter(QTextStream &out, QTextStream &err) : m_out(out), m_err(err) {}

    QTextStream &errors() override { return m_err; }
    // Not needed for text: a single run concerns one unit, and with --all PrefixedLines puts the
    // port before each line.
    void setUnit(const QString &, const QString &) override {}

    void waiting() override { say(m_err, "waiting for the device...\n"); }
    void plan(const QString &package, const QString &device, int, int, const QString &connection,
              const QList<UpgradeStepText> &steps) override
    {
        m_out << "package " << package << " for " << device << " (" << connection << ")\n";
        for (const UpgradeStepText &step : steps)
            m_out << "  " << step.component.leftJustified(16) << step.current << " -> " << step.planned << "  "
                  << step.verdict << '\n';
        m_out.flush();
    }
    void nothingToDo() override { say(m_out, "nothing to upgrade\n"); }
    void stepStarted(const QString &) override {}
    void stepProgress(const QString &component, qint64 done, qint64 total, qint64 now, const QString &timing) override
    {
        // A total of 0 gives 0 percent instead of a division by zero. After a line at 31%, a
        // report of 39% is in the same tenth and prints nothing within ten seconds, while 40%
        // prints at once. A change of component prints too.
        const int percent = total > 0 ? int(done * 100 / total) : 0;
        // One line per tenth, and one at least every ten seconds of a long step.
        if (component == m_lastComponent && percent / 10 == m_lastPercent / 10 && now - m_lastLineAt < 10000)
            return;
        m_lastComponent = component;
        m_lastPercent = percent;
        m_lastLineAt = now;
        m_out << component << ": " << percent << "% (" << done << " / " << total << ")";
        // The timing text continues a sentence here, so its first letter is made small.
        if (!timing.isEmpty())
            m_out << ", " << timing.left(1).toLower() + timing.mid(1);
        m_out << '\n';
        m_out.flush();
    }
    void stepEnded(const QString &component, bool ok) override
    {
        m_out << component << (ok ? ": done\n" : ": failed\n");
        m_out.flush();
    }
    void bootloaderAwaited() override
    {
        say(m_out, "controller: waiting for the bootloader: power cycle the device while holding down its reset "
                   "button\n");
    }
    void radioRestarting() override { say(m_out, "radio: restarting\n"); }
    void radioBack() override { say(m_out, "radio: back\n"); }
    void awaitingReturn() override { say(m_out, "waiting for the device to come back...\n"); }
    void cancelling(bool duringWrite) override
    {
        say(m_out, duringWrite ? "cancelling after the running step...\n" : "cancelling the wait for the device...\n");
    }
    void unitLost(bool afterRestart) override
    {
        say(m_out, afterRestart ? "the device did not come back after a restart\n" : "the device was lost\n");
    }
    void written(const QStringList &written, const QStringList &notWritten) override
    {
        const QString nothing = QStringLiteral("nothing"), comma = QStringLiteral(", ");
        m_out << "written: " << (written.isEmpty() ? nothing : written.join(comma)) << '\n';
        m_out << "not written: " << (notWritten.isEmpty() ? nothing : notWritten.join(comma)) << '\n';
        m_out.flush();
    }
    void unitBack(const QString &, bool, const QList<UpgradeVersionText> &versions, bool compared) override
    {
        // After a cancelled run `compared` is false: the versions are shown without judging them,
        // since part of the package was deliberately not written.
        for (const UpgradeVersionText &v : versions) {
            m_out << v.component << ": " << v.version;
            if (compared && !v.matches)
                m_out << ", not " << v.planned << " as the package has";
            m_out << '\n';
        }
        m_out.flush();
    }
    void unitNotBack(bool cancelled) override
    {
        // Without a cancel nothing is printed here, because runBatch() reports the missing device
        // on the error stream itself.
        if (cancelled)
            say(m_out, "versions not read back: the device is not there\n");
    }
    void complete() override { say(m_out, "upgrade complete\n"); }
    void finished(int) override {}

private:
    // Flushes at once, since these messages mostly announce a wait and would otherwise appear only
    // after it.
    static void say(QTextStream &to, const char *text)
    {
        to << text;
        to.flush();
    }

    QTextStream &m_out;
    QTextStream &m_err;
    // These three describe the last line printed, not the last report received. The empty name
    // makes the first report of any component print.
    QString m_lastComponent;
    int m_lastPercent = -1;
    qint64 m_lastLineAt = 0;
};

// Carries out info or upgrade for one unit. run() leads to upgrade(), runBatch() and, after
// Ctrl-C, cancelled(), each returning the exit status of the whole command. m_session points at a
// Session local to run(), so the private methods that use it work only while run() is active. One
// object serves one run; --all makes one for each unit.
class Command {
public:
    // What --all tabulates of one unit's run.
    struct Summary {
        QString serial;
        // Filled from the plan before anything is written. The fourth text stays empty until
        // runBatch() has read the version back, and upgradeAll() uses that to tell the cases
        // apart.
        QList<std::array<QString, 4>> rows;  // component, old, package's, read back
    };
    // Meant to be read after run(). It is empty if the run stopped before a plan was made.
    const Summary &summary() const { return m_summary; }

    // Without a printer the upgrade's events are printed as text on `out`.
    Command(const Arguments &args, const KitectlOptions &options, QTextStream &out, QTextStream &err,
            UpgradePrinter *printer = nullptr)
        : m_args(args), m_options(options), m_out(out), m_err(printer ? printer->errors() : err), m_people(err),
          m_text(out, err), m_print(printer ? *printer : m_text), m_record(err)
    {
    }

    // The package alone, before any unit (--all): false when it cannot be used.
    bool packageReadable() { return readPackage(); }

    // The steps go from harmless to lasting: package, recording, count of units, connection,
    // complete reading, and only then the upgrade. An unusable package is therefore reported
    // without a unit being opened.
    int run()
    {
        if (m_args.command == QLatin1String("upgrade") && !readPackage())
            return 2;
        // Declared before the session and so destroyed after it: by the time the recorder goes,
        // the worker thread has ended. Starting it first also puts the first exchange with the
        // unit into the recording.
        std::unique_ptr<UsbRecorder> recorder;
        if (!m_args.record.isEmpty() && !startRecording(&recorder))
            return 2;
        if (kitectlSeveralUnits(m_args.choice, m_err))
            return 2;
        const QString utils = m_args.utils.isEmpty() ? m_options.defaultUtilsDir : m_args.utils;
        // Lines of -v never go between the JSON lines.
        Session session(&m_print == &m_text ? m_out : m_people, utils, m_args.verbose, m_args.choice);
        // Valid until run() returns, as the session is a local of this method.
        m_session = &session;
        // Stands in for a device that cannot name itself. The serial is the lowest one of the
        // model, 1231 * 100000 = 123100000, so dividing by 100000 leads back to the model. If a
        // second-generation device connects, the session's handler withdraws this record.
        if (m_args.modelId > 0) {
            ModelInfo record;
            record.modelId = m_args.modelId;
            record.serialNumber = quint32(m_args.modelId) * 100000u;
            session.worker()->setModelInfoOverride(record, true);
        }
        // One allowance for both waits: what the connection uses up is missing from the time for
        // reading.
        const int deviceWait = m_args.waitMs > 0 ? m_args.waitMs : m_options.deviceWaitMs;
        QElapsedTimer waited;
        waited.start();
        m_print.waiting();
        // A unit another process drives is not waited for.
        if (!session.waitUntil([&] { return session.connected() || !session.worker()->unitInUse().isEmpty(); },
                               deviceWait)
            || !session.connected()) {
            // A failed wait may have been an interrupt, so this is tested before the device is
            // blamed.
            if (g_interrupted)
                return cancelledBeforeWriting();
            const QString inUse = session.worker()->unitInUse();
            if (!inUse.isEmpty())
                m_err << "kitectl: " << inUse << '\n';
            else if (m_args.choice.chosen())
                m_err << "kitectl: no unit matches --device " << m_args.device << '\n';
            else
                m_err << "kitectl: no device found\n";
            return 1;
        }
        // Nothing is planned before the identity and every version are read.
        const bool info = m_args.command == QLatin1String("info");
        // Returns -1 while no device is there and otherwise the wanted bits not yet read; only 0
        // means complete. If 0111 is wanted and 0101 has been read, 0010 is left. As -1 is not 0,
        // the wait below outlasts a short loss of the connection.
        auto missing = [&] {
            KiteCommsThread *worker = session.worker();
            if (!session.connected())
                return -1;
            const int wanted = wantedInformation(worker->usbCommsMode(), worker->modelInfo().modelId, info);
            return wanted & ~session.infoSinceConnect();
        };
        // With 60 s allowed and the device found after 10, 50 remain. qMax() turns an overdrawn
        // allowance into 0, and waitUntil() still tests the condition once in that case.
        session.waitUntil([&] { return missing() == 0; }, int(qMax<qint64>(deviceWait - waited.elapsed(), 0)));
        if (g_interrupted)
            return cancelledBeforeWriting();
        // The wait's own result is not used; the state is asked for again, so that the messages
        // below can tell unread values from a device that has gone.
        const int unread = missing();
        bindUnit();
        // Only a complete reading is recorded as an identification, so the service record does not
        // receive placeholders as versions.
        if (unread == 0)
            m_record.identified(session.worker(), readingOf(session.worker(), session.infoSinceConnect()));
        // info prints what it has even when something is missing, then returns 1. An upgrade stops
        // in that case, before any plan.
        if (info) {
            if (m_args.json)
                printInfoJson(m_out, session.worker(), session.infoSinceConnect(), unread != 0);
            else
                printInfo(m_out, session.worker(), session.infoSinceConnect());
            if (unread != 0) {
                m_err << "kitectl: the device's information was not read completely"
                      << (unread > 0 ? QStringLiteral(" (not read: %1)").arg(missingText(unread))
                                     : QStringLiteral(" (the device went away)"))
                      << '\n';
                return 1;
            }
            return 0;
        }
        // A positive value names what is missing; -1 stands for a device that went away.
        if (unread != 0) {
            m_err << "kitectl: "
                  << (unread > 0 ? QStringLiteral("the device's %1 could not be read within %2 s")
                                       .arg(missingText(unread))
                                       .arg(deviceWait / 1000)
                                 : QStringLiteral("the device went away before it was read"))
                  << "; nothing was written\n";
            return 1;
        }
        return upgrade();
    }

private:
    // From here on the job is this unit's: after a restart only it is taken
    // back (by serial number, a first-generation unit by its port).
    void bindUnit()
    {
        // m_bound.serial remains 0 for a unit that gave no serial number. runBatch() and
        // cancelled() then leave out the comparison of serials, and the printer gets an empty one.
        KiteCommsThread *worker = m_session->worker();
        m_bound = worker->bindUnit();
        const ModelInfo model = worker->modelInfo();
        // A unit in its bootloader is on no connection: its port is the bound one.
        const QString port = worker->unitPort();
        m_print.setUnit(port.isEmpty() ? QString::fromStdString(m_bound.port) : port,
                        m_bound.serial != 0 ? serialText(model.serialNumber, model.hwRevision) : QString());
    }

    // 130 is the shell's usual status for a program stopped by Ctrl-C: 128 plus signal number 2.
    int cancelledBeforeWriting()
    {
        m_err << "kitectl: cancelled; nothing was written\n";
        return 130;
    }

    bool startRecording(std::unique_ptr<UsbRecorder> *recorder)
    {
        // Comparing canonical paths also finds the package behind a link or another spelling. A
        // recording that does not exist yet has an empty canonical path; it cannot equal the
        // package's, because readPackage() has already read that file. For info there is no
        // package and the test is skipped.
        if (!m_args.package.isEmpty() && QFileInfo(m_args.record).canonicalFilePath() == QFileInfo(m_args.package).canonicalFilePath()) {
            m_err << "kitectl: the recording would overwrite the package\n";
            return false;
        }
        // A copy, because the arguments are const and the program's name and version have to be
        // added.
        UsbRecorder::Options options = m_args.recordOptions;
        options.program = ("kitectl " + QCoreApplication::applicationVersion()).trimmed().toStdString();
        std::string error;
        // Said from the worker thread, so straight to stderr.
        *recorder = UsbRecorder::start(QFile::encodeName(m_args.record).toStdString(), options, [](const std::string &text) {
            std::fprintf(stderr, "kitectl: %s\n", text.c_str());
        }, &error);
        // A null recorder means that it could not start; the reason is in `error`, and run()
        // returns 2.
        if (!*recorder)
            m_err << "kitectl: " << QString::fromStdString(error) << '\n';
        return bool(*recorder);
    }

    // Fills m_info, from which upgrade() plans. With --all, upgradeAll() calls this once on a
    // temporary Command to find a bad package early, and each unit's Command then reads the
    // package again into its own m_info, since planning changes it.
    bool readPackage()
    {
        QByteArray file;
        QString error;
        if (!readPackageFile(m_args.package, &file, &error)) {
            m_err << "kitectl: " << error << '\n';
            return false;
        }
        if (!openPackage(m_args.passphrase, file, m_info.entries, m_args.digest, &error)) {
            m_err << "kitectl: cannot open package " << m_args.package << ": " << error << '\n';
            return false;
        }
        // An empty public key skips the check. Otherwise a missing signature and a wrong one both
        // stop the run, each with its own message.
        if (!m_info.packagePublicKey.isEmpty()) {
            const SignatureCheck check = checkPackageSignature(m_info.entries, m_info.packagePublicKey);
            if (check != SignatureCheck::Valid) {
                m_err << "kitectl: " << m_args.package
                      << (check == SignatureCheck::Missing ? " is not signed\n" : " has no valid signature\n");
                return false;
            }
        }
        // Parsed only after the signature check, so with a key no plan rests on a manifest whose
        // signature failed.
        const PackageEntry *manifest = m_info.findPackageEntry(QStringLiteral("packageinfo.json"));
        if (!manifest || !m_info.parsePackageManifest(manifest->data)) {
            m_err << "kitectl: " << m_args.package << " has no upgrade manifest\n";
            return false;
        }
        return true;
    }

    // A --model that the device itself contradicts; empty if none.
    QString modelContradiction(int mode) const
    {
        const int given = m_args.modelId;
        if (given <= 0)
            return QString();
        KiteCommsThread *worker = m_session->worker();
        bool controller = false;
        // Whether the model has a controller serves as the mark of its generation; a link to the
        // controller or its bootloader rules out a model without one.
        modelUpgradeRows(given, &controller, nullptr, nullptr);
        const QString named = QStringLiteral("--model %1 (%2)").arg(given).arg(modelDisplayName(given));
        if (mode == KiteCommsThread::ApiDevice || mode == KiteCommsThread::DfuBootloader) {
            if (!controller)
                return named + QStringLiteral(" is a first-generation model, but the device has a controller");
            if (mode == KiteCommsThread::ApiDevice) {
                // This is the device's own model: on such a link the session's handler has
                // withdrawn the one from --model.
                const int own = worker->modelInfo().modelId;
                const int side = modelSide(own);
                // A side of 0 means unknown and contradicts nothing, on the device's part or on
                // the given model's.
                if (side != 0 && modelSide(given) != 0 && side != modelSide(given))
                    return named + QStringLiteral(" is a %1, but the device is a %2 (%3)")
                                       .arg(QLatin1String(sideName(modelSide(given))),
                                            QLatin1String(sideName(side)), modelDisplayName(own));
            }
            // The bootloader tells nothing beyond the presence of a controller, so a --model that
            // passed the test above is accepted.
            return QString();
        }
        // On the other links the side is what the device itself reports. Values other than 1 and 2
        // are taken as not known.
        const int side = worker->side();
        if ((side == 1 || side == 2) && modelSide(given) != 0 && side != modelSide(given))
            return named + QStringLiteral(" is a %1, but the device reports itself a %2")
                               .arg(QLatin1String(sideName(modelSide(given))), QLatin1String(sideName(side)));
        return QString();
    }

    // Checks first, writes last: contradiction, known model, supported revision, plan problems and
    // downgrades each end the run here, before runBatch() is reached.
    int upgrade()
    {
        KiteCommsThread *worker = m_session->worker();
        const int mode = worker->usbCommsMode();
        const QString contradiction = modelContradiction(mode);
        if (!contradiction.isEmpty()) {
            m_err << "kitectl: " << contradiction << '\n';
            return 2;
        }
        const ModelInfo model = worker->modelInfo();
        // The model may come from the device or from --model; without a catalogue entry nothing
        // can be planned. The two messages separate a device that named an unknown model from one
        // that named none.
        if (!modelUpgradeRows(model.modelId, nullptr, nullptr, nullptr)) {
            if (mode == KiteCommsThread::ApiDevice)
                m_err << "kitectl: the device names model " << model.modelId << ", which is not in the catalogue\n";
            else
                m_err << "kitectl: the device does not name its model on this link; give it with --model\n";
            return 2;
        }
        // Puts the versions and files for this model into m_info. The plan below reads them from
        // there, so this call has to come first.
        planForModel(m_info, model);
        // A revision without a letter is shown as "@".
        const QString device = QStringLiteral("%1 rev %2").arg(modelDisplayName(model.modelId))
                                   .arg(hasRevisionLetter(model.hwRevision) ? QString(revisionLetter(model.hwRevision))
                                                                            : QStringLiteral("@"));
        if (!m_info.isDeviceSupported(model.modelId, model.hwRevision)) {
            m_err << "kitectl: package " << m_info.packageVersion << " does not serve " << device << '\n';
            return 2;
        }
        const Shown shown = shownTexts(worker, m_session->infoSinceConnect());
        const UnitReading unit = readingOf(worker, m_session->infoSinceConnect());
        PlanRequest request;
        request.allowDowngrade = m_args.allowDowngrade;
        if (!m_args.only.isEmpty()) {
            // Without --only the request keeps its default selection. With it, exactly the named
            // components are chosen; parse() has checked the names, so the lookup cannot return
            // null.
            request.selection = PlanRequest::Chosen;
            for (const QString &name : m_args.only)
                request.chosen[int(componentNamed(name)->component)] = true;
        }
        const UpgradePlan plan = UpgradePlan::make(m_info, unit, request);

        // Status 1 is for something the device did not deliver, status 2 for a package or a
        // selection that does not fit. Nothing has been written in any of these cases.
        switch (plan.problem()) {
        case PlanProblem::None:
            break;
        case PlanProblem::VersionNotRead:
            m_err << "kitectl: the device's " << componentRow(plan.problemComponent()).name
                  << " version was not read; nothing was written\n";
            return 1;
        case PlanProblem::NotOnThisLink:
        case PlanProblem::MissingFile:
            m_err << "kitectl: the package has no " << componentRow(plan.problemComponent()).name << " for "
                  << device << " on this link\n";
            return 2;
        case PlanProblem::VideoProcessorFirst:
            m_err << "kitectl: upgrade the video processor before the USB driver, radio 1, radio 2 or storage\n";
            return 2;
        case PlanProblem::Radio1First:
            m_err << "kitectl: upgrade radio 1 before radio 2 or storage\n";
            return 2;
        }

        // Recorded before the batch starts, so a unit whose upgrade fails still appears in the
        // table of --all with what was intended for it.
        m_summary.serial = shown.serial;
        for (const PlanStep &step : plan.steps()) {
            if (step.runs)
                m_summary.rows.push_back({QLatin1String(componentRow(step.component).name), step.current,
                                          step.planned, QString()});
        }
        // Unlike the summary, the printed plan also lists the components that will not be written,
        // each with the verdict that explains why.
        QList<UpgradeStepText> steps;
        for (const PlanStep &step : plan.steps())
            steps.push_back({QLatin1String(componentRow(step.component).name), step.current, step.planned,
                             QLatin1String(verdictText(step.verdict)), step.runs});
        m_print.plan(m_info.packageVersion, device, model.modelId, model.hwRevision, modeText(mode), steps);
        // The plan has been printed by now, so the user sees the whole comparison along with the
        // refusal.
        const QList<PlanStep> older = plan.downgrades();
        if (!older.isEmpty() && !m_args.allowDowngrade) {
            for (const PlanStep &step : older)
                m_err << "kitectl: " << componentRow(step.component).name << " would go down from " << step.current
                      << " to " << step.planned << '\n';
            m_err << "kitectl: the package holds older versions than the device; give --allow-downgrade to "
                     "write them; nothing was written\n";
            return 2;
        }
        // Success without a wait for the device. The summary has no rows, which upgradeAll() shows
        // as "up to date".
        if (!plan.runsAnything()) {
            m_print.nothingToDo();
            return 0;
        }
        return runBatch(plan);
    }

    // Empty for an id that belongs to no component; the handlers in runBatch() leave such reports
    // out.
    static QString componentName(int fileId)
    {
        FirmwareComponent component;
        return componentOfFileId(fileId, &component) ? QLatin1String(componentRow(component).name) : QString();
    }

    // Starts the plan and stays in a local event loop until the run has ended or an interrupt has
    // cancelled it, then turns the outcome into an exit status. The handlers are connected before
    // run.start(), so they also see what it reports at once, and they go away with `run`, which is
    // their context.
    int runBatch(const UpgradePlan &plan)
    {
        Session &s = *m_session;
        KiteCommsThread *worker = s.worker();
        UpgradeRun run(worker);
        run.watchWorker();
        m_record.watchRun(&run, worker, m_args.package, m_info.packageVersion);
        run.setReturnWait(m_args.returnWaitMs > 0 ? m_args.returnWaitMs : m_options.returnWaitMs);
        run.setAwaitVersions(true);
        // cancelled() builds on this: after Ctrl-C the versions can be read back only if the run
        // still waits for the device.
        run.setReturnAfterCancel(true);
        run.setCancelFinishesStep(true);
        QObject::connect(&run, &UpgradeRun::stepStarted, &run, [this](int id) {
            const QString name = componentName(id);
            if (!name.isEmpty())
                m_print.stepStarted(name);
        });
        QObject::connect(&run, &UpgradeRun::stepProgress, &run, [&](int id, qint64 done, qint64 total) {
            const QString name = componentName(id);
            if (!name.isEmpty())
                m_print.stepProgress(name, done, total, run.elapsedMs(), run.stepTimingText());
        });
        QObject::connect(&run, &UpgradeRun::bootloaderAwaited, &run, [this] { m_print.bootloaderAwaited(); });
        QObject::connect(&run, &UpgradeRun::radioRestarting, &run, [this] { m_print.radioRestarting(); });
        QObject::connect(&run, &UpgradeRun::radioBack, &run, [this] { m_print.radioBack(); });
        QObject::connect(&run, &UpgradeRun::stepEnded, &run, [this](int id, bool ok) {
            FirmwareComponent component;
            componentOfFileId(id, &component);
            m_print.stepEnded(QLatin1String(componentRow(component).name), ok);
        });
        // Until the last step is written, a SIGTERM waits for the running write.
        s.writing().begin();
        // From here on only the return of the device is awaited. The share in g_deviceWrite is
        // given up now, so a SIGTERM may end the program without waiting any longer.
        QObject::connect(&run, &UpgradeRun::allStepsWritten, &run, [this] {
            m_session->writing().end();
            m_print.awaitingReturn();
        });

        run.start(plan);
        // Lets the watch below act once; later ticks and a second Ctrl-C do not cancel again.
        bool cancelling = false;
        QEventLoop loop;
        QObject::connect(&run, &UpgradeRun::ended, &loop, &QEventLoop::quit);
        // An interrupt only sets a flag and wakes no event loop, so this timer looks at the flag
        // every 20 ms and turns it into a cancel.
        QTimer interruptWatch;
        QObject::connect(&interruptWatch, &QTimer::timeout, &loop, [&] {
            if (!g_interrupted || cancelling)
                return;
            cancelling = true;
            // The phase is asked before run.cancel(), which may change it. It decides whether the
            // user is told about a running step or about the wait for the device.
            m_print.cancelling(run.phase() == UpgradeRun::Phase::Writing);
            run.cancel();
        });
        interruptWatch.start(20);
        // The run may have ended inside start(). Its signal has then come before the loop was
        // running, and exec() would wait for a quit that does not come again.
        if (run.phase() != UpgradeRun::Phase::Ended)
            loop.exec();
        interruptWatch.stop();
        // Needed for a run that ended before all steps were written; otherwise the share is
        // already given back and this does nothing.
        s.writing().end();

        // The worker is idle when no request is queued and none is being carried out; one of the
        // two alone is not enough.
        auto idle = [worker] { return worker->upgradeRequests() == 0 && !worker->upgradeRunning(); };
        switch (run.outcome()) {
        case UpgradeRun::Outcome::Failed: {
            const int id = run.failedFileId();
            FirmwareComponent component;
            // The special id reports a device that stayed away after a restart, and an id of no
            // component a lost one. The id of a component adds no such line.
            if (id == KiteCommsThread::FileDeviceNotBack)
                m_print.unitLost(true);
            else if (!componentOfFileId(id, &component))
                m_print.unitLost(false);
            // Gives the worker up to ten minutes (600000 ms) to finish. The wait is not
            // interruptible, so Ctrl-C does not lead to the session being torn down while requests
            // are still open.
            s.waitUntil(idle, 600000, false);
            m_err << "kitectl: the upgrade failed\n";
            return 1;
        }
        case UpgradeRun::Outcome::NotBack:
            m_print.unitNotBack(false);
            m_err << "kitectl: the device did not come back\n";
            return 1;
        case UpgradeRun::Outcome::Cancelled:
            return cancelled(run);
        default:
            break;
        }

        // Only the unit the job began with counts as back.
        const ModelInfo back = worker->modelInfo();
        const QString backSerial = serialText(back.serialNumber, back.hwRevision);
        // Possible only if the unit gave a serial number at the start. The empty version list
        // keeps another unit's versions from being shown as this one's result.
        if (m_bound.serial != 0 && back.serialNumber != m_bound.serial) {
            m_print.unitBack(backSerial, false, {}, true);
            m_err << "kitectl: another unit came back (serial " << backSerial << ")\n";
            return 1;
        }
        const Shown after = shownTexts(worker, s.infoSinceConnect());
        bool matches = true;
        QList<UpgradeVersionText> versions;
        for (const PlanStep &step : plan.steps()) {
            // Steps that did not run have nothing to confirm, and a component without a version
            // bit has nothing that could be read back. Its row in the summary keeps an empty
            // fourth text.
            if (!step.runs || !versionInfoBit(step.component))
                continue;
            const QString &now = after.texts[int(step.component)];
            // The rows hold names and not component values, so the row is found by its name.
            for (auto &row : m_summary.rows) {
                if (row[0] == QLatin1String(componentRow(step.component).name))
                    row[3] = now;
            }
            // The same test that serves for finding components up to date, applied to the version
            // read back: a spelling it accepts as equal is no mismatch here.
            const bool same = isComponentUpToDate(step.component, now, step.planned);
            versions.push_back({QLatin1String(componentRow(step.component).name), now, step.planned, same});
            matches = matches && same;
        }
        m_print.unitBack(after.serial, true, versions, true);
        // All steps were written, yet the status is 1, because the device does not confirm the
        // result.
        if (!matches) {
            m_err << "kitectl: the device reports other versions than the package installs\n";
            return 1;
        }
        m_print.complete();
        return 0;
    }

    // After Ctrl-C: what was written and what was not, and what the device
    // reports now if it is there.
    int cancelled(const UpgradeRun &run)
    {
        // Each step that was to run goes into exactly one of the two lists, depending on whether
        // its bit is among the written ones.
        QStringList written, notWritten;
        for (const PlanStep &step : run.plan().steps()) {
            if (!step.runs)
                continue;
            (run.writtenBits() & step.fileId ? written : notWritten) << QLatin1String(componentRow(step.component).name);
        }
        m_print.written(written, notWritten);
        if (run.unitBack()) {
            const Shown now = shownTexts(m_session->worker(), m_session->infoSinceConnect());
            QList<UpgradeVersionText> versions;
            for (const PlanStep &step : run.plan().steps()) {
                // The `true` in the last place carries no judgement: unitBack() is told below that
                // nothing was compared.
                if (step.runs && versionInfoBit(step.component))
                    versions.push_back({QLatin1String(componentRow(step.component).name),
                                        now.texts[int(step.component)], step.planned, true});
            }
            const ModelInfo back = m_session->worker()->modelInfo();
            m_print.unitBack(now.serial, m_bound.serial == 0 || back.serialNumber == m_bound.serial, versions, false);
        } else {
            m_print.unitNotBack(true);
        }
        // The status is 130 whether or not the device came back, and also if all steps had been
        // written before the interrupt.
        m_err << "kitectl: cancelled\n";
        return 130;
    }

    const Arguments &m_args;
    const KitectlOptions &m_options;
    QTextStream &m_out;
    QTextStream &m_err;
    QTextStream &m_people;  // stderr as it is, past the printer's
    // Changed by planForModel(), so it belongs to one unit and must not be shared between the
    // threads of --all.
    FirmwareInfo m_info;
    // Null until run() has made its session.
    Session *m_session = nullptr;
    // The unit this run started with. A serial of 0 means that it did not give one.
    UnitChoice m_bound;
    Summary m_summary;
    TextPrinter m_text;
    // Refers to the caller's printer or, without one, to m_text. run() compares the addresses to
    // know whether the output is text.
    UpgradePrinter &m_print;
    UnitRecord m_record;
};

// Lines written to it go whole, led by "PORT: ", to a stream others
// share: the unit's runs write at once.
class PrefixedLines : public QIODevice {
public:
    PrefixedLines(QString prefix, QTextStream &to, std::mutex &lock) : m_prefix(std::move(prefix)), m_to(to), m_lock(lock)
    {
        // A QIODevice refuses writes until it is open, and the text streams on top of it do not
        // open it themselves.
        open(QIODevice::WriteOnly);
    }
    ~PrefixedLines() override
    {
        // Ends a last line that had no line break, so it is printed and the next unit's output
        // starts on a line of its own. The text streams above have to be flushed before this
        // object goes.
        if (!m_pending.isEmpty())
            writeData("\n", 1);
    }

protected:
    // Required by QIODevice; the device is for writing only.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        // Pieces are collected until a line is complete. After "ab\ncd" the line "ab" goes out
        // with its prefix and "cd" waits. The lock is taken per line, so lines of different units
        // may alternate but do not mix within one.
        m_pending += QByteArray(data, int(length));
        int end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            // Decoding whole lines only keeps a UTF-8 character that was split between two writes
            // intact.
            const QString line = QString::fromUtf8(m_pending.left(end));
            m_pending.remove(0, end + 1);
            std::lock_guard<std::mutex> lock(m_lock);
            m_to << m_prefix << line << '\n';
            m_to.flush();
        }
        // Everything counts as written, the part still pending included; a smaller number would
        // tell the stream that its write had failed in part.
        return length;
    }

private:
    QString m_prefix;
    QTextStream &m_to;
    // Shared by the devices of all units, for standard output and for errors alike.
    std::mutex &m_lock;
    QByteArray m_pending;
};

// upgrade --all: every unit at once, each with its own worker and run in a
// thread of its own; they share the restart stamp and the output.
int upgradeAll(const Arguments &args, const KitectlOptions &options, QTextStream &out, QTextStream &err)
{
    // What one unit's thread works on. The main thread fills in unit, args and skipped beforehand,
    // the unit's thread sets code and summary, and the table is made from them after all threads
    // have ended.
    struct Job {
        UnitEntry unit;
        Arguments args;
        // Remains -1 for a unit that was skipped, which is no exit status of a run.
        int code = -1;
        QString skipped;  // why it was not run
        Command::Summary summary;
    };
    // A package that cannot be used is no unit's failure: said once, first.
    {
        std::unique_ptr<JsonUpgradePrinter> json;
        if (args.json)
            json = std::make_unique<JsonUpgradePrinter>(out, err);
        // A temporary Command only tries the package, before the bus is looked at. Its error
        // appears once and not once for each unit.
        if (!Command(args, options, out, err, json.get()).packageReadable()) {
            if (json)
                json->finished(2);
            return 2;
        }
    }
    // Has to be complete before the first thread starts: the threads keep references to the
    // elements, and a later push_back() could move them.
    std::vector<Job> jobs;
    for (const UnitEntry &unit : listUnitsOnBus(true)) {
        Job job;
        job.unit = unit;
        job.args = args;
        job.args.all = false;
        // The port makes this a run for a chosen unit, so kitectlSeveralUnits() lets it pass
        // although several are plugged in. The serial, if known, is added so that a different unit
        // on the same port does not match.
        job.args.choice.port = unit.port;
        if (unit.identified)
            job.args.choice.serial = unit.serial;
        job.args.device = QString::fromStdString(unit.port);
        // A unit that is busy, in its bootloader or not answering gets no thread. It appears in
        // the table with its state as the reason.
        if (unit.state != UnitEntry::Running)
            job.skipped = QLatin1String(unitStateText(unit.state));
        jobs.push_back(job);
    }
    // Status 1, as for a single run without a device. A script still gets its summary event, with
    // an empty list of units.
    if (jobs.empty()) {
        const QString message = QStringLiteral("no unit of the product line is plugged in");
        err << "kitectl: " << message << '\n';
        if (args.json)
            out << JsonUpgradePrinter::eventLine(QStringLiteral("summary"), QString(), QString(),
                                                 {{QStringLiteral("units"), QJsonArray()},
                                                  {QStringLiteral("exitCode"), 1},
                                                  {QStringLiteral("message"), message}});
        return 1;
    }
    std::mutex outputLock;
    std::vector<std::unique_ptr<QThread>> threads;
    for (Job &job : jobs) {
        if (!job.skipped.isEmpty())
            continue;
        const QString prefix = QString::fromStdString(job.unit.port) + QStringLiteral(": ");
        // `job` is a reference into the vector and outlives the loop, while `prefix` is copied
        // because it ends with this pass. The session is created inside the thread, so its waits
        // run that thread's own event loop.
        threads.emplace_back(QThread::create([&job, &options, &out, &err, &outputLock, prefix] {
            // JSON lines carry their unit's port themselves.
            PrefixedLines outLines(job.args.json ? QString() : prefix, out, outputLock), errLines(prefix, err, outputLock);
            QTextStream o(&outLines), e(&errLines);
            std::unique_ptr<JsonUpgradePrinter> json;
            if (job.args.json) {
                json = std::make_unique<JsonUpgradePrinter>(o, e);
                json->setUnit(QString::fromStdString(job.unit.port), unitSerialText(job.unit));
            }
            Command command(job.args, options, o, e, json.get());
            job.code = command.run();
            job.summary = command.summary();
            if (json)
                json->finished(job.code);
            // The printer refers to the two streams and therefore goes first; the flushes then
            // push what is left into the line devices.
            json.reset();
            o.flush();
            e.flush();
        }));
        threads.back()->start();
    }
    // Only after this may code and summary be read. An interrupt needs no handling here, as each
    // run polls the shared flag and ends by itself.
    for (auto &thread : threads)
        thread->wait();

    int fitted = 0, failed = 0;
    QStringList notLookedAt;  // busy, in the bootloader, not answering
    if (!args.json)
        out << "\nport      serial       result     components\n";
    QJsonArray units;
    for (const Job &job : jobs) {
        // Status 2 arises only before anything is written, so such a unit counts as skipped.
        // Status 0 without rows means that the plan had nothing to run.
        QString result;
        if (!job.skipped.isEmpty())
            result = QStringLiteral("skipped (%1)").arg(job.skipped);
        else if (job.code == 2)
            result = QStringLiteral("skipped");
        else if (job.code == 0)
            result = job.summary.rows.isEmpty() ? QStringLiteral("up to date") : QStringLiteral("upgraded");
        else
            result = job.code == 130 ? QStringLiteral("cancelled") : QStringLiteral("failed");
        // Counts the units the package could be applied to; skipped ones and those that returned 2
        // influence neither number.
        if (job.skipped.isEmpty() && job.code != 2) {
            ++fitted;
            failed += job.code != 0 ? 1 : 0;
        }
        if (!job.skipped.isEmpty())
            notLookedAt << QStringLiteral("%1 %2").arg(QString::fromStdString(job.unit.port), job.skipped);
        QStringList components;
        // A version read back is shown as it is. Where none was read, a successful run shows the
        // planned one, as in "storage N/A -> 1 (not read back)", and any other run "not read".
        for (const auto &row : job.summary.rows)
            components << QStringLiteral("%1 %2 -> %3")
                              .arg(row[0], row[1],
                                   !row[3].isEmpty() ? row[3]
                                   : job.code == 0   ? QStringLiteral("%1 (not read back)").arg(row[2])
                                                     : QStringLiteral("not read"));
        // The serial from the run is preferred. A run that stopped before its plan has none, and
        // the one from the bus listing takes its place.
        const QString serial = !job.summary.serial.isEmpty() ? job.summary.serial : unitSerialText(job.unit);
        if (args.json) {
            QJsonArray rows;
            for (const auto &row : job.summary.rows)
                rows.append(QJsonObject{{QStringLiteral("component"), row[0]},
                                        {QStringLiteral("old"), row[1]},
                                        {QStringLiteral("planned"), row[2]},
                                        {QStringLiteral("new"), row[3].isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                                 : QJsonValue(row[3])}});
            units.append(QJsonObject{{QStringLiteral("port"), QString::fromStdString(job.unit.port)},
                                     {QStringLiteral("serial"), serial.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                                 : QJsonValue(serial)},
                                     {QStringLiteral("result"), result},
                                     {QStringLiteral("exitCode"), job.skipped.isEmpty() ? QJsonValue(job.code)
                                                                                        : QJsonValue(QJsonValue::Null)},
                                     {QStringLiteral("components"), rows}});
            continue;
        }
        out << QString::fromStdString(job.unit.port).leftJustified(10) << (serial.isEmpty() ? QStringLiteral("-") : serial).leftJustified(13)
            << result.leftJustified(11) << components.join(QStringLiteral(", ")) << '\n';
    }
    // Units it could not look at may be ones it fits: not "fits none".
    const bool noneExamined = fitted == 0 && !notLookedAt.isEmpty();
    // Tested in this order: no unit fitted and at least one could not be examined gives 1, none
    // fitted gives 2, an interrupt gives 130, any failure gives 1. With two units done and one
    // failed the result is 1. An interrupt counts even if all runs had succeeded.
    const int code = noneExamined ? 1 : fitted == 0 ? 2 : g_interrupted ? 130 : failed == 0 ? 0 : 1;
    const QString message =
        noneExamined ? QStringLiteral("no unit was upgraded (%1)").arg(notLookedAt.join(QStringLiteral(", ")))
        : fitted == 0 ? QStringLiteral("the package fits none of the units")
                      : QString();
    if (args.json)
        out << JsonUpgradePrinter::eventLine(QStringLiteral("summary"), QString(), QString(),
                                             {{QStringLiteral("units"), units},
                                              {QStringLiteral("exitCode"), code},
                                              {QStringLiteral("message"), message}});
    // Flushed before the message, so that the table appears ahead of it where both streams share a
    // terminal.
    out.flush();
    if (!message.isEmpty())
        err << "kitectl: " << message << '\n';
    return code;
}

}  // namespace

// Several units and none chosen: nothing is done to any of them.
bool kitectlSeveralUnits(const UnitChoice &choice, QTextStream &err)
{
    // True tells the caller to stop. The first scan only counts the units; the second one, whose
    // identities the lines below show, is made only if there is more than one.
    if (choice.chosen() || listUnitsOnBus(false).size() <= 1)
        return false;
    const std::vector<UnitEntry> units = listUnitsOnBus(true);
    err << "kitectl: " << units.size() << " units are plugged in:\n";
    for (const UnitEntry &unit : units)
        err << "  " << unitLine(unit) << '\n';
    err << "kitectl: choose one with --device PORT or --device SERIAL (as kitectl list prints them)\n";
    return true;
}

// Requests the same orderly end as a first Ctrl-C, without the decision that kitectlSignal()
// makes.
void kitectlInterrupt()
{
    g_interrupted = true;
}

bool kitectlInterrupted()
{
    return g_interrupted;
}

// Holds one count from construction to destruction, for writes made outside a Command. While any
// such object exists, kitectlSignal() does not let the program end.
KitectlDeviceWrite::KitectlDeviceWrite()
{
    ++g_deviceWrite;
}

KitectlDeviceWrite::~KitectlDeviceWrite()
{
    --g_deviceWrite;
}

// True means that the program may end now, false that it has to go on. A first Ctrl-C always gives
// false and leaves the end to the code that polls the flag. A SIGTERM or a further Ctrl-C gives
// true if no write is running, and otherwise prints a notice and gives false.
bool kitectlSignal(int signal)
{
    // Sets the flag and fetches its former value in one step, so two signals close together cannot
    // both count as the first.
    const bool again = g_interrupted.exchange(true);
    if (signal == SIGINT && !again)
        return false;
    if (g_deviceWrite.load() == 0)
        return true;
    static const char text[] = "kitectl: a device write is in progress: it is finished first, then kitectl stops\n";
    // write() may be called from a signal handler, unlike stdio or a QTextStream. The length
    // leaves out the terminating zero.
    ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
    return false;
}

int kitectlMain(const QStringList &given, QTextStream &out, QTextStream &err, const KitectlOptions &options)
{
    // An interrupt from an earlier call in the same process must not cancel this one.
    g_interrupted = false;
    QStringList arguments = given;
    // Works on the list through a pointer and comes first, because the parsers below do not know
    // --service-record and would refuse it. The object stays alive until this function returns,
    // and so through every command.
    const ServiceRecordOption recordOption(&arguments);
    if (!recordOption.error().isEmpty()) {
        err << "kitectl: " << recordOption.error() << "\nTry 'kitectl --help'.\n";
        return 2;
    }
    // history and the settings commands are sorted out before parse(), which would refuse them as
    // unknown.
    if (isHistoryCommand(arguments))
        return kitectlHistoryMain(arguments, out, err);
    if (isSettingsCommand(arguments))
        return kitectlSettingsMain(arguments, out, err, options);
    Arguments args;
    try {
        args = parse(arguments);
    } catch (const UsageError &e) {
        // A script that asked for JSON Lines gets its result line too.
        const bool json = arguments.contains(QStringLiteral("upgrade")) && arguments.contains(QStringLiteral("--json"));
        // Built in either case, but used only if the arguments asked for an upgrade with --json.
        // They could not be parsed, so the raw words are searched for it.
        JsonUpgradePrinter printer(out, err);
        (json ? printer.errors() : err) << "kitectl: " << e.message << "\nTry 'kitectl --help'.\n";
        if (json)
            printer.finished(2);
        return 2;
    }
    if (args.help) {
        out << Usage;
        return 0;
    }
    if (args.command == QLatin1String("report")) {
        // The options for the device are handed on as an argument list. The division is exact, as
        // parse() made the value from whole seconds: 60 became 60000 and is 60 again. args.package
        // is the file to write here.
        QStringList device;
        if (args.modelId > 0)
            device << QStringLiteral("--model") << QString::number(args.modelId);
        if (args.waitMs > 0)
            device << QStringLiteral("--wait") << QString::number(args.waitMs / 1000);
        if (!args.utils.isEmpty())
            device << QStringLiteral("--utils") << args.utils;
        if (!args.device.isEmpty())
            device << QStringLiteral("--device") << args.device;
        return kitectlReport(args.package, device, out, err, options);
    }
    if (args.command == QLatin1String("list"))
        return listCommand(args, out, err);
    // Comes before the single run: Command would stop at the count of units, since --all excludes
    // --device.
    if (args.all)
        return upgradeAll(args, options, out, err);
    if (args.json && args.command == QLatin1String("upgrade")) {
        JsonUpgradePrinter printer(out, err);
        const int code = Command(args, options, out, err, &printer).run();
        // Called once the run is over, its session gone, so the closing result follows all of the
        // unit's events.
        printer.finished(code);
        return code;
    }
    return Command(args, options, out, err).run();
}
