#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>

#include "sessionlog.h"
#include "updatesdialog.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Norvane"));
    QApplication::setApplicationName(QStringLiteral("KiteManager"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Lumetra Manager: identify, configure and upgrade Lumetra and Kite wireless video devices."));
    parser.addHelpOption();
    const QCommandLineOption logFileOption(QStringLiteral("log-file"),
        QStringLiteral("Also append every status-log line to <path>."), QStringLiteral("path"));
    parser.addOption(logFileOption);
    parser.process(app);

    SessionLog sessionLog;
    if (parser.isSet(logFileOption)) {
        QString error;
        if (!sessionLog.open(parser.value(logFileOption), &error)) {
            QTextStream(stderr) << "KiteManager: " << error << '\n';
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
