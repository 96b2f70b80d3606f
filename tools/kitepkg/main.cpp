// kitepkg: builds, lists, extracts and plans firmware packages.
#include "commandline.h"
#include "firmwareinfo.h"
#include "interruptcleanup.h"
#include "modelcatalogue.h"
#include "outputfiles.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "packagesignature.h"
#include "toolversion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cstdio>

namespace {

// This is a printf format: main() supplies two limits in MiB and the default digest's name, in
// that order. A placeholder added here needs its argument there, and a literal percent sign must
// be doubled.
const char kUsage[] =
    "Usage: kitepkg COMMAND ARGUMENTS [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  build OUT.bin NAME=PATH[:TAG] ... [--encrypt 0|1] [--compress 0|1]\n"
    "        [--no-manifest]\n"
    "      Build a package from files; NAME is the entry name (a plain file\n"
    "      name, each name once), TAG a 16-bit number (decimal or 0x hex,\n"
    "      default 0). Both flags default to 1. The manifest is the entry\n"
    "      named packageinfo.json (see docs/packages.md); a package without\n"
    "      one cannot be planned, and is built only with --no-manifest.\n"
    "  list PKG\n"
    "      One line per entry in file order: tag, size in bytes, name.\n"
    "  extract PKG DIR\n"
    "      Write every entry into DIR (created if needed); nothing is written\n"
    "      unless every entry can be. A symbolic link in DIR is never written\n"
    "      through: one that leads to a file or folder is refused, a dangling\n"
    "      one is replaced by the entry.\n"
    "  plan PKG --model ID --revision N\n"
    "      The models and revisions the package serves, then the version and\n"
    "      file planned for each component of that device; exit status 1 when\n"
    "      the package does not serve it. ID is a model id from 1 to 42949\n"
    "      (a serial number divided by 100000). N is the hardware revision,\n"
    "      0 to 255: 0 is the first revision (@ in the manifest), 1 to 26 are\n"
    "      the revisions A to Z; the letter (or @) may be given instead.\n"
    "  sign IN.bin OUT.bin --key PRIVATE.pem\n"
    "      Sign a package with an Ed25519 private key (PEM, unencrypted): the\n"
    "      signature becomes the last entry, signature.ed25519, and replaces one\n"
    "      already there. Encryption and compression stay as they were; OUT\n"
    "      must be a new file or one that is not IN.\n"
    "\n"
    "Package files and the files put into one are read up to %d MiB, and a\n"
    "package's entries may unpack to %d MiB together.\n"
    "Interrupted (SIGINT, SIGTERM, SIGHUP), build and extract remove their\n"
    "temporary files and the folders they made.\n"
    "\n"
    "Options of every command:\n"
    "  --passphrase P   package passphrase (default: the deployment's; the\n"
    "                   environment variable KITEPKG_PASSPHRASE also sets it)\n"
    "  --digest NAME    OpenSSL digest of the key derivation (default: %s)\n"
    "  -h, --help       show this help\n"
    "  --version        print the version\n";

// Status 1 is for work that failed. plan also ends with it when the package does not serve the
// device, after printing the plan.
int fail(const QString &message)
{
    fprintf(stderr, "kitepkg: error: %s\n", qPrintable(message));
    return 1;
}

// Status 2 is for a command line that was wrong, so scripts can tell it from failed work.
int usageError(const QString &message)
{
    fprintf(stderr, "kitepkg: error: %s\nTry 'kitepkg --help'.\n", qPrintable(message));
    return 2;
}

// Values stay as typed until the command that uses them checks them, so list does not mind a bad
// --model. In the positional arguments the command's name comes first, and its files follow.
struct Options
{
    QStringList positional;
    QString passphrase;
    QString digest;
    QString encrypt = QStringLiteral("1");
    QString compress = QStringLiteral("1");
    QString model;
    QString revision;
    QString key;
    bool noManifest = false;
    bool help = false;
};

bool parseArguments(const QStringList &args, Options &o, QString *error)
{
    // This list and targets below belong together by index: "--digest" is number 1 in both. A new
    // option must go into both at the same place, and --passphrase has to stay number 0, because
    // the loop tests for that index.
    const QStringList valued = {QStringLiteral("--passphrase"), QStringLiteral("--digest"), QStringLiteral("--encrypt"),
                                QStringLiteral("--compress"), QStringLiteral("--model"), QStringLiteral("--revision"),
                                QStringLiteral("--key")};
    QString *targets[] = {&o.passphrase, &o.digest, &o.encrypt, &o.compress, &o.model, &o.revision, &o.key};
    bool passphraseGiven = false;
    for (int i = 1; i < args.size(); ++i) {
        QString arg = args[i];
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            o.help = true;
            continue;
        }
        if (arg == QLatin1String("--no-manifest")) {
            o.noManifest = true;
            continue;
        }
        // Everything after a bare "--" is positional, which lets a file name begin with two
        // dashes.
        if (arg == QLatin1String("--")) {
            o.positional += args.mid(i + 1);
            break;
        }
        // Arguments without two dashes end here, before the search for an equals sign, so
        // NAME=PATH stays whole. A single dash does not make an option either, apart from -h.
        if (!arg.startsWith(QLatin1String("--"))) {
            o.positional.append(arg);
            continue;
        }
        QString value;
        bool inlineValue = false;
        // Cut at the first equals sign, so a value may hold more of them: "--passphrase=a=b" gives
        // "a=b".
        const int eq = arg.indexOf(QLatin1Char('='));
        if (eq > 0) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            inlineValue = true;
        }
        const int which = valued.indexOf(arg);
        if (which < 0) {
            *error = QStringLiteral("unknown option %1").arg(arg);
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("option %1 needs a value").arg(arg);
                return false;
            }
            // The next argument is the value even if it starts with dashes; advancing i keeps it
            // from being parsed again.
            value = args[++i];
        }
        *targets[which] = value;
        // A flag and not a test of the text, so a passphrase given as empty is kept and not
        // replaced below.
        passphraseGiven = passphraseGiven || which == 0;
    }
    // The option wins over the environment variable, and that over the default. A variable that is
    // set but empty counts as not set.
    if (!passphraseGiven) {
        const QByteArray env = qgetenv("KITEPKG_PASSPHRASE");
        o.passphrase = env.isEmpty() ? defaultPackagePassphrase() : QString::fromUtf8(env);
    }
    // Unlike the passphrase, a digest given as empty falls back to the default.
    if (o.digest.isEmpty())
        o.digest = defaultPackageDigest();
    return true;
}

// Reads and decodes a package for list, extract and plan, and leaves a complete message in *error
// on failure. sign does these steps itself because it also needs the raw bytes of the file.
bool loadPackage(const Options &o, const QString &path, QList<PackageEntry> *entries, QString *error)
{
    QByteArray file;
    if (!readPackageFile(path, &file, error))
        return false;
    QString why;
    // Both texts go into one arg() call, so a percent sequence in the path is not taken for a
    // place to fill in.
    if (!openPackage(o.passphrase, file, *entries, o.digest, &why)) {
        *error = QStringLiteral("cannot open package %1: %2").arg(path, why);
        return false;
    }
    return true;
}

// Entry names shown on a terminal: control characters escaped.
QString printable(const QString &name)
{
    QString out;
    for (QChar c : name) {
        // A tab becomes \x09. Raw control characters could move the cursor or break a line, and
        // list promises one line per entry.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// One rule for the entry names that build stores and extract writes: a
// plain file name, which can only land inside the target folder, and no
// name twice. Empty when the name is fine.
QString entryNameProblem(const QString &name, const QSet<QString> &earlier)
{
    // The names "." and ".." hold no separator but still mean folders, so they are refused by
    // name. A backslash counts as a separator too, since it is one on Windows.
    bool plain = !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F)
            plain = false;
    }
    if (!plain)
        return QStringLiteral("refusing entry name '%1': not a plain file name").arg(printable(name));
    // The caller adds a name to the set after this check; adding it before would make each name
    // its own duplicate.
    if (earlier.contains(name))
        return QStringLiteral("refusing entry name '%1': a second entry of that name").arg(printable(name));
    return QString();
}

int build(const Options &o)
{
    // The command, the output and at least one entry make three.
    if (o.positional.size() < 3)
        return usageError(QStringLiteral("build needs an output file and at least one NAME=PATH"));
    bool okE = false, okC = false;
    const int encrypt = o.encrypt.toInt(&okE), compress = o.compress.toInt(&okC);
    if (!okE || !okC || (encrypt != 0 && encrypt != 1) || (compress != 0 && compress != 1))
        return usageError(QStringLiteral("--encrypt and --compress take 0 or 1"));
    QList<PackageEntry> entries;
    QSet<QString> names;
    QStringList inputs;
    qint64 total = 0;
    // Passes over the command and the output file. Each entry is checked and read in turn, and the
    // first problem ends the build before anything is written.
    for (const QString &spec : o.positional.mid(2)) {
        // The first equals sign ends the name, so a path may contain others.
        const int eq = spec.indexOf(QLatin1Char('='));
        if (eq < 0)
            return usageError(QStringLiteral("'%1' is not NAME=PATH[:TAG]").arg(spec));
        PackageEntry entry;
        entry.name = spec.left(eq);
        QString path = spec.mid(eq + 1);
        // The last colon starts a tag only if a number follows. "fw=a.bin:0x10" gives the path
        // a.bin and tag 16, while in "fw=C:/a.bin" the rest is no number and the colon stays in
        // the path. A file really named "a:12" needs a tag of its own behind it, as in
        // "fw=a:12:0".
        const int colon = path.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) {
            bool ok = false;
            const uint tag = path.mid(colon + 1).toUInt(&ok, 0);
            if (ok) {
                // Tested before the cast to 16 bits, which would turn 0x10001 into tag 1.
                if (tag > 0xFFFF)
                    return usageError(QStringLiteral("tag of '%1' does not fit 16 bits").arg(entry.name));
                entry.tag = uint16_t(tag);
                path = path.left(colon);
            }
        }
        // Only the first 40 characters are shown, to keep the message readable.
        if (entry.name.size() > 255)
            return fail(QStringLiteral("entry name longer than 255 characters: %1").arg(entry.name.left(40)));
        // Characters up to 0xFF take one byte each in Latin-1, so from here on the name's length
        // is also its length in bytes, which the total below relies on.
        for (QChar c : entry.name) {
            if (c.unicode() > 0xFF)
                return fail(QStringLiteral("entry name has a character outside Latin-1: %1").arg(entry.name));
        }
        const QString problem = entryNameProblem(entry.name, names);
        if (!problem.isEmpty())
            return fail(problem);
        names.insert(entry.name);
        QString error;
        if (!readPackageFile(path, &entry.data, &error))
            return fail(error);
        // What the reader unpacks: the archive, names and checksums included.
        total += 11 + entry.name.size() + entry.data.size();
        if (total > kPackageMaxBytes)
            return fail(QStringLiteral("the entries together are larger than the package limit of %1 MiB")
                            .arg(kPackageMaxBytes >> 20));
        // Stored without the tag, so these are the real paths that OUT is checked against.
        inputs.append(path);
        entries.append(entry);
    }
    // KiteManager plans a package by its manifest: one without it loads as
    // nothing to upgrade.
    if (!names.contains(QStringLiteral("packageinfo.json")) && !o.noManifest)
        return fail(QStringLiteral("no entry packageinfo.json: the package would have no manifest and could not be "
                                   "planned (give --no-manifest to build it anyway)"));
    // OUT is checked before the package is built, so a bad target is reported without compressing
    // and encrypting first.
    OutputFiles out(inputs);
    QString error;
    if (!out.check(o.positional[1], &error))
        return fail(error);
    QByteArray file;
    if (!buildPackage(o.passphrase, entries, file, encrypt, compress, o.digest))
        return fail(QStringLiteral("cannot build the package"));
    // A second limit, on the finished file: the total above covers the unpacked entries, while
    // package files are read with a limit of their own. Both must hold for the result to be
    // readable again.
    if (file.size() > kPackageMaxBytes)
        return fail(QStringLiteral("the package would be larger than the limit of %1 MiB").arg(kPackageMaxBytes >> 20));
    // A failed stage skips the commit; either one leaves its reason in error.
    if (!out.stage(o.positional[1], file, &error) || !out.commit(&error))
        return fail(error);
    return 0;
}

int list(const Options &o)
{
    if (o.positional.size() != 2)
        return usageError(QStringLiteral("list needs one package file"));
    QList<PackageEntry> entries;
    QString error;
    if (!loadPackage(o, o.positional[1], &entries, &error))
        return fail(error);
    // The tag is padded to four hex digits, so tag 16 prints as 0x0010. The name comes last
    // because it may contain spaces.
    for (const PackageEntry &e : entries)
        printf("0x%04x %d %s\n", e.tag, e.data.size(), qPrintable(printable(e.name)));
    return 0;
}

// Works in passes over the whole package: all names, then all targets, then staging, and one
// commit at the end. A failure in an early pass returns with no entry put in place.
int extract(const Options &o)
{
    if (o.positional.size() != 3)
        return usageError(QStringLiteral("extract needs a package file and a folder"));
    QList<PackageEntry> entries;
    QString error;
    if (!loadPackage(o, o.positional[1], &entries, &error))
        return fail(error);
    // Every target is checked before the first is written.
    QSet<QString> names;
    // The rule is applied again although build enforces it, because a package may come from
    // elsewhere and its names become paths here.
    for (const PackageEntry &e : entries) {
        const QString problem = entryNameProblem(e.name, names);
        if (!problem.isEmpty())
            return fail(problem);
        names.insert(e.name);
    }
    const QString folder = o.positional[2];
    // A path that does not exist yet is fine, as the folder is created when needed.
    if (QFileInfo::exists(folder) && !QFileInfo(folder).isDir())
        return fail(QStringLiteral("%1 exists and is not a folder").arg(folder));
    FolderFiles out({o.positional[1]});
    if (!out.open(folder, &error))
        return fail(error);
    // Kept apart from the staging loop below: a refused last entry is then found before data of
    // the first is written.
    for (const PackageEntry &e : entries) {
        if (!out.check(e.name, &error))
            return fail(error);
    }
    for (const PackageEntry &e : entries) {
        if (!out.stage(e.name, e.data, &error))
            return fail(error);
    }
    // Up to here the entries are only staged; this is the step that puts them in place.
    if (!out.commit(&error))
        return fail(error);
    return 0;
}

// A number 0 to 255, or the letter of revisions 0 to 26 (@, A to Z) as in
// the manifest.
bool parseRevision(const QString &text, uint8_t *revision)
{
    // Subtracting 0x40, the code of @, gives the number: @ is 0, and C or c is 0x43 - 0x40 = 3. A
    // single digit such as 5 lies below @ and goes on to the number parser.
    if (text.size() == 1 && revisionLetter(0) <= text[0].toUpper() && text[0].toUpper() <= QLatin1Char('Z')) {
        *revision = uint8_t(text[0].toUpper().unicode() - 0x40);
        return true;
    }
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    // Tested before narrowing to 8 bits, where 258 would become 2. Empty text does not parse
    // either, so leaving out --revision ends up here.
    if (!ok || value > 255)
        return false;
    *revision = uint8_t(value);
    return true;
}

int plan(const Options &o)
{
    if (o.positional.size() != 2)
        return usageError(QStringLiteral("plan needs one package file"));
    bool ok = false;
    // Without --model the text is empty and does not parse, so the option is in effect required.
    const int model = o.model.toInt(&ok, 10);
    // The largest id a 32-bit serial number gives.
    if (!ok || model < 1 || model > 42949)
        return usageError(QStringLiteral("plan needs --model ID (a decimal model id from 1 to 42949)"));
    uint8_t revision = 0;
    if (!parseRevision(o.revision, &revision))
        return usageError(QStringLiteral("plan needs --revision N (0 to 255, or the letter @ or A to Z)"));

    FirmwareInfo info;
    QString error;
    // Loaded straight into info, because the manifest is looked up among its entries.
    if (!loadPackage(o, o.positional[1], &info.entries, &error))
        return fail(error);
    const PackageEntry *manifest = info.findPackageEntry(QStringLiteral("packageinfo.json"));
    if (!manifest)
        return fail(QStringLiteral("the package has no packageinfo.json"));
    // Must come before the calls below: the version, the support list and the answer for this
    // device are read from info after the manifest is parsed.
    if (!info.parsePackageManifest(manifest->data))
        return fail(QStringLiteral("packageinfo.json is not an upgrade manifest (type '%1')").arg(info.packageType));

    // Only noted here. A package that does not serve the device still gets its list and plan
    // printed, and the failure follows at the end.
    const bool supported = info.isDeviceSupported(model, revision);
    printf("Package version: %s\n", qPrintable(info.packageVersion));
    printf("Supported devices:\n");
    for (const ModelSupport &s : info.supportList) {
        printf("  %s\n", qPrintable(supportText(s)));
        for (const QString &t : s.componentTexts)
            printf("    %s\n", qPrintable(t));
    }
    // Revision 0 is spelled out because a bare @ says little to a reader; a revision above 26,
    // such as 27, has no letter.
    const QString letter = revision == 0 ? QStringLiteral("@, the first revision")
                           : hasRevisionLetter(revision) ? QString(revisionLetter(revision))
                                                         : QStringLiteral("no letter");
    printf("Device: %s (%d), revision %d (%s): %s\n", qPrintable(modelDisplayName(model)), model, revision,
           qPrintable(letter), supported ? "supported" : "not supported");
    // Takes the manifest's data once more, now for this model and revision, and fills in the
    // components that the table below prints.
    info.planComponents(manifest->data, model, revision);
    struct Row {
        FirmwareComponent c;
        const char *label;
    };
    // The table fixes the order and wording of the output. A component missing from it would be
    // planned but not shown.
    static const Row rows[] = {
        {FirmwareComponent::Controller, "Controller"}, {FirmwareComponent::VideoProcessor, "Video Processor"},
        {FirmwareComponent::UsbDriver, "USB Driver"},  {FirmwareComponent::Radio1, "Radio 1"},
        {FirmwareComponent::Radio1Loader, "Radio 1 loader script"}, {FirmwareComponent::Radio2, "Radio 2"},
        {FirmwareComponent::Storage, "Storage"},
    };
    printf("Plan:\n");
    for (const Row &r : rows) {
        // No planned file prints a single dash; a file without a version prints a dash in the
        // version's place, so the file name keeps its column.
        const ComponentPlan &p = info.component(r.c);
        if (p.plannedFile.isEmpty())
            printf("  %s: -\n", r.label);
        else
            printf("  %s: %s %s\n", r.label, p.plannedVersion.isEmpty() ? "-" : qPrintable(p.plannedVersion),
                   qPrintable(p.plannedFile));
    }
    // stdout may be buffered and stderr is not, so without the flush the error could appear ahead
    // of the plan when both go to the same place.
    fflush(stdout);
    if (!supported)
        return fail(QStringLiteral("package %1 does not serve %2 (%3) revision %4")
                        .arg(info.packageVersion, modelDisplayName(model))
                        .arg(model)
                        .arg(revision));
    return 0;
}

// Opens the package, lets the signature entry be added to the list, and builds a new file with the
// same passphrase, digest and flags. The input itself is not changed.
int sign(const Options &o)
{
    if (o.positional.size() != 3)
        return usageError(QStringLiteral("sign needs a package file and an output file"));
    if (o.key.isEmpty())
        return usageError(QStringLiteral("sign needs --key PRIVATE.pem"));
    QByteArray key, file;
    QString error;
    // The key file gets a much smaller limit, 64 KiB, than a package. The second read is skipped
    // if the first fails, so error holds the reason of the one that did.
    if (!readPackageFile(o.key, &key, &error, 64 * 1024) || !readPackageFile(o.positional[1], &file, &error))
        return fail(error);
    QList<PackageEntry> entries;
    QString why;
    if (!openPackage(o.passphrase, file, entries, o.digest, &why))
        return fail(QStringLiteral("cannot open package %1: %2").arg(o.positional[1], why));
    // Changes the list of entries in place; what is built below is that changed list.
    if (!signPackageEntries(entries, key, &error))
        return fail(QStringLiteral("cannot sign with %1: %2").arg(o.key, error));
    // openPackage accepted the flags, so they are 0 or 1.
    QByteArray out;
    // Bytes 4 and 5 of the input are its encryption and compression flags, passed in the order
    // build uses. They are there to be read because openPackage has accepted the file.
    if (!buildPackage(o.passphrase, entries, out, file.at(4), file.at(5), o.digest))
        return fail(QStringLiteral("cannot build the signed package"));
    // Both inputs are named, so that OUT can be refused if it is the package or the key.
    if (!writeOutputFile(o.positional[2], out, {o.positional[1], o.key}, &error))
        return fail(error);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (kite_tool_version(argc, argv, "kitepkg"))
        return 0;
    // Installed before a command can create temporary files or folders, which an interrupt must
    // then remove.
    interruptcleanup::install();
    QCoreApplication app(argc, argv);
    Options o;
    QString error;
    if (!parseArguments(commandLineArguments(), o, &error))
        return usageError(error);
    // Comes before the digest check, so --help works with an unknown digest too. The same text for
    // a missing command ends with status 2.
    if (o.help || o.positional.isEmpty()) {
        // Shifting by 20 turns bytes into MiB. The one limit fills both places, since it holds for
        // the file and for the unpacked entries.
        printf(kUsage, int(kPackageMaxBytes >> 20), int(kPackageMaxBytes >> 20), qPrintable(defaultPackageDigest()));
        return o.help ? 0 : 2;
    }
    // Checked once for all commands, so a mistyped digest is named as such and does not surface
    // later as a package that cannot be opened or built.
    if (!isPackageDigest(o.digest))
        return usageError(QStringLiteral("unknown digest '%1' (OpenSSL knows no digest of that name)").arg(o.digest));
    const QString command = o.positional[0];
    if (command == QLatin1String("build"))
        return build(o);
    if (command == QLatin1String("list"))
        return list(o);
    if (command == QLatin1String("extract"))
        return extract(o);
    if (command == QLatin1String("plan"))
        return plan(o);
    if (command == QLatin1String("sign"))
        return sign(o);
    return usageError(QStringLiteral("unknown command '%1'").arg(command));
}
