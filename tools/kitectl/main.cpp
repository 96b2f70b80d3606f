// kitectl: the device's information and upgrades from the command line.
#include "commandline.h"
#include "interruptcleanup.h"
#include "kitectl.h"
#include "toolversion.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <csignal>

int main(int argc, char **argv)
{
    if (kite_tool_version(argc, argv, "kitectl"))
        return 0;
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Norvane"));
    QCoreApplication::setApplicationName(QStringLiteral("KiteManager"));
    // Ctrl-C lets the running step finish and starts no other; SIGTERM,
    // SIGHUP or a second Ctrl-C end the program, after the device write
    // in progress if there is one.
    struct sigaction action = {};
    action.sa_handler = [](int sig) {
        if (kitectlSignal(sig)) {
            // An output file still being written is not left half made.
            interruptcleanup::removeStaged();
            signal(sig, SIG_DFL);
            raise(sig);
        }
    };
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old = {};
        // A signal the caller had ignored (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }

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
