/*
 * Shows service record events in a read-only table and exports them as CSV. showEvents() keeps a
 * copy of the entries and fills the table from it row by row; exportCsv() later works from that
 * copy, not from the cells. showNothing() passes an empty list through showEvents(), so the same
 * path clears the rows and disables the export button.
 */
#include "servicerecorddialog.h"
#include "ui_servicerecorddialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonValue>
#include <QMessageBox>
#include <QSaveFile>
#include <QTableWidgetItem>

namespace {

const QString ExportTitle = QStringLiteral("Export Service Record");
const QString Arrow = QStringLiteral(" \u2192 ");

QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    // Leaving out ItemIsEditable makes the cell read-only. Top alignment keeps the single-line
    // cells level with the first line of a change cell that has several.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
    return item;
}

QString valueText(const QJsonValue &value)
{
    return value.toVariant().toString();
}

}  // namespace

ServiceRecordDialog::ServiceRecordDialog(QWidget *parent) : QDialog(parent), ui(new Ui::ServiceRecordDialog)
{
    ui->setupUi(this);
    QTableWidget *table = ui->eventTable;
    // The header texts below have to follow the order of the Column enum, whose last entry serves
    // as the count.
    table->setColumnCount(ColumnCount);
    table->setHorizontalHeaderLabels({QStringLiteral("Time (UTC)"), QStringLiteral("Event"), QStringLiteral("Package"),
                                      QStringLiteral("Before") + Arrow + QStringLiteral("After"),
                                      QStringLiteral("Result"), QStringLiteral("Failure")});
    table->verticalHeader()->hide();
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

ServiceRecordDialog::~ServiceRecordDialog()
{
    delete ui;
}

QString ServiceRecordDialog::timeText(const RecordEntry &entry)
{
    // Converted to match the column's "Time (UTC)" heading: 14:30 at +02:00 is shown as 12:30.
    return entry.time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString ServiceRecordDialog::packageText(const RecordEntry &entry)
{
    // File "a.bin" with version "1.7" gives "a.bin (1.7)", without a version just "a.bin", and
    // with neither an empty cell.
    if (entry.packageFile.isEmpty() && entry.packageVersion.isEmpty())
        return QString();
    if (entry.packageVersion.isEmpty())
        return entry.packageFile;
    return QStringLiteral("%1 (%2)").arg(entry.packageFile, entry.packageVersion);
}

QString ServiceRecordDialog::changeText(const RecordEntry &entry)
{
    // The keys of before in their order, then those only after has.
    QStringList keys = entry.before.keys();
    for (const QString &key : entry.after.keys())
        if (!keys.contains(key))
            keys << key;
    QStringList lines;
    // With before {a: 1, b: 2} and after {b: 3, c: 4} the lines are "a: 1 → not known", "b: 2 → 3"
    // and "c: 4". A key found only in after gets no arrow, as there is no old value to show.
    for (const QString &key : keys) {
        const bool hasBefore = entry.before.contains(key);
        const bool hasAfter = entry.after.contains(key);
        QString line = key + QStringLiteral(": ");
        if (hasBefore)
            line += valueText(entry.before.value(key)) + Arrow
                + (hasAfter ? valueText(entry.after.value(key)) : QStringLiteral("not known"));
        else
            line += valueText(entry.after.value(key));
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

void ServiceRecordDialog::showEvents(const QString &unitText, const QList<RecordEntry> &entries,
                                     const QString &location)
{
    m_entries = entries;
    m_unitText = unitText;
    ui->unitLabel->setText(entries.isEmpty() ? QStringLiteral("%1: no events recorded yet.").arg(unitText)
                                             : QStringLiteral("%1: %2 events, newest first.")
                                                   .arg(unitText)
                                                   .arg(entries.size()));
    ui->locationLabel->setText(location);
    QTableWidget *table = ui->eventTable;
    // Going through 0 drops the old items with their tooltips before the new rows are made.
    table->setRowCount(0);
    table->setRowCount(entries.size());
    // Rows keep the order of the list; nothing is sorted here, so the caller has to pass the
    // newest entry first for the label to be true.
    for (int row = 0; row < entries.size(); ++row) {
        const RecordEntry &e = entries.at(row);
        // setItem() hands the cell to the table, which deletes it.
        table->setItem(row, TimeColumn, cell(timeText(e)));
        table->setItem(row, EventColumn, cell(recordEventName(e.event)));
        QTableWidgetItem *package = cell(packageText(e));
        if (!e.packageSha256.isEmpty())
            package->setToolTip(QStringLiteral("SHA-256 %1").arg(e.packageSha256));
        table->setItem(row, PackageColumn, package);
        table->setItem(row, ChangeColumn, cell(changeText(e)));
        table->setItem(row, ResultColumn, cell(e.result));
        table->setItem(row, FailureColumn, cell(e.failure));
    }
    // Needs the filled cells, since the widths are taken from their contents.
    table->resizeColumnsToContents();
    table->setCurrentItem(nullptr);
    ui->exportCsvButton->setEnabled(!entries.isEmpty());
}

void ServiceRecordDialog::showNothing(const QString &why, const QString &location)
{
    showEvents(QString(), {}, location);
    // Must follow showEvents(), which writes its own "no events" text into this label.
    ui->unitLabel->setText(why);
    m_unitText.clear();
}

bool ServiceRecordDialog::exportCsv(const QString &path, QString *error) const
{
    const QFileInfo target(path);
    // A folder or device under this name is refused before anything is opened; a name that does
    // not exist yet passes.
    if (target.exists() && !target.isFile()) {
        *error = QStringLiteral("%1 is not a regular file").arg(QDir::toNativeSeparators(path));
        return false;
    }
    const QByteArray csv = recordCsv(m_entries);
    QSaveFile file(path);
    // The order matters: commit() runs only after every byte was accepted, and without it
    // QSaveFile leaves an existing file at `path` as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    return true;
}

void ServiceRecordDialog::on_exportCsvButton_clicked()
{
    // The suggested name takes its serial from the first entry: serial text "123" gives
    // "service-record-123.csv", and without one the plain name stays.
    QString name = QStringLiteral("service-record");
    if (!m_entries.isEmpty() && !recordSerialText(m_entries.first()).isEmpty())
        name += QLatin1Char('-') + recordSerialText(m_entries.first());
    const QString path = QFileDialog::getSaveFileName(this, ExportTitle, QDir::home().filePath(name + ".csv"),
                                                      QStringLiteral("CSV Files (*.csv)"));
    // An empty path means the file dialog was canceled, which is no error.
    if (path.isEmpty())
        return;
    QString error;
    if (!exportCsv(path, &error)) {
        QMessageBox::warning(this, ExportTitle, QStringLiteral("Error - %1!").arg(error));
        return;
    }
    // The log is optional, and calling an empty std::function would throw.
    if (m_log)
        m_log(QStringLiteral("Service Record - %1 events of %2 exported to %3\n")
                  .arg(m_entries.size())
                  .arg(m_unitText, QDir::toNativeSeparators(path)));
}
