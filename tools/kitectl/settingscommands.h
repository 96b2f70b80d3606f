// kitectl's settings commands: get, set, key and console, over the same
// worker and the same setting rules as KiteManager's Settings tab, Screen
// Controls and console prompt.
#pragma once

#include <QStringList>

class QTextStream;
struct KitectlOptions;

// Whether the command word of `arguments` is one of them.
bool isSettingsCommand(const QStringList &arguments);

// Runs one of them: 0 done (and read back), 1 a request failed or was not
// read back, 2 bad usage or a key or value the unit does not take (nothing
// sent), 130 cancelled.
int kitectlSettingsMain(const QStringList &arguments, QTextStream &out, QTextStream &err,
                        const KitectlOptions &options);
