#pragma once

#include "servicerecord.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>

namespace Ui {
class ServiceRecordDialog;
}

// The connected unit's service record: one table row per event, newest
// first, and its export as CSV. The dialog is handed the rows; it reads no
// database and no device itself.
class ServiceRecordDialog : public QDialog
{
    Q_OBJECT
public:
    enum Column { TimeColumn, EventColumn, PackageColumn, ChangeColumn, ResultColumn, FailureColumn, ColumnCount };

    explicit ServiceRecordDialog(QWidget *parent = nullptr);
    ~ServiceRecordDialog() override;

    // The rows of one unit (`unitText` names it) from the record at `location`.
    void showEvents(const QString &unitText, const QList<RecordEntry> &entries, const QString &location);
    // Nothing to show, and why (no unit yet, the record cannot be read).
    void showNothing(const QString &why, const QString &location);
    const QList<RecordEntry> &entries() const { return m_entries; }

    // Every status-log line of the dialog goes here.
    void setLog(std::function<void(const QString &)> log) { m_log = std::move(log); }
    // The rows shown, as recordCsv gives them, written to a temporary file
    // renamed over `path`; false with `error` when nothing was written.
    bool exportCsv(const QString &path, QString *error) const;

    // The cells as the table shows them.
    static QString timeText(const RecordEntry &entry);
    static QString packageText(const RecordEntry &entry);
    // One line per component or setting: "controller: 1.6 → 1.7".
    static QString changeText(const RecordEntry &entry);

private slots:
    void on_exportCsvButton_clicked();

private:
    Ui::ServiceRecordDialog *ui;
    QList<RecordEntry> m_entries;
    QString m_unitText;
    std::function<void(const QString &)> m_log;
};
