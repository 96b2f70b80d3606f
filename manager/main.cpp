#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstring>

#include "commandline.h"
#include "sessionlog.h"
#include "updatesdialog.h"

namespace {

void describeOptions(QCommandLineParser &parser, const QCommandLineOption &logFile)
{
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
    parser.process(commandLineArguments());

    SessionLog sessionLog;
    if (parser.isSet(logFileOption)) {
        QString error;
        if (!sessionLog.open(parser.value(logFileOption), &error)) {
            QTextStream(stderr) << "KiteManager: " << error << '\n';
            return 2;
        }
        sessionLog.begin(QCoreApplication::applicationVersion());
    }

    updatesdialog window(nullptr);
    window.setSessionLog(sessionLog.isOpen() ? &sessionLog : nullptr);
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window.show();
    return app.exec();
}
