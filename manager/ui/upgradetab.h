#pragma once

#include "firmwareinfo.h"
#include "upgradeplan.h"
#include "upgraderun.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class KiteCommsThread;
class OriginaKiteResetlUpdateDialog;
class QCheckBox;
class QProgressBar;
class QProgressDialog;
class QTimer;
class QWidget;
class reconnectUSBcableDialog;
struct ModelInfo;

namespace Ui {
class updatesdialog;
}

// The Upgrade tab: package loading, the component table and the wizard,
// starting an upgrade and following its progress. The window creates it
// over its own form and dialogs and forwards the form's slots and the
// worker's upgrade reports here; the rules of what is shown and requested
// live in this class.
class UpgradeTab : public QObject
{
    Q_OBJECT
public:
    // Pages of upgradeStackedWidget.
    enum Page { AdvancedPage = 0, WizardLoadPage = 1, WizardOptionsPage = 2 };

    struct Parts
    {
        Ui::updatesdialog *ui = nullptr;
        QWidget *window = nullptr;  // parent of message boxes and the file dialog
        KiteCommsThread *worker = nullptr;
        QProgressDialog *progress = nullptr;
        QProgressBar *progressBar = nullptr;
        QTimer *progressTimer = nullptr;
        OriginaKiteResetlUpdateDialog *resetDialog = nullptr;
        reconnectUSBcableDialog *reconnectDialog = nullptr;
        FirmwareInfo *info = nullptr;  // the window's record
        std::function<void(const QString &)> log;
        // The window's part of a model report: Screen Controls tab, pairing
        // page and settings buttons for this model and link.
        std::function<void(const ModelInfo &, int usbCommsMode)> modelLayout;
    };

    explicit UpgradeTab(const Parts &parts, QObject *parent = nullptr);

    FirmwareInfo &firmwareInfo() { return m_info; }
    const FirmwareInfo &firmwareInfo() const { return m_info; }
    bool packageLoaded() const { return m_packageLoaded; }

    // Package loading.
    void loadPackageFromDisk();
    bool loadPackageFile(const QString &path);
    bool loadPackage(const QByteArray &fileBytes);
    // A single component image (the console's file words): it becomes the
    // component's entry, named `name`, and its planned version; its row is
    // offered and the firmware counts as loaded.  False, with nothing
    // changed, for an empty image or while an upgrade batch is pending.
    bool loadSingleComponent(FirmwareComponent component, const QString &name, const QByteArray &image);
    // The whole of a regular file within the package size limit; false for
    // anything else (a FIFO or device would block or never end).
    static bool readLoadableFile(const QString &path, QByteArray *bytes);

    void refreshComponentPlan();
    void refreshUpgradeTable();
    void refreshVersionTexts();
    void refreshWizardSummary();
    void setDevicePlaceholders(const QString &text);
    void setCurrentVersionText(FirmwareComponent component, const QString &text);

    void showPage(Page page);
    void startAdvancedUpgrade();
    void startWizardUpgrade();

    // Worker reports.
    void deviceInfoChanged(int deviceInfoId);
    void upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId);
    void upgradeFinished(bool succeeded, int fileId);
    // How long the device may take to come back after an upgrade.
    void setReturnWait(int ms) { m_run.setReturnWait(ms); }
    // A connection report as the worker sent it (a late one may be stale:
    // that the device was away is what counts here).
    void connectionReported(bool connected, int usbCommsMode);
    void upgradeProgressByTimer(bool bStart, int fileId);
    void onTimerTimeout();
    void cancelUpgrade();

    // The running (or last) upgrade; its watchers connect to it.
    const UpgradeRun &run() const { return m_run; }
    UpgradeRun &run() { return m_run; }
    // What was read of the unit, as the plan takes it.
    UnitReading unitReading() const;
    qint64 bytesDone() const { return m_run.bytesDone(); }
    qint64 bytesTotal() const { return m_run.bytesTotal(); }

    // Table row of a component, or of an upgrade fileId (-1 if none).
    static int rowOfFileId(int fileId);

signals:
    // A package loaded (`path` empty when it was not read from a file).
    void packageFileLoaded(const QString &path, const QByteArray &fileBytes);
    // A single component image taken in (loadSingleComponent).
    void componentFileLoaded(const QString &name, const QByteArray &image);

private:
    void setupTable();
    QCheckBox *checkBox(int row) const;
    QProgressBar *rowBar(int row) const;
    QString currentCell(int row) const;
    QString newCell(int row) const;
    bool upToDateInTable(FirmwareComponent component) const;
    bool supportsDevice() const;
    bool bootloaderLink() const;
    void applyStorageRow();
    void showPackageWidgets(bool loaded);
    void fillPackageTree();
    void warn(const QString &title, const QString &text);
    void inform(const QString &title, const QString &text);
    void showUpgradeProgressDialog(const QString &label);
    const QByteArray *plannedImage(FirmwareComponent component) const;
    // Asks before older versions are written; false: nothing is started.
    bool downgradesConfirmed(const UpgradePlan &plan);
    void startRun(const UpgradePlan &plan, const QString &label, const QString &logLine);
    // Refuses (with a word) what would replace the images of a pending batch.
    bool refuseWhileUpgrading();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void holdEscape(bool hold);

    // The run's reports, shown.
    void showStepProgress(int fileId, qint64 bytesRead, qint64 totalBytes);
    void showBootloaderAwaited();
    void showRadioRestarting();
    void showStepEnded(int fileId, bool succeeded);
    void showAllStepsWritten();
    void showOutcome(UpgradeRun::Outcome outcome);
    void hideUpgradeDialogs();

    Parts m_parts;
    Ui::updatesdialog *ui;
    KiteCommsThread *m_worker;
    FirmwareInfo &m_info;
    bool m_packageLoaded = false;
    QString m_loadingPath;  // the file loadPackage() is given the bytes of
    UpgradeRun m_run;

    // The identity last laid out, to notice a change.
    int m_lastMode = -1;
    int m_lastModelId = 0;
    quint32 m_lastSerial = 0;
    int m_lastRevision = -1;
};
