// kitectl: the device's information and upgrades from the command line.
#include "commandline.h"
#include "kitectl.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <csignal>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Norvane"));
    QCoreApplication::setApplicationName(QStringLiteral("KiteManager"));
    // Ctrl-C lets the running step finish and starts no other.
    std::signal(SIGINT, [](int) { kitectlInterrupt(); });
    std::signal(SIGTERM, [](int) { kitectlInterrupt(); });

    KitectlOptions options;
    // Beside the program, else the installed KiteManager's.
    const QDir dir(QCoreApplication::applicationDirPath());
    options.defaultUtilsDir = dir.exists(QStringLiteral("utils")) ? dir.filePath(QStringLiteral("utils"))
                                                                  : dir.filePath(QStringLiteral(KITECTL_INSTALLED_UTILS));
    QStringList args = commandLineArguments();  // before the streams: they take the locale's codec
    args.removeFirst();
    QTextStream out(stdout);
    QTextStream err(stderr);
    const int rc = kitectlMain(args, out, err, options);
    out.flush();
    err.flush();
    return rc;
}
