#pragma once

#include <QDialog>

#include <memory>

#include "busydialog.h"
#include "devicelink.h"
#include "downloadmanager.h"
#include "firmwareinfo.h"
#include "lutpresetstore.h"

struct ModelInfo;
class WorkerHost;
class QTimer;
class KiteCommsThread;
class SessionLog;

class SelectKiteModelDialog;
class OriginaKiteResetlUpdateDialog;
class reconnectUSBcableDialog;
class UpgradeTab;
class ColorWorkflow;
class ConsolePrompt;
class OnlineUpdateCheck;
class SettingsTab;
class UnitChooser;
class WindowRecord;

namespace Ui {
class updatesdialog;
}

// The main window. Owns the comms worker and its thread for the life of the
// process; every device operation is requested from here and run by the
// worker, which reports back through queued signals. The rules live in the
// window's parts (UpgradeTab, SettingsTab, OnlineUpdateCheck,
// ConsolePrompt, ColorWorkflow); the window creates them over its form, forwards its
// slots and the worker's reports to them and presents the connection.
class updatesdialog : public QDialog
{
    Q_OBJECT
public:
    // `unit`: the unit to start on when several are plugged in (--device).
    explicit updatesdialog(QWidget *parent = nullptr, const UnitChoice &unit = UnitChoice());
    ~updatesdialog() override;

    void showScreenControlsTab(bool shown);

    // Every status-log line also goes to this file (not owned; may be null).
    void setSessionLog(SessionLog *log);

    KiteCommsThread *commsThread() const { return m_worker; }
    SelectKiteModelDialog *selectModelDialog() const { return m_selectKiteModelDialog; }
    LutPresetStore *lutPresetStore() { return &m_lutStore; }
    FirmwareInfo &firmwareInfo() { return m_firmwareInfo; }
    DownloadManager *downloadManager() { return &m_downloadManager; }

    // Decodes a package (from disk or downloaded), checks its signature when
    // the deployment has a package key, reads its manifest and plans it for
    // the connected device. Reports the outcome to the operator; a refused
    // package leaves no package loaded.
    bool loadPackage(const QByteArray &fileBytes);
    bool packageLoaded() const;
    void loadPackageFromDisk();
    UpgradeTab *upgradeTab() const { return m_upgradeTab; }
    ColorWorkflow *colorWorkflow() const { return m_colorWorkflow.get(); }
    SettingsTab *settingsTab() const { return m_settings; }
    OnlineUpdateCheck *onlineUpdateCheck() const { return m_updateCheck; }
    UnitChooser *unitChooser() const { return m_unitChooser; }
    WindowRecord *serviceRecord() const { return m_record; }

    // About-tab text of a VERSION resource: its first three dotted parts.
    static QString versionLabelText(const QByteArray &resource);
    // The version the About tab shows (no window needed).
    static QString programVersion();

public slots:
    void appendDebugOutput(const QString &text);

    void connectionChanged(bool isConnected, int usbCommsMode);
    void upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId);
    void upgradeFinished(bool succeeded, int fileId);
    void deviceInfoChanged(int deviceInfoId);
    void setFinished(bool succeeded, int deviceInfoId);
    void upgradeProgressByTimer(bool bStart, int fileId);
    void onTimerTimeout();
    void cancelUpgrade();

    void downloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage);
    void downloadProgess(qint64 bytesRead, qint64 totalBytes);
    void checkUpdatesFunction(DM_PACKAGE package);
    void cancelDownload();

    void showSelectModelOption(bool isShown);
    void showSelectModelDialog();

    // Screen Controls: one remote-control key to the receiver.
    void sendIrKey(quint8 code);
    // The console's "selectfrequencies" switch: offer the frequency
    // selection to every model.
    void setSelectFrequenciesSwitch(bool on);
    // The console's "frequenciesalwayscheckable" switch.
    bool frequenciesAlwaysCheckable() const;
    // The busy dialog of an upgrade (each operation has its own).
    BusyDialog *upgradeBusyDialog() { return &m_upgradeBusy; }

private slots:
    void on_updateFromFileBtn_clicked();
    void on_s1_updateFromFileBtn_clicked();
    void on_s1_nextBtn_clicked();
    void on_s2_backBtn_clicked();
    void on_simplifyUpgradeOptionsBtn_clicked();
    void on_s1_advancedUpgradeOptionsBtn_clicked();
    void on_s2_advancedUpgradeOptionsBtn_clicked();
    void on_upgradeBtn_clicked();
    void on_s2_upgradeBtn_clicked();

    void on_closeBtn_clicked();
    void on_updatesdialog_finished(int result);
    void on_origKiteComboBox_activated(int index);
    void on_kiteManageUpdateBtn_clicked();
    void on_checkUpdatesBtn_clicked();
    void on_s1_checkUpdatesBtn_clicked();
    // Status tab: the diagnostic console's prompt.
    void on_sendMessageBtn_clicked();

    // Settings tab.
    void on_selectRegionButton_clicked();
    void on_selectFreqChannelsButton_clicked();
    void on_selectFanModeButton_clicked();
    void on_setAudioPhaseButton_clicked();
    void on_setTxNameButton_clicked();
    void on_setHighQualityModeButton_clicked();

    // Screen Controls tab.
    void on_irCmdSetupBtn_clicked();
    void on_irCmdStatusBtn_clicked();
    void on_irCmdUpBtn_clicked();
    void on_irCmdLeftBtn_clicked();
    void on_irCmdSelectBtn_clicked();
    void on_irCmdRightBtn_clicked();
    void on_irCmdDownBtn_clicked();
    void on_irCmdOpenBtn_clicked();
    void on_irCmdEscBtn_clicked();
    void on_irCmdAddBtn_clicked();
    void on_irCmdDeleteBtn_clicked();
    void on_irCmdInput1Btn_clicked();
    void on_irCmdInput2Btn_clicked();
    void on_irCmdInput3Btn_clicked();
    void on_irCmdInput4Btn_clicked();
    void on_irCmdInput5Btn_clicked();
    void on_irCmdInput6Btn_clicked();
    void on_irCmdInput7Btn_clicked();
    void on_irCmdInput8Btn_clicked();
    void on_saveSupportReportButton_clicked();

private:
    void logConnectionStatus(const QString &line, bool connected);
    void installModelOverride(int listIndex);
    void setDevicePlaceholders(const QString &text);
    void refreshVersionTexts();
    void refreshWizardSummary();
    void refreshUpgradeTable();
    void setPairingPage(int page);
    void refreshComponentPlan();
    // The window's part of a model report: tabs, pages and buttons for the model.
    void applyModelLayout(const ModelInfo &info, int usbCommsMode);

    // Construction order matters: the download manager, the upgrade's busy
    // dialog and the preset store come before the form and are destroyed
    // after it.
    DownloadManager m_downloadManager;
    BusyDialog m_upgradeBusy;
    LutPresetStore m_lutStore;  // the worker reads it for the flash-filesystem write
    FirmwareInfo m_firmwareInfo;
    Ui::updatesdialog *ui = nullptr;

    SelectKiteModelDialog *m_selectKiteModelDialog = nullptr;
    OriginaKiteResetlUpdateDialog *m_resetUpdateDialog = nullptr;
    reconnectUSBcableDialog *m_reconnectUsbCableDialog = nullptr;

    QTimer *m_progressTimer = nullptr;
    UpgradeTab *m_upgradeTab = nullptr;
    std::unique_ptr<ColorWorkflow> m_colorWorkflow;
    SettingsTab *m_settings = nullptr;
    OnlineUpdateCheck *m_updateCheck = nullptr;
    UnitChooser *m_unitChooser = nullptr;
    std::unique_ptr<ConsolePrompt> m_console;
    WindowRecord *m_record = nullptr;

    WorkerHost *m_workerHost = nullptr;  // the worker and its thread
    KiteCommsThread *m_worker = nullptr;

    SessionLog *m_sessionLog = nullptr;
    // The last connection line was a disconnection: an unplug is reported
    // twice (the close, then the empty bus), and logged once.
    bool m_disconnectionLogged = false;
};
