/*
 * Runs the history command, from its argument list to its exit status. isHistoryCommand()
 * recognises the command word, then kitectlHistoryMain() parses the list into an Arguments value
 * and hands it to a History object. Its run() opens the package first, if one is named, then the
 * service record, and takes one of three paths: pruning, comparing units with the package, or
 * listing events. Usage mistakes travel as UsageError up to kitectlHistoryMain(); later failures
 * are written to the error stream and returned as a status. CSV and JSON results leave through
 * put(), which chooses between the output stream and a file.
 */
#include "historycommand.h"

#include "devicelink.h"
#include "firmwareinfo.h"
#include "modelcatalogue.h"
#include "outputfiles.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "packagesignature.h"
#include "recordwatcher.h"
#include "servicerecord.h"
#include "unitrecord.h"
#include "upgradeplan.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

// Thrown while the arguments are read and caught in kitectlHistoryMain(), which returns 2 before a
// package or the record has been opened.
class UsageError {
public:
    explicit UsageError(QString text) : message(std::move(text)) {}
    QString message;
};

// An invalid date or an empty text means that the option was not given; there are no separate
// flags for that. The passphrase differs: parse() replaces an empty one from the environment or
// with the default.
struct Arguments {
    QString device;
    // Parsed form of `device`. The filters use this one, while the text serves the checks for
    // options that exclude each other.
    UnitChoice choice;
    QDateTime since;
    QDateTime pruneBefore;
    QString outdated;  // package
    QString output;
    QString passphrase;
    QString digest;
    bool json = false;
    bool csv = false;
};

// A day (UTC midnight) or a moment in ISO 8601; without an offset, UTC.
QDateTime dateArgument(const QString &option, const QString &text)
{
    // QDate reads the first ten characters of a longer text as well.
    const QDate day = text.size() == 10 ? QDate::fromString(text, Qt::ISODate) : QDate();
    // 2026-03-01T08:00:00Z has twenty characters, so `day` stays invalid and the moment parser
    // below takes it. A ten-character text that is no real day, such as 2026-02-30, goes the same
    // way and ends in the UsageError.
    if (day.isValid())
        return QDateTime(day, QTime(0, 0), Qt::UTC);
    QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (moment.isValid()) {
        // A text without an offset is parsed as local time. setTimeSpec() keeps the clock reading
        // and changes only the zone, so 08:00 means 08:00 UTC on every machine; toUTC() alone
        // would shift it by the machine's own offset.
        if (moment.timeSpec() == Qt::LocalTime)
            moment.setTimeSpec(Qt::UTC);
        // A given offset is converted: 2026-03-01T08:00:00+02:00 becomes 06:00 UTC.
        return moment.toUTC();
    }
    throw UsageError(QStringLiteral("%1 takes a date such as 2026-03-01 or 2026-03-01T08:00:00Z, not %2")
                         .arg(option, text));
}

// Collects all options first and checks their combinations afterwards, so their order on the
// command line does not matter. A date or text option given twice keeps its last value.
Arguments parse(const QStringList &args)
{
    Arguments a;
    bool command = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args.at(i);
        // Advances `i` onto the value, so the loop does not look at it as an argument of its own.
        // A value is taken even if it begins with a dash.
        auto value = [&]() {
            if (i + 1 >= args.size())
                throw UsageError(QStringLiteral("%1 needs a value").arg(arg));
            return args.at(++i);
        };
        if (arg == QLatin1String("--device")) {
            a.device = value();
            if (!parseUnitChoice(a.device.toStdString(), &a.choice))
                throw UsageError(QStringLiteral("--device takes a port such as 1-4.2 or a serial number, not %1")
                                     .arg(a.device));
        } else if (arg == QLatin1String("--since")) {
            a.since = dateArgument(arg, value());
        } else if (arg == QLatin1String("--prune-before")) {
            a.pruneBefore = dateArgument(arg, value());
        } else if (arg == QLatin1String("--outdated")) {
            a.outdated = value();
        } else if (arg == QLatin1String("--output")) {
            a.output = value();
        } else if (arg == QLatin1String("--passphrase")) {
            a.passphrase = value();
        } else if (arg == QLatin1String("--digest")) {
            a.digest = value();
        } else if (arg == QLatin1String("--json")) {
            a.json = true;
        } else if (arg == QLatin1String("--csv")) {
            a.csv = true;
        } else if (!command && arg == QLatin1String("history")) {
            // The command word is accepted once; a second "history" ends in the error branch like
            // any other stray word.
            command = true;
        } else {
            throw UsageError(arg.startsWith(QLatin1Char('-')) ? QStringLiteral("unknown option %1 for history").arg(arg)
                                                               : QStringLiteral("history takes no %1").arg(arg));
        }
    }
    if (a.json && a.csv)
        throw UsageError(QStringLiteral("history takes --json or --csv, not both"));
    // prune() passes on nothing but the date. A filter given beside it would be dropped and more
    // events removed than the user named, so the combination is refused.
    if (a.pruneBefore.isValid()
        && (a.json || a.csv || !a.outdated.isEmpty() || a.since.isValid() || !a.device.isEmpty() || !a.output.isEmpty()))
        throw UsageError(QStringLiteral("--prune-before takes no other option"));
    // outdated() works on the last known versions, without a time filter or a CSV form. --output
    // passes here and is then accepted by the next check only together with --json.
    if (!a.outdated.isEmpty() && (a.csv || a.since.isValid()))
        throw UsageError(QStringLiteral("--outdated takes --device and --json only"));
    if (!a.output.isEmpty() && !a.json && !a.csv)
        throw UsageError(QStringLiteral("--output is for --json and --csv"));
    // Has to come before the passphrase is filled in below: from there on it can be set without
    // the option, and a plain listing would be refused.
    if (a.outdated.isEmpty() && (!a.passphrase.isEmpty() || !a.digest.isEmpty()))
        throw UsageError(QStringLiteral("--passphrase and --digest are for --outdated"));
    // The option comes first, then the environment, then the default. An empty --passphrase counts
    // as not given.
    if (a.passphrase.isEmpty()) {
        const QByteArray env = qgetenv("KITEPKG_PASSPHRASE");
        a.passphrase = env.isEmpty() ? defaultPackagePassphrase() : QString::fromUtf8(env);
    }
    if (!a.digest.isEmpty() && !isPackageDigest(a.digest))
        throw UsageError(QStringLiteral("unknown digest %1").arg(a.digest));
    return a;
}

QString modelText(int modelId)
{
    return modelId > 0 ? QStringLiteral("%1 (%2)").arg(modelDisplayName(modelId)).arg(modelId) : QStringLiteral("-");
}

// Keys known before come first, then those found only afterwards. With before {a: 1.6, b: 2.0} and
// after {a: 1.7, c: 3.0} the text is "a 1.6 -> 1.7, b 2.0 -> ?, c 3.0"; the question mark stands
// for a version not known afterwards.
QString versionsText(const RecordEntry &e)
{
    QStringList keys = e.before.keys();
    for (const QString &k : e.after.keys())
        if (!keys.contains(k))
            keys << k;
    QStringList parts;
    for (const QString &k : keys) {
        const QString before = e.before.value(k).toString(), after = e.after.value(k).toString();
        if (!e.before.contains(k))
            parts << QStringLiteral("%1 %2").arg(k, after);
        else
            parts << QStringLiteral("%1 %2 -> %3").arg(k, before, e.after.contains(k) ? after : QStringLiteral("?"));
    }
    return parts.join(QStringLiteral(", "));
}

// The first five fields are present on each line, with a dash for a missing port, serial or model.
// The later ones appear only if the event has them, so their position varies.
QString eventLine(const RecordEntry &e)
{
    QStringList fields{recordTimeText(e.time), e.port.isEmpty() ? QStringLiteral("-") : e.port,
                       e.serial ? recordSerialText(e) : QStringLiteral("-"), modelText(e.modelId),
                       recordEventName(e.event)};
    if (!e.result.isEmpty())
        fields << e.result;
    const QString versions = versionsText(e);
    if (!versions.isEmpty())
        fields << versions;
    if (!e.packageFile.isEmpty())
        fields << QStringLiteral("package %1 %2").arg(e.packageFile, e.packageVersion);
    // A failure text may span several lines; its line breaks become spaces so that one event stays
    // one line. The replacement works on a copy because it changes the string in place.
    if (!e.failure.isEmpty())
        fields << QStringLiteral("\"%1\"").arg(QString(e.failure).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    return fields.join(QStringLiteral("  "));
}

// An empty port, a serial of 0 and a revision of 0 each match anything. A port and a serial given
// together must both fit, and the revision counts only beside a serial.
bool matches(const UnitVersions &unit, const UnitChoice &choice)
{
    if (!choice.port.empty() && unit.port != QString::fromStdString(choice.port))
        return false;
    return choice.serial == 0 || (unit.serial == choice.serial && (choice.revision == 0 || unit.revision == choice.revision));
}

// Holds references only, so the arguments and both streams must outlive it.
class History {
public:
    History(const Arguments &args, QTextStream &out, QTextStream &err) : m_args(args), m_out(out), m_err(err) {}

    // The package comes before the record, so an unusable package returns 2 without the record
    // being opened.
    int run()
    {
        FirmwareInfo package;
        if (!m_args.outdated.isEmpty() && !openPackageFile(&package))
            return 2;
        const QString location = serviceRecordLocation();
        // Reading a record that was never made makes none: a mistyped
        // location must not leave an empty database behind.
        std::unique_ptr<ServiceRecord> record;
        // A server location names no file whose existence could be tested, so it goes straight to
        // opening.
        if (ServiceRecord::isServerLocation(location) || QFileInfo::exists(location)) {
            record = std::make_unique<ServiceRecord>(location);
            if (!record->isOpen()) {
                m_err << "kitectl: the service record " << ServiceRecord::shownLocation(record->location())
                      << " cannot be opened: " << record->errorText() << '\n';
                return 1;
            }
        } else {
            // This is a notice, not a failure: `record` stays null, and each of the three paths
            // below treats that as a record without rows.
            m_err << "kitectl: there is no service record at " << location << " yet\n";
        }
        if (m_args.pruneBefore.isValid())
            return prune(record.get());
        if (!m_args.outdated.isEmpty())
            return outdated(record.get(), package);
        return events(record.get());
    }

private:
    // Each step works on the result of the one before: the file's bytes, the opened entries, the
    // signature over them, the manifest. The first that fails prints its reason, and run() returns
    // 2.
    bool openPackageFile(FirmwareInfo *info)
    {
        QByteArray file;
        QString error;
        if (!readPackageFile(m_args.outdated, &file, &error)) {
            m_err << "kitectl: " << error << '\n';
            return false;
        }
        if (!openPackage(m_args.passphrase, file, info->entries, m_args.digest, &error)) {
            m_err << "kitectl: cannot open package " << m_args.outdated << ": " << error << '\n';
            return false;
        }
        // An empty public key skips the check. With a key, the manifest is read only after the
        // signature has proved valid, so no versions are compared from a package that fails it.
        if (!info->packagePublicKey.isEmpty()
            && checkPackageSignature(info->entries, info->packagePublicKey) != SignatureCheck::Valid) {
            m_err << "kitectl: " << m_args.outdated << " has no valid signature\n";
            return false;
        }
        const PackageEntry *manifest = info->findPackageEntry(QStringLiteral("packageinfo.json"));
        if (!manifest || !info->parsePackageManifest(manifest->data)) {
            m_err << "kitectl: " << m_args.outdated << " has no upgrade manifest\n";
            return false;
        }
        return true;
    }

    // `record`: null where there is none yet (no event then).
    int events(ServiceRecord *record)
    {
        RecordFilter filter;
        filter.serial = m_args.choice.serial;
        filter.revision = m_args.choice.revision;
        filter.port = QString::fromStdString(m_args.choice.port);
        filter.since = m_args.since;
        // Separates a failed read from an empty result. Only record->events() can clear it, so
        // `record` is not null where its error text is used.
        bool ok = true;
        const QList<RecordEntry> rows = record ? record->events(filter, &ok) : QList<RecordEntry>();
        if (!ok) {
            m_err << "kitectl: the service record cannot be read: " << record->errorText() << '\n';
            return 1;
        }
        if (m_args.csv)
            return put(recordCsv(rows));
        // An empty result still prints an array, [], so a script has something to parse.
        if (m_args.json) {
            QJsonArray array;
            for (const RecordEntry &e : rows)
                array.append(recordJson(e));
            return put(QJsonDocument(array).toJson(QJsonDocument::Indented));
        }
        for (const RecordEntry &e : rows)
            m_out << eventLine(e) << '\n';
        if (rows.isEmpty())
            m_err << "kitectl: the service record holds no event" << (filter.serial || !filter.port.isEmpty() || filter.since.isValid() ? " that matches" : "") << '\n';
        return 0;
    }

    // The units the record has seen whose last known versions are older
    // than what the package has for their model and revision.
    int outdated(ServiceRecord *record, FirmwareInfo &package)
    {
        bool ok = true;
        const QList<UnitVersions> units = record ? record->lastKnownVersions(&ok) : QList<UnitVersions>();
        if (!ok) {
            m_err << "kitectl: the service record cannot be read: " << record->errorText() << '\n';
            return 1;
        }
        // Filled for text output as well, because its emptiness decides the closing message.
        QJsonArray array;
        for (const UnitVersions &unit : units) {
            if (!matches(unit, m_args.choice) || !package.isDeviceSupported(unit.modelId, uint8_t(unit.revision)))
                continue;
            ModelInfo model;
            model.modelId = unit.modelId;
            model.serialNumber = unit.serial;
            model.hwRevision = uint8_t(unit.revision);
            // Sets the planned versions in `package` for this model, which is why the package is
            // not const. They hold until the next unit is planned, so the loop below has to read
            // them now.
            if (!planForModel(package, model))
                continue;
            QJsonObject older;
            QStringList parts;
            for (int i = 0; i < kUpgradeComponentCount; ++i) {
                const FirmwareComponent c = FirmwareComponent(i);
                const QString planned = package.component(c).plannedVersion;
                const QString key = recordComponentKey(c);
                // Without both a planned and a known version there is nothing to compare.
                if (planned.isEmpty() || !unit.versions.contains(key))
                    continue;
                const QString known = unit.versions.value(key).toString();
                // Components that are up to date and those the package would take down are both
                // passed over, which leaves the ones it would raise.
                if (isComponentUpToDate(c, known, planned) || isDowngrade(c, known, planned))
                    continue;
                QJsonObject o;
                o.insert(QStringLiteral("known"), known);
                o.insert(QStringLiteral("package"), planned);
                older.insert(key, o);
                parts << QStringLiteral("%1 %2 -> %3").arg(key, known, planned);
            }
            if (older.isEmpty())
                continue;
            // recordSerialText() takes an event, so a blank one carries the serial and revision to
            // it.
            RecordEntry id;
            id.serial = unit.serial;
            id.revision = unit.revision;
            QJsonObject o;
            o.insert(QStringLiteral("serial"), recordSerialText(id));
            o.insert(QStringLiteral("model"), unit.modelId);
            o.insert(QStringLiteral("modelName"), modelDisplayName(unit.modelId));
            o.insert(QStringLiteral("port"), unit.port);
            o.insert(QStringLiteral("lastSeen"), recordTimeText(unit.time));
            o.insert(QStringLiteral("components"), older);
            array.append(o);
            if (!m_args.json)
                m_out << recordSerialText(id) << "  " << modelText(unit.modelId) << "  last seen "
                      << recordTimeText(unit.time) << " on " << unit.port << "  " << parts.join(QStringLiteral(", "))
                      << '\n';
        }
        if (m_args.json)
            return put(QJsonDocument(array).toJson(QJsonDocument::Indented));
        if (array.isEmpty())
            m_err << "kitectl: no unit in the service record is older than package " << package.packageVersion << '\n';
        return 0;
    }

    // A null record counts as nothing removed. A negative count reports a failure and can come
    // only from the record itself, so its error text is available there.
    int prune(ServiceRecord *record)
    {
        const int removed = record ? record->pruneBefore(m_args.pruneBefore) : 0;
        if (removed < 0) {
            m_err << "kitectl: nothing was removed: " << record->errorText() << '\n';
            return 1;
        }
        m_out << "removed " << removed << (removed == 1 ? " event" : " events") << " before "
              << recordTimeText(m_args.pruneBefore) << '\n';
        return 0;
    }

    // The stream gets decoded text, a file the bytes unchanged. A failed file write becomes exit
    // status 1.
    int put(const QByteArray &data)
    {
        if (m_args.output.isEmpty()) {
            m_out << QString::fromUtf8(data);
            m_out.flush();
            return 0;
        }
        QString error;
        if (!writeOutputFile(m_args.output, data, QStringList(), &error)) {
            m_err << "kitectl: " << error << '\n';
            return 1;
        }
        return 0;
    }

    const Arguments &m_args;
    QTextStream &m_out;
    QTextStream &m_err;
};

}  // namespace

// Looks for the first word that is neither an option nor the value of one listed here. In
// "--device 1-4.2 history" the port is stepped over; without --device in the list it would be
// taken for the command word. --model and --wait are listed although parse() refuses them, so that
// the refusal comes from the history parser.
bool isHistoryCommand(const QStringList &arguments)
{
    static const char *const WithValue[] = {"--device", "--since", "--prune-before", "--outdated",
                                            "--output", "--passphrase", "--digest", "--model", "--wait"};
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        // A help request ahead of the command word leaves the list to the caller's general parser.
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help"))
            return false;
        if (std::any_of(std::begin(WithValue), std::end(WithValue), [&](const char *o) { return arg == QLatin1String(o); })) {
            ++i;
            continue;
        }
        if (!arg.startsWith(QLatin1Char('-')))
            return arg == QLatin1String("history");
    }
    return false;
}

// `args` stands outside the try block because History keeps a reference to it while it runs.
int kitectlHistoryMain(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    Arguments args;
    try {
        args = parse(arguments);
    } catch (const UsageError &e) {
        err << "kitectl: " << e.message << "\nTry 'kitectl --help'.\n";
        return 2;
    }
    return History(args, out, err).run();
}
