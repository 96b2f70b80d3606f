// Starts the real KiteManager with the emulator preloaded (real clock) and
// measures the time from start to its "Connected" log line, and the CPU
// time its idle poll loop costs per minute with the device connected.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>

namespace {

const char ConnectedLine[] = "Connection Status - Connected to Lumetra device.\n";

QTextStream out(stdout);

// CPU time of a process in seconds: the sum of its threads' run times
// (nanoseconds in schedstat; the tick counts of stat are too coarse here).
double cpuSeconds(qint64 pid)
{
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty())
        return -1;
    double total = 0;
    for (const QString &id : ids) {
        QFile f(tasks.filePath(id + QStringLiteral("/schedstat")));
        if (!f.open(QIODevice::ReadOnly))
            continue;  // the thread just ended
        total += f.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return total;
}

struct Run {
    QProcess process;
    QString logPath;
};

bool start(Run &run, const QString &logPath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KITE_EMU"), QStringLiteral("api:1232"));
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KITE_EMU_PATH));
    run.logPath = logPath;
    run.process.setProcessEnvironment(env);
    run.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.process.start(QStringLiteral(KITE_MANAGER_PATH), {QStringLiteral("--log-file"), logPath});
    return run.process.waitForStarted(5000);
}

bool logHas(const QString &path, const char *text)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
}

// Milliseconds until the log shows the connection, -1 after `limitMs`.
qint64 waitForConnected(Run &run, const QElapsedTimer &since, qint64 limitMs)
{
    while (since.elapsed() < limitMs) {
        if (logHas(run.logPath, ConnectedLine))
            return since.elapsed();
        if (run.process.state() != QProcess::Running)
            return -1;
        QThread::msleep(5);
    }
    return -1;
}

void stop(Run &run)
{
    run.process.terminate();
    if (!run.process.waitForFinished(5000)) {
        run.process.kill();
        run.process.waitForFinished(5000);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const int starts = 5;
    QVector<qint64> times;
    for (int i = 0; i < starts; ++i) {
        Run run;
        QElapsedTimer t;
        t.start();
        if (!start(run, dir.filePath(QStringLiteral("start%1.log").arg(i)))) {
            out << "KiteManager did not start\n";
            return 1;
        }
        const qint64 ms = waitForConnected(run, t, 20000);
        stop(run);
        if (ms < 0) {
            out << "KiteManager never reported Connected\n";
            return 1;
        }
        times << ms;
    }
    std::sort(times.begin(), times.end());
    out << "start to \"Connected\": median " << times.at(starts / 2) << " ms, min " << times.first()
        << " ms, max " << times.last() << " ms over " << starts << " starts\n";
    out.flush();

    // Idle: connected, identity read, nothing requested.
    Run run;
    QElapsedTimer t;
    t.start();
    if (!start(run, dir.filePath(QStringLiteral("idle.log"))) || waitForConnected(run, t, 20000) < 0) {
        out << "KiteManager never reported Connected\n";
        stop(run);
        return 1;
    }
    QThread::sleep(5);  // let the first full read of the device settle
    const qint64 pid = run.process.processId();
    const int windowS = 20;
    const double before = cpuSeconds(pid);
    QElapsedTimer idle;
    idle.start();
    QThread::sleep(windowS);
    const double after = cpuSeconds(pid);
    const double wall = idle.elapsed() / 1000.0;
    const bool stillConnected = run.process.state() == QProcess::Running;
    stop(run);
    if (before < 0 || after < 0 || !stillConnected) {
        out << "could not read the process's CPU time\n";
        return 1;
    }
    const double perMinute = (after - before) * 60.0 / wall;
    out << "idle poll loop, device connected: " << QString::number((after - before) * 1000.0, 'f', 1)
        << " ms CPU in " << QString::number(wall, 'f', 1) << " s = "
        << QString::number(perMinute * 1000.0, 'f', 1) << " ms CPU per minute ("
        << QString::number(perMinute / 60.0 * 100.0, 'f', 3) << "% of one core)\n";
    return 0;
}
