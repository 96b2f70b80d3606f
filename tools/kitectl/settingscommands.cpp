/*
 * Runs the commands that read or change a connected unit. The arguments are parsed first, then a
 * worker is started and the command waits until the unit's radio answers. Requests are posted to
 * the worker, and its signals are appended to an event list in the order they arrive; a command
 * notes the list's length before it posts and runs the event loop until a matching later entry
 * appears, so an older result cannot be taken for the new one. `set` checks every change before
 * the first is sent, then applies them in turn and compares what the unit reads back.
 */
#include "settingscommands.h"

#include "channeltables.h"
#include "kitecommsthread.h"
#include "kitectl.h"
#include "modelcatalogue.h"
#include "pairtext.h"
#include "settingrules.h"
#include "unitrecord.h"
#include "unitlist.h"
#include "workerhost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace {

using Info = KiteCommsThread;

// Thrown by parse() and turned into a message and exit code 2 by kitectlSettingsMain(), before a
// worker exists.
class UsageError {
public:
    explicit UsageError(QString text) : message(std::move(text)) {}
    QString message;
};

// ---------------------------------------------------------------- keys

struct KeyRow {
    SettingKey key;
    const char *name;
    int requestBit;   // its setFinished bit
    int readBackBit;  // the deviceInfoChanged bit of its re-read; 0: the unit does not report it again
};

// The order here is the order of the text lines when `get` is given no keys. Bandwidth and
// channels share one bit because a single worker request carries both, so an event with that bit
// does not tell which of the two was asked for.
const KeyRow Keys[] = {
    {SettingKey::Region, "region", Info::InfoRegion, Info::InfoRegion},
    {SettingKey::Bandwidth, "bandwidth", Info::InfoFreqChannels, Info::InfoFreqChannels},
    {SettingKey::Channels, "channels", Info::InfoFreqChannels, Info::InfoFreqChannels},
    {SettingKey::TxName, "tx-name", Info::InfoTxName, Info::InfoTxName},
    // Never read from the device.
    {SettingKey::Fan, "fan", Info::InfoFanMode, 0},
    // Read only when the unit connects.
    {SettingKey::AudioPhase, "audio-phase", Info::InfoAudioPhase, 0},
    {SettingKey::HighQuality, "hq-mode", int(Info::InfoHighQuality), int(Info::InfoHighQuality)},
};

// The match is exact, case included. The pointer leads into the static table, so it stays valid
// for the whole run; null means an unknown name. parse() refuses unknown names, which is why later
// callers use the result without a test.
const KeyRow *keyNamed(const QString &name)
{
    for (const KeyRow &row : Keys)
        if (name == QLatin1String(row.name))
            return &row;
    return nullptr;
}

// ---------------------------------------------------------------- arguments

struct Arguments {
    QString command;
    QStringList items;  // keys, KEY=VALUE, key names or console lines
    bool json = false;
    // 0 means that --model was not given.
    int modelId = 0;
    // In milliseconds, though --wait is given in seconds; -1 leaves the choice to
    // KitectlOptions::deviceWaitMs.
    int waitMs = -1;
    bool verbose = false;
    QString device;     // --device as given
    UnitChoice choice;  // what it names
};

const char *const Commands[] = {"get", "set", "key", "console", "pair"};

// Options that take a value, so that the command word is found after them.
bool takesValue(const QString &arg)
{
    // An option that takes a value has to be listed here as well as handled in parse(), or
    // commandWord() would take its value for the command.
    return arg == QLatin1String("--model") || arg == QLatin1String("--wait") || arg == QLatin1String("--device");
}

// Finds the first argument that is neither an option nor an option's value: `--wait 5 get` skips
// the 5 and gives `get`. The result is empty when there is no such word.
QString commandWord(const QStringList &args)
{
    for (int i = 0; i < args.size(); ++i) {
        if (takesValue(args.at(i))) {
            ++i;
            continue;
        }
        if (!args.at(i).startsWith(QLatin1Char('-')))
            return args.at(i);
    }
    return QString();
}

// Works in two passes. The command word is found first, because --json is accepted or refused by
// it wherever the option stands; then the arguments are sorted into options and items. Only what
// can be judged without a unit is checked at the end: names, but not the values given to them.
Arguments parse(const QStringList &args)
{
    Arguments a;
    a.command = commandWord(args);
    bool commandSeen = false;
    bool onlyLines = false;  // after "--": console lines that start with '-'
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args.at(i);
        // Only the first "--" is swallowed. A second one finds `onlyLines` already set and is kept
        // as an ordinary word, so a console line may itself be "--".
        if (!onlyLines && arg == QLatin1String("--")) {
            onlyLines = true;
        } else if (!onlyLines && arg == QLatin1String("--json") && a.command == QLatin1String("get")) {
            // With any other command the test above fails and --json ends up as an unknown option.
            a.json = true;
        } else if (!onlyLines && (arg == QLatin1String("-v") || arg == QLatin1String("--verbose"))) {
            a.verbose = true;
        } else if (!onlyLines && takesValue(arg)) {
            if (i + 1 >= args.size())
                throw UsageError(QStringLiteral("%1 needs a value").arg(arg));
            // Taken as it stands, even with a leading '-': `--wait -5` is refused by the range
            // test below and not as an unknown option.
            const QString value = args.at(++i);
            if (arg == QLatin1String("--device")) {
                // The text is kept beside the parsed choice for the message when no unit matches.
                a.device = value;
                if (!parseUnitChoice(value.toStdString(), &a.choice))
                    throw UsageError(QStringLiteral("--device takes a port (1-4.2) or a serial number, not %1").arg(value));
                continue;
            }
            bool ok = false;
            const int number = value.toInt(&ok);
            if (arg == QLatin1String("--model")) {
                if (!ok || !knownModelIds().contains(number))
                    throw UsageError(QStringLiteral("--model takes a model id of the product line"));
                a.modelId = number;
            } else {
                if (!ok || number < 1 || number > 3600)
                    throw UsageError(QStringLiteral("--wait takes a number of seconds from 1 to 3600"));
                // At most 3600 * 1000 = 3,600,000, which fits an int with room to spare.
                a.waitMs = number * 1000;
            }
        } else if (!onlyLines && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            throw UsageError(QStringLiteral("unknown option %1").arg(arg));
        } else if (!commandSeen) {
            // The first ordinary word is the command, which commandWord() has already found, so it
            // is dropped here and does not become an item.
            commandSeen = true;
        } else {
            a.items << arg;
        }
    }
    // Names are checked now so that a typing error is reported at once and not after the wait for
    // a device.
    if (a.command == QLatin1String("get")) {
        for (const QString &name : a.items)
            if (!keyNamed(name))
                throw UsageError(QStringLiteral("unknown key %1").arg(name));
    } else if (a.command == QLatin1String("set")) {
        if (a.items.isEmpty())
            throw UsageError(QStringLiteral("set takes KEY=VALUE"));
        for (const QString &item : a.items) {
            // The first '=' divides key and value, so `tx-name=A=B` sets the name A=B. The test
            // below refuses both a missing '=' (-1) and an empty key (0); an empty value passes
            // and is left to Command::check().
            const int equals = item.indexOf(QLatin1Char('='));
            if (equals <= 0)
                throw UsageError(QStringLiteral("set takes KEY=VALUE, not %1").arg(item));
            if (!keyNamed(item.left(equals)))
                throw UsageError(QStringLiteral("unknown key %1").arg(item.left(equals)));
        }
    } else if (a.command == QLatin1String("pair")) {
        if (!a.items.isEmpty())
            throw UsageError(QStringLiteral("pair takes no arguments"));
    } else if (a.command == QLatin1String("key")) {
        if (a.items.isEmpty())
            throw UsageError(QStringLiteral("key takes the name of a key"));
        for (const QString &name : a.items)
            if (!irKeyNamed(name))
                throw UsageError(QStringLiteral("unknown key %1").arg(name));
    }
    return a;
}

// ---------------------------------------------------------------- the unit

// The worker in its thread, what it reported in order, and the one place
// where the unit is opened.
class UnitSession : public QObject {
public:
    // Finished carries the outcome of a request. InfoChanged says that the values named by `bits`
    // were read again; its `succeeded` is true and has no meaning.
    struct Event {
        enum Kind { Finished, InfoChanged } kind;
        bool succeeded;
        int bits;
    };

    // The handlers are connected before open() starts the worker, so no early signal is missed.
    // With `this` as context, signals emitted in the worker's thread are delivered through the
    // caller's event loop; the lists therefore need no lock, but they do not grow while no loop
    // runs.
    UnitSession(QTextStream &out, bool verbose) : m_out(out), m_verbose(verbose)
    {
        m_worker = m_host.worker();
        // For a second-generation device this takes back the record that open() made from --model.
        connect(m_worker, &KiteCommsThread::connectionChange, this, [this](bool on, int mode) {
            // A second-generation device names its own model, as the window lets it.
            if (on && mode == KiteCommsThread::ApiDevice)
                m_worker->setModelInfoOverride(ModelInfo(), false);
        });
        connect(m_worker, &KiteCommsThread::setFinished, this,
                [this](bool ok, int bits) { m_events.append({Event::Finished, ok, bits}); });
        connect(m_worker, &KiteCommsThread::deviceInfoChanged, this,
                [this](int bits) { m_events.append({Event::InfoChanged, true, bits}); });
        connect(m_worker, &KiteCommsThread::sendDebugOutput, this, [this](const QString &line) {
            // Kept whether or not it is printed: console() looks through these lines for the
            // outcome of its command.
            m_log.append(line);
            if (m_verbose)
                m_out << "log: " << line << (line.endsWith(QLatin1Char('\n')) ? "" : "\n");
        });
    }
    // The worker is stopped in the body, while the lists its handlers append to still exist. They
    // are declared after m_host and would be destroyed before it.
    ~UnitSession() override { m_host.stop(); }

    KiteCommsThread *worker() const { return m_worker; }
    const QVector<Event> &events() const { return m_events; }
    const QStringList &log() const { return m_log; }

    // Starts the worker and waits for a unit whose radio answers: the one
    // chosen by port or serial number, if one is; not one that another
    // process drives.
    bool open(const UnitChoice &choice, int modelId, int waitMs)
    {
        // The choice and the override are handed over before the worker starts, so that it does
        // not begin looking for a unit without them.
        m_worker->setUnitChoice(choice);
        if (modelId > 0) {
            ModelInfo record;
            record.modelId = modelId;
            // Not the unit's own number but one made from the model id by adding five zeros: 123
            // gives 12300000.
            record.serialNumber = quint32(modelId) * 100000u;
            m_worker->setModelInfoOverride(record, true);
        }
        m_host.start();
        // A unit in use elsewhere ends the wait early, so the user is not kept for the whole time.
        // reachable() is then asked again because it alone means success; on false, run() learns
        // the reason from unitInUse().
        return waitUntil([this] { return reachable() || !m_worker->unitInUse().isEmpty(); }, waitMs) && reachable();
    }

    // From here on the job is this unit's: after a restart only it is taken
    // back (by serial number, a first-generation unit by its port).
    void bind() { m_worker->bindUnit(); }

    // Connected and the radio's application answers, as the window checks
    // before it sends anything.
    bool reachable() const
    {
        // The list is tested for being empty before its first byte is read. A first byte of 0
        // counts as no answer, even on an open connection.
        const QByteArray radio = m_worker->radioVersions();
        return m_worker->isConnected() && !radio.isEmpty() && quint8(radio.at(0)) != 0;
    }

    // Built anew from the worker on each call, so early in a session the model id can still be 0.
    // The side follows from the model id for an API model and otherwise from what the worker has
    // read; settingsRead() waits for the Side item only in the second case.
    UnitKind unit() const
    {
        UnitKind u;
        u.radioLink = m_worker->usbCommsMode() == KiteCommsThread::Radio1Device;
        u.modelId = m_worker->modelInfo().modelId;
        u.side = isApiModel(u.modelId) ? modelSide(u.modelId) : m_worker->side();
        return u;
    }

    // Runs the event loop until `done` holds, `ms` have passed or Ctrl-C
    // (unless the wait is for a request in flight).
    bool waitUntil(const std::function<bool()> &done, int ms, bool interruptible = true)
    {
        // `done` is tested before the time and before Ctrl-C, so a condition that already holds
        // gives true at once, even after an interrupt.
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms || (interruptible && kitectlInterrupted()))
                return false;
            // The worker's queued signals arrive while this loop runs. It ends after about 20 ms,
            // so `done`, the time and Ctrl-C are looked at some fifty times a second.
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

private:
    QTextStream &m_out;
    bool m_verbose;
    WorkerHost m_host;
    KiteCommsThread *m_worker = nullptr;
    // Only appended to, so an index taken before a request stays a valid place to start searching
    // from.
    QVector<Event> m_events;
    QStringList m_log;
};

// What must have been read before the unit's settings are shown or
// checked: the model on a second-generation link, the side, and every
// setting of the unit that the worker reads.
bool settingsRead(const UnitSession &session)
{
    // The wanted set is worked out again on each call from what is known of the unit at that
    // moment. It can grow while the caller waits: once the model id arrives, the settings that
    // model has are added.
    const DeviceState::Snapshot s = session.worker()->deviceSnapshot();
    const UnitKind u = session.unit();
    DeviceState::Items wanted = DeviceState::Radio1Version | DeviceState::Region;
    if (!u.radioLink)
        wanted |= DeviceState::Model;
    if (!isApiModel(u.modelId))
        wanted |= DeviceState::Side;
    if (unitHasSetting(SettingKey::Channels, u))
        wanted |= DeviceState::Channels;
    if (unitHasSetting(SettingKey::Bandwidth, u))
        wanted |= DeviceState::Bandwidth;
    if (unitHasSetting(SettingKey::TxName, u))
        wanted |= DeviceState::TxName;
    if (unitHasSetting(SettingKey::HighQuality, u))
        wanted |= DeviceState::HighQuality;
    // All wanted bits must be there, not just some of them. Off the radio link a model id is
    // needed too, since it decides which settings the unit has; on the radio link it may stay 0,
    // because such a unit has one only through --model.
    return session.reachable() && (s.retrieved & wanted) == wanted && (u.radioLink || u.modelId > 0);
}

// ---------------------------------------------------------------- values

// The channel dialog's rows for the cached list, in the view the dialog
// would open: 20 MHz only on a unit that already uses it.
struct ChannelView {
    // The region's channels. `rows` is what the user sees of them, with the on and off state;
    // post() needs both to build the list it sends.
    QVector<ChannelEntry> table;
    QVector<ChannelRow> rows;
    bool api = false;
    bool view20MHz = false;
};

// The region is a parameter of its own and need not be the unit's present one: check() passes the
// region that an earlier change on the same command line will set. For a first-generation unit the
// bandwidth has no influence and `view20MHz` stays false.
ChannelView channelView(const UnitKind &u, int region, const ChannelTable &cached, int bandwidth)
{
    ChannelView v;
    v.api = usesApiForms(u);
    if (v.api) {
        v.view20MHz = bandwidth == 1;
        v.table = apiChannelTable(region);
        v.rows = apiChannelRows(v.table, cached.table, cached.count, v.view20MHz);
    } else {
        v.table = firstGenChannelTable(region);
        v.rows = firstGenChannelRows(v.table, cached.table);
    }
    return v;
}

QList<int> enabledChannels(const QVector<ChannelRow> &rows, bool enabled = true)
{
    QList<int> out;
    for (const ChannelRow &row : rows)
        if (row.enabled == enabled)
            out << row.frequency;
    return out;
}

// The same comma form that `set channels=` takes, so what `get` prints can be given back. An empty
// list gives an empty text.
QString numbersText(const QList<int> &numbers)
{
    QStringList parts;
    for (int n : numbers)
        parts << QString::number(n);
    return parts.join(QLatin1Char(','));
}

// Only 1 stands for 20 MHz; any other value is shown as 40 MHz.
QString bandwidthName(int bandwidth)
{
    return bandwidth == 1 ? QStringLiteral("20 MHz") : QStringLiteral("40 MHz");
}

// A mode by its list index or its name as the dialog lists it.
int modeValue(const QStringList &names, const QString &text)
{
    // Text that is a number counts only as an index: with three names "2" gives 2, while "3" gives
    // -1 and is not tried as a name.
    bool number = false;
    const int value = text.trimmed().toInt(&number);
    if (number)
        return value >= 0 && value < names.size() ? value : -1;
    for (int i = 0; i < names.size(); ++i)
        if (names.at(i).compare(text.trimmed(), Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Keys without a list of modes give an empty list, with which modeValue() accepts nothing.
QStringList namesOf(SettingKey key)
{
    switch (key) {
    case SettingKey::Fan:
        return fanModeNames();
    case SettingKey::AudioPhase:
        return audioPhaseNames();
    case SettingKey::HighQuality:
        return highQualityNames();
    default:
        return {};
    }
}

// One setting as it will be sent, checked whole before anything is.
struct Change {
    // Points into Keys and is not owned.
    const KeyRow *row = nullptr;
    QString text;        // KEY=VALUE as given
    int value = -1;      // region code, mode, bandwidth byte
    QString name;        // TX name
    QList<int> channels; // channels to be enabled, in the dialog's numbers
    // When false, post() leaves the channels on and off as the worker last read them.
    bool channelsGiven = false;
    // Says that `value` holds a bandwidth. That can be so in a channels change too, because set()
    // merges a neighbouring bandwidth into it; without one its value is still -1.
    bool bandwidthGiven = false;
};

// ---------------------------------------------------------------- commands

class Command {
public:
    Command(const Arguments &args, const KitectlOptions &options, QTextStream &out, QTextStream &err)
        : m_args(args), m_options(options), m_out(out), m_err(err), m_record(err)
    {
    }

    // The order saves the user time and keeps the unit untouched on a bad call: console lines are
    // read and judged first, then the number of units plugged in, and only then is a unit opened.
    // The commands run while the session lives, and leaving by any return stops the worker.
    int run()
    {
        QStringList lines;
        if (m_args.command == QLatin1String("console") && !consoleLines(&lines))
            return 2;
        if (kitectlSeveralUnits(m_args.choice, m_err))
            return 2;
        UnitSession session(m_out, m_args.verbose);
        // Points to a local object, so the other methods may use s() only while run() is active.
        m_session = &session;
        const int wait = m_args.waitMs > 0 ? m_args.waitMs : m_options.deviceWaitMs;
        m_wait = wait;
        // Written to `err` to keep `out` for results, and flushed because the wait that follows
        // can be long.
        m_err << "waiting for the device...\n";
        m_err.flush();
        if (!session.open(m_args.choice, m_args.modelId, wait)) {
            // Ctrl-C also makes open() return false, so it is asked about first; otherwise a
            // cancel would be reported as a missing device.
            if (kitectlInterrupted())
                return cancelled(QStringList());
            const QString inUse = session.worker()->unitInUse();
            if (!inUse.isEmpty())
                m_err << "kitectl: " << inUse << '\n';
            else if (m_args.choice.chosen())
                m_err << "kitectl: no unit matches --device " << m_args.device << " whose radio answers\n";
            else
                m_err << "kitectl: no device whose radio answers was found\n";
            return 1;
        }
        // Done before any request, so that a restart in the middle of a job cannot move the rest
        // of it to another unit.
        session.bind();
        // key, console and pair need only a radio that answers. They go ahead here without waiting
        // for the settings, which get and set depend on.
        if (m_args.command == QLatin1String("key"))
            return keys();
        if (m_args.command == QLatin1String("console"))
            return console(lines);
        if (m_args.command == QLatin1String("pair"))
            return pair();
        // The time starts anew: with --wait 5, opening the unit and reading its settings may take
        // 5 s each.
        if (!session.waitUntil([&] { return settingsRead(session); }, wait)) {
            if (kitectlInterrupted())
                return cancelled(QStringList());
            m_err << "kitectl: the unit's settings were not read within " << wait / 1000 << " s; nothing was sent\n";
            return 1;
        }
        return m_args.command == QLatin1String("get") ? get() : set();
    }

private:
    UnitSession &s() { return *m_session; }

    int cancelled(const QStringList &applied)
    {
        m_err << "kitectl: cancelled; applied: " << appliedText(applied) << '\n';
        return 130;
    }

    static QString appliedText(const QStringList &applied)
    {
        return applied.isEmpty() ? QStringLiteral("none") : applied.join(QStringLiteral(", "));
    }

    // ------------------------------------------------------------ get

    int get()
    {
        const UnitKind u = s().unit();
        QList<const KeyRow *> wanted;
        if (m_args.items.isEmpty()) {
            for (const KeyRow &row : Keys)
                if (unitHasSetting(row.key, u))
                    wanted << &row;
        } else {
            for (const QString &name : m_args.items) {
                // Not null, since parse() has refused unknown names.
                const KeyRow *row = keyNamed(name);
                // Whether a key exists for this model is known only now. Nothing has been printed
                // yet, so a refusal leaves no partial answer on `out`.
                if (!unitHasSetting(row->key, u)) {
                    m_err << "kitectl: " << unitName(u) << " has no " << name << '\n';
                    return 2;
                }
                wanted << row;
            }
        }
        KiteCommsThread *w = s().worker();
        const DeviceState::Snapshot snap = w->deviceSnapshot();
        const bool api = usesApiForms(u);
        // In the order asked; JSON keeps its own order, the text lines these.
        QStringList lines;
        QJsonObject json;
        // Fills both forms, whichever is printed in the end. A key asked for twice gives two text
        // lines but one JSON member, as the second insert replaces the first.
        auto put = [&](const QString &key, const QJsonValue &value, const QString &text) {
            json.insert(key, value);
            lines << key + QStringLiteral(": ") + text;
        };
        for (const KeyRow *row : wanted) {
            const QString key = QLatin1String(row->name);
            switch (row->key) {
            case SettingKey::Region: {
                put(key, snap.region, QString::number(snap.region));
                const QString name = regionName(api, snap.region);
                // A region code without a name becomes null in JSON and "none" in text, while the
                // code itself is shown in any case.
                put(key + QStringLiteral("-name"), name.isEmpty() ? QJsonValue() : QJsonValue(name),
                    name.isEmpty() ? QStringLiteral("none") : name);
                break;
            }
            case SettingKey::Bandwidth:
                put(key, snap.bandwidth, QString::number(snap.bandwidth));
                put(key + QStringLiteral("-name"), bandwidthName(snap.bandwidth), bandwidthName(snap.bandwidth));
                break;
            case SettingKey::Channels: {
                // `channels` lists the enabled rows and `channels-offered` all rows, so the
                // difference between them is what is switched off.
                const ChannelView v = channelView(u, snap.region, snap.channels, snap.bandwidth);
                QJsonArray on, offered;
                for (int f : enabledChannels(v.rows))
                    on.append(f);
                for (const ChannelRow &r : v.rows)
                    offered.append(r.frequency);
                QList<int> all;
                for (const ChannelRow &r : v.rows)
                    all << r.frequency;
                put(key, on, numbersText(enabledChannels(v.rows)));
                put(key + QStringLiteral("-offered"), offered, numbersText(all));
                break;
            }
            case SettingKey::TxName: {
                const QString name = txNameFromField(snap.txName);
                put(key, name, name);
                break;
            }
            case SettingKey::Fan:
            case SettingKey::AudioPhase:
            case SettingKey::HighQuality: {
                // settingsRead() has already waited for the high quality mode on a unit that has
                // it. It does not wait for the audio phase, so that needs its own test here.
                const bool known = row->key == SettingKey::HighQuality
                    || (row->key == SettingKey::AudioPhase && (snap.retrieved & DeviceState::Audio));
                const int value = row->key == SettingKey::HighQuality ? snap.highQuality
                    : row->key == SettingKey::AudioPhase             ? snap.audioPhase
                                                                     : snap.fanMode;
                if (!known) {
                    // The fan mode is never read, the audio phase mode only on
                    // a later connection: nothing to show.
                    put(key, QJsonValue(), QStringLiteral("unknown"));
                    break;
                }
                const QStringList names = namesOf(row->key);
                put(key, value, QString::number(value));
                // A value beyond the list still shows its number; only the name is then null or
                // "none".
                const QString name = value >= 0 && value < names.size() ? names.at(value) : QString();
                put(key + QStringLiteral("-name"), name.isEmpty() ? QJsonValue() : QJsonValue(name),
                    name.isEmpty() ? QStringLiteral("none") : name);
                break;
            }
            }
        }
        if (m_args.json)
            m_out << QJsonDocument(json).toJson(QJsonDocument::Compact) << '\n';
        else
            for (const QString &line : lines)
                m_out << line << '\n';
        m_out.flush();
        return 0;
    }

    // Used in refusals. The hint at --model appears only on the radio link, where that option is
    // what gives the unit a model id.
    static QString unitName(const UnitKind &u)
    {
        if (u.modelId > 0)
            return modelDisplayName(u.modelId);
        return u.radioLink ? QStringLiteral("the unit (give its model with --model)") : QStringLiteral("the unit");
    }

    // ------------------------------------------------------------ set

    // Every change checked against what the dialogs allow for this unit,
    // each in the state the earlier ones leave (a region changes the
    // channels on offer).
    bool check(QList<Change> *changes)
    {
        const UnitKind u = s().unit();
        const bool api = usesApiForms(u);
        KiteCommsThread *w = s().worker();
        const DeviceState::Snapshot snap = w->deviceSnapshot();
        // These two follow the unit's state through the changes checked so far. With `region=X
        // channels=...` the channels are checked against region X, although the unit still has its
        // old region at this point.
        int region = snap.region;
        int bandwidth = snap.bandwidth;
        // Handed over only after every item has passed; a refusal leaves the caller's list as it
        // was.
        QList<Change> out;
        for (const QString &item : m_args.items) {
            const int equals = item.indexOf(QLatin1Char('='));
            const QString valueText = item.mid(equals + 1);
            Change c;
            c.row = keyNamed(item.left(equals));
            c.text = item;
            // Always returns false, so that a case can print its reason and leave check() in one
            // statement.
            auto refuse = [&](const QString &why) {
                m_err << "kitectl: " << item << ": " << why << "; nothing was sent\n";
                return false;
            };
            if (!unitHasSetting(c.row->key, u))
                return refuse(unitName(u) + QStringLiteral(" has no ") + QLatin1String(c.row->name));
            switch (c.row->key) {
            case SettingKey::Region: {
                c.value = regionCodeFromText(api, valueText);
                if (c.value < 0) {
                    QStringList offered;
                    for (const RegionItem &r : regionItems(api))
                        offered << QStringLiteral("%1 (%2)").arg(r.code).arg(r.name);
                    return refuse(QStringLiteral("the region is one of ") + offered.join(QStringLiteral(", ")));
                }
                // A 20 MHz API unit given a new region and then `bandwidth=20` is refused, since
                // the region change has put the followed bandwidth at 0. Naming the region it
                // already has keeps 20 MHz available.
                if (c.value != region)
                    bandwidth = api ? 0 : bandwidth;  // a region change leaves the API transmitter at 40 MHz
                region = c.value;
                break;
            }
            case SettingKey::Bandwidth: {
                // Case and spaces are dropped, so "20", "20MHz" and "20 MHz" all give 1.
                const QString t = valueText.trimmed().toLower().remove(QLatin1Char(' '));
                const int wanted = (t == QLatin1String("40") || t == QLatin1String("40mhz")) ? 0
                    : (t == QLatin1String("20") || t == QLatin1String("20mhz"))                ? 1
                                                                                               : -1;
                // The channel dialog offers 20 MHz only to a unit that uses it.
                if (wanted < 0 || (wanted == 1 && bandwidth != 1))
                    return refuse(bandwidth == 1 ? QStringLiteral("the bandwidth is 40 or 20")
                                                 : QStringLiteral("the bandwidth is 40 (20 MHz is offered only to a "
                                                                  "unit that already uses it)"));
                c.value = wanted;
                c.bandwidthGiven = true;
                // Followed for the items after this one: once `bandwidth=40` has been accepted, a
                // later `bandwidth=20` on the same command line is refused.
                bandwidth = wanted;
                break;
            }
            case SettingKey::Channels: {
                // Only the frequencies of these rows are used, so a blank list will do as the
                // cached one. The on and off states are set from the user's choice further down.
                ChannelTable none;
                none.table = QByteArray(ChannelListSize, '\0');
                const ChannelView v = channelView(u, region, none, bandwidth);
                QList<int> offered;
                for (const ChannelRow &r : v.rows)
                    offered << r.frequency;
                if (offered.isEmpty())
                    return refuse(QStringLiteral("region %1 has no channels").arg(region));
                if (valueText.trimmed().toLower() == QLatin1String("all")) {
                    c.channels = offered;
                } else {
                    // Empty parts are skipped, so "1,,6," reads as 1 and 6. A value with no
                    // numbers at all leaves the list empty, for channelChoice() to judge.
                    for (const QString &part : valueText.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                        bool ok = false;
                        const int f = part.trimmed().toInt(&ok);
                        if (!ok || !offered.contains(f))
                            return refuse(QStringLiteral("region %1 offers the channels %2 (or all)")
                                              .arg(region)
                                              .arg(numbersText(offered)));
                        // Repeats are dropped because readBackDifference() compares whole lists:
                        // 1,1,6 would not match the 1,6 that the unit reads back.
                        if (!c.channels.contains(f))
                            c.channels << f;
                    }
                }
                // The rows as they would be after the change, so that the rule on how many may be
                // off is applied to the result and not to the present state.
                QVector<ChannelRow> chosen = v.rows;
                for (ChannelRow &row : chosen)
                    row.enabled = c.channels.contains(row.frequency);
                switch (channelChoice(chosen, !v.api)) {
                case ChannelChoice::Ok:
                    break;
                case ChannelChoice::NoChannels:
                case ChannelChoice::NoneEnabled:
                    return refuse(QStringLiteral("at least one channel needs to be enabled"));
                case ChannelChoice::TooManyDisabled:
                    return refuse(QStringLiteral("the unit keeps at most %1 switched-off channels")
                                      .arg(FirstGenMaxDisabled));
                }
                c.channelsGiven = true;
                break;
            }
            case SettingKey::TxName:
                // Not trimmed, unlike the other values: spaces at either end are part of the name.
                c.name = valueText;
                if (!txNameAllowed(c.name))
                    return refuse(QStringLiteral("a TX name has at most %1 characters in %2 bytes of UTF-8")
                                      .arg(TxNameMaxCharacters)
                                      .arg(TxNameFieldSize));
                // It would be read back other than it was given.
                if (!txNameKeptByRadio(c.name))
                    return refuse(QStringLiteral("the radio keeps only printable ASCII characters of a TX name"));
                break;
            case SettingKey::Fan:
            case SettingKey::AudioPhase:
            case SettingKey::HighQuality: {
                const QStringList names = namesOf(c.row->key);
                c.value = modeValue(names, valueText);
                // "on" and "off" are tried only after the listed names and indexes have failed, so
                // they cannot hide a listed name. A number out of range stays at -1 here as well.
                if (c.row->key == SettingKey::HighQuality && c.value < 0) {
                    const QString t = valueText.trimmed().toLower();
                    c.value = t == QLatin1String("off") ? 0 : t == QLatin1String("on") ? 1 : -1;
                }
                if (c.value < 0) {
                    QStringList offered;
                    for (int i = 0; i < names.size(); ++i)
                        offered << QStringLiteral("%1 (%2)").arg(i).arg(names.at(i));
                    return refuse(QStringLiteral("the value is one of ") + offered.join(QStringLiteral(", ")));
                }
                break;
            }
            }
            out << c;
        }
        *changes = out;
        return true;
    }

    // Posts one change as the window's dialog would hand it to the worker.
    void post(const Change &c)
    {
        // Returns without waiting; the outcome arrives later as a Finished event, which apply()
        // looks for.
        KiteCommsThread *w = s().worker();
        const UnitKind u = s().unit();
        switch (c.row->key) {
        case SettingKey::Region:
            w->requestRegion(quint8(c.value));
            break;
        case SettingKey::Bandwidth:
        case SettingKey::Channels: {
            // Read now and not taken over from check(): a region changed earlier in the same
            // command has been read back by this time, so the list is built for the new region.
            const DeviceState::Snapshot snap = w->deviceSnapshot();
            // The API request carries the bandwidth as well as the list, so a change of channels
            // alone has to send the present bandwidth again.
            const int bandwidth = c.bandwidthGiven ? c.value : snap.bandwidth;
            ChannelView v = channelView(u, snap.region, snap.channels, bandwidth);
            // With a bandwidth alone the rows keep the states from the cached list, and those are
            // sent along with it.
            if (c.channelsGiven)
                for (ChannelRow &row : v.rows)
                    row.enabled = c.channels.contains(row.frequency);
            if (v.api) {
                int count = 0;
                // The list holds the switched-off channels, not the enabled ones. `count` goes
                // with it as a separate argument, which the first-generation request below does
                // not have.
                const QByteArray list = apiDisabledList(v.table, v.rows, v.view20MHz, &count);
                w->requestFreqChannels(list, count, quint8(v.view20MHz ? 1 : 0));
            } else {
                // Cut to the size the unit's list has; left() returns a shorter list unchanged.
                w->requestFreqChannels(firstGenDisabledList(v.table, v.rows).left(FirstGenListSize));
            }
            break;
        }
        case SettingKey::TxName:
            w->requestTxName(txNameField(c.name));
            break;
        case SettingKey::Fan:
            w->requestFanMode(quint8(c.value));
            break;
        case SettingKey::AudioPhase:
            w->requestAudioPhase(quint8(c.value));
            break;
        case SettingKey::HighQuality:
            // Any value other than 0 is sent as 1, and readBackDifference() reduces it in the same
            // way before it compares.
            w->requestHighQualityMode(c.value ? 1 : 0);
            break;
        }
    }

    // What the unit reads back now, in the change's terms; empty when it
    // matches.
    QString readBackDifference(const Change &c)
    {
        // Compares with the worker's cached values, so it means something only after the re-read
        // has arrived; apply() waits for that event first.
        KiteCommsThread *w = s().worker();
        const DeviceState::Snapshot snap = w->deviceSnapshot();
        const UnitKind u = s().unit();
        switch (c.row->key) {
        case SettingKey::Region:
            return snap.region == c.value ? QString() : QString::number(snap.region);
        case SettingKey::TxName: {
            const QString name = txNameFromField(snap.txName);
            // Quoted so that an empty name or one that ends in a space can be seen in the message.
            return name == c.name ? QString() : QLatin1Char('"') + name + QLatin1Char('"');
        }
        case SettingKey::HighQuality:
            return snap.highQuality == (c.value ? 1 : 0) ? QString() : QString::number(snap.highQuality);
        case SettingKey::Bandwidth:
        case SettingKey::Channels: {
            // Tested first because a merged change carries both parts, and a different bandwidth
            // also changes the view the channels are listed in.
            if (c.bandwidthGiven && snap.bandwidth != c.value)
                return QStringLiteral("bandwidth ") + QString::number(snap.bandwidth);
            if (!c.channelsGiven)
                return QString();
            const ChannelView v = channelView(u, snap.region, snap.channels, snap.bandwidth);
            // Sorted before the comparison, since the user may write 11,1 where the rows give
            // 1,11.
            QList<int> now = enabledChannels(v.rows), wanted = c.channels;
            std::sort(now.begin(), now.end());
            std::sort(wanted.begin(), wanted.end());
            return now == wanted ? QString() : numbersText(now);
        }
        // The fan mode and the audio phase are not read back, so no difference can be told.
        // recordChange() then falls back on its general reason for a failure.
        default:
            return QString();
        }
    }

    // Sends the changes one at a time and stops at the first that fails. Those applied before it
    // stay applied, as nothing is rolled back; the error messages therefore list them.
    int set()
    {
        QList<Change> changes;
        if (!check(&changes))
            return 2;
        QStringList applied;
        // From the first request on, a signal lets the setting in flight
        // finish and be read back, and stops before the next.
        KitectlDeviceWrite writing;
        for (int i = 0; i < changes.size(); ++i) {
            if (kitectlInterrupted()) {
                // Before anything was sent it is a plain cancel.
                if (i == 0)
                    return cancelled(applied);
                // Something has already been sent, so this is a partial result and not a plain
                // cancel: the exit code is 1, and the changes not yet sent are listed so that the
                // user can repeat them.
                QStringList left;
                for (int j = i; j < changes.size(); ++j)
                    left << changes.at(j).text;
                m_err << "kitectl: interrupted; applied: " << appliedText(applied) << "; not sent: "
                      << left.join(QStringLiteral(", ")) << '\n';
                return 1;
            }
            // A copy, because a neighbour may be merged into it while `changes` keeps the items as
            // given.
            Change c = changes.at(i);
            // A bandwidth and the channels go together, as the dialog sends them.
            if (i + 1 < changes.size()) {
                const Change &next = changes.at(i + 1);
                // Only direct neighbours are merged, in either order: `channels=1,6 bandwidth=40`
                // is one request. With another key between them, each is sent by itself.
                const bool pair = (c.row->key == SettingKey::Bandwidth && next.row->key == SettingKey::Channels)
                    || (c.row->key == SettingKey::Channels && next.row->key == SettingKey::Bandwidth);
                if (pair) {
                    if (next.bandwidthGiven) {
                        // Whichever half the first item lacks is copied from the second. The row
                        // stays that of the first, which does no harm since both keys have the
                        // same event bits.
                        c.bandwidthGiven = true;
                        c.value = next.value;
                    } else {
                        c.channelsGiven = true;
                        c.channels = next.channels;
                    }
                    c.text += QLatin1Char(' ') + next.text;
                    // Skips the merged item; from here on `i` is the index of the second of the
                    // pair.
                    ++i;
                }
            }
            QList<const KeyRow *> rows{c.row};
            // The texts differ only after a merge, when `c.text` holds both items and `i` points
            // to the second. An unmerged change is equal to its own entry and keeps one row.
            if (changes.at(i).text != c.text)  // sent with the one before
                rows << changes.at(i).row;
            // Taken before the request, since afterwards the worker's snapshot no longer has the
            // old values.
            QStringList before;
            for (const KeyRow *row : rows)
                before << shownValue(*row);
            QString doneLine;
            const int rc = apply(c, applied, &doneLine);
            // Recorded before the line is printed: whoever acts on the line
            // (a signal, say) finds the next setting already on its way.
            recordChange(c, rows, before, rc);
            if (rc != 0)
                return rc;
            m_out << doneLine;
            m_out.flush();
            // For a merged pair this is the joined text of both items.
            applied << c.text;
        }
        return 0;
    }

    // A setting's value as get shows it, for the service record.
    QString shownValue(const KeyRow &row)
    {
        const DeviceState::Snapshot snap = s().worker()->deviceSnapshot();
        const UnitKind u = s().unit();
        // A mode outside the list is recorded by its number instead of being lost.
        auto named = [](const QStringList &names, int value) {
            return value >= 0 && value < names.size() ? names.at(value) : QString::number(value);
        };
        switch (row.key) {
        case SettingKey::Region: {
            const QString name = regionName(usesApiForms(u), snap.region);
            return name.isEmpty() ? QString::number(snap.region) : QStringLiteral("%1 (%2)").arg(snap.region).arg(name);
        }
        case SettingKey::Bandwidth:
            return bandwidthName(snap.bandwidth);
        case SettingKey::Channels:
            return numbersText(enabledChannels(channelView(u, snap.region, snap.channels, snap.bandwidth).rows));
        case SettingKey::TxName:
            return txNameFromField(snap.txName);
        case SettingKey::HighQuality:
            return named(highQualityNames(), snap.highQuality);
        case SettingKey::AudioPhase:
            return (snap.retrieved & DeviceState::Audio) ? named(audioPhaseNames(), snap.audioPhase)
                                                         : QStringLiteral("unknown");
        case SettingKey::Fan:
            break;
        }
        return QStringLiteral("unknown");  // never read from the unit
    }

    // One row per setting of the change: before, and what the unit reads
    // back (what was sent where it reports nothing).
    void recordChange(const Change &c, const QList<const KeyRow *> &rows, const QStringList &before, int rc)
    {
        QString failure;
        if (rc == 130) {
            failure = QStringLiteral("cancelled");
        } else if (rc != 0) {
            // An empty difference does not mean success here, as `rc` has already told of a
            // failure. It only means that the cached values give no better reason, so the general
            // one is used.
            const QString difference = readBackDifference(c);
            failure = difference.isEmpty() ? QStringLiteral("the unit did not apply it or it was not read back")
                                           : QStringLiteral("the unit reads back ") + difference;
        }
        for (int i = 0; i < rows.size(); ++i) {
            const KeyRow &row = *rows.at(i);
            // Section 1 to the end is all that follows the first '=': `fan=2` records 2. It is
            // used only for keys without a read-back, which are not merged, so the text holds a
            // single item.
            const QString after = rc == 0 && row.readBackBit == 0 ? c.text.section(QLatin1Char('='), 1) : shownValue(row);
            m_record.settingChanged(s().worker(), QLatin1String(row.name), before.at(i), after, rc == 0, failure);
        }
    }

    // The line to print when it was applied is left in `doneLine`.
    int apply(const Change &c, const QStringList &applied, QString *doneLine)
    {
        // Taken before post(). Without it, the Finished event of an earlier change with the same
        // bit, say bandwidth before channels, would be accepted as the answer to this one.
        const int start = s().events().size();
        int finishedAt = -1;
        bool succeeded = false;
        // Called again and again by waitUntil(). Besides the answer it leaves the index of the
        // event, from which the search for the re-read goes on.
        auto finished = [&] {
            const auto &events = s().events();
            for (int i = start; i < events.size(); ++i) {
                if (events.at(i).kind == UnitSession::Event::Finished && (events.at(i).bits & c.row->requestBit)) {
                    finishedAt = i;
                    succeeded = events.at(i).succeeded;
                    return true;
                }
            }
            return false;
        };
        // Once posted the request cannot be called back, so Ctrl-C does not end either of the
        // waits below. The first lasts at least 60 s even with `--wait 5`; the second keeps to the
        // time the user gave.
        post(c);
        // The worker answers every request, at the latest when the unit goes.
        if (!s().waitUntil(finished, qMax(m_wait, 60000), false)) {
            m_err << "kitectl: " << c.text << ": no answer from the worker; applied: " << appliedText(applied)
                  << '\n';
            return 1;
        }
        if (!succeeded) {
            m_err << "kitectl: " << c.text << " failed: the unit did not apply it; applied: " << appliedText(applied)
                  << '\n';
            return 1;
        }
        // With nothing to compare, the worker's success is the only proof, and the line says so
        // instead of claiming a read-back.
        if (c.row->readBackBit == 0) {
            *doneLine = c.text + QStringLiteral(": applied (the unit does not report ")
                + (c.row->key == SettingKey::Fan ? QStringLiteral("its fan mode")
                                                 : QStringLiteral("it before it connects again"))
                + QStringLiteral(")\n");
            return 0;
        }
        // The re-read comes after the result: the worker forgets the value
        // when it has applied it.
        auto readBack = [&] {
            const auto &events = s().events();
            // Starts after the result. With Finished at index 5, an InfoChanged at 4 may still
            // describe the old value and is passed over, while one at 6 counts. Even then the wait
            // goes on until the radio answers again.
            for (int i = finishedAt + 1; i < events.size(); ++i)
                if (events.at(i).kind == UnitSession::Event::InfoChanged && (events.at(i).bits & c.row->readBackBit))
                    return s().reachable();
            return false;
        };
        if (!s().waitUntil(readBack, m_wait, false)) {
            // The worker reported success, so the change is counted among the applied ones here,
            // although the exit code is 1.
            m_err << "kitectl: " << c.text << " was applied but not read back; applied: "
                  << appliedText(QStringList(applied) << c.text) << '\n';
            return 1;
        }
        const QString difference = readBackDifference(c);
        if (!difference.isEmpty()) {
            // Here the change is left out of the applied list, because the unit holds a value
            // other than the one sent.
            m_err << "kitectl: " << c.text << " was accepted, but the unit reads back " << difference
                  << "; applied: " << appliedText(applied) << '\n';
            return 1;
        }
        *doneLine = c.text + QStringLiteral(": applied and read back\n");
        return 0;
    }

    // ------------------------------------------------------------ keys

    int keys()
    {
        const UnitKind u = s().unit();
        // run() does not wait for the settings before this command, so only a side that already
        // reads as a transmitter's is refused.
        if (u.side == 1) {
            m_err << "kitectl: the screen keys are a receiver's; " << unitName(u) << " is a transmitter\n";
            return 2;
        }
        QStringList sent;
        for (const QString &name : m_args.items) {
            // Not null, since parse() has looked up every name. Messages then use the table's
            // spelling and not the user's.
            const IrKey *key = irKeyNamed(name);
            const QString label = QLatin1String(key->name);
            // Each key waits for its own result before the next is posted, so the keys go out in
            // the order given and a failure stops the rest.
            const int start = s().events().size();
            bool succeeded = false;
            auto finished = [&] {
                const auto &events = s().events();
                for (int i = start; i < events.size(); ++i)
                    if (events.at(i).kind == UnitSession::Event::Finished
                        && (events.at(i).bits & Info::InfoIrKey)) {
                        succeeded = events.at(i).succeeded;
                        return true;
                    }
                return false;
            };
            s().worker()->requestIrKey(key->code);
            if (!s().waitUntil(finished, qMax(m_wait, 60000))) {
                // Unlike a setting, a key can be abandoned while its answer is awaited. `sent`
                // then holds only the confirmed keys, not the one in flight.
                if (kitectlInterrupted())
                    return cancelled(sent);
                succeeded = false;
            }
            if (!succeeded) {
                m_err << "kitectl: the key " << label << " could not be confirmed; sent: " << appliedText(sent)
                      << '\n';
                return 1;
            }
            m_out << label << ": sent\n";
            m_out.flush();
            sent << label;
        }
        return 0;
    }

    // ------------------------------------------------------------ pair

    // What the Pairing tab shows: nothing is sent for it.  A second-generation
    // unit names its model; a first-generation one only with --model.
    int pair()
    {
        const bool radioLink = s().unit().radioLink;
        // On the radio link there is nothing to wait for, since the model comes from --model or
        // stays unknown.
        if (!radioLink
            && !s().waitUntil([this] { return s().worker()->deviceSnapshot().retrieved & DeviceState::Model; }, m_wait)) {
            if (kitectlInterrupted())
                return cancelled(QStringList());
            m_err << "kitectl: the unit's identity was not read within " << m_wait / 1000 << " s\n";
            return 1;
        }
        // Off the radio link the wait above has made sure of the model. On it, modelInfo() is
        // known only if --model supplied the record.
        const bool known = !radioLink || m_args.modelId > 0;
        return printPairingInstructions(s().worker()->modelInfo().modelId, known, m_out, m_err);
    }

    // ------------------------------------------------------------ console

    bool consoleLines(QStringList *lines)
    {
        // Each command-line item is one line, so `console "a b" c` gives two. Without items the
        // input is read to its end before a unit is opened; the lines are a batch and not a
        // dialogue.
        QStringList given = m_args.items;
        if (given.isEmpty()) {
            // Declared out here so that it outlives the block that opens it, as `in` may point to
            // it until the text is read.
            QFile stdinFile;
            QIODevice *in = m_options.input;
            if (!in) {
                if (!stdinFile.open(stdin, QIODevice::ReadOnly)) {
                    m_err << "kitectl: cannot read standard input\n";
                    return false;
                }
                in = &stdinFile;
            }
            const QString text = QString::fromUtf8(in->readAll());
            given = text.split(QLatin1Char('\n'));
        }
        for (const QString &line : given) {
            // Trimming also removes the carriage return of a CRLF file, which would otherwise be
            // sent as part of the line.
            const QString trimmed = line.trimmed();
            if (trimmed.isEmpty())
                continue;
            // One such line refuses the whole batch, so the unit is not left with half of it
            // carried out.
            if (windowWord(trimmed)) {
                m_err << "kitectl: \"" << trimmed << "\" is answered by KiteManager's window, not by the unit"
                      << (trimmed.toLower().startsWith(QLatin1String("modelinfooverride")) ? "; use --model" : "")
                      << "; nothing was sent\n";
                return false;
            }
            *lines << trimmed;
        }
        if (lines->isEmpty()) {
            m_err << "kitectl: console takes at least one line\n";
            return false;
        }
        return true;
    }

    // The words the window's prompt answers itself.
    static bool windowWord(const QString &line)
    {
        // The whole line has to match, whatever its case; a listed word followed by other text
        // goes to the unit.
        const QString word = line.toLower();
        static const char *const Words[] = {"loadfilexmega", "loadfilefpga", "loadfilefx3", "loadfileapp",
                                            "loadfilemac", "loadfilestorage", "screencontrols", "softwareversion",
                                            "frequenciesalwayscheckable", "selectfrequencies"};
        for (const char *w : Words)
            if (word == QLatin1String(w))
                return true;
        // Needs exactly one '=', with spaces allowed around the name. The bare word without a
        // value is not caught here and goes to the unit.
        const QStringList sides = word.split(QLatin1Char('='));
        return sides.size() == 2 && sides.at(0).trimmed() == QLatin1String("modelinfooverride");
    }

    // A console line's outcome is only in its log lines.
    static bool reportsFailure(const QString &line)
    {
        // The match is on the wording of the worker's log lines, so a change of wording there has
        // to be made here too, or a failed command would end with exit code 0.
        return line.contains(QLatin1String(": failed to respond!")) || line.contains(QLatin1String(": failed to apply!"))
            || line.contains(QLatin1String(": Unrecognized request!")) || line.contains(QLatin1String(" = failed to read"))
            || line.startsWith(QLatin1String("Send Message - Wrong response!"));
    }

    // A failure reported in the log is remembered and the next lines are still sent; it only turns
    // the final exit code into 1. A line that is not confirmed ends the run at once.
    int console(const QStringList &lines)
    {
        bool failed = false;
        int done = 0;
        for (const QString &line : lines) {
            const int start = s().events().size();
            const int logStart = s().log().size();
            // -1 means no answer yet, 0 a failure and 1 a success.
            int result = -1;
            auto finished = [&] {
                const auto &events = s().events();
                for (int i = start; i < events.size(); ++i)
                    if (events.at(i).kind == UnitSession::Event::Finished
                        && (events.at(i).bits & Info::InfoConsoleCommand)) {
                        result = events.at(i).succeeded ? 1 : 0;
                        return true;
                    }
                return false;
            };
            // Asked before every line, because the one before may have restarted the unit or cut
            // the connection.
            if (!s().reachable()) {
                m_err << "kitectl: Error - Cannot communicate with device.\n";
                return 1;
            }
            s().worker()->requestConsoleCommand(line);
            const bool answered = s().waitUntil(finished, qMax(m_wait, 60000));
            // The lines logged before the result are the command's.
            const QStringList &log = s().log();
            // Log lines and results come through the same event loop, so what was logged before
            // the result is already in the list. With --verbose the session has printed the lines
            // as they came, and they are only searched here.
            for (int i = logStart; i < log.size(); ++i) {
                if (!m_args.verbose)
                    m_out << log.at(i);
                failed = failed || reportsFailure(log.at(i));
            }
            m_out.flush();
            if (!answered && kitectlInterrupted()) {
                // `done` counts the confirmed lines and leaves out the one in flight, which may
                // have reached the unit all the same.
                m_err << "kitectl: cancelled after " << done << " of " << lines.size() << " lines\n";
                return 130;
            }
            // No answer in time (-1) and an answer that reports failure (0) are treated alike.
            if (result != 1) {
                m_err << "kitectl: Error - Could not confirm if message was received! (" << line << ")\n";
                return 1;
            }
            ++done;
        }
        return failed ? 1 : 0;
    }

    // A reference, as is the one to the options: both objects must outlive the Command.
    // kitectlSettingsMain() holds them until run() has returned.
    const Arguments &m_args;
    const KitectlOptions &m_options;
    QTextStream &m_out;
    QTextStream &m_err;
    UnitSession *m_session = nullptr;
    UnitRecord m_record;
    // Set by run() from --wait or the options before any command method is called.
    int m_wait = 60000;
};

}  // namespace

// Uses the same search as parse(), so both agree on the command. A -h or --help anywhere, even
// after "--", makes this false and leaves the call to the caller.
bool isSettingsCommand(const QStringList &arguments)
{
    const QString word = commandWord(arguments);
    for (const char *c : Commands)
        if (word == QLatin1String(c))
            return !arguments.contains(QStringLiteral("-h")) && !arguments.contains(QStringLiteral("--help"));
    return false;
}

int kitectlSettingsMain(const QStringList &arguments, QTextStream &out, QTextStream &err,
                        const KitectlOptions &options)
{
    // Declared outside the try block because Command keeps a reference to it.
    Arguments args;
    try {
        args = parse(arguments);
    } catch (const UsageError &e) {
        err << "kitectl: " << e.message << "\nTry 'kitectl --help'.\n";
        return 2;
    }
    return Command(args, options, out, err).run();
}
