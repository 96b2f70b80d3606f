#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sessionlog.h"
#include "updatesdialog.h"
#include "usbrecorder.h"

namespace {

const QCommandLineOption recordOption(QStringLiteral("record"),
    QStringLiteral("Write every USB exchange of the run to <file> (JSON Lines)."), QStringLiteral("file"));
const QCommandLineOption recordImagesOption(QStringLiteral("record-images"),
    QStringLiteral("Record the bytes of images written to the device, not only their SHA-256."));
const QCommandLineOption recordLimitOption(QStringLiteral("record-limit"),
    QStringLiteral("Stop recording at <MiB> (default 64)."), QStringLiteral("MiB"));

void describeOptions(QCommandLineParser &parser, const QCommandLineOption &logFile)
{
    parser.addOptions({recordOption, recordImagesOption, recordLimitOption});
    parser.setApplicationDescription(QStringLiteral("Lumetra Manager: identify, configure and upgrade Lumetra and Kite wireless video devices."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(logFile);
}

// Help and version are answered before the window system starts, so that
// they work without a display.
bool textOnly(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        for (const char *option : {"-h", "--help", "-?", "--help-all", "-v", "--version"}) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Norvane"));
    QCoreApplication::setApplicationName(QStringLiteral("KiteManager"));
    QCoreApplication::setApplicationVersion(updatesdialog::programVersion());
    const QCommandLineOption logFileOption(QStringLiteral("log-file"),
        QStringLiteral("Also append every status-log line to <path>, each line with its local time."),
        QStringLiteral("path"));

    if (textOnly(argc, argv)) {
        QCoreApplication app(argc, argv);
        QCommandLineParser parser;
        describeOptions(parser, logFileOption);
        parser.process(app); // prints the text and ends the process
        return 0;
    }

    QApplication app(argc, argv);
    QCommandLineParser parser;
    describeOptions(parser, logFileOption);
    parser.process(app);

    SessionLog sessionLog;
    if (parser.isSet(logFileOption)) {
        QString error;
        if (!sessionLog.open(parser.value(logFileOption), &error)) {
            QTextStream(stderr) << "KiteManager: " << error << '\n';
            return 2;
        }
        sessionLog.begin(QCoreApplication::applicationVersion());
    }

    std::unique_ptr<UsbRecorder> recorder;
    if (parser.isSet(recordOption)) {
        UsbRecorder::Options options;
        options.images = parser.isSet(recordImagesOption);
        options.program = ("KiteManager " + QCoreApplication::applicationVersion()).toStdString();
        std::string error;
        if (parser.isSet(recordLimitOption)
            && !UsbRecorder::parseLimitMiB(parser.value(recordLimitOption).toStdString(), &options.limitBytes))
            error = "--record-limit takes a number of MiB from 1 to 65536";
        else
            recorder = UsbRecorder::start(parser.value(recordOption).toStdString(), options,
                [](const std::string &text) { std::fprintf(stderr, "KiteManager: %s\n", text.c_str()); }, &error);
        if (!recorder) {
            QTextStream(stderr) << "KiteManager: " << QString::fromStdString(error) << '\n';
            return 2;
        }
    }

    updatesdialog window(nullptr);
    window.setSessionLog(sessionLog.isOpen() ? &sessionLog : nullptr);
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window.show();
    return app.exec();
}
