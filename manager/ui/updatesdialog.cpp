#include "updatesdialog.h"
#include "ui_updatesdialog.h"

#include "apiconfiguration.h"
#include "audiophasecontroldialog.h"
#include "configfreqchannelsdialog.h"
#include "configuration.h"
#include "fancontroldialog.h"
#include "highqualitymodedialog.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "originakiteresetlupdatedialog.h"
#include "osdnamedialog.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "packagesignature.h"
#include "reconnectusbcabledialog.h"
#include "selectkitemodeldialog.h"
#include "sessionlog.h"
#include "colorworkflow.h"
#include "upgradetab.h"
#include "lutdirectory.h"
#include "versioncompare.h"

#include <QDesktopServices>
#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QTextCursor>
#include <QThread>
#include <QTimer>

// The resources are compiled into a static library; pull them in by name.
static void initResources()
{
    Q_INIT_RESOURCE(kitemanager);
}

namespace {

const int MaxLogLength = 10000;
const int ScreenControlsIndex = 3;
const int ColorProcessingIndex = 2;
const QString ScreenControlsTitle = QStringLiteral("Screen Controls");
const QString Retrieving = QStringLiteral("...retrieving...");
const QString NotConnectedLabel = QStringLiteral("<font color='red'>...not connected...</font>");

// Pairing pages.
const int PairingRxPage = 0;
const int PairingTxPage = 1;
const int PairingNextGenPage = 3;
const int PairingAwaitingInfoPage = 5;

// Model list entries that pair like a receiver with the menu joystick.
bool pairsFromMenu(int modelId)
{
    return modelId == 914 || modelId == 915;
}

}  // namespace

updatesdialog::updatesdialog(QWidget *parent)
    : QDialog(parent)
    , m_downloadManager()
    , m_progressDialog(QString(), QStringLiteral("Cancel"), 0, 100, this)
    , m_progressBar(new QProgressBar(&m_progressDialog))
    , m_lutStore()
    , ui(new Ui::updatesdialog)
{
    initResources();
    // A progress dialog shows itself on its own after a while unless reset.
    m_progressDialog.reset();
    m_progressDialog.hide();

    ui->setupUi(this);
    ui->warningStatusLabel->clear();
    ui->kiteManageUpdateBtn->hide();

    m_programVersion = programVersion();
    ui->aboutVersionLabel->setText(m_programVersion);

    QFile licenseFile(QStringLiteral(":/myresources/LICENSE.TXT"));
    QByteArray license;
    if (licenseFile.open(QIODevice::ReadOnly))
        license = licenseFile.readAll();
    ui->licenseTextBrowser->setText(QString::fromLatin1(license));

    m_configFreqChannelsDialog = new ConfigFreqChannelsDialog(this);
    m_configurationDialog = new Configuration(this);
    m_apiConfigurationDialog = new apiconfiguration(this);
    m_osdNameDialog = new osdnamedialog(this);
    m_highQualityModeDialog = new highqualitymodedialog(this);
    m_fanControlDialog = new FanControlDialog(this);
    m_audioPhaseControlDialog = new AudioPhaseControlDialog(this);
    m_selectKiteModelDialog = new SelectKiteModelDialog(this);
    m_resetUpdateDialog = new OriginaKiteResetlUpdateDialog(this);
    m_reconnectUsbCableDialog = new reconnectUSBcableDialog(this);

    showScreenControlsTab(false);
    setPairingPage(PairingAwaitingInfoPage);
    setupPairingSupportLinks();

    ui->kiteOptionsTabs->removeTab(ColorProcessingIndex);

    connect(&m_downloadManager, &DownloadManager::signalDownloadFinished, this, &updatesdialog::downloadFinished);
    connect(&m_downloadManager, &DownloadManager::signalDownloadProgress, this, &updatesdialog::downloadProgess);

    m_progressDialog.setMinimumWidth(420);
    m_progressDialog.setAutoClose(false);
    m_progressDialog.setAutoReset(false);
    m_progressDialog.setWindowModality(Qt::WindowModal);
    m_progressDialog.setBar(m_progressBar);
    m_progressDialog.setMinimumDuration(0);
    m_progressDialog.reset();

    m_progressTimer = new QTimer(this);
    connect(m_progressTimer, &QTimer::timeout, this, &updatesdialog::onTimerTimeout);

    m_thread = new QThread;
    m_worker = new KiteCommsThread;
    m_worker->moveToThread(m_thread);

    UpgradeTab::Parts parts;
    parts.ui = ui;
    parts.window = this;
    parts.worker = m_worker;
    parts.info = &m_firmwareInfo;
    parts.progress = &m_progressDialog;
    parts.progressBar = m_progressBar;
    parts.progressTimer = m_progressTimer;
    parts.resetDialog = m_resetUpdateDialog;
    parts.reconnectDialog = m_reconnectUsbCableDialog;
    parts.armCancel = [this] {
        disconnect(&m_progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelDownload);
        connect(&m_progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelUpgrade,
                Qt::UniqueConnection);
    };
    parts.log = [this](const QString &text) { appendDebugOutput(text); };
    parts.modelLayout = [this](const ModelInfo &info, int mode) { applyModelLayout(info, mode); };
    m_upgradeTab = new UpgradeTab(parts, this);

    ColorWorkflow::Parts color;
    color.window = this;
    color.worker = m_worker;
    color.store = &m_lutStore;
    color.warningLabel = ui->warningStatusLabel;
    color.log = [this](const QString &text) { appendDebugOutput(text); };
    color.busy = [this](const QString &title, const QString &label) { showBusyDialog(title, label); };
    color.lutDirectory = defaultLutDirectory(QCoreApplication::applicationDirPath());
    m_colorWorkflow = std::make_unique<ColorWorkflow>(color);

    // QThread::start takes a defaulted priority, so name it the old way.
    connect(m_worker, SIGNAL(threadStartRequested()), m_thread, SLOT(start()));
    connect(m_thread, &QThread::started, m_worker, &KiteCommsThread::threadTask);
    connect(m_worker, &KiteCommsThread::threadStopped, m_thread, &QThread::quit, Qt::DirectConnection);
    connect(m_worker, &KiteCommsThread::connectionChange, this, &updatesdialog::connectionChanged);
    connect(m_worker, &KiteCommsThread::upgradeProgess, this, &updatesdialog::upgradeProgess);
    connect(m_worker, &KiteCommsThread::upgradeFinished, this, &updatesdialog::upgradeFinished);
    connect(m_worker, &KiteCommsThread::deviceInfoChanged, this, &updatesdialog::deviceInfoChanged);
    connect(m_worker, &KiteCommsThread::setFinished, this, &updatesdialog::setFinished);
    connect(m_worker, &KiteCommsThread::upgradeProgressByTimer, this, &updatesdialog::upgradeProgressByTimer);

    // Before the start: the first pass runs at once and may log.
    connect(m_worker, &KiteCommsThread::sendDebugOutput, this, &updatesdialog::appendDebugOutput);
    m_worker->startThread();

    connect(m_resetUpdateDialog, &OriginaKiteResetlUpdateDialog::cancelUpgrade, this, &updatesdialog::cancelUpgrade);

    refreshVersionTexts();
    refreshUpgradeTable();
    refreshWizardSummary();
    showSelectModelOption(false);

    ui->selectFreqChannelsButton->hide();
    ui->setTxNameButton->hide();
    ui->setAudioPhaseButton->hide();
    ui->setHighQualityModeButton->hide();

    checkUpdatesFunction(DM_MANAGER_WIN);

    m_worker->setLutStore(&m_lutStore);
}

updatesdialog::~updatesdialog()
{
    // The download manager outlives the form; a late completion must not
    // reach slots that use it.
    disconnect(&m_downloadManager, nullptr, this, nullptr);
    // The request ends the loop's wait (a running device step finishes
    // first); the loop closes the device and quits the thread itself.
    m_worker->stopThread();
    m_thread->wait();
    delete m_thread;
    delete m_worker;
    delete ui;
}

QString updatesdialog::programVersion()
{
    initResources();
    QFile versionFile(QStringLiteral(":/myresources/VERSION"));
    QByteArray version;
    if (versionFile.open(QIODevice::ReadOnly))
        version = versionFile.readAll();
    return versionLabelText(version);
}

QString updatesdialog::versionLabelText(const QByteArray &resource)
{
    // The resource ends in CR LF; that is the line's end, not part of the version.
    QString text = QString::fromUtf8(resource);
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    QString label = parts.value(0);
    if (parts.size() >= 2)
        label += QLatin1Char('.') + parts.at(1);
    if (parts.size() >= 3)
        label += QLatin1Char('.') + parts.at(2);
    return label;
}

void updatesdialog::setSessionLog(SessionLog *log)
{
    m_sessionLog = log;
}

void updatesdialog::appendDebugOutput(const QString &text)
{
    if (m_sessionLog)
        m_sessionLog->append(text);

    QString s = ui->debugOutputTextBrowser->toPlainText() + text;
    if (s.length() > MaxLogLength) {
        s.remove(0, s.length() - MaxLogLength);
        // Drop the partial first line, but never the whole log: a single
        // line longer than the limit keeps its tail.
        const int lineEnd = s.indexOf(QLatin1Char('\n'));
        if (lineEnd >= 0 && lineEnd + 1 < s.length())
            s.remove(0, lineEnd + 1);
    }
    ui->debugOutputTextBrowser->setPlainText(s);
    QTextCursor cursor = ui->debugOutputTextBrowser->textCursor();
    cursor.setPosition(ui->debugOutputTextBrowser->document()->characterCount() - 1);
    ui->debugOutputTextBrowser->setTextCursor(cursor);
}

void updatesdialog::showScreenControlsTab(bool shown)
{
    QTabWidget *tabs = ui->kiteOptionsTabs;
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == ScreenControlsTitle) {
            if (!shown)
                tabs->removeTab(i);
            return;
        }
    }
    if (shown)
        tabs->insertTab(ScreenControlsIndex, ui->screenControlsTab, ScreenControlsTitle);
}

void updatesdialog::setPairingPage(int page)
{
    ui->pairingStackedWidget->setCurrentIndex(page);
}

void updatesdialog::connectionChanged(bool isConnected, int usbCommsMode)
{
    if (usbCommsMode == KiteCommsThread::VideoDevice)
        return;

    // The upgrade tab wants to know that the device was away, however late.
    m_upgradeTab->connectionReported(isConnected, usbCommsMode);

    // A queued report may be stale: present what the worker has now.
    isConnected = m_worker->isConnected();
    usbCommsMode = m_worker->usbCommsMode();

    switch (usbCommsMode) {
    case KiteCommsThread::NoDevice:
        m_selectKiteModelDialog->close();
        setPairingPage(PairingAwaitingInfoPage);
        ui->warningStatusLabel->clear();
        ui->connectionStatusLabel->setText(NotConnectedLabel);
        appendDebugOutput(QStringLiteral("Connection Status - Disconnected from Lumetra device.\n"));
        showScreenControlsTab(false);
        break;

    case KiteCommsThread::ApiDevice:
        // The device's own record is authoritative over an operator's choice.
        m_worker->setModelInfoOverride(ModelInfo(), false);
        m_selectKiteModelDialog->close();
        showSelectModelOption(false);
        showScreenControlsTab(false);
        if (isConnected) {
            ui->connectionStatusLabel->setText(QStringLiteral("<font color='green'>Connected</font>"));
            setDevicePlaceholders(Retrieving);
            refreshVersionTexts();
            appendDebugOutput(QStringLiteral("Connection Status - Connected to Lumetra device.\n"));
            const int modelId = m_worker->modelInfo().modelId;
            if (modelId != 0)
                setPairingPage(pairsFromMenu(modelId) ? PairingTxPage : PairingRxPage);
        } else {
            ui->connectionStatusLabel->setText(NotConnectedLabel);
            appendDebugOutput(QStringLiteral("Connection Status - Disconnected from Lumetra device.\n"));
            setPairingPage(PairingAwaitingInfoPage);
            ui->warningStatusLabel->clear();
        }
        break;

    case KiteCommsThread::Radio1Device:
        if (isConnected) {
            ui->connectionStatusLabel->setText(QStringLiteral("<font color='green'>Connected to Radio 1</font>"));
            showSelectModelOption(true);
            setDevicePlaceholders(Retrieving);
            m_upgradeTab->setCurrentVersionText(FirmwareComponent::Controller, QStringLiteral("Unknown"));
            refreshVersionTexts();
            appendDebugOutput(QStringLiteral("Connection Status - Connected to Lumetra device via Radio 1.\n"));
            setPairingPage(pairsFromMenu(m_worker->modelInfo().modelId) ? PairingTxPage : PairingRxPage);
            showSelectModelDialog();
        } else {
            ui->connectionStatusLabel->setText(NotConnectedLabel);
            appendDebugOutput(QStringLiteral("Connection Status - Disconnected from Radio 1.\n"));
            setPairingPage(PairingAwaitingInfoPage);
            showScreenControlsTab(false);
            ui->warningStatusLabel->clear();
        }
        break;

    case KiteCommsThread::DfuBootloader:
        ui->connectionStatusLabel->setText(QStringLiteral("<font color='green'>Connected to Lumetra Bootloader</font>"));
        showSelectModelOption(true);
        setDevicePlaceholders(Retrieving);
        m_upgradeTab->setCurrentVersionText(FirmwareComponent::Controller, QStringLiteral("Unknown"));
        refreshVersionTexts();
        appendDebugOutput(QStringLiteral("Connection Status - Connected to Lumetra device via bootloader.\n"));
        setPairingPage(PairingAwaitingInfoPage);
        for (int row = 3; row <= 5; ++row)
            ui->tableWidget->hideRow(row);
        showScreenControlsTab(false);
        ui->warningStatusLabel->clear();
        if (m_worker->upgradeRequests() == 0)
            showSelectModelDialog();
        break;

    default:
        break;
    }

    updateSettingsButtonsEnabled();
    refreshWizardSummary();
}

void updatesdialog::setDevicePlaceholders(const QString &text)
{
    m_upgradeTab->setDevicePlaceholders(text);
}

void updatesdialog::refreshVersionTexts()
{
    m_upgradeTab->refreshVersionTexts();
}

void updatesdialog::refreshWizardSummary()
{
    m_upgradeTab->refreshWizardSummary();
}

void updatesdialog::refreshUpgradeTable()
{
    m_upgradeTab->refreshUpgradeTable();
}

void updatesdialog::refreshComponentPlan()
{
    m_upgradeTab->refreshComponentPlan();
}

bool updatesdialog::packageLoaded() const
{
    return m_upgradeTab->packageLoaded();
}

bool updatesdialog::loadPackage(const QByteArray &fileBytes)
{
    return m_upgradeTab->loadPackage(fileBytes);
}

void updatesdialog::loadPackageFromDisk()
{
    m_upgradeTab->loadPackageFromDisk();
}

void updatesdialog::deviceInfoChanged(int deviceInfoId)
{
    m_upgradeTab->deviceInfoChanged(deviceInfoId);
    settingWarnings(deviceInfoId);
}

void updatesdialog::applyModelLayout(const ModelInfo &info, int usbCommsMode)
{
    if (usbCommsMode == KiteCommsThread::DfuBootloader)
        showScreenControlsTab(false);
    else
        showScreenControlsTab(modelSide(info.modelId) == 2 && info.modelId != 1264 && info.modelId != 1269);
    setPairingPage(pairsFromMenu(info.modelId) ? PairingTxPage : PairingNextGenPage);
    updateSettingsButtonVisibility();
    updateSettingsButtonsEnabled();
}

void updatesdialog::showSelectModelOption(bool isShown)
{
    if (isShown) {
        ui->origKiteComboBox->show();
        ui->origKiteComboBox->setCurrentIndex(-1);
        ui->kiteInfoGroupBox->setTitle(QStringLiteral("Select Lumetra Device Model Type:"));
    } else {
        ui->origKiteComboBox->hide();
        ui->kiteInfoGroupBox->setTitle(QStringLiteral("Lumetra Device Type:"));
    }
    ui->deviceTypeLabel->setVisible(!isShown);
    ui->deviceTypeTitleLabel->setVisible(!isShown);
    ui->serialNumLabel->setVisible(!isShown);
    ui->serialNumTitleLabel->setVisible(!isShown);
}

void updatesdialog::installModelOverride(int listIndex)
{
    const int modelId = modelIdForListIndex(listIndex);
    ModelInfo record;
    if (listIndex >= 0 && listIndex <= 21 && modelId > 0) {
        record.modelId = modelId;
        record.serialNumber = quint32(modelId) * 100000u;
        record.hwRevision = 0;
        m_worker->setModelInfoOverride(record, true);
        return;
    }
    // "Other" or no choice: leave the model unknown rather than guess one.
    record.modelId = -1;
    record.serialNumber = quint32(-100000);
    record.hwRevision = 0;
    m_worker->setModelInfoOverride(record, true);
    m_worker->setModelInfoOverride(ModelInfo(), false);
}

void updatesdialog::on_origKiteComboBox_activated(int index)
{
    installModelOverride(index);
    m_selectKiteModelDialog->setModelIndex(index);
    deviceInfoChanged(KiteCommsThread::InfoModel);
}

void updatesdialog::showSelectModelDialog()
{
    if (m_selectKiteModelDialog->isVisible())
        return;
    if (m_selectKiteModelDialog->exec() != QDialog::Accepted) {
        deviceInfoChanged(KiteCommsThread::InfoModel);
        return;
    }
    const int index = m_selectKiteModelDialog->selectedModelIndex();
    installModelOverride(index);
    ui->origKiteComboBox->setCurrentIndex(index);
    deviceInfoChanged(KiteCommsThread::InfoModel);
}

void updatesdialog::on_closeBtn_clicked()
{
    m_progressDialog.hide();
    m_downloadCanceled = true;
    m_downloadManager.downloadCancel();
    close();
}

void updatesdialog::on_updatesdialog_finished(int result)
{
    Q_UNUSED(result);
    m_downloadCanceled = true;
    m_downloadManager.downloadCancel();
}

void updatesdialog::on_updateFromFileBtn_clicked()
{
    loadPackageFromDisk();
}

void updatesdialog::on_s1_updateFromFileBtn_clicked()
{
    loadPackageFromDisk();
}

void updatesdialog::on_s1_nextBtn_clicked()
{
    m_upgradeTab->showPage(UpgradeTab::WizardOptionsPage);
}

void updatesdialog::on_s2_backBtn_clicked()
{
    m_upgradeTab->showPage(UpgradeTab::WizardLoadPage);
}

void updatesdialog::on_simplifyUpgradeOptionsBtn_clicked()
{
    m_upgradeTab->showPage(UpgradeTab::WizardLoadPage);
}

void updatesdialog::on_s1_advancedUpgradeOptionsBtn_clicked()
{
    m_upgradeTab->showPage(UpgradeTab::AdvancedPage);
}

void updatesdialog::on_s2_advancedUpgradeOptionsBtn_clicked()
{
    m_upgradeTab->showPage(UpgradeTab::AdvancedPage);
}

void updatesdialog::on_upgradeBtn_clicked()
{
    m_upgradeTab->startAdvancedUpgrade();
}

void updatesdialog::on_s2_upgradeBtn_clicked()
{
    m_upgradeTab->startWizardUpgrade();
}

void updatesdialog::upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId)
{
    m_upgradeTab->upgradeProgess(bytesRead, totalBytes, fileId);
}

void updatesdialog::upgradeFinished(bool succeeded, int fileId)
{
    m_upgradeTab->upgradeFinished(succeeded, fileId);
}

void updatesdialog::upgradeProgressByTimer(bool bStart, int fileId)
{
    m_upgradeTab->upgradeProgressByTimer(bStart, fileId);
}

void updatesdialog::onTimerTimeout()
{
    m_upgradeTab->onTimerTimeout();
}

void updatesdialog::cancelUpgrade()
{
    m_upgradeTab->cancelUpgrade();
}

void updatesdialog::checkUpdatesFunction(DM_PACKAGE package)
{
    const bool firmware = package == DM_FIRMWARE;
    const QString title = QStringLiteral("Download Status");
    // Without an update service the program asks nobody.
    if (m_firmwareInfo.updateServiceUrl.isEmpty()) {
        if (firmware) {
            QMessageBox::warning(this, title, QStringLiteral("Error - No update service is configured for this program."));
            appendDebugOutput(QStringLiteral("Download Status - No update service is configured.\n"));
        }
        return;
    }
    // One request at a time: a check while another runs is refused openly
    // instead of showing a dialog that nothing would ever close.
    if (m_downloadManager.status() == DM_BUSY) {
        if (firmware) {
            QMessageBox::warning(this, title,
                                 QStringLiteral("Error - Another download is in progress. Please try again in a moment."));
            appendDebugOutput(QStringLiteral("Download Status - Firmware check refused: another download is in progress.\n"));
        }
        return;
    }

    m_downloadCanceled = false;
    // The service's answer is held to the small answer's limits.
    m_downloadManager.setServiceUrl(m_firmwareInfo.updateServiceUrl);
    m_downloadManager.setUrl(m_firmwareInfo.updateServiceUrl);
    m_downloadStep = DownloadStep::ServiceAnswer;
    if (!m_downloadManager.downloadStart(package)) {
        m_downloadStep = DownloadStep::None;
        downloadFailed(package);
        return;
    }

    disconnect(&m_progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelUpgrade);
    connect(&m_progressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelDownload, Qt::UniqueConnection);

    if (!firmware)
        return;
    m_progressDialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_progressDialog.setCancelButtonText(QStringLiteral("Cancel"));
    m_progressDialog.setWindowTitle(QStringLiteral("Status"));
    m_progressDialog.setLabelText(QStringLiteral("Checking for latest available firmware file..."));
    // The bar itself, not the dialog's value: a modal dialog's setValue runs
    // the event loop, which could deliver the completion right here.
    m_progressBar->setRange(0, 100);
    m_progressBar->setTextVisible(true);
    m_progressBar->setValue(0);
    m_progressBar->setFormat(QStringLiteral("0.0%"));
    m_progressDialog.show();
    appendDebugOutput(QStringLiteral("Download Status - Attempting to load latest firmware file from the Internet.\n"));
}

void updatesdialog::downloadProgess(qint64 bytesRead, qint64 totalBytes)
{
    // An unknown total: a busy bar rather than an invented percentage.
    if (totalBytes < 0) {
        m_progressBar->setRange(0, 0);
        m_progressBar->setTextVisible(false);
        return;
    }
    double percent = 0.0;
    int value = 0;
    if (totalBytes != 0) {
        percent = double(bytesRead * 100) / double(totalBytes);
        value = qBound(0, int(percent), 100);
    }
    m_progressBar->setRange(0, 100);
    m_progressBar->setTextVisible(true);
    m_progressBar->setValue(value);
    m_progressBar->setFormat(QString::asprintf("%0.1f%%", percent));
}

void updatesdialog::cancelDownload()
{
    m_progressDialog.hide();
    m_downloadCanceled = true;
    m_downloadManager.downloadCancel();
}

void updatesdialog::downloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage)
{
    const DownloadStep step = m_downloadStep;
    m_downloadStep = DownloadStep::None;
    if (dmstatus != DM_SUCCESS) {
        downloadFailed(dmpackage);
        return;
    }

    const QString url = m_downloadManager.url();
    if (step == DownloadStep::ServiceAnswer && url == m_firmwareInfo.updateServiceUrl) {
        m_firmwareInfo.readUpdateAnswer(m_downloadManager.data(), dmpackage);
        switch (dmpackage) {
        case DM_FIRMWARE:
            m_progressDialog.setLabelText(QStringLiteral("Downloading the latest firmware file..."));
            m_progressBar->setRange(0, 100);
            m_progressBar->setTextVisible(true);
            m_progressBar->setValue(0);
            m_progressBar->setFormat(QStringLiteral("0.0%"));
            m_downloadManager.setUrl(m_firmwareInfo.latestPackageUrl);
            m_downloadStep = DownloadStep::Package;
            if (!m_downloadManager.downloadStart(DM_FIRMWARE)) {
                m_downloadStep = DownloadStep::None;
                downloadFailed(DM_FIRMWARE);
            }
            return;
        case DM_MANAGER_WIN:
        case DM_MANAGER_OSX:
            // By number: as text, 1.0.10 would sort before 1.0.6.
            if (!m_firmwareInfo.downloadsPageUrl.isEmpty() &&
                isNewerVersion(m_firmwareInfo.latestPackageVersion, m_programVersion))
                ui->kiteManageUpdateBtn->show();
            return;
        case DM_QSGUIDE:
            return;
        }
    }

    m_progressDialog.hide();
    if (step == DownloadStep::Package && url == m_firmwareInfo.latestPackageUrl && dmpackage == DM_FIRMWARE) {
        loadPackage(m_downloadManager.data());
        return;
    }
    if (dmpackage == DM_FIRMWARE) {
        QMessageBox::warning(this, QStringLiteral("Download Status"), QStringLiteral("Failed to download firmware file"));
        appendDebugOutput(QStringLiteral("Download Status - Failed to download firmware file from the Internet.\n"));
    }
}

void updatesdialog::downloadFailed(DM_PACKAGE package)
{
    m_progressDialog.hide();
    const QString reason = m_downloadManager.errorString();
    if (m_downloadCanceled) {
        appendDebugOutput(QStringLiteral("Download Status - Download canceled.\n"));
        return;
    }
    if (package == DM_FIRMWARE) {
        QMessageBox::warning(this, QStringLiteral("Download Status"), QStringLiteral("Failed to download firmware file"));
        appendDebugOutput(QStringLiteral("Download Status - Failed to download firmware file from the Internet.\n"));
    } else {
        // The start-up check stays quiet: an offline start is no error worth a box.
        appendDebugOutput(QStringLiteral("Download Status - Failed to check for a newer version of this program.\n"));
    }
    if (!reason.isEmpty())
        appendDebugOutput(QStringLiteral("Download Status - Reason: %1.\n").arg(reason));
}

void updatesdialog::on_kiteManageUpdateBtn_clicked()
{
    QDesktopServices::openUrl(QUrl(m_firmwareInfo.downloadsPageUrl));
}

void updatesdialog::on_checkUpdatesBtn_clicked()
{
    checkUpdatesFunction(DM_FIRMWARE);
}

void updatesdialog::on_s1_checkUpdatesBtn_clicked()
{
    checkUpdatesFunction(DM_FIRMWARE);
}
