/*
 * Starts the program in stages: the command line is parsed and checked, requests that only print
 * text end the run there, then the log and the USB recording are opened, and only after that are
 * QApplication and the window built. A refusal on the way goes to stderr, with exit status 1 for a
 * command-line mistake and 2 when logging or recording cannot begin, a bad recording limit
 * included. The log and the recorder are locals of main declared ahead of the application and the
 * window, so they are destroyed after both.
 */
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <memory>

#include "commandline.h"
#include "lutdirectory.h"
#include "sessionlog.h"
#include "updatesdialog.h"
#include "usbrecorder.h"
#include "windowrecord.h"

namespace {

const QCommandLineOption defaultLutsOption(QStringLiteral("default-luts"),
    QStringLiteral("List the LUT presets a receiver gets when its presets are restored, and the folder they come from."));

// The options Qt's GUI takes from the command line itself (QGuiApplication
// and QApplication, X11 included); known here so that they are not refused
// before QApplication has taken them out.
const char *const QtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger",
                                      "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "style",
                                      "stylesheet", "display", "geometry"};
// These take no value, and the split matters to the parser: with "geometry" listed here, the
// 800x600 of "-geometry 800x600" would count as a positional argument and main would refuse it.
const char *const QtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb"};
const QCommandLineOption recordOption(QStringLiteral("record"),
    QStringLiteral("Write every USB exchange of the run to <file> (JSON Lines)."), QStringLiteral("file"));
const QCommandLineOption recordImagesOption(QStringLiteral("record-images"),
    QStringLiteral("Record the bytes of images written to the device, not only their SHA-256."));
const QCommandLineOption deviceOption(QStringLiteral("device"),
    QStringLiteral("Start on the unit at port <unit> (such as 1-4.2, as kitectl list prints it) or with serial number <unit> (such as 123200418 or 123200418B), when several are plugged in."),
    QStringLiteral("unit"));
const QCommandLineOption serviceRecordOption(QStringLiteral("service-record"),
    QStringLiteral("Keep the service record in <location>: an SQLite file or postgresql://user@host/database "
                   "(default: $KITE_SERVICE_RECORD, else the user's data folder)."),
    QStringLiteral("location"));
// Looked at only together with --record, as is --record-images. The parser takes whatever text
// follows; main checks the range.
const QCommandLineOption recordLimitOption(QStringLiteral("record-limit"),
    QStringLiteral("Stop recording at <MiB> (default 64)."), QStringLiteral("MiB"));

// Must run before parse(), which fails on an option it was not told about. The log option comes in
// as a parameter because it is a local of main, while the others have file scope.
void describeOptions(QCommandLineParser &parser, const QCommandLineOption &logFile)
{
    parser.addOptions({recordOption, recordImagesOption, recordLimitOption, serviceRecordOption});
    parser.setApplicationDescription(QStringLiteral("Lumetra Manager: identify, configure and upgrade Lumetra and Kite wireless video devices."));
    // Qt's own options are single-dash words ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(logFile);
    parser.addOption(defaultLutsOption);
    parser.addOption(deviceOption);
    for (const char *name : QtValueOptions) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char *name : QtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Static setters, usable before an application object exists. The version is read back below
    // for the start of the log and the first line of a recording.
    QCoreApplication::setOrganizationName(QStringLiteral("Norvane"));
    QCoreApplication::setApplicationName(QStringLiteral("KiteManager"));
    QCoreApplication::setApplicationVersion(updatesdialog::programVersion());
    const QCommandLineOption logFileOption(QStringLiteral("log-file"),
        QStringLiteral("Also append every status-log line to <path> (a regular file), each line with its local time."),
        QStringLiteral("path"));

    // The whole command line is read before the window system starts, so
    // that help, version and a mistyped option are answered without a
    // display.
    const QStringList arguments = commandLineArguments(argc, argv);
    QCommandLineParser parser;
    describeOptions(parser, logFileOption);
    // parse() reports a mistake through its result and needs no application object, so the message
    // and the exit status are chosen here.
    if (!parser.parse(arguments)) {
        QTextStream(stderr) << "KiteManager: " << parser.errorText() << "\n"
                            << "Try 'KiteManager --help' for the options.\n";
        return 1;
    }
    if (!parser.positionalArguments().isEmpty()) {
        QTextStream(stderr) << "KiteManager: unexpected argument '" << parser.positionalArguments().first() << "'.\n"
                            << "Try 'KiteManager --help' for the options.\n";
        return 1;
    }
    // Comes after the two refusals above: --help beside a stray argument has already ended with
    // status 1.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))
        || parser.isSet(QStringLiteral("version"))) {
        QCoreApplication app(argc, argv);
        parser.process(app); // prints the text and ends the process
        return 0;
    }
    if (parser.isSet(defaultLutsOption)) {
        // applicationDirPath() needs an application object; this kind does without a display.
        QCoreApplication app(argc, argv);
        return printDefaultLuts(QCoreApplication::applicationDirPath());
    }

    UnitChoice unit;
    // Without --device the parse is skipped and unit keeps its initial value. Checking ahead of
    // the log and the recording means a mistyped unit touches neither file.
    if (parser.isSet(deviceOption) && !parseUnitChoice(parser.value(deviceOption).toStdString(), &unit)) {
        QTextStream(stderr) << "KiteManager: --device takes a port such as 1-4.2 or a serial number, not '"
                            << parser.value(deviceOption) << "'.\n"
                            << "Try 'KiteManager --help' for the options.\n";
        return 1;
    }

    // Declared outside the block because window is given a pointer to it. It is opened before the
    // recorder, so a log that fails does not cost the user an existing recording, which start()
    // would empty.
    SessionLog sessionLog;
    if (parser.isSet(logFileOption)) {
        QString error;
        if (!sessionLog.open(parser.value(logFileOption), &error)) {
            QTextStream(stderr) << "KiteManager: " << error << '\n';
            return 2;
        }
        if (!sessionLog.begin(QCoreApplication::applicationVersion())) {
            QTextStream(stderr) << "KiteManager: " << sessionLog.failure() << '\n';
            return 2;
        }
    }

    std::unique_ptr<UsbRecorder> recorder;
    if (parser.isSet(recordOption)) {
        UsbRecorder::Options options;
        options.images = parser.isSet(recordImagesOption);
        options.program = ("KiteManager " + QCoreApplication::applicationVersion()).toStdString();
        std::string error;
        // A refused limit skips start(), so the target file is left as it was, and recorder stays
        // null, so the one check below reports both kinds of failure. A limit of 0 is out of range
        // and ends with status 2; without the option limitBytes stays 64 << 20, which is 67108864.
        if (parser.isSet(recordLimitOption)
            && !UsbRecorder::parseLimitMiB(parser.value(recordLimitOption).toStdString(), &options.limitBytes))
            error = "--record-limit takes a number of MiB from 1 to 65536";
        else
            recorder = UsbRecorder::start(QFile::encodeName(parser.value(recordOption)).toStdString(), options,
                [](const std::string &text) { std::fprintf(stderr, "KiteManager: %s\n", text.c_str()); }, &error);
        if (!recorder) {
            QTextStream(stderr) << "KiteManager: " << QString::fromStdString(error) << '\n';
            return 2;
        }
    }

    QApplication app(argc, argv);
    updatesdialog window(nullptr, unit);
    window.setSessionLog(sessionLog.isOpen() ? &sessionLog : nullptr);
    // Opened at its first use, once the event loop runs.
    window.serviceRecord()->setLocationOption(parser.value(serviceRecordOption));
    // Set only now because the handler captures window by reference; log errors up to here were
    // reported by the returns above.
    sessionLog.setFailureHandler([&window](const QString &reason) {
        QTextStream(stderr) << "KiteManager: " << reason << '\n';
        window.appendDebugOutput(QStringLiteral("Session Log - Lines are no longer saved: %1.\n").arg(reason));
    });
    // CustomizeWindowHint turns off the default title bar set, leaving just the hints named here,
    // so there is no maximize button.
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window.show();
    return app.exec();
}
