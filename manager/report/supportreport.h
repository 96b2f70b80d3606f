// The support report: what the support desk needs of a unit in one zip
// archive, the same layout whether kitectl or the window makes it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

using ReportEntry = QPair<QString, QByteArray>;

// A zip archive of stored (uncompressed) entries, made in memory; no local
// time or host data in it.
QByteArray zipArchive(const QList<ReportEntry> &entries);

// What README.txt says of the entries that differ by who made the report.
struct ReportReadme {
    QString maker;        // "kitectl report"
    QString info;         // what info.txt holds, may span lines
    QString sessionLog;   // what session.log holds
    // Empty when identification.jsonl is in the archive, else why it is not.
    QString recordingMissing;
};
QByteArray supportReadme(const ReportReadme &readme);

// version.txt: the program, Qt, the platform and when the report was made.
QByteArray supportVersionText(const QString &program, const QString &version);

// The archive written whole to `path` (a temporary file renamed over it);
// false with `error` set when it was not.
bool writeSupportArchive(const QString &path, const QList<ReportEntry> &entries, QString *error);
