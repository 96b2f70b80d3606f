// The environment of a program the tests start on the emulated bus.
#pragma once

#include <QProcessEnvironment>
#include <QString>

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
