// kitectl report: what the support desk needs of a unit in one archive.
#pragma once

#include <QString>
#include <QStringList>

class QTextStream;
struct KitectlOptions;

// Identifies the connected unit afresh (kitectl info with -v and a
// recording, `deviceArgs` such as --model and --wait passed on) and writes
// OUTPUT.zip: README.txt, info.txt, session.log, identification.jsonl and
// version.txt.  0 when the archive was written, 1 when the unit could not be
// identified (the archive is written all the same) or it could not be.
int kitectlReport(const QString &output, const QStringList &deviceArgs, QTextStream &out, QTextStream &err,
                  const KitectlOptions &options);
