/*
 * Collects what the window currently shows into a support archive. saveSupportReport() asks for a
 * path, gathers the readme, the unit text from shownUnitText(), the status log and the version
 * text in memory, and writes them in one call. The unit text comes from the window's labels and
 * table and from the worker's cached values, so no request goes to the device.
 */
#include "supportreportsave.h"
#include "ui_updatesdialog.h"

#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "supportreport.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QTextDocumentFragment>

namespace {

const char NoRecording[] =
    "identification.jsonl is not included: the window does not identify the unit\n"
    "again for a report. The unit's link belongs to the worker that serves the\n"
    "window, and the window itself exchanges nothing over USB. For a recording of\n"
    "a fresh identification, close the program and run `kitectl report FILE.zip`,\n"
    "or start it with --record FILE.";

// The labels may hold markup, which must not end up in a plain text file: "<b>Connected</b>" comes
// out as "Connected".
QString plain(const QString &labelText)
{
    return QTextDocumentFragment::fromHtml(labelText).toPlainText().trimmed();
}

}  // namespace

// Reads widgets directly, so it has to run on the GUI thread.
QByteArray shownUnitText(const SupportReportParts &parts)
{
    Ui::updatesdialog *ui = parts.ui;
    QString text;
    text += QStringLiteral("connection: %1\n").arg(plain(ui->connectionStatusLabel->text()));
    text += QStringLiteral("model: %1\n").arg(plain(ui->deviceTypeLabel->text()));
    text += QStringLiteral("serial: %1\n").arg(plain(ui->serialNumLabel->text()));
    // The rows the Upgrade tab shows, with what it shows as installed.
    const QTableWidget *table = ui->tableWidget;
    for (int row = 0; row < table->rowCount(); ++row) {
        // item() returns null for a cell that was never filled, so both cells are tested before
        // their text is read.
        if (table->isRowHidden(row) || !table->item(row, 0) || !table->item(row, 1))
            continue;
        // The label is turned into a key of the text file, so "Radio:" becomes "radio" and the
        // line gets a single colon.
        QString name = table->item(row, 0)->text().toLower();
        if (name.endsWith(QLatin1Char(':')))
            name.chop(1);
        const QString installed = table->item(row, 1)->text();
        text += QStringLiteral("%1: %2\n").arg(name, installed.isEmpty() ? QStringLiteral("not read") : installed);
    }
    KiteCommsThread *worker = parts.worker;
    const bool connected = worker->isConnected();
    const int modelId = worker->modelInfo().modelId;
    // Without a connection the side is 0, which prints as "not read". An API model's side follows
    // from its model id, and for other models the worker's own value is used.
    const int side = !connected ? 0 : isApiModel(modelId) ? modelSide(modelId) : worker->side();
    text += QStringLiteral("side: %1\n").arg(side == 1 ? QStringLiteral("TX") : side == 2 ? QStringLiteral("RX")
                                                                                          : QStringLiteral("not read"));
    // Both conditions are needed, so that a region cached from an earlier connection is not
    // reported for a unit that is gone.
    text += QStringLiteral("region: %1\n")
                .arg(connected && worker->regionRetrieved() ? QString::number(worker->region())
                                                            : QStringLiteral("not read"));
    return text.toUtf8();
}

void saveSupportReport(const SupportReportParts &parts)
{
    const QString title = QStringLiteral("Save Support Report");
    const QString path = QFileDialog::getSaveFileName(parts.window, title,
                                                      QDir::home().filePath(QStringLiteral("kite-support-report.zip")),
                                                      QStringLiteral("Zip Archives (*.zip)"));
    // An empty path means that the operator cancelled the file dialog.
    if (path.isEmpty())
        return;
    ReportReadme readme;
    readme.maker = QStringLiteral("KiteManager's Save Support Report");
    readme.info = QStringLiteral("what the window showed of the connected unit:\n"
                                 "model, serial number, firmware versions, side, region");
    readme.sessionLog = QStringLiteral("the window's status log of this session");
    readme.recordingMissing = QString::fromLatin1(NoRecording);
    // Taken before the success line at the end is logged, so the archive does not mention its own
    // saving. A missing final newline is added, but an empty log stays empty.
    QByteArray log = parts.ui->debugOutputTextBrowser->toPlainText().toUtf8();
    if (!log.isEmpty() && !log.endsWith('\n'))
        log += '\n';
    const QList<ReportEntry> entries{{QStringLiteral("README.txt"), supportReadme(readme)},
                                     {QStringLiteral("info.txt"), shownUnitText(parts)},
                                     {QStringLiteral("session.log"), log},
                                     {QStringLiteral("version.txt"),
                                      supportVersionText(QStringLiteral("KiteManager"), parts.programVersion)}};
    QString error;
    // A failure is told only in the box and writes nothing to the status log.
    if (!writeSupportArchive(path, entries, &error)) {
        QMessageBox::warning(parts.window, title, QStringLiteral("Error - %1!").arg(error));
        return;
    }
    parts.log(QStringLiteral("Support report saved to %1\n").arg(QDir::toNativeSeparators(path)));
}
