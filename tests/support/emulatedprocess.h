// The environment of a program the tests start on the emulated bus, and a
// run of one there.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// `units` as KITE_EMU, with the emulator preloaded from `emulatorPath`.
inline QProcessEnvironment emulatedEnvironment(const QString &units, const char *emulatorPath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KITE_EMU"), units);
    env.insert(QStringLiteral("LD_PRELOAD"), QString::fromLocal8Bit(emulatorPath));
    // Under the sanitizers the preloaded emulator comes before their runtime.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    return env;
}

// How a program run on the emulated bus ended; `finished` false when it did
// not within the time given (it is killed then).
struct EmulatedRun {
    bool finished = false;
    int code = -1;
    QString out, err;
};

// `program` with `args` on the bus `units`, `extra` added to its
// environment.
inline EmulatedRun runEmulated(const char *program, const QStringList &args, const QString &units,
                               const char *emulatorPath, int timeoutMs,
                               const QProcessEnvironment &extra = QProcessEnvironment())
{
    QProcessEnvironment env = emulatedEnvironment(units, emulatorPath);
    env.insert(extra);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QString::fromLocal8Bit(program), args);
    EmulatedRun run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
    }
    run.code = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}
