// kitectl history: the service record's events, newest first, as lines,
// JSON or CSV; the units older than a package (--outdated); and the only
// removal of rows (--prune-before).
#pragma once

#include <QStringList>

class QTextStream;

// Whether the command word of `arguments` is history.
bool isHistoryCommand(const QStringList &arguments);

// 0 done, 1 the record cannot be opened or read (or the output written),
// 2 bad usage or a package that cannot be opened.
int kitectlHistoryMain(const QStringList &arguments, QTextStream &out, QTextStream &err);
