#pragma once

#include "recordwatcher.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class KiteCommsThread;
class QWidget;
class ServiceRecord;
class ServiceRecordDialog;
class UpgradeTab;

// The window's part of the service record: one RecordWatcher for the unit
// the window drives (a new one when another unit is identified, never during
// an upgrade), fed with what the window sees: the unit identified once its
// versions are read, the Upgrade tab's run with the loaded package, the
// Settings tab's results and the LUT presets restored. The record is opened
// at its first use; one that cannot be opened or written is said once in the
// status log and the window goes on without it. Also the "Service Record..."
// dialog of the unit. GUI thread; the database work is local and short.
class WindowRecord : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        QWidget *window = nullptr;  // parent of the dialog
        KiteCommsThread *worker = nullptr;
        UpgradeTab *upgradeTab = nullptr;  // the versions shown, the run
        QString programVersion;
        std::function<void(const QString &)> log;
    };

    explicit WindowRecord(const Parts &parts, QObject *parent = nullptr);
    ~WindowRecord() override;

    // --service-record as given (empty: the environment's, the deployment's
    // or the user's data folder). Before the record's first use.
    void setLocationOption(const QString &option) { m_option = option; }
    QString location() const;
    // Opened at the first call.
    ServiceRecord *record();
    // The watcher of the unit driven now (or last); null before the first.
    RecordWatcher *watcher() const { return m_watcher.get(); }
    ServiceRecordDialog *dialog() const { return m_dialog; }

    // The window's reports, after the window has presented them.
    void connectionChanged();
    void deviceInfoChanged(int deviceInfoId);
    // A package the Upgrade tab loaded (`path` empty: downloaded).
    void packageLoaded(const QString &path, const QByteArray &fileBytes);
    // A single component image the console loaded in its place.
    void componentLoaded(const QString &name, const QByteArray &image);
    // A setting request posted, with its values as the window shows them;
    // written when setFinished tells its result.
    void settingPosted(int requestBit, const QString &key, const QString &before, const QString &after);
    void setFinished(bool succeeded, int deviceInfoId);
    void lutPresetsRestored(bool succeeded, const QString &failure);

    // The "Service Record..." dialog with the unit's rows.
    void showRecord();

private:
    struct PendingSetting
    {
        QString key, before, after;
    };

    bool runActive() const;
    void followUnit();
    void identifyWhenRead();
    bool versionsRead() const;
    void say(const QString &problem);
    void fillDialog();

    Parts m_parts;
    QString m_option;
    std::unique_ptr<ServiceRecord> m_record;
    std::unique_ptr<RecordWatcher> m_watcher;
    RecordPackage m_package;
    ServiceRecordDialog *m_dialog = nullptr;
    QMap<int, PendingSetting> m_pending;  // by request bit
    // A connection whose versions are still to be read and written as "identified".
    bool m_awaitingIdentity = false;
    bool m_problemSaid = false;
};

// The setting values as the window's dialogs show them, for the record.
namespace recordtext {
QString region(bool apiModel, int code);
QString named(const QStringList &names, int value);
// The channels switched on, "40 MHz: 5190, 5230 MHz" (no bandwidth on the
// first generation).
QString apiChannels(int region, const QByteArray &list, int count, int bandwidth);
QString firstGenChannels(int region, const QByteArray &list);
}  // namespace recordtext
