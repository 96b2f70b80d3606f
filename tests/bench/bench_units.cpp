// kitectl upgrade --all with the demo package on 1, 2, 4 and 8 emulated
// LARK HDMI RX units (the emulator preloaded, real clock): the wall time
// of N units divided by one unit's.  The work per unit is waiting on the
// device, so the goal is at most 1.2 at 8 units.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    double one = 0;
    for (int units : {1, 2, 4, 8}) {
        QStringList list;
        for (int i = 1; i <= units; ++i)
            list << QStringLiteral("api:1232@1-%1").arg(i);
        // A folder of its own: the restart stamp and the unit claims.
        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KITE_EMU"), list.join(QLatin1Char(',')));
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KITE_EMU_PATH));
        env.insert(QStringLiteral("TMPDIR"), dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        QProcess process;
        process.setProcessEnvironment(env);
        QElapsedTimer timer;
        timer.start();
        process.start(QStringLiteral(KITECTL_PATH),
                      {QStringLiteral("upgrade"), QStringLiteral(KITE_DEMO_PACKAGE), QStringLiteral("--all")});
        if (!process.waitForFinished(600000) || process.exitCode() != 0) {
            out << units << " units: kitectl failed (" << process.exitCode() << ")\n"
                << process.readAllStandardError();
            return 1;
        }
        const double seconds = timer.elapsed() / 1000.0;
        const int upgraded = QString::fromUtf8(process.readAllStandardOutput()).count(QStringLiteral("   upgraded   "));
        if (upgraded != units) {
            out << units << " units: " << upgraded << " upgraded\n";
            return 1;
        }
        if (units == 1)
            one = seconds;
        out << units << " units: " << QString::number(seconds, 'f', 1) << " s, "
            << QString::number(seconds / one, 'f', 2) << " x one unit's\n";
        out.flush();
    }
    return 0;
}
