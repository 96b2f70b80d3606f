#include "supportbundle.h"

#include "kitectl.h"
#include "supportreport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

ReportReadme readme()
{
    ReportReadme r;
    r.maker = QStringLiteral("kitectl report");
    r.info = QStringLiteral("what kitectl info printed of the connected unit:\n"
                            "model, serial number, firmware versions, side, region");
    r.sessionLog = QStringLiteral("the status log lines of that identification");
    return r;
}

}  // namespace

int kitectlReport(const QString &output, const QStringList &deviceArgs, QTextStream &out, QTextStream &err,
                  const KitectlOptions &options)
{
    const QFileInfo target(output);
    if (target.exists() && !target.isFile()) {
        err << "kitectl: " << output << " is not a regular file\n";
        return 2;
    }
    QTemporaryDir work;
    if (!work.isValid()) {
        err << "kitectl: no temporary folder for the report\n";
        return 1;
    }
    const QString recording = work.filePath(QStringLiteral("identification.jsonl"));
    QString infoText, errorText;
    int rc;
    {
        QTextStream infoOut(&infoText), infoErr(&errorText);
        rc = kitectlMain(QStringList{QStringLiteral("info"), QStringLiteral("-v"), QStringLiteral("--record"), recording}
                             + deviceArgs,
                         infoOut, infoErr, options);
    }
    if (rc == 2) {
        err << errorText;
        return 2;
    }
    QString info, log;
    for (const QString &line : infoText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("log: ")))
            log += line.mid(5) + QLatin1Char('\n');
        else if (line.startsWith(QLatin1String("debug: ")))
            log += line + QLatin1Char('\n');
        else
            info += line + QLatin1Char('\n');
    }
    // What went wrong belongs with the information; the wait's notice, told
    // only once the wait is over, belongs nowhere.
    QString problems;
    for (const QString &line : errorText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line != QLatin1String("waiting for the device..."))
            problems += line + QLatin1Char('\n');
    }
    info += problems;
    if (log.isEmpty())
        log = QStringLiteral("(no status log lines during the identification)\n");

    QFile recorded(recording);
    const QByteArray traffic = recorded.open(QIODevice::ReadOnly) ? recorded.readAll() : QByteArray();
    const QList<ReportEntry> entries{{QStringLiteral("README.txt"), supportReadme(readme())},
                                     {QStringLiteral("info.txt"), info.toUtf8()},
                                     {QStringLiteral("session.log"), log.toUtf8()},
                                     {QStringLiteral("identification.jsonl"), traffic},
                                     {QStringLiteral("version.txt"),
                                      supportVersionText(QStringLiteral("kitectl"), QCoreApplication::applicationVersion())}};
    QString problem;
    if (!writeSupportArchive(output, entries, &problem)) {
        err << "kitectl: " << problem << '\n';
        return 1;
    }
    out << "report written to " << output << (rc == 0 ? "\n" : " (the unit could not be identified)\n");
    if (rc != 0)
        err << problems;
    return rc == 0 ? 0 : 1;
}
