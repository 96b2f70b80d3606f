// kitelut: reads LUT files and builds the receiver's LUT flash contents.
#include "commandline.h"
#include "lutdirectory.h"
#include "lutflash.h"
#include "lutpresetstore.h"
#include "lutreader.h"
#include "interruptcleanup.h"
#include "outputfiles.h"
#include "toolversion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <vector>

namespace {

// This is a printf format: main() fills the one %d with the size limit in MiB. A literal percent
// sign added here must be doubled.
const char kUsage[] =
    "Usage: kitelut COMMAND ARGUMENTS [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  info FILE\n"
    "      Title (when the file has one), format and edge length of a LUT file\n"
    "      (.dat .3dl .cube .lut .m3d .mga).\n"
    "  pack FILE -o OUT [--size H]\n"
    "      The packed device words of the LUT resampled to H (1 to 49, default 17).\n"
    "  flash DIR -o OUT [--fpga-size BYTES] [--size H]\n"
    "      The 8 MiB LUT flash contents a receiver gets when its presets are\n"
    "      rebuilt from the LUT files of DIR (in name order, at most 16; every\n"
    "      file left out is named, with the reason). BYTES is the video\n"
    "      processor image size (default 0). The program's own default set is\n"
    "      installed in /usr/share/kitemanager/defaultLUTs.\n"
    "\n"
    "OUT is written whole or not at all (also when the command is interrupted);\n"
    "it may not be one of the LUT files.\n"
    "LUT files are read up to %d MiB.\n"
    "\n"
    "Options:\n"
    "  -v, --verbose    print the reader's diagnostics\n"
    "  -h, --help       show this help\n"
    "  --version        print the version\n";

// Returns the exit status 1 for work that failed, so that a command can end with "return
// fail(...)".
int fail(const QString &message)
{
    fprintf(stderr, "kitelut: error: %s\n", qPrintable(message));
    return 1;
}

// Status 2 marks a command line that was wrong, as opposed to work that failed.
int usageError(const QString &message)
{
    fprintf(stderr, "kitelut: error: %s\nTry 'kitelut --help'.\n", qPrintable(message));
    return 2;
}

// The sizes stay text until the command that needs them parses them, so info never looks at --size
// or --fpga-size. The first positional argument is the command's name, the second its file or
// folder.
struct Options
{
    QStringList positional;
    QString output;
    QString size = QStringLiteral("17");
    QString fpgaSize = QStringLiteral("0");
    bool verbose = false;
    bool help = false;
};

bool parseArguments(const QStringList &args, Options &o, QString *error)
{
    // Starts at 1 to pass over the program's name.
    for (int i = 1; i < args.size(); ++i) {
        QString arg = args[i];
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            o.help = true;
            continue;
        }
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            o.verbose = true;
            continue;
        }
        QString *target = nullptr;
        QString value;
        bool inlineValue = false;
        // Only long options take an inline value, cut at the first equals sign: "--size=33"
        // becomes "--size" with "33", and "--output=a=b" gives "a=b". A short "-o=x" is left whole
        // and is refused below as unknown.
        const int eq = arg.indexOf(QLatin1Char('='));
        if (arg.startsWith(QLatin1String("--")) && eq > 0) {
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            inlineValue = true;
        }
        if (arg == QLatin1String("-o") || arg == QLatin1String("--output"))
            target = &o.output;
        else if (arg == QLatin1String("--size"))
            target = &o.size;
        else if (arg == QLatin1String("--fpga-size"))
            target = &o.fpgaSize;
        else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            *error = QStringLiteral("unknown option %1").arg(arg);
            return false;
        }
        if (!target) {
            o.positional.append(arg);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("option %1 needs a value").arg(arg);
                return false;
            }
            // Takes the next argument whatever it looks like, so a value may begin with a dash,
            // and steps over it so that it is not parsed again.
            value = args[++i];
        }
        *target = value;
    }
    return true;
}

// The TITLE line of a .cube file, without its quotes; empty when there is none.
QString lutFileTitle(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // The file can be of any format, also a binary one without line ends, so the search stops
    // after 64 reads of at most 4096 bytes.
    for (int i = 0; i < 64 && !f.atEnd(); ++i) {
        const QByteArray line = f.readLine(4096).trimmed();
        // A separator must follow the keyword, so "TITLEX" does not match. The size is tested
        // before byte 5 is looked at.
        if (line.startsWith("TITLE") && line.size() > 5 && (line[5] == ' ' || line[5] == '\t')) {
            QByteArray t = line.mid(6).trimmed();
            // Quotes are removed only as a pair; the size test keeps a single quote character from
            // counting as both ends.
            if (t.size() >= 2 && t.startsWith('"') && t.endsWith('"'))
                t = t.mid(1, t.size() - 2);
            return QString::fromUtf8(t);
        }
    }
    return QString();
}

// Accepts 0 to 49 and leaves *h alone on failure. pack and flash refuse 0 themselves.
bool parseSize(const QString &text, uint8_t *h)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    // The range is tested before narrowing to 8 bits, where 273 would turn into 17.
    if (!ok || v < 0 || v > 49)
        return false;
    *h = uint8_t(v);
    return true;
}

// The returned function holds a reference to the options and the pointer to the list, so both must
// outlive it. The commands pass it straight into a load call, while both are still in scope.
LutLog logFor(const Options &o, QStringList *kept)
{
    return [&o, kept](const QString &line) {
        kept->append(line);
        // Lines are printed as they come, with no line end added.
        if (o.verbose)
            fprintf(stderr, "%s", qPrintable(line));
    };
}

// The reader's reasons, shown when it fails and they were not shown yet.
int readFailure(const Options &o, const QStringList &log, const QString &path)
{
    // With --verbose the log function has already printed these lines while reading.
    if (!o.verbose) {
        for (const QString &line : log)
            fprintf(stderr, "%s", qPrintable(line));
    }
    return fail(QStringLiteral("cannot read LUT file %1").arg(path));
}

int info(const Options &o)
{
    if (o.positional.size() != 2)
        return usageError(QStringLiteral("info needs one LUT file"));
    const QString path = o.positional[1];
    std::vector<uint8_t> out(kLutOutputCapacity);
    uint8_t n = 0;
    int bytes = 0;
    QStringList log;
    // The packed words are thrown away here, so a small fixed size of 2 is asked for. What gets
    // reported is n, which the reader fills in.
    if (!loadLutFile(path, 2, n, bytes, out.data(), logFor(o, &log)))
        return readFailure(o, log, path);
    const QString name = QFileInfo(path).fileName();
    const QString title = lutFileTitle(path);
    if (!title.isEmpty())
        printf("title: %s\n", qPrintable(title));
    // The format is the file name's ending in lower case: "Film.CUBE" gives "cube". Without a dot
    // lastIndexOf returns -1, so the text starts at 0 and the whole name is shown.
    printf("format: %s\nsize: %d\n", qPrintable(name.mid(name.lastIndexOf(QLatin1Char('.')) + 1).toLower()), n);
    return 0;
}

int pack(const Options &o)
{
    if (o.positional.size() != 2 || o.output.isEmpty())
        return usageError(QStringLiteral("pack needs one LUT file and -o OUT"));
    // No grid, no words: an empty output is refused.
    uint8_t h = 0;
    if (!parseSize(o.size, &h) || h == 0)
        return usageError(QStringLiteral("--size takes 1 to 49"));
    // The input is named to the output helper, and OUT is checked before the LUT is read, so an
    // unusable target fails before any work is done.
    OutputFiles output({o.positional[1]});
    QString error;
    if (!output.check(o.output, &error))
        return fail(error);
    std::vector<uint8_t> out(kLutOutputCapacity);
    uint8_t n = 0;
    int bytes = 0;
    QStringList log;
    if (!loadLutFile(o.positional[1], h, n, bytes, out.data(), logFor(o, &log)))
        return readFailure(o, log, o.positional[1]);
    // Only the byte count the reader reported is taken from the larger buffer. A failed stage
    // skips the commit, and either failure leaves its reason in error.
    if (!output.stage(o.output, QByteArray(reinterpret_cast<const char *>(out.data()), bytes), &error)
        || !output.commit(&error))
        return fail(error);
    return 0;
}

int flash(const Options &o)
{
    if (o.positional.size() != 2 || o.output.isEmpty())
        return usageError(QStringLiteral("flash needs a folder and -o OUT"));
    bool ok = false;
    // Base 0 follows the C prefixes: "0x100000" is 1048576, and "010" is octal, so 8.
    const int fpgaSize = o.fpgaSize.toInt(&ok, 0);
    if (!ok || fpgaSize < 0)
        return usageError(QStringLiteral("--fpga-size takes a byte count"));
    uint8_t h = 0;
    if (!parseSize(o.size, &h) || h == 0)
        return usageError(QStringLiteral("--size takes 1 to 49"));
    if (!QFileInfo(o.positional[1]).isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(o.positional[1]));

    const QDir dir(o.positional[1]);
    OutputFiles output;
    // Registers the files listed in the folder, LUT or not, before OUT is checked, so a target
    // among them can be refused before the presets are built.
    for (const QString &file : dir.entryList(QDir::Files))
        output.addInput(dir.filePath(file));
    QString error;
    if (!output.check(o.output, &error))
        return fail(error);

    LutPresetStore store;
    // The sizes are set after the reset, so it cannot undo them, and before the folder is loaded.
    store.reset();
    store.lutSize = h;
    store.setVideoProcessorSize(fpgaSize);
    QStringList log;
    QVector<LutLeftOut> leftOut;
    const int added = loadLutDirectory(store, o.positional[1], logFor(o, &log), &leftOut);
    // Files left out only cause warnings; the command goes on as long as at least one LUT was
    // added.
    for (const LutLeftOut &l : leftOut)
        fprintf(stderr, "kitelut: warning: leaving out %s: %s\n", qPrintable(l.path), qPrintable(l.reason));
    if (added == 0)
        return fail(QStringLiteral("no readable LUT file in %1").arg(o.positional[1]));
    // The store is serialised before it is written to the flash image. That image is in memory, so
    // presets that do not fit end the command with no output made.
    store.serialise();
    MemoryLutFlash memory;
    if (writeLutPresets(memory, store) != 0)
        return fail(QStringLiteral("the presets do not fit the flash (data base 0x%1)").arg(store.dataBase, 0, 16));
    if (!output.stage(o.output, memory.contents, &error) || !output.commit(&error))
        return fail(error);
    // Printed after the commit, so the slot list on stdout describes an output that is really in
    // place.
    for (const Preset3DLUTStruct &p : store.presets)
        printf("slot %d: %s (%d from %s)\n", p.slot, qPrintable(p.name), p.sourceSize, qPrintable(p.filePath));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The version is answered before any other set-up or parsing.
    if (kite_tool_version(argc, argv, "kitelut"))
        return 0;
    QCoreApplication app(argc, argv);
    // Installed before a command can stage an output, so an interrupt finds the clean-up ready.
    interruptcleanup::install();
    Options o;
    QString error;
    if (!parseArguments(commandLineArguments(), o, &error))
        return usageError(error);
    // Help that was asked for ends with 0; a missing command shows the same text but counts as
    // wrong usage, 2.
    if (o.help || o.positional.isEmpty()) {
        printf(kUsage, int(kLutMaxFileBytes >> 20));
        return o.help ? 0 : 2;
    }
    const QString command = o.positional[0];
    if (command == QLatin1String("info"))
        return info(o);
    if (command == QLatin1String("pack"))
        return pack(o);
    if (command == QLatin1String("flash"))
        return flash(o);
    return usageError(QStringLiteral("unknown command '%1'").arg(command));
}
