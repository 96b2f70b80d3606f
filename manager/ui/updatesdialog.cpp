#include "updatesdialog.h"
#include "ui_updatesdialog.h"

#include "colorworkflow.h"
#include "consoleprompt.h"
#include "kitecommsthread.h"
#include "lutdirectory.h"
#include "modelcatalogue.h"
#include "settingrules.h"
#include "onlineupdatecheck.h"
#include "originakiteresetlupdatedialog.h"
#include "pairingsupport.h"
#include "reconnectusbcabledialog.h"
#include "selectkitemodeldialog.h"
#include "sessionlog.h"
#include "supportreportsave.h"
#include "settingstab.h"
#include "unitchooser.h"
#include "upgradetab.h"
#include "windowrecord.h"
#include "lutdirectory.h"
#include "workerhost.h"

#include <QDesktopServices>
#include <QCoreApplication>
#include <QFile>
#include <QTextCursor>
#include <QTimer>

// The resources are compiled into a static library; pull them in by name.
static void initResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this helper stays at file scope rather
    // than joining the anonymous namespace below.
    Q_INIT_RESOURCE(kitemanager);
}

namespace {

// Counted in characters, not lines; appendDebugOutput cuts the on-screen log to this size, while
// the session log receives the full text.
const int MaxLogLength = 10000;
// Position for putting the tab back. QTabWidget appends a page when the index is beyond its last
// tab, so fewer tabs do no harm.
const int ScreenControlsIndex = 3;
const int ColorProcessingIndex = 2;
// Also the search key in showScreenControlsTab, so it must equal the tab's title in the form
// exactly; otherwise the tab is not found and cannot be removed.
const QString ScreenControlsTitle = QStringLiteral("Screen Controls");
const QString Retrieving = QStringLiteral("...retrieving...");
const QString NotConnectedLabel = QStringLiteral("<font color='red'>...not connected...</font>");

const int PairingAwaitingInfoPage = int(PairingPage::AwaitingInfo);

}  // namespace

updatesdialog::updatesdialog(QWidget *parent, const UnitChoice &unit)
    : QDialog(parent)
    , m_downloadManager()
    , m_upgradeBusy(this, QStringLiteral("upgradeBusyDialog"))
    , m_lutStore()
    , ui(new Ui::updatesdialog)
{
    initResources();
    ui->setupUi(this);
    ui->warningStatusLabel->clear();
    ui->kiteManageUpdateBtn->hide();

    const QString version = programVersion();
    ui->aboutVersionLabel->setText(version);

    QFile licenseFile(QStringLiteral(":/myresources/LICENSE.TXT"));
    QByteArray license;
    if (licenseFile.open(QIODevice::ReadOnly))
        license = licenseFile.readAll();
    ui->licenseTextBrowser->setText(QString::fromLatin1(license));

    m_selectKiteModelDialog = new SelectKiteModelDialog(this);
    m_resetUpdateDialog = new OriginaKiteResetlUpdateDialog(this);
    m_reconnectUsbCableDialog = new reconnectUSBcableDialog(this);

    showScreenControlsTab(false);
    setPairingPage(PairingAwaitingInfoPage);
    linkPairingSupport(ui->pairingStackedWidget);

    ui->kiteOptionsTabs->removeTab(ColorProcessingIndex);

    OnlineUpdateCheck::Parts check;
    check.window = this;
    check.manager = &m_downloadManager;
    check.info = &m_firmwareInfo;
    check.programVersion = version;
    m_updateCheck = new OnlineUpdateCheck(check, this);
    connect(m_updateCheck, &OnlineUpdateCheck::logLine, this, &updatesdialog::appendDebugOutput);
    connect(m_updateCheck, &OnlineUpdateCheck::programUpdateAvailable, ui->kiteManageUpdateBtn, &QWidget::show);
    connect(m_updateCheck, &OnlineUpdateCheck::packageDownloaded, this, &updatesdialog::loadPackage);
    connect(&m_downloadManager, &DownloadManager::signalDownloadFinished, this, &updatesdialog::downloadFinished);
    connect(&m_downloadManager, &DownloadManager::signalDownloadProgress, this, &updatesdialog::downloadProgess);

    m_progressTimer = new QTimer(this);
    connect(m_progressTimer, &QTimer::timeout, this, &updatesdialog::onTimerTimeout);

    m_workerHost = new WorkerHost;
    m_worker = m_workerHost->worker();

    UpgradeTab::Parts parts;
    parts.ui = ui;
    parts.window = this;
    parts.worker = m_worker;
    parts.info = &m_firmwareInfo;
    parts.progress = &m_upgradeBusy;
    parts.progressBar = m_upgradeBusy.bar();
    parts.progressTimer = m_progressTimer;
    parts.resetDialog = m_resetUpdateDialog;
    parts.reconnectDialog = m_reconnectUsbCableDialog;
    parts.log = [this](const QString &text) { appendDebugOutput(text); };
    parts.modelLayout = [this](const ModelInfo &info, int mode) { applyModelLayout(info, mode); };
    m_upgradeTab = new UpgradeTab(parts, this);
    connect(&m_upgradeBusy, &QProgressDialog::canceled, this, &updatesdialog::cancelUpgrade);

    SettingsTab::Parts settings;
    settings.ui = ui;
    settings.window = this;
    settings.worker = m_worker;
    settings.log = [this](const QString &text) { appendDebugOutput(text); };
    m_settings = new SettingsTab(settings, this);

    ColorWorkflow::Parts color;
    color.window = this;
    color.worker = m_worker;
    color.store = &m_lutStore;
    color.warningLabel = ui->warningStatusLabel;
    color.log = [this](const QString &text) { appendDebugOutput(text); };
    color.busy = [this](const QString &title, const QString &label) { m_settings->showRequestBusy(title, label); };
    color.lutDirectory = defaultLutDirectory(QCoreApplication::applicationDirPath());
    color.restored = [this](bool ok, const QString &failure) { m_record->lutPresetsRestored(ok, failure); };
    m_colorWorkflow = std::make_unique<ColorWorkflow>(color);

    WindowRecord::Parts record;
    record.window = this;
    record.worker = m_worker;
    record.upgradeTab = m_upgradeTab;
    record.programVersion = version;
    record.log = [this](const QString &text) { appendDebugOutput(text); };
    m_record = new WindowRecord(record, this);
    connect(m_upgradeTab, &UpgradeTab::packageFileLoaded, m_record, &WindowRecord::packageLoaded);
    connect(m_upgradeTab, &UpgradeTab::componentFileLoaded, m_record, &WindowRecord::componentLoaded);
    connect(m_settings, &SettingsTab::settingPosted, m_record, &WindowRecord::settingPosted);
    connect(ui->serviceRecordBtn, &QPushButton::clicked, m_record, &WindowRecord::showRecord);

    ConsolePrompt::Parts console;
    console.window = this;
    console.worker = m_worker;
    console.upgradeTab = m_upgradeTab;
    console.settings = m_settings;
    console.log = [this](const QString &text) { appendDebugOutput(text); };
    console.screenControlsShown = [this] { return ui->kiteOptionsTabs->indexOf(ui->screenControlsTab) >= 0; };
    console.showScreenControls = [this](bool shown) { showScreenControlsTab(shown); };
    console.modelChanged = [this] { deviceInfoChanged(KiteCommsThread::InfoModel); };
    m_console = std::make_unique<ConsolePrompt>(console);

    UnitChooser::Parts chooser;
    chooser.box = ui->unitChooserGroupBox;
    chooser.list = ui->unitComboBox;
    chooser.state = ui->unitStateLabel;
    chooser.logo = ui->kiteLogoLabel;
    chooser.worker = m_worker;
    chooser.jobRunning = [this] { return m_upgradeTab->run().active() || m_worker->upgradeRequests() != 0; };
    chooser.log = [this](const QString &text) { appendDebugOutput(text); };
    m_unitChooser = new UnitChooser(chooser, this);
    connect(m_worker, &KiteCommsThread::unitsChanged, m_unitChooser, &UnitChooser::refresh);
    connect(&m_upgradeTab->run(), &UpgradeRun::started, m_unitChooser, &UnitChooser::refresh);
    // Queued: the run gives the worker back its choice after its watchers.
    // (Posted from a lambda: the outcome's type is not a queued argument.)
    connect(&m_upgradeTab->run(), &UpgradeRun::ended, m_unitChooser, [chooser = m_unitChooser] {
        QMetaObject::invokeMethod(chooser, &UnitChooser::refresh, Qt::QueuedConnection);
    });
    m_worker->setUnitChoice(unit);
    m_worker->setWatchUnits(true);

    connect(m_worker, &KiteCommsThread::connectionChange, this, &updatesdialog::connectionChanged);
    connect(m_worker, &KiteCommsThread::upgradeProgess, this, &updatesdialog::upgradeProgess);
    connect(m_worker, &KiteCommsThread::upgradeFinished, this, &updatesdialog::upgradeFinished);
    connect(m_worker, &KiteCommsThread::deviceInfoChanged, this, &updatesdialog::deviceInfoChanged);
    connect(m_worker, &KiteCommsThread::setFinished, this, &updatesdialog::setFinished);
    connect(m_worker, &KiteCommsThread::upgradeProgressByTimer, this, &updatesdialog::upgradeProgressByTimer);

    // Before the start: the first pass runs at once and may log.
    connect(m_worker, &KiteCommsThread::sendDebugOutput, this, &updatesdialog::appendDebugOutput);
    m_workerHost->start();

    connect(m_resetUpdateDialog, &OriginaKiteResetlUpdateDialog::cancelUpgrade, this, &updatesdialog::cancelUpgrade);

    refreshVersionTexts();
    refreshUpgradeTable();
    refreshWizardSummary();
    showSelectModelOption(false);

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
    delete m_workerHost;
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
    // Empty parts are kept so that positions do not shift: "1..5" stays "1..5" instead of becoming
    // "1.5".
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

// Adds text as it stands, so callers supply their own line end. The browser's content is rebuilt
// on each call, which is affordable because it is capped.
void updatesdialog::appendDebugOutput(const QString &text)
{
    if (m_sessionLog)
        m_sessionLog->append(text);

    QString s = ui->debugOutputTextBrowser->toPlainText() + text;
    if (s.length() > MaxLogLength) {
        // With 9,990 characters shown and 50 added, the length is 10,040 and the first 40 go. What
        // is left of the line cut in this way is removed next.
        s.remove(0, s.length() - MaxLogLength);
        // Drop the partial first line, but never the whole log: a single
        // line longer than the limit keeps its tail.
        const int lineEnd = s.indexOf(QLatin1Char('\n'));
        // The second test covers a newline that is the very last character: cutting through it
        // would leave nothing.
        if (lineEnd >= 0 && lineEnd + 1 < s.length())
            s.remove(0, lineEnd + 1);
    }
    ui->debugOutputTextBrowser->setPlainText(s);
    QTextCursor cursor = ui->debugOutputTextBrowser->textCursor();
    // setPlainText puts the cursor back at the start, so it is moved to the end to keep the newest
    // line in view. characterCount includes the final paragraph separator, hence the minus one; an
    // empty document gives position 0.
    cursor.setPosition(ui->debugOutputTextBrowser->document()->characterCount() - 1);
    ui->debugOutputTextBrowser->setTextCursor(cursor);
}

// Safe to repeat: showing a tab already present or hiding an absent one changes nothing. The tab
// is looked up by title because its index shifts as other tabs come and go.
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

void updatesdialog::logConnectionStatus(const QString &line, bool connected)
{
    if (!connected && m_disconnectionLogged)
        return;
    m_disconnectionLogged = !connected;
    appendDebugOutput(line);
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
        logConnectionStatus(QStringLiteral("Connection Status - Disconnected from Lumetra device.\n"), false);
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
            logConnectionStatus(QStringLiteral("Connection Status - Connected to Lumetra device.\n"), true);
            const int modelId = m_worker->modelInfo().modelId;
            if (modelId != 0)
                setPairingPage(int(pairingPageOnConnect(modelId)));
        } else {
            ui->connectionStatusLabel->setText(NotConnectedLabel);
            logConnectionStatus(QStringLiteral("Connection Status - Disconnected from Lumetra device.\n"), false);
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
            logConnectionStatus(QStringLiteral("Connection Status - Connected to Lumetra device via Radio 1.\n"), true);
            setPairingPage(int(pairingPageOnConnect(m_worker->modelInfo().modelId)));
            showSelectModelDialog();
        } else {
            ui->connectionStatusLabel->setText(NotConnectedLabel);
            logConnectionStatus(QStringLiteral("Connection Status - Disconnected from Radio 1.\n"), false);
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
        logConnectionStatus(QStringLiteral("Connection Status - Connected to Lumetra device via bootloader.\n"), true);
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

    m_settings->enableButtonsForLink();
    refreshWizardSummary();
    m_unitChooser->refresh();
    m_record->connectionChanged();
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
    if (deviceInfoId & KiteCommsThread::InfoModel)
        m_unitChooser->refresh();
    m_settings->settingWarnings(deviceInfoId);
    m_record->deviceInfoChanged(deviceInfoId);
}

void updatesdialog::applyModelLayout(const ModelInfo &info, int usbCommsMode)
{
    if (usbCommsMode == KiteCommsThread::DfuBootloader)
        showScreenControlsTab(false);
    else
        showScreenControlsTab(hasScreenControls(info.modelId));
    setPairingPage(int(pairingPageForModel(info.modelId)));
    m_settings->showButtonsForModel();
    m_settings->enableButtonsForLink();
}

void updatesdialog::showSelectModelOption(bool isShown)
{
    if (isShown) {
        ui->origKiteComboBox->show();
        // Clears an earlier choice. Setting the index in code does not emit activated, so no model
        // override is installed by this.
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
    // The same formula for id -1, which wraps to 4294867296 as an unsigned value.
    record.serialNumber = quint32(-100000);
    record.hwRevision = 0;
    m_worker->setModelInfoOverride(record, true);
    m_worker->setModelInfoOverride(ModelInfo(), false);
}

// The activated signal comes from the operator's action alone, so showSelectModelDialog can set
// this box without triggering a second override.
void updatesdialog::on_origKiteComboBox_activated(int index)
{
    installModelOverride(index);
    m_selectKiteModelDialog->setModelIndex(index);
    deviceInfoChanged(KiteCommsThread::InfoModel);
}

void updatesdialog::showSelectModelDialog()
{
    // exec() runs its own event loop, where another connection report can call this method again;
    // a second exec() on the open dialog must not start.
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
    m_upgradeBusy.hide();
    m_settings->busyDialog()->hide();
    m_updateCheck->cancel();
    close();
}

void updatesdialog::on_updatesdialog_finished(int result)
{
    Q_UNUSED(result);
    m_updateCheck->abandon();
}

// Slots named on_object_signal are connected by name in setupUi. Renaming the widget or the slot
// breaks the link without a compile error.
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

// Reached from the progress dialog's Cancel button while it is armed for upgrades, and from the
// reset dialog's own cancel signal.
void updatesdialog::cancelUpgrade()
{
    m_upgradeTab->cancelUpgrade();
}

void updatesdialog::checkUpdatesFunction(DM_PACKAGE package)
{
    m_updateCheck->check(package);
}

void updatesdialog::downloadProgess(qint64 bytesRead, qint64 totalBytes)
{
    m_updateCheck->progress(bytesRead, totalBytes);
}

void updatesdialog::cancelDownload()
{
    m_updateCheck->cancel();
}

void updatesdialog::downloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage)
{
    m_updateCheck->finished(dmstatus, dmpackage);
}

void updatesdialog::on_kiteManageUpdateBtn_clicked()
{
    // The button is shown only after downloadFinished has found this address to be non-empty.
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

// ------------------------------------------------------------ Settings tab

void updatesdialog::on_selectRegionButton_clicked() { m_settings->selectRegion(); }
void updatesdialog::on_selectFreqChannelsButton_clicked() { m_settings->selectFrequencies(); }
void updatesdialog::on_selectFanModeButton_clicked() { m_settings->selectFanMode(); }
void updatesdialog::on_setAudioPhaseButton_clicked() { m_settings->selectAudioPhase(); }
void updatesdialog::on_setTxNameButton_clicked() { m_settings->selectTxName(); }
void updatesdialog::on_setHighQualityModeButton_clicked() { m_settings->selectHighQualityMode(); }

void updatesdialog::setSelectFrequenciesSwitch(bool on)
{
    m_settings->setSelectFrequenciesSwitch(on);
}

void updatesdialog::setFinished(bool succeeded, int deviceInfoId)
{
    m_settings->requestEnded();
    m_record->setFinished(succeeded, deviceInfoId);
    // The LUT flash write and re-read are reported by the colour workflow.
    if (m_colorWorkflow->setFinished(succeeded, deviceInfoId))
        return;
    m_settings->report(succeeded, deviceInfoId);
}

// ------------------------------------------------------------ Screen Controls tab

void updatesdialog::sendIrKey(quint8 code) { m_settings->sendIrKey(code); }

void updatesdialog::on_irCmdSetupBtn_clicked() { m_settings->keyButtonClicked("irCmdSetupBtn"); }
void updatesdialog::on_irCmdStatusBtn_clicked() { m_settings->keyButtonClicked("irCmdStatusBtn"); }
void updatesdialog::on_irCmdUpBtn_clicked() { m_settings->keyButtonClicked("irCmdUpBtn"); }
void updatesdialog::on_irCmdLeftBtn_clicked() { m_settings->keyButtonClicked("irCmdLeftBtn"); }
void updatesdialog::on_irCmdSelectBtn_clicked() { m_settings->keyButtonClicked("irCmdSelectBtn"); }
void updatesdialog::on_irCmdRightBtn_clicked() { m_settings->keyButtonClicked("irCmdRightBtn"); }
void updatesdialog::on_irCmdDownBtn_clicked() { m_settings->keyButtonClicked("irCmdDownBtn"); }
void updatesdialog::on_irCmdOpenBtn_clicked() { m_settings->keyButtonClicked("irCmdOpenBtn"); }
void updatesdialog::on_irCmdEscBtn_clicked() { m_settings->keyButtonClicked("irCmdEscBtn"); }
void updatesdialog::on_irCmdAddBtn_clicked() { m_settings->keyButtonClicked("irCmdAddBtn"); }
void updatesdialog::on_irCmdDeleteBtn_clicked() { m_settings->keyButtonClicked("irCmdDeleteBtn"); }
void updatesdialog::on_irCmdInput1Btn_clicked() { m_settings->keyButtonClicked("irCmdInput1Btn"); }
void updatesdialog::on_irCmdInput2Btn_clicked() { m_settings->keyButtonClicked("irCmdInput2Btn"); }
void updatesdialog::on_irCmdInput3Btn_clicked() { m_settings->keyButtonClicked("irCmdInput3Btn"); }
void updatesdialog::on_irCmdInput4Btn_clicked() { m_settings->keyButtonClicked("irCmdInput4Btn"); }
void updatesdialog::on_irCmdInput5Btn_clicked() { m_settings->keyButtonClicked("irCmdInput5Btn"); }
void updatesdialog::on_irCmdInput6Btn_clicked() { m_settings->keyButtonClicked("irCmdInput6Btn"); }
void updatesdialog::on_irCmdInput7Btn_clicked() { m_settings->keyButtonClicked("irCmdInput7Btn"); }
void updatesdialog::on_irCmdInput8Btn_clicked() { m_settings->keyButtonClicked("irCmdInput8Btn"); }

void updatesdialog::on_saveSupportReportButton_clicked()
{
    SupportReportParts parts;
    parts.ui = ui;
    parts.window = this;
    parts.worker = m_worker;
    parts.programVersion = programVersion();
    parts.log = [this](const QString &text) { appendDebugOutput(text); };
    saveSupportReport(parts);
}

// ------------------------------------------------------------ Status tab

void updatesdialog::on_sendMessageBtn_clicked() { m_console->prompt(); }

bool updatesdialog::frequenciesAlwaysCheckable() const
{
    return m_console->frequenciesAlwaysCheckable();
}
