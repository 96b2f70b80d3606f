#include "kitectl.h"

#include "firmwareinfo.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "packagesignature.h"
#include "steptimer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <unistd.h>
#include <functional>
#include <memory>

namespace {

std::atomic<bool> g_interrupted{false};
// An upgrade batch was posted and the worker may still be writing: a signal
// must not end the program before the worker is idle or its thread ended.
std::atomic<bool> g_deviceWrite{false};

const char Usage[] =
    "Usage: kitectl COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  info\n"
    "      What KiteManager shows of the connected device: model, serial\n"
    "      number with revision, every component version, side and region.\n"
    "  upgrade PACKAGE [--only COMPONENT,...]\n"
    "      Plan PACKAGE for the connected device, print the plan, upgrade\n"
    "      the components that are not up to date (or exactly those named\n"
    "      with --only), wait for the device to come back and read its\n"
    "      versions again.  COMPONENT is controller, video-processor,\n"
    "      usb-driver, radio1, radio2 or storage (or its manifest key).\n"
    "\n"
    "Options:\n"
    "  --model ID        the model of a device that cannot name it itself\n"
    "                    (a first-generation device or the controller's\n"
    "                    bootloader), as KiteManager's model list does\n"
    "  --wait SECONDS    how long to wait for the device (default 60) and for\n"
    "                    it to come back after the upgrade (default 180)\n"
    "  --utils DIR       folder of the DFU tool (default: utils beside the program)\n"
    "  --passphrase P    package passphrase (default: the deployment's; the\n"
    "                    environment variable KITEPKG_PASSPHRASE also sets it)\n"
    "  --digest NAME     OpenSSL digest of the key derivation\n"
    "  -v, --verbose     also print KiteManager's status log lines\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 when everything asked for was done and the device came\n"
    "back, 1 when it was not (no device, a step failed, the device did not\n"
    "come back or reports other versions), 2 for bad usage or a package that\n"
    "does not fit the device.\n";

struct Component {
    FirmwareComponent component;
    const char *name;   // on the command line and in the output
    int bit;            // upgrade request bit (the controller's API writer)
    int infoBit;        // deviceInfoChanged bit of its version; 0: none
};

const Component Components[] = {
    {FirmwareComponent::Controller, "controller", KiteCommsThread::FileControllerApi,
     KiteCommsThread::InfoControllerVersion},
    {FirmwareComponent::VideoProcessor, "video-processor", KiteCommsThread::FileVideoProcessor,
     KiteCommsThread::InfoVideoProcessorVersion},
    {FirmwareComponent::UsbDriver, "usb-driver", KiteCommsThread::FileUsbDriver,
     KiteCommsThread::InfoUsbDriverVersion},
    {FirmwareComponent::Radio1, "radio1", KiteCommsThread::FileRadio1, KiteCommsThread::InfoRadio1Version},
    {FirmwareComponent::Radio2, "radio2", KiteCommsThread::FileRadio2, KiteCommsThread::InfoRadio2Version},
    {FirmwareComponent::Storage, "storage", KiteCommsThread::FileStorage, 0},
};

const Component *componentOfBit(int fileId)
{
    if (fileId == KiteCommsThread::FileControllerDfu)
        return &Components[0];
    for (const Component &c : Components) {
        if (c.bit == fileId)
            return &c;
    }
    return nullptr;
}

const Component *componentNamed(const QString &text)
{
    const QString name = text.trimmed().toLower();
    for (const Component &c : Components) {
        if (name == QLatin1String(c.name) || name == componentManifestKey(c.component))
            return &c;
    }
    return nullptr;
}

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

class UsageError {
public:
    explicit UsageError(QString text) : message(std::move(text)) {}
    QString message;
};

struct Arguments {
    QString command;
    QString package;
    QStringList only;
    int modelId = 0;
    int waitMs = -1;
    QString utils;
    QString passphrase;
    QString digest;
    bool verbose = false;
    bool help = false;
};

Arguments parse(const QStringList &args)
{
    Arguments a;
    bool passphraseGiven = false;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args[i];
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
            for (const QString &part : value().split(QLatin1Char(','), Qt::SkipEmptyParts))
                a.only << part;
            if (a.only.isEmpty())
                throw UsageError(QStringLiteral("--only names no component"));
        } else if (arg == QLatin1String("--model")) {
            bool ok = false;
            a.modelId = value().toInt(&ok);
            if (!ok || !knownModelIds().contains(a.modelId))
                throw UsageError(QStringLiteral("--model takes a model id of the product line"));
        } else if (arg == QLatin1String("--wait")) {
            bool ok = false;
            const int seconds = value().toInt(&ok);
            if (!ok || seconds < 1 || seconds > 3600)
                throw UsageError(QStringLiteral("--wait takes a number of seconds from 1 to 3600"));
            a.waitMs = seconds * 1000;
        } else if (arg == QLatin1String("--utils")) {
            a.utils = value();
        } else if (arg == QLatin1String("--passphrase")) {
            a.passphrase = value();
            passphraseGiven = true;
        } else if (arg == QLatin1String("--digest")) {
            a.digest = value();
        } else if (arg.startsWith(QLatin1Char('-'))) {
            throw UsageError(QStringLiteral("unknown option %1").arg(arg));
        } else {
            positional << arg;
        }
    }
    if (a.help)
        return a;
    if (positional.isEmpty())
        throw UsageError(QStringLiteral("no command"));
    a.command = positional.takeFirst();
    if (a.command == QLatin1String("info")) {
        if (!positional.isEmpty() || !a.only.isEmpty())
            throw UsageError(QStringLiteral("info takes no package"));
    } else if (a.command == QLatin1String("upgrade")) {
        if (positional.size() != 1)
            throw UsageError(QStringLiteral("upgrade takes one package"));
        a.package = positional.first();
    } else {
        throw UsageError(QStringLiteral("unknown command %1").arg(a.command));
    }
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

// The worker in its thread as the window runs it, and what it reported.
class Session : public QObject {
public:
    Session(QTextStream &out, const QString &utils, bool verbose) : m_out(out)
    {
        m_worker = new KiteCommsThread;
        m_worker->setUtilsDir(utils);
        m_worker->moveToThread(&m_thread);
        connect(m_worker, &KiteCommsThread::threadStartRequested, &m_thread, [this] { m_thread.start(); });
        connect(&m_thread, &QThread::started, m_worker, &KiteCommsThread::threadTask);
        connect(m_worker, &KiteCommsThread::threadStopped, &m_thread, &QThread::quit, Qt::DirectConnection);
        connect(m_worker, &KiteCommsThread::connectionChange, this, [this](bool on, int mode) {
            if (mode == KiteCommsThread::VideoDevice)
                return;
            // A second-generation device names its own model, as the window
            // lets it.
            if (on && mode == KiteCommsThread::ApiDevice)
                m_worker->setModelInfoOverride(ModelInfo(), false);
            ++connections;
            m_infoSinceConnect = 0;
            if (!on)
                infoSinceMark = 0;
        });
        connect(m_worker, &KiteCommsThread::deviceInfoChanged, this, [this](int mask) {
            m_infoSinceConnect |= mask;
            infoSinceMark |= mask;
        });
        connect(m_worker, &KiteCommsThread::upgradeFinished, this, [this](bool ok, int id) {
            reports.append({ok, id});
            // What comes after the last report is the device's return.
            connectionsAtReport = connections;
            infoSinceMark = 0;
            const Component *c = componentOfBit(id);
            if (ok)
                m_out << (c ? c->name : "step") << ": done\n";
            else if (id == KiteCommsThread::FileDeviceNotBack)
                m_out << "the device did not come back after a restart\n";
            else if (c)
                m_out << c->name << ": failed\n";
            else
                m_out << "the device was lost\n";
            m_out.flush();
        });
        connect(m_worker, &KiteCommsThread::upgradeProgess, this,
                [this](qlonglong done, qlonglong total, int id) { progress(done, total, id); });
        if (verbose)
            connect(m_worker, &KiteCommsThread::sendDebugOutput, this, [this](const QString &line) {
                m_out << "log: " << line;
                if (!line.endsWith(QLatin1Char('\n')))
                    m_out << '\n';
                m_out.flush();
            });
        m_clock.start();
        m_worker->startThread();
    }
    ~Session() override
    {
        m_worker->stopThread();
        m_thread.wait();
        g_deviceWrite = false;
        delete m_worker;
    }

    KiteCommsThread *worker() const { return m_worker; }

    // Runs the event loop until `done` holds or `ms` have passed.
    // An interrupt ends the wait unless it is for a step to end.
    bool waitUntil(const std::function<bool()> &done, int ms, bool interruptible = true)
    {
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

    bool connected() const
    {
        const int mode = m_worker->usbCommsMode();
        return mode == KiteCommsThread::DfuBootloader || m_worker->isConnected();
    }
    int infoSinceConnect() const { return m_infoSinceConnect; }

    // The information of the connected device is complete.
    bool informationRead(int modelId) const
    {
        const int mode = m_worker->usbCommsMode();
        if (mode == KiteCommsThread::DfuBootloader)
            return true;
        if (!m_worker->isConnected())
            return false;
        int wanted = KiteCommsThread::InfoRadio1Version | KiteCommsThread::InfoRadio2Version
            | KiteCommsThread::InfoRegion;
        if (mode == KiteCommsThread::ApiDevice) {
            bool controller = false, usb = false, video = false;
            modelUpgradeRows(modelId, &controller, &usb, &video);
            wanted |= KiteCommsThread::InfoModel | (controller ? KiteCommsThread::InfoControllerVersion : 0)
                | (video ? KiteCommsThread::InfoVideoProcessorVersion : 0)
                | (usb ? KiteCommsThread::InfoUsbDriverVersion : 0);
        }
        return (m_infoSinceConnect & wanted) == wanted;
    }

    QList<QPair<bool, int>> reports;
    int connections = 0;          // connection reports so far
    int connectionsAtReport = 0;  // ... when the last upgrade step was reported
    int infoSinceMark = 0;        // information read since that report (or the last loss)

private:
    void progress(qlonglong done, qlonglong total, int id)
    {
        const Component *c = componentOfBit(id);
        if (id == KiteCommsThread::FileControllerDfu && done < 0) {
            m_out << "controller: waiting for the bootloader: power cycle the device while holding down its "
                     "reset button\n";
            m_out.flush();
            return;
        }
        if (id == KiteCommsThread::FileRadioRestarting || id == KiteCommsThread::FileRadioBack) {
            m_out << (id == KiteCommsThread::FileRadioBack ? "radio: back\n" : "radio: restarting\n");
            m_out.flush();
            return;
        }
        if (!c)
            return;
        m_timer.progress(id, done, total, m_clock.elapsed());
        const int percent = total > 0 ? int(done * 100 / total) : 0;
        // One line per tenth, and one at least every ten seconds of a long step.
        const qint64 now = m_clock.elapsed();
        if (id == m_lastId && percent / 10 == m_lastPercent / 10 && now - m_lastLineAt < 10000)
            return;
        m_lastId = id;
        m_lastPercent = percent;
        m_lastLineAt = now;
        m_out << c->name << ": " << percent << "% (" << done << " / " << total << ")";
        const QString timing = m_timer.text(now);
        if (!timing.isEmpty())
            m_out << ", " << timing.left(1).toLower() + timing.mid(1);
        m_out << '\n';
        m_out.flush();
    }

    QTextStream &m_out;
    QThread m_thread;
    KiteCommsThread *m_worker = nullptr;
    int m_infoSinceConnect = 0;
    StepTimer m_timer;
    QElapsedTimer m_clock;
    int m_lastId = -1;
    int m_lastPercent = -1;
    qint64 m_lastLineAt = 0;
};

struct Shown {
    QString model, serial;
    QString texts[kFirmwareComponentCount];
};

// The device's texts as KiteManager's Upgrade tab has them.
Shown shownTexts(KiteCommsThread *worker, int infoMask)
{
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
    QString raw[kFirmwareComponentCount];
    auto read = [&](int bit) { return (infoMask & bit) != 0; };
    raw[int(FirmwareComponent::Controller)] =
        !controller ? QStringLiteral("N/A")
        : read(KiteCommsThread::InfoControllerVersion)
            ? reportedVersionText(FirmwareComponent::Controller, worker->controllerVersion(), second)
            : (second ? notRead : QStringLiteral("Unknown"));
    raw[int(FirmwareComponent::VideoProcessor)] =
        !video ? QStringLiteral("N/A")
        : read(KiteCommsThread::InfoVideoProcessorVersion)
            ? reportedVersionText(FirmwareComponent::VideoProcessor, worker->videoProcessorVersion(), second)
            : notRead;
    raw[int(FirmwareComponent::UsbDriver)] =
        !usb ? QStringLiteral("N/A")
        : read(KiteCommsThread::InfoUsbDriverVersion)
            ? reportedVersionText(FirmwareComponent::UsbDriver, worker->usbDriverVersion(), second)
            : notRead;
    const QByteArray radio = worker->radioVersions();
    raw[int(FirmwareComponent::Radio1)] =
        read(KiteCommsThread::InfoRadio1Version)
            ? reportedVersionText(FirmwareComponent::Radio1, radio.left(3), second) : notRead;
    raw[int(FirmwareComponent::Radio2)] =
        read(KiteCommsThread::InfoRadio2Version)
            ? reportedVersionText(FirmwareComponent::Radio2, radio.mid(3, 4), second) : notRead;
    raw[int(FirmwareComponent::Storage)] = QStringLiteral("N/A");
    if (raw[int(FirmwareComponent::VideoProcessor)] == QLatin1String("0.0.0")) {
        raw[int(FirmwareComponent::Radio1)] = QStringLiteral("0.0.0");
        raw[int(FirmwareComponent::Radio2)] = QStringLiteral("0.0.0.0");
    }
    for (const Component &c : Components)
        shown.texts[int(c.component)] =
            shownVersionText(c.component, raw[int(c.component)], raw[int(FirmwareComponent::VideoProcessor)]);
    return shown;
}

void printInfo(QTextStream &out, KiteCommsThread *worker, int infoMask)
{
    const int mode = worker->usbCommsMode();
    out << "connection: " << modeText(mode) << '\n';
    if (mode == KiteCommsThread::DfuBootloader && worker->modelInfo().modelId <= 0) {
        out.flush();
        return;
    }
    const Shown shown = shownTexts(worker, infoMask);
    out << "model: " << shown.model << '\n';
    out << "serial: " << shown.serial << '\n';
    static const char *const Labels[] = {"controller", "video processor", "usb driver", "radio 1", "radio 2"};
    for (int i = 0; i < 5; ++i)
        out << Labels[i] << ": " << shown.texts[i] << '\n';
    const int side = isApiModel(worker->modelInfo().modelId) ? modelSide(worker->modelInfo().modelId) : worker->side();
    out << "side: " << (side == 1 ? "TX" : side == 2 ? "RX" : "not read") << '\n';
    out << "region: "
        << ((infoMask & KiteCommsThread::InfoRegion) ? QString::number(worker->region()) : QStringLiteral("not read"))
        << '\n';
    out.flush();
}

class Command {
public:
    Command(const Arguments &args, const KitectlOptions &options, QTextStream &out, QTextStream &err)
        : m_args(args), m_options(options), m_out(out), m_err(err)
    {
    }

    int run()
    {
        if (m_args.command == QLatin1String("upgrade") && !readPackage())
            return 2;
        const QString utils = m_args.utils.isEmpty() ? m_options.defaultUtilsDir : m_args.utils;
        Session session(m_out, utils, m_args.verbose);
        m_session = &session;
        if (m_args.modelId > 0) {
            ModelInfo record;
            record.modelId = m_args.modelId;
            record.serialNumber = quint32(m_args.modelId) * 100000u;
            session.worker()->setModelInfoOverride(record, true);
        }
        const int deviceWait = m_args.waitMs > 0 ? m_args.waitMs : m_options.deviceWaitMs;
        if (!session.waitUntil([&] { return session.connected(); }, deviceWait)) {
            m_err << "kitectl: no device found\n";
            return 1;
        }
        // A second-generation device names its model; wait for it first.
        session.waitUntil([&] { return session.informationRead(session.worker()->modelInfo().modelId); }, deviceWait);
        if (m_args.command == QLatin1String("info")) {
            printInfo(m_out, session.worker(), session.infoSinceConnect());
            return 0;
        }
        return upgrade();
    }

private:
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
        if (!m_info.packagePublicKey.isEmpty()) {
            const SignatureCheck check = checkPackageSignature(m_info.entries, m_info.packagePublicKey);
            if (check != SignatureCheck::Valid) {
                m_err << "kitectl: " << m_args.package
                      << (check == SignatureCheck::Missing ? " is not signed\n" : " has no valid signature\n");
                return false;
            }
        }
        const PackageEntry *manifest = m_info.findPackageEntry(QStringLiteral("packageinfo.json"));
        if (!manifest || !m_info.parsePackageManifest(manifest->data)) {
            m_err << "kitectl: " << m_args.package << " has no upgrade manifest\n";
            return false;
        }
        return true;
    }

    // What can be written on this link.
    bool servable(const Component &c, int mode) const
    {
        bool controller = false, usb = false, video = false;
        modelUpgradeRows(m_session->worker()->modelInfo().modelId, &controller, &usb, &video);
        switch (c.component) {
        case FirmwareComponent::Controller:
            return controller;
        case FirmwareComponent::VideoProcessor:
            return video && mode == KiteCommsThread::ApiDevice;
        case FirmwareComponent::UsbDriver:
            return usb && mode == KiteCommsThread::ApiDevice;
        default:
            return mode != KiteCommsThread::DfuBootloader;
        }
    }

    int upgrade()
    {
        KiteCommsThread *worker = m_session->worker();
        const int mode = worker->usbCommsMode();
        const ModelInfo model = worker->modelInfo();
        if (!modelUpgradeRows(model.modelId, nullptr, nullptr, nullptr)) {
            m_err << "kitectl: the device does not name its model on this link; give it with --model\n";
            return 2;
        }
        const QByteArray manifest = m_info.findPackageEntry(QStringLiteral("packageinfo.json"))->data;
        m_info.clearPlan();
        m_info.planComponents(manifest, model.modelId, model.hwRevision);
        const QString device = QStringLiteral("%1 rev %2").arg(modelDisplayName(model.modelId))
                                   .arg(hasRevisionLetter(model.hwRevision) ? QString(revisionLetter(model.hwRevision))
                                                                            : QStringLiteral("@"));
        if (!m_info.isDeviceSupported(model.modelId, model.hwRevision)) {
            m_err << "kitectl: package " << m_info.packageVersion << " does not serve " << device << '\n';
            return 2;
        }
        const Shown shown = shownTexts(worker, m_session->infoSinceConnect());

        // The components to write.
        QList<const Component *> chosen;
        for (const Component &c : Components) {
            const ComponentPlan &plan = m_info.component(c.component);
            const bool named = m_args.only.isEmpty()
                ? false
                : std::any_of(m_args.only.begin(), m_args.only.end(),
                              [&c](const QString &n) { return componentNamed(n) == &c; });
            if (!m_args.only.isEmpty() && !named)
                continue;
            if (plan.plannedFile.isEmpty() || !servable(c, mode)) {
                if (named) {
                    m_err << "kitectl: the package has no " << c.name << " for " << device << " on this link\n";
                    return 2;
                }
                continue;
            }
            if (named || !isComponentUpToDate(c.component, shown.texts[int(c.component)], plan.plannedVersion))
                chosen << &c;
        }

        m_out << "package " << m_info.packageVersion << " for " << device << " (" << modeText(mode) << ")\n";
        for (const Component &c : Components) {
            const ComponentPlan &plan = m_info.component(c.component);
            if (plan.plannedFile.isEmpty())
                continue;
            m_out << "  " << QString::fromLatin1(c.name).leftJustified(16) << shown.texts[int(c.component)]
                  << " -> " << plan.plannedVersion << "  "
                  << (chosen.contains(&c) ? "upgrade" : servable(c, mode) ? "up to date" : "not on this link")
                  << '\n';
        }
        m_out.flush();
        if (chosen.isEmpty()) {
            m_out << "nothing to upgrade\n";
            return 0;
        }

        // The window's ordering rules.
        auto has = [&chosen](FirmwareComponent f) {
            return std::any_of(chosen.begin(), chosen.end(), [f](const Component *c) { return c->component == f; });
        };
        if (shown.texts[int(FirmwareComponent::VideoProcessor)] == QLatin1String("Not programmed")
            && !has(FirmwareComponent::VideoProcessor)
            && (has(FirmwareComponent::UsbDriver) || has(FirmwareComponent::Radio1) || has(FirmwareComponent::Radio2)
                || has(FirmwareComponent::Storage))) {
            m_err << "kitectl: upgrade the video processor before the USB driver, radio 1, radio 2 or storage\n";
            return 2;
        }
        if (m_info.component(FirmwareComponent::Radio1).plannedFile.isEmpty() == false
            && (shown.texts[int(FirmwareComponent::Radio1)] == QLatin1String("Not programmed")
                || shown.texts[int(FirmwareComponent::Radio1)] == QLatin1String("Unknown"))
            && !has(FirmwareComponent::Radio1) && (has(FirmwareComponent::Radio2) || has(FirmwareComponent::Storage))) {
            m_err << "kitectl: upgrade radio 1 before radio 2 or storage\n";
            return 2;
        }

        KiteCommsThread::UpgradeBatch batch;
        int bits = 0;
        auto image = [this](FirmwareComponent f) {
            const PackageEntry *e = m_info.findPackageEntry(m_info.component(f).plannedFile);
            return e ? &e->data : nullptr;
        };
        for (const Component *c : chosen) {
            const QByteArray *data = image(c->component);
            switch (c->component) {
            case FirmwareComponent::Controller:
                batch.controller = data;
                batch.controllerThroughDfu = mode != KiteCommsThread::ApiDevice;
                bits |= batch.controllerThroughDfu ? KiteCommsThread::FileControllerDfu : c->bit;
                continue;
            case FirmwareComponent::VideoProcessor:
                batch.videoProcessor = data;
                break;
            case FirmwareComponent::UsbDriver:
                batch.usbDriver = data;
                break;
            case FirmwareComponent::Radio1:
                batch.radio1 = data;
                batch.radio1Loader = image(FirmwareComponent::Radio1Loader);
                break;
            case FirmwareComponent::Radio2:
                batch.radio2 = data;
                break;
            default:
                batch.storage = data;
                break;
            }
            bits |= c->bit;
        }
        return runBatch(batch, bits, chosen, mode);
    }

    int runBatch(const KiteCommsThread::UpgradeBatch &batch, int bits, const QList<const Component *> &chosen,
                 int mode)
    {
        Session &s = *m_session;
        KiteCommsThread *worker = s.worker();
        g_deviceWrite = true;
        worker->requestUpgrades(batch);
        int reported = 0;
        int succeeded = 0;
        bool failed = false;
        auto idle = [worker] { return worker->upgradeRequests() == 0 && !worker->upgradeRunning(); };
        auto done = [&] {
            while (reported < s.reports.size()) {
                const QPair<bool, int> r = s.reports.at(reported++);
                if (r.first)
                    succeeded |= r.second;
                else
                    failed = true;
            }
            return failed || ((succeeded & bits) == bits && idle());
        };
        // A step may take minutes; only the device's silence ends the wait.
        while (!s.waitUntil(done, 3600000)) {
            if (g_interrupted) {
                m_out << "cancelling after the running step...\n";
                m_out.flush();
                worker->clearUpgradeRequests();
                s.waitUntil(idle, 600000, false);
                m_err << "kitectl: cancelled\n";
                return 1;
            }
        }
        if (failed) {
            s.waitUntil(idle, 600000, false);
            m_err << "kitectl: the upgrade failed\n";
            return 1;
        }

        g_deviceWrite = false;
        // Back from the restart that ends the batch, and read again.
        m_out << "waiting for the device to come back...\n";
        m_out.flush();
        const int returnWait = m_args.waitMs > 0 ? m_args.waitMs : m_options.returnWaitMs;
        int versionBits = 0;
        for (const Component *c : chosen)
            versionBits |= c->infoBit;
        // A second-generation batch ends in a restart, a flashed controller
        // starts anew: the device must have been away and be back.  A
        // first-generation radio is read again on the same connection.
        const bool restarts = mode == KiteCommsThread::ApiDevice || mode == KiteCommsThread::DfuBootloader
            || (bits & KiteCommsThread::FileControllerDfu);
        const bool back = s.waitUntil([&] {
            const int now = worker->usbCommsMode();
            if (!worker->isConnected() || (now != KiteCommsThread::ApiDevice && now != KiteCommsThread::Radio1Device))
                return false;
            if (restarts && s.connections == s.connectionsAtReport)
                return false;
            int wanted = versionBits;
            if (now == KiteCommsThread::ApiDevice)
                wanted |= KiteCommsThread::InfoModel;
            else
                wanted &= KiteCommsThread::InfoRadio1Version | KiteCommsThread::InfoRadio2Version;
            const int read = restarts ? s.infoSinceConnect() : s.infoSinceMark;
            return (read & wanted) == wanted;
        }, returnWait);
        if (!back) {
            m_err << "kitectl: the device did not come back\n";
            return 1;
        }

        const Shown after = shownTexts(worker, restarts ? s.infoSinceConnect() : s.infoSinceMark);
        bool matches = true;
        for (const Component *c : chosen) {
            if (!c->infoBit)
                continue;
            const QString &planned = m_info.component(c->component).plannedVersion;
            const QString &now = after.texts[int(c->component)];
            const bool same = isComponentUpToDate(c->component, now, planned);
            m_out << c->name << ": " << now << (same ? "\n" : QStringLiteral(", not %1 as the package has\n").arg(planned));
            matches = matches && same;
        }
        m_out.flush();
        if (!matches) {
            m_err << "kitectl: the device reports other versions than the package installs\n";
            return 1;
        }
        m_out << "upgrade complete\n";
        return 0;
    }

    const Arguments &m_args;
    const KitectlOptions &m_options;
    QTextStream &m_out;
    QTextStream &m_err;
    FirmwareInfo m_info;
    Session *m_session = nullptr;
};

}  // namespace

void kitectlInterrupt()
{
    g_interrupted = true;
}

bool kitectlSignal(int signal)
{
    const bool again = g_interrupted.exchange(true);
    if (signal == SIGINT && !again)
        return false;
    if (!g_deviceWrite)
        return true;
    static const char text[] = "kitectl: a device write is in progress: it is finished first, then kitectl stops\n";
    ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
    return false;
}

int kitectlMain(const QStringList &arguments, QTextStream &out, QTextStream &err, const KitectlOptions &options)
{
    g_interrupted = false;
    Arguments args;
    try {
        args = parse(arguments);
    } catch (const UsageError &e) {
        err << "kitectl: " << e.message << "\nTry 'kitectl --help'.\n";
        return 2;
    }
    if (args.help) {
        out << Usage;
        return 0;
    }
    return Command(args, options, out, err).run();
}
