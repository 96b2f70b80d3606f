/*
 * Runs the firmware upgrade page: it loads a package, plans it against the connected device,
 * starts the upgrade and shows its progress and outcome. A package goes through openPackage, an
 * optional signature check and manifest parsing into m_info, from which the table and wizard texts
 * are drawn. Device reports fill in the current versions there and replan when the device's
 * identity changes. Both start methods turn m_info and a device reading into an UpgradePlan for
 * m_run. Worker reports are forwarded to m_run, whose signals drive the dialogs and bars. Loading
 * is refused while a run is active, because the worker still reads the loaded images.
 */
#include "upgradetab.h"
#include "ui_updatesdialog.h"

#include "apiprotocol.h"
#include "kitecommsthread.h"
#include "lutpresetstore.h"
#include "modelcatalogue.h"
#include "originakiteresetlupdatedialog.h"
#include "packagesettings.h"
#include "packagesignature.h"
#include "reconnectusbcabledialog.h"

#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

namespace {

// Sizes every per-row array here as well as the table. A new component needs an entry in Rows, in
// the Missing texts and in rowOfFileId.
const int RowCount = 6;
// Compared as well as shown: both start methods and the wizard summary take a model name equal to
// this text to mean that device info is still on its way. Setting the placeholder in any other
// wording would let an upgrade start too early.
const QString Retrieving = QStringLiteral("...retrieving...");
const QString NotLoaded = QStringLiteral("...not loaded...");
const QString NotAvailable = QStringLiteral("N/A");
const QString UpgradeStatus = QStringLiteral("Upgrade Status");
const QString LoadStatus = QStringLiteral("Firmware File Load Status");

// How long the device may take to come back after the batch's restart: the
// restart itself, the other copies' 14 s hold-off and a few passes.
const int ReturnWaitMs = 90000;

// Rows of the component table, in row order.
struct RowTexts {
    FirmwareComponent component;
    const char *name;
    const char *label;        // in the step texts
    const char *summary;      // wizard summary
    const char *done;         // log on success
    const char *failed;       // log on failure
};

// Indexed by component through rowOf, so the entries must stand in the numeric order of
// FirmwareComponent. Reordering them alone would put one component's texts and progress on
// another's row.
const RowTexts Rows[RowCount] = {
    {FirmwareComponent::Controller, "Controller:", "Controller", "- Controller:",
     "Upgrade Status - Controler firmware upgrade completed successfully.\n",
     "Upgrade Status - Controller firmware upgrade appears to have failed.\n"},
    {FirmwareComponent::VideoProcessor, "Video Processor:", "Video Processor", "- Video Processor:",
     "Upgrade Status - Video Processor firmware upgrade completed successfully.\n",
     "Upgrade Status - Video Processor firmware upgrade appears to have failed.\n"},
    {FirmwareComponent::UsbDriver, "USB Driver:", "USB Driver", "- USB Driver:",
     "Upgrade Status - USB Driver firmware upgrade completed successfully.\n",
     "Upgrade Status - USB Driver firmware upgrade appears to have failed.\n"},
    {FirmwareComponent::Radio1, "Radio 1:", "Radio 1", "- Radio 1:",
     "Upgrade Status - Radio 1 firmware upgrade completed successfully.\n",
     "Upgrade Status - Radio 1 firmware upgrade appears to have failed.\n"},
    {FirmwareComponent::Radio2, "Radio 2:", "Radio 2", "- Radio 2:",
     "Upgrade Status - Radio 2 firmware upgrade completed successfully.\n",
     "Upgrade Status - Radio 2 firmware upgrade appears to have failed.\n"},
    {FirmwareComponent::Storage, "Storage:", "Storage", "- Storage:",
     "Upgrade Status - Storage upgrade completed successfully.\n",
     "Upgrade Status - Storage upgrade appears to have failed.\n"},
};

// Holds only while the enum counts from 0 in table order, with Storage as 5; code here also uses
// row 5 directly for Storage.
int rowOf(FirmwareComponent c)
{
    return int(c);
}

// Enabled is the only flag, so the cell can be neither edited nor selected. The caller hands the
// item to the table, which then owns it.
QTableWidgetItem *plainItem(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

// The layout makes the box the parent of the inner widget, and setCellWidget gives the box to the
// table. checkBox and rowBar rely on this nesting when they search the box for their child.
QWidget *centred(QWidget *inner)
{
    auto *box = new QWidget;
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(inner);
    return box;
}

// Windows 8 reports itself as 6.2 and Windows 8.1 as 6.3; Windows 7, at 6.1, and Windows 10, at
// major version 10, give false.
bool windows8Host()
{
    const QOperatingSystemVersion os = QOperatingSystemVersion::current();
    return os.type() == QOperatingSystemVersion::Windows && os.majorVersion() == 6
        && (os.minorVersion() == 2 || os.minorVersion() == 3);
}


}  // namespace

// parts.info is dereferenced here and parts.progress used at once, so both must be set. The table
// is built before control returns, since the cell accessors expect an item in every row.
UpgradeTab::UpgradeTab(const Parts &parts, QObject *parent)
    : QObject(parent), m_parts(parts), ui(parts.ui), m_worker(parts.worker), m_info(*parts.info),
      m_run(parts.worker)
{
    m_run.setReturnWait(ReturnWaitMs);
    connect(&m_run, &UpgradeRun::stepProgress, this, &UpgradeTab::showStepProgress);
    connect(&m_run, &UpgradeRun::bootloaderAwaited, this, &UpgradeTab::showBootloaderAwaited);
    connect(&m_run, &UpgradeRun::radioRestarting, this, &UpgradeTab::showRadioRestarting);
    // Only the reconnect dialog goes here; the progress dialog comes back with the next
    // showStepProgress.
    connect(&m_run, &UpgradeRun::radioBack, this, [this] { m_parts.reconnectDialog->hide(); });
    connect(&m_run, &UpgradeRun::stepEnded, this, &UpgradeTab::showStepEnded);
    connect(&m_run, &UpgradeRun::allStepsWritten, this, &UpgradeTab::showAllStepsWritten);
    connect(&m_run, &UpgradeRun::ended, this, &UpgradeTab::showOutcome);
    // The busy dialog of a running upgrade goes only when the run ends.
    m_parts.progress->installEventFilter(this);
    setupTable();
    setDevicePlaceholders(QStringLiteral("...not connected..."));
}

void UpgradeTab::holdEscape(bool hold)
{
    // Escape cancels a progress dialog through its shortcut, or rejects it
    // and so hides it: neither while an upgrade runs (Cancel is its button).
    for (QShortcut *shortcut : m_parts.progress->findChildren<QShortcut *>()) {
        // The shortcut is found by its key because the dialog creates it itself and offers no
        // accessor for it. A new cancel button brings a new shortcut, so the hold has to be set
        // after the button exists.
        if (shortcut->key() == QKeySequence(QKeySequence::Cancel))
            shortcut->setEnabled(!hold);
    }
}

bool UpgradeTab::eventFilter(QObject *watched, QEvent *event)
{
    // Swallowing the key press covers the dialog's own key handling, which disabling the shortcut
    // in holdEscape does not reach. Outside a run the key passes through, so the same dialog can
    // still be dismissed in other uses.
    if (watched == m_parts.progress && m_run.active() && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
        return true;
    return QObject::eventFilter(watched, event);
}

// Translates the worker's file ids, which are not row numbers. Both controller files share row 0,
// whichever way the controller is written. An id without a row gives -1, which callers must test
// before indexing Rows or the table.
int UpgradeTab::rowOfFileId(int fileId)
{
    switch (fileId) {
    case KiteCommsThread::FileControllerApi:
    case KiteCommsThread::FileControllerDfu:
        return 0;
    case KiteCommsThread::FileVideoProcessor:
        return 1;
    case KiteCommsThread::FileUsbDriver:
        return 2;
    case KiteCommsThread::FileRadio1:
        return 3;
    case KiteCommsThread::FileRadio2:
        return 4;
    case KiteCommsThread::FileStorage:
        return 5;
    default:
        return -1;
    }
}

// Creates each cell once; later code only changes texts, check states and bar values. currentCell,
// newCell and the refresh methods use the items without a null test, so this has to run before any
// of them.
void UpgradeTab::setupTable()
{
    QTableWidget *table = ui->tableWidget;
    table->setRowCount(RowCount);
    table->setColumnCount(5);
    for (int row = 0; row < RowCount; ++row) {
        QTableWidgetItem *name = plainItem(QLatin1String(Rows[row].name));
        QFont italic = name->font();
        italic.setItalic(true);
        name->setFont(italic);
        name->setBackground(QBrush(QColor(0, 0, 0, 15)));
        table->setItem(row, 0, name);
        table->setItem(row, 1, plainItem(QString()));
        table->setItem(row, 2, plainItem(NotLoaded));

        auto *check = new QCheckBox;
        // A box stays disabled until a plan offers a file for its row, so the user cannot tick a
        // component that has nothing to write.
        check->setEnabled(false);
        check->setChecked(false);
        table->setCellWidget(row, 3, centred(check));

        auto *bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setValue(0);
        // The last column gets what the four fixed ones leave (about 78 px).
        bar->setMaximumWidth(66);
        table->setCellWidget(row, 4, centred(bar));
        table->setRowHeight(row, 24);
    }
    const int widths[] = {115, 115, 115, 80};
    const int rowLabelWidth = 80;
    int used = rowLabelWidth;
    for (int column = 0; column < 4; ++column) {
        table->setColumnWidth(column, widths[column]);
        used += widths[column];
    }
    table->verticalHeader()->setFixedWidth(rowLabelWidth);
    // The progress column takes what is left of the table's width, so that
    // nothing needs scrolling sideways.
    table->horizontalHeader()->setStretchLastSection(false);
    // The fixed parts take 80 + 115 + 115 + 115 + 80 = 505 pixels. A table 585 wide with a frame
    // of 1 leaves 585 - 2 - 505 = 78, which holds the bar's 66 plus the 4 pixel margins on either
    // side.
    table->setColumnWidth(4, table->width() - 2 * table->frameWidth() - used);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Storage stays out of sight until applyStorageRow finds a planned file for it.
    table->hideRow(5);
}

// Looks through the centring box from setupTable. The null result is for a row without a cell
// widget; callers here pass rows 0 to 5 and do not test for it.
QCheckBox *UpgradeTab::checkBox(int row) const
{
    QWidget *box = ui->tableWidget->cellWidget(row, 3);
    return box ? box->findChild<QCheckBox *>() : nullptr;
}

QProgressBar *UpgradeTab::rowBar(int row) const
{
    QWidget *box = ui->tableWidget->cellWidget(row, 4);
    return box ? box->findChild<QProgressBar *>() : nullptr;
}

QString UpgradeTab::currentCell(int row) const
{
    return ui->tableWidget->item(row, 1)->text();
}

QString UpgradeTab::newCell(int row) const
{
    return ui->tableWidget->item(row, 2)->text();
}

// Compares the texts as shown in the table, not the values in m_info. The table must therefore be
// refreshed before this is asked, which is why refreshWizardSummary comes after the table updates
// in loadPackage and deviceInfoChanged.
bool UpgradeTab::upToDateInTable(FirmwareComponent component) const
{
    const int row = rowOf(component);
    return isComponentUpToDate(component, currentCell(row), newCell(row));
}

// In this mode the start methods do not also ask for isConnected, and the wizard summary lists
// just the controller.
bool UpgradeTab::bootloaderLink() const
{
    return m_worker->usbCommsMode() == KiteCommsThread::DfuBootloader;
}

bool UpgradeTab::supportsDevice() const
{
    const ModelInfo model = m_worker->modelInfo();
    return m_info.isDeviceSupported(model.modelId, model.hwRevision);
}

// The box is modal and runs its own event loop, so worker reports and timers can still arrive
// while it is open. State that other slots depend on should be settled before this is called.
void UpgradeTab::warn(const QString &title, const QString &text)
{
    QMessageBox::warning(m_parts.window, title, text);
}

void UpgradeTab::inform(const QString &title, const QString &text)
{
    QMessageBox::information(m_parts.window, title, text);
}

// The result points into m_info.entries, so it goes stale when a load clears or changes that list.
// Null means that nothing is planned for the component or that the planned name is not among the
// entries.
const QByteArray *UpgradeTab::plannedImage(FirmwareComponent component) const
{
    const QString &file = m_info.component(component).plannedFile;
    if (file.isEmpty())
        return nullptr;
    const PackageEntry *entry = m_info.findPackageEntry(file);
    return entry ? &entry->data : nullptr;
}

// ------------------------------------------------------------ pages

void UpgradeTab::showPage(Page page)
{
    ui->upgradeStackedWidget->setCurrentIndex(int(page));
}

// ------------------------------------------------------------ loading

bool UpgradeTab::refuseWhileUpgrading()
{
    // The worker reads the images of a posted batch from the entries.
    if (!m_run.active() && m_worker->upgradeRequests() == 0)
        return false;
    warn(LoadStatus, QStringLiteral("Error - Please wait for the firmware upgrade to end before loading another "
                                    "firmware file!"));
    m_parts.log(QStringLiteral("Firmware File Load Status - Not loaded: a firmware upgrade is still running.\n"));
    return true;
}

// The folder is remembered as soon as a file is picked, even if loading it then fails; cancelling
// the file dialog leaves the stored folder alone.
void UpgradeTab::loadPackageFromDisk()
{
    // Asked here as well as in loadPackage, so the user is turned away before choosing a file
    // rather than after.
    if (refuseWhileUpgrading())
        return;
    QSettings settings(QStringLiteral("Norvane"), QStringLiteral("KiteManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    const QString start = settings.value(QStringLiteral("PackageFileLocation")).toString();
    const QString path = QFileDialog::getOpenFileName(m_parts.window, QStringLiteral("Open File"), start,
                                                      QStringLiteral("Binary Files (*.bin);;All Files (*.*)"));
    if (path.isEmpty())
        return;
    settings.setValue(QStringLiteral("PackageFileLocation"), QFileInfo(path).absolutePath());
    settings.endGroup();
    loadPackageFile(path);
}

// Bytes are emptied on failure, so a caller never goes on with a partly read file. The error text
// is dropped; loadPackageFile reads the file itself because it logs that text.
bool UpgradeTab::readLoadableFile(const QString &path, QByteArray *bytes)
{
    QString error;
    if (readPackageFile(path, bytes, &error))
        return true;
    bytes->clear();
    return false;
}

// A missing file returns early and leaves the loaded package in place. A file that exists but
// cannot be read goes on as empty bytes, so loadPackage drops the old package and reports the
// failure in its usual way.
bool UpgradeTab::loadPackageFile(const QString &path)
{
    if (!QFileInfo(path).exists()) {
        warn(QStringLiteral("File Load Status"), QStringLiteral("Error - Firmware file does not exist!"));
        return false;
    }
    // A FIFO or device would block or never end, and there is a limit to
    // what a package can be: such a file reads as nothing, which no package is.
    QByteArray bytes;
    QString error;
    if (!readPackageFile(path, &bytes, &error)) {
        m_parts.log(QStringLiteral("Firmware File Load Status - ") + error + QLatin1Char('\n'));
        bytes.clear();
    }
    // Set only for the length of the call, because loadPackage passes it on in packageFileLoaded.
    // A direct call to loadPackage has no path of its own and must not report one left from an
    // earlier file.
    m_loadingPath = path;
    const bool loaded = loadPackage(bytes);
    m_loadingPath.clear();
    return loaded;
}

// Plans one image without a package or manifest: the entry is stored under its name, and that name
// serves as both planned file and planned version. An empty image or a pending upgrade gives false
// without a message, so telling the user is up to the caller. Other entries and plans stay as they
// are.
bool UpgradeTab::loadSingleComponent(FirmwareComponent component, const QString &name, const QByteArray &image)
{
    // The worker reads the images of a posted batch from the entries.
    if (image.isEmpty() || m_worker->upgradeRequests() != 0 || m_run.active())
        return false;
    // Replaced, not added beside: the lookup takes the first of a name.
    m_info.entries.erase(std::remove_if(m_info.entries.begin(), m_info.entries.end(),
                                        [&name](const PackageEntry &e) { return e.name == name; }),
                         m_info.entries.end());
    PackageEntry entry;
    entry.name = name;
    entry.data = image;
    m_info.entries.append(entry);
    ComponentPlan &plan = m_info.component(component);
    plan.plannedFile = name;
    plan.plannedVersion = name;

    const int row = rowOf(component);
    checkBox(row)->setEnabled(true);
    ui->tableWidget->item(row, 2)->setText(name);
    // Needs plannedFile set above: a Storage image shows its row only once the plan names a file.
    applyStorageRow();
    ui->upgradeBtn->setEnabled(true);
    m_packageLoaded = true;
    emit componentFileLoaded(name, image);
    return true;
}

// Replaces the loaded package. The old one is cleared before the new one is opened, so a failure
// leaves nothing loaded instead of falling back. The steps must keep their order: extract, check
// the signature, parse the manifest, plan, then refresh the wizard from the planned table.
bool UpgradeTab::loadPackage(const QByteArray &fileBytes)
{
    if (refuseWhileUpgrading())
        return false;
    m_packageLoaded = false;
    ui->fwpackageTreeWidget->clear();
    m_info.clearForPackageLoad();
    refreshUpgradeTable();
    for (int row = 0; row < RowCount; ++row) {
        // A bar left with maximum 0 by an unfinished step would keep running as a busy indicator,
        // so the range is restored before the value.
        rowBar(row)->setMaximum(100);
        rowBar(row)->setValue(0);
        checkBox(row)->setChecked(false);
    }
    ui->tableWidget->hideRow(5);

    m_info.entries.clear();
    if (!openPackage(defaultPackagePassphrase(), fileBytes, m_info.entries)) {
        warn(LoadStatus, QStringLiteral("Error - failed to extract firmware file!"));
        m_parts.log(QStringLiteral("Firmware File Load Status - Failed to extract firmware file.\n"));
        return false;
    }
    // With an empty public key this step is skipped. Otherwise it comes before the manifest is
    // parsed, so a refused package never supplies a version, a support list or a plan.
    if (!m_info.packagePublicKey.isEmpty()) {
        const SignatureCheck check = checkPackageSignature(m_info.entries, m_info.packagePublicKey);
        if (check != SignatureCheck::Valid) {
            // Nothing of a package that fails the check stays loaded.
            m_info.entries.clear();
            QString box, line;
            switch (check) {
            case SignatureCheck::Missing:
                box = QStringLiteral("Error - firmware file is not signed!");
                line = QStringLiteral("Firmware File Load Status - Refused firmware file without a signature.\n");
                break;
            case SignatureCheck::KeyUnusable:
                box = QStringLiteral("Error - the package signing key of this program is not usable!");
                line = QStringLiteral(
                    "Firmware File Load Status - Refused firmware file: the package signing key is not usable.\n");
                break;
            default:
                box = QStringLiteral("Error - firmware file signature is not valid!");
                line = QStringLiteral("Firmware File Load Status - Refused firmware file with an invalid signature.\n");
                break;
            }
            warn(LoadStatus, box);
            m_parts.log(line);
            return false;
        }
    }
    const PackageEntry *manifest = m_info.findPackageEntry(QStringLiteral("packageinfo.json"));
    // The order of the test matters: a package without a manifest has no data to parse.
    if (!manifest || !m_info.parsePackageManifest(manifest->data)) {
        // Nothing of a refused package stays behind to be planned or flashed.
        m_info.packageVersion.clear();
        m_info.entries.clear();
        // The version has to be empty by now, since refreshUpgradeTable takes an empty version as
        // the sign that nothing is loaded and then resets the rows and disables the upgrade
        // button.
        refreshUpgradeTable();
        warn(LoadStatus, QStringLiteral("Error - failed to get info on extracted firmware file!"));
        m_parts.log(QStringLiteral("Firmware File Load Status - Failed to get info on extracted firmware file.\n"));
        return false;
    }

    showPackageWidgets(true);
    fillPackageTree();
    refreshComponentPlan();
    refreshWizardSummary();

    m_packageLoaded = true;
    // Emitted before the modal message, so listeners have the file without waiting for the user to
    // close the box.
    emit packageFileLoaded(m_loadingPath, fileBytes);
    inform(LoadStatus, QStringLiteral("Successfully loaded firmware file."));
    m_parts.log(QStringLiteral("Firmware File Load Status - Successfully loaded firmware file.\n"));
    return true;
}

// Shows or hides what makes sense only with a package and gates the upgrade button. When
// unloading, the release notes are hidden but their text stays in the browser.
void UpgradeTab::showPackageWidgets(bool loaded)
{
    const QString version = loaded ? m_info.packageVersion : NotLoaded;
    ui->fwVerLabel->setText(version);
    ui->s1_fwVerLabel->setText(version);
    if (loaded)
        ui->s1_releaseNotesTextBrowser->setText(m_info.packageDescription);
    ui->s1_releaseNotesTextBrowser->setVisible(loaded);
    ui->s1_releaseNotesLabel->setVisible(loaded);
    ui->s1_nextBtn->setVisible(loaded);
    ui->s1_nextBtnLabel->setVisible(loaded);
    ui->upgradeBtn->setEnabled(loaded);
}

void UpgradeTab::fillPackageTree()
{
    QTreeWidget *tree = ui->fwpackageTreeWidget;
    tree->clear();
    // Giving the tree or the parent item to the constructor inserts the new item and hands over
    // ownership, so nothing is added or deleted by hand.
    auto *top = new QTreeWidgetItem(tree, QStringList(QStringLiteral("Supported Device Models:")));
    for (const ModelSupport &support : m_info.supportList) {
        auto *model = new QTreeWidgetItem(top, QStringList(supportText(support)));
        for (const QString &text : support.componentTexts)
            new QTreeWidgetItem(model, QStringList(text));
    }
    top->setExpanded(true);
}

// ------------------------------------------------------------ plan and table

void UpgradeTab::refreshComponentPlan()
{
    if (const PackageEntry *manifest = m_info.findPackageEntry(QStringLiteral("packageinfo.json"))) {
        const ModelInfo model = m_worker->modelInfo();
        m_info.planComponents(manifest->data, model.modelId, model.hwRevision);
    }
    refreshUpgradeTable();
}

// Needs both a planned storage file and a link other than the bootloader. Call it after the plan
// or the link mode changes; otherwise the row keeps its earlier state.
void UpgradeTab::applyStorageRow()
{
    // The Storage row follows the plan, so that a package loaded while the
    // device is connected offers its storage script at once.
    if (!bootloaderLink() && !m_info.component(FirmwareComponent::Storage).plannedFile.isEmpty())
        ui->tableWidget->showRow(5);
    else
        ui->tableWidget->hideRow(5);
}

// Redraws the planned column and the check boxes from m_info. A row that still has a planned
// version keeps its tick, so a refresh does not undo the user's choice; a row that loses its plan
// is unticked and disabled.
void UpgradeTab::refreshUpgradeTable()
{
    if (m_info.packageVersion.isEmpty()) {
        showPackageWidgets(false);
        ui->deviceCompatibleLabel->clear();
        ui->s1_deviceCompatibleLabel->clear();
        for (int row = 0; row < RowCount; ++row) {
            ui->tableWidget->item(row, 2)->setText(NotLoaded);
            checkBox(row)->setChecked(false);
            checkBox(row)->setEnabled(false);
        }
        return;
    }

    showPackageWidgets(true);
    const ModelInfo model = m_worker->modelInfo();
    const bool supported = m_info.isDeviceSupported(model.modelId, model.hwRevision);
    // Stays empty when the model id is 0 and the package does not support it, so no verdict is
    // shown before a device is known.
    QString compatible;
    if (supported)
        compatible = QStringLiteral("( supports current device )");
    else if (model.modelId != 0)
        compatible = QStringLiteral("( does not support current device )");
    ui->deviceCompatibleLabel->setText(compatible);
    ui->s1_deviceCompatibleLabel->setText(compatible);

    static const FirmwareComponent Order[] = {
        FirmwareComponent::UsbDriver, FirmwareComponent::VideoProcessor, FirmwareComponent::Controller,
        FirmwareComponent::Radio1,    FirmwareComponent::Radio2,         FirmwareComponent::Storage,
    };
    for (FirmwareComponent c : Order) {
        const int row = rowOf(c);
        const QString &planned = m_info.component(c).plannedVersion;
        if (planned.isEmpty()) {
            checkBox(row)->setEnabled(false);
            checkBox(row)->setChecked(false);
            // Tells two causes of an empty plan apart: the package supports the device but has
            // nothing for this component, or it does not support the device at all.
            ui->tableWidget->item(row, 2)->setText(supported ? QStringLiteral("Not Included")
                                                             : QStringLiteral("...not supported..."));
        } else {
            checkBox(row)->setEnabled(true);
            ui->tableWidget->item(row, 2)->setText(planned);
        }
    }
    applyStorageRow();
}

// Changes m_info only; the labels and cells follow at the next refreshVersionTexts. Texts meant as
// placeholders must begin with three dots, because unitReading takes anything else as a version
// that was read.
void UpgradeTab::setDevicePlaceholders(const QString &text)
{
    m_info.modelName = text;
    m_info.serialText = text;
    for (FirmwareComponent c : {FirmwareComponent::Controller, FirmwareComponent::VideoProcessor,
                                FirmwareComponent::UsbDriver, FirmwareComponent::Radio1, FirmwareComponent::Radio2})
        m_info.component(c).currentVersion = text;
    m_info.component(FirmwareComponent::Storage).currentVersion = NotAvailable;
}

void UpgradeTab::setCurrentVersionText(FirmwareComponent component, const QString &text)
{
    m_info.component(component).currentVersion = text;
}

// The video processor's version goes into every row's text, since shownVersionText takes it into
// account. The cell may therefore differ from currentVersion, and upToDateInTable works on the
// cell.
void UpgradeTab::refreshVersionTexts()
{
    ui->deviceTypeLabel->setText(m_info.modelName);
    ui->serialNumLabel->setText(m_info.serialText);

    const QString video = m_info.component(FirmwareComponent::VideoProcessor).currentVersion;
    for (int row = 0; row < RowCount; ++row) {
        const FirmwareComponent c = Rows[row].component;
        ui->tableWidget->item(row, 1)->setText(shownVersionText(c, m_info.component(c).currentVersion, video));
    }
}

// Goes from the most basic obstacle to the least: no device, info still arriving, no package,
// device not supported. Only when none applies does it list the components. The first two are
// skipped on a bootloader link, where the connection test does not apply.
void UpgradeTab::refreshWizardSummary()
{
    QLabel *label = ui->s2_kiteDeviceFwInfoLabel;
    const bool bootloader = bootloaderLink();
    if (!bootloader) {
        if (!m_worker->isConnected()) {
            label->setText(QStringLiteral("Lumetra device is not connected...<br>Please connect your device."));
            return;
        }
        if (m_info.modelName == Retrieving) {
            label->setText(
                QStringLiteral("Lumetra device is now connected...<br>Please wait while firmware info is retrieved."));
            return;
        }
    }
    if (m_info.packageVersion.isEmpty()) {
        label->setText(QStringLiteral("...No firmware upgrade file has been loaded yet...<br>Please load an upgrade file."));
        return;
    }
    if (!supportsDevice()) {
        label->setText(QStringLiteral("( Firmware upgrade file does not support current device )<br>"));
        return;
    }

    QString html = QStringLiteral("<table width=\"100%\">");
    bool scheduled = false;
    for (int row = 0; row < RowCount; ++row) {
        const FirmwareComponent c = Rows[row].component;
        if (bootloader && c != FirmwareComponent::Controller)
            continue;
        if (m_info.component(c).plannedFile.isEmpty())
            continue;
        const bool upToDate = upToDateInTable(c);
        // One component that is not up to date is enough for the closing text to recommend an
        // upgrade; with no planned component at all it says that none is necessary.
        scheduled = scheduled || !upToDate;
        html += QStringLiteral("<tr><td width=\"25%\"></td><td width=\"25%\">") + QLatin1String(Rows[row].summary)
            + (upToDate ? QStringLiteral("</td><td width=\"50%\"><i>Up-to-date</i></td></tr>")
                        : QStringLiteral("</td><td width=\"50%\"><i>Scheduled for update</i></td></tr>"));
    }
    html += QStringLiteral("</table>");
    if (scheduled)
        html += QStringLiteral("<br><br><br>There are device components that are scheduled for updates...")
            + QStringLiteral("<br>A firmware upgrade is recommended.<br>");
    else
        html += QStringLiteral("<br><br><br>Lumetra device firmware is already up-to-date...")
            + QStringLiteral("<br>No firmware upgrade is necessary.<br>");
    label->setText(html);
}

// ------------------------------------------------------------ device reports

void UpgradeTab::deviceInfoChanged(int deviceInfoId)
{
    const ModelInfo info = m_worker->modelInfo();
    const int mode = m_worker->usbCommsMode();
    bool hasController = false, hasUsbDriver = false, hasVideoProcessor = false;
    const bool knownModel = modelUpgradeRows(info.modelId, &hasController, &hasUsbDriver, &hasVideoProcessor);
    QTableWidget *table = ui->tableWidget;

    bool identityChanged = false;
    if (deviceInfoId & KiteCommsThread::InfoModel) {
        m_info.modelName = modelDisplayName(info.modelId);
        m_info.serialText = serialText(info.serialNumber, info.hwRevision);
        // The plan depends on model id and hardware revision, and the visible rows also on the
        // mode. Another unit of the same model, revision and mode refreshes the serial text but
        // keeps the plan and the user's ticks.
        if (mode != m_lastMode || info.modelId != m_lastModelId || info.hwRevision != m_lastRevision) {
            m_lastMode = mode;
            if (!knownModel) {
                for (int row = 0; row < RowCount; ++row)
                    table->hideRow(row);
            } else {
                // In table order, with the video processor second, which is not the order of the
                // modelUpgradeRows arguments.
                const bool present[3] = {hasController, hasVideoProcessor, hasUsbDriver};
                for (int row = 0; row < 3; ++row) {
                    if (present[row]) {
                        table->showRow(row);
                    } else {
                        table->hideRow(row);
                        // Replaces a version left by an earlier device; the row is hidden but its
                        // value is still copied into unitReading.
                        m_info.component(Rows[row].component).currentVersion = NotAvailable;
                    }
                }
            }
            m_lastModelId = info.modelId;
            m_lastSerial = info.serialNumber;
            m_lastRevision = info.hwRevision;
            identityChanged = true;
        }
        if (mode == KiteCommsThread::DfuBootloader) {
            // Rows 3 to 5 are the two radios and Storage, none of which is offered on a bootloader
            // link.
            for (int row = 3; row < RowCount; ++row)
                table->hideRow(row);
        } else {
            table->showRow(3);
            table->showRow(4);
            applyStorageRow();
        }
        if (m_parts.modelLayout)
            m_parts.modelLayout(info, mode);
    }

    const bool secondGeneration = mode == KiteCommsThread::ApiDevice;
    auto setCurrent = [this](FirmwareComponent c, const QString &text) { m_info.component(c).currentVersion = text; };
    if (knownModel) {
        if (deviceInfoId & KiteCommsThread::InfoControllerVersion)
            setCurrent(FirmwareComponent::Controller,
                       reportedVersionText(FirmwareComponent::Controller, m_worker->controllerVersion(),
                                           secondGeneration, hasController));
        if (deviceInfoId & KiteCommsThread::InfoVideoProcessorVersion) {
            const QString video = reportedVersionText(FirmwareComponent::VideoProcessor,
                                                      m_worker->videoProcessorVersion(), secondGeneration,
                                                      hasVideoProcessor);
            setCurrent(FirmwareComponent::VideoProcessor, video);
            // A video processor at 0.0.0 sets both radios to zero versions as well. The radio
            // flags are handled further down, so radio versions in the same report still replace
            // these zeros.
            if (video == QLatin1String("0.0.0")) {
                setCurrent(FirmwareComponent::Radio1, QStringLiteral("0.0.0"));
                setCurrent(FirmwareComponent::Radio2, QStringLiteral("0.0.0.0"));
            }
        }
        if (deviceInfoId & KiteCommsThread::InfoUsbDriverVersion)
            setCurrent(FirmwareComponent::UsbDriver,
                       reportedVersionText(FirmwareComponent::UsbDriver, m_worker->usbDriverVersion(),
                                           secondGeneration, hasUsbDriver));
    }
    // Both radio versions share one array: bytes 0 to 2 belong to Radio 1 and bytes 3 to 6 to
    // Radio 2, hence left(3) and mid(3, 4).
    const QByteArray radio = m_worker->radioVersions();
    if (deviceInfoId & KiteCommsThread::InfoRadio1Version)
        setCurrent(FirmwareComponent::Radio1,
                   reportedVersionText(FirmwareComponent::Radio1, radio.left(3), secondGeneration));
    if (deviceInfoId & KiteCommsThread::InfoRadio2Version)
        setCurrent(FirmwareComponent::Radio2,
                   reportedVersionText(FirmwareComponent::Radio2, radio.mid(3, 4), secondGeneration));

    refreshVersionTexts();
    if (identityChanged) {
        // Cleared first, so that without a manifest to replan from, the files planned for the
        // previous device do not carry over.
        m_info.clearPlan();
        refreshComponentPlan();
    }
    refreshWizardSummary();
    // Told last, so that whatever the run signals in answer finds m_info, the table and the plan
    // up to date.
    m_run.deviceInfoChanged(deviceInfoId);
}

// ------------------------------------------------------------ starting

void UpgradeTab::showUpgradeProgressDialog(const QString &label)
{
    QProgressDialog *dialog = m_parts.progress;
    // Changing window flags hides a visible window, so show() must come after it. The flags also
    // bring back the close button that cancelUpgrade takes away.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Creates a new cancel button if the previous upgrade's cancellation removed it.
    dialog->setCancelButtonText(QStringLiteral("Cancel"));
    dialog->setWindowTitle(QStringLiteral("Firmware Upgrade Status"));
    dialog->setLabelText(label);
    // A range from 0 to 0 makes the bar a busy indicator until the first progress report gives it
    // a real range.
    m_parts.progressBar->setMaximum(0);
    m_parts.progressBar->setTextVisible(false);
    m_parts.progressBar->setValue(0);
    dialog->show();
}

// Takes a snapshot, so the plan rests on one consistent reading even if new reports arrive while a
// question box is open. For example, "...not connected..." counts as not read, while "N/A" counts
// as read.
UnitReading UpgradeTab::unitReading() const
{
    UnitReading unit;
    unit.usbCommsMode = m_worker->usbCommsMode();
    unit.model = m_worker->modelInfo();
    unit.side = m_worker->side();
    for (int row = 0; row < RowCount; ++row) {
        unit.current[row] = m_info.component(Rows[row].component).currentVersion;
        // The placeholders ("...retrieving...") are not versions.
        unit.read[row] = !unit.current[row].startsWith(QLatin1String("..."));
    }
    return unit;
}

// Lists each downgrade with both versions and asks once for all of them. No is the default button,
// so pressing Enter declines. A false result means that the caller must not start the run.
bool UpgradeTab::downgradesConfirmed(const UpgradePlan &plan)
{
    const QList<PlanStep> older = plan.downgrades();
    if (older.isEmpty())
        return true;
    QString text = QStringLiteral("The firmware file holds older versions than the Lumetra device has:\n");
    for (const PlanStep &step : older)
        text += QStringLiteral("\n- %1: %2 on the device, %3 in the file")
                    .arg(QLatin1String(Rows[rowOf(step.component)].label), step.current, step.planned);
    text += QStringLiteral("\n\nDo you want to downgrade these components?");
    const QMessageBox::StandardButton answer = QMessageBox::question(
        m_parts.window, QStringLiteral("Upgrade Warning"), text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        return true;
    m_parts.log(QStringLiteral("Upgrade Status - Downgrade declined; nothing was written.\n"));
    return false;
}

// Bars are reset before the run starts, so its first report is not overwritten; components that
// are not written keep their bars. The dialog comes before holdEscape because showing it may
// create a new cancel shortcut, which the hold must find.
void UpgradeTab::startRun(const UpgradePlan &plan, const QString &label, const QString &logLine)
{
    for (const PlanStep &step : plan.steps()) {
        if (!step.runs)
            continue;
        QProgressBar *bar = rowBar(rowOf(step.component));
        bar->setMaximum(100);
        bar->setValue(0);
    }
    m_run.start(plan);
    showUpgradeProgressDialog(label);
    holdEscape(true);
    m_parts.log(logLine);
}

// Upgrades exactly the ticked components. Problems are reported one at a time, from connection to
// selection to plan, and each ends the attempt before anything is written.
void UpgradeTab::startAdvancedUpgrade()
{
    const int mode = m_worker->usbCommsMode();
    if (mode != KiteCommsThread::DfuBootloader && !m_worker->isConnected()) {
        warn(UpgradeStatus, QStringLiteral("Error - Lumetra device is not connected!"));
        return;
    }
    if (!m_packageLoaded) {
        warn(UpgradeStatus, QStringLiteral("Error - The firmware file is not loaded!"));
        return;
    }
    if (m_info.modelName == Retrieving) {
        warn(UpgradeStatus, QStringLiteral("Error - Please wait for Lumetra firmware info to be retrieved!"));
        return;
    }
    PlanRequest request;
    request.selection = PlanRequest::Chosen;
    request.allowDowngrade = true;  // asked below, by name
    // Off-link components are left to the plan itself instead of making it refuse the whole
    // request; both start methods use the same setting.
    request.refuseOffLink = false;
    bool any = false;
    for (int row = 0; row < RowCount; ++row) {
        request.chosen[row] = checkBox(row)->isChecked();
        any = any || request.chosen[row];
    }
    if (!any) {
        warn(UpgradeStatus, QStringLiteral("Error - No upgrades have been checked!"));
        return;
    }
    static const char *const Missing[RowCount] = {
        "Error - There is no upgrade file for the Controller!",
        "Error - There is no upgrade file for the Video Processor!",
        "Error - There is no upgrade file for the USB Driver!",
        "Error - There is no upgrade file for the Radio 1 Component!",
        "Error - There is no upgrade file for the Radio 2 Component!",
        "Error - There is no upgrade file for the Storage Component!",
    };
    const UpgradePlan plan = UpgradePlan::make(m_info, unitReading(), request);
    // Two problems are about order: the video processor must come before the USB driver, radios
    // and Storage, and Radio 1 before Radio 2 and Storage. Any other problem is reported as a
    // missing file for the component that the plan names.
    switch (plan.problem()) {
    case PlanProblem::VideoProcessorFirst:
        warn(QStringLiteral("Upgrade Warning"),
             QStringLiteral("Error - Please upgrade the Video Processor component before the USB Driver, Radio 1, "
                            "Radio 2, or Storage components!"));
        return;
    case PlanProblem::Radio1First:
        warn(QStringLiteral("Upgrade Warning"),
             QStringLiteral("Error - Please upgrade the Radio-1 component before the Radio-2 or Storage components!"));
        return;
    case PlanProblem::None:
        break;
    default:
        warn(QStringLiteral("Upgrade Fault"), QLatin1String(Missing[rowOf(plan.problemComponent())]));
        return;
    }
    if (!downgradesConfirmed(plan))
        return;
    startRun(plan, QStringLiteral("Initializing firmware upgrade process..."),
             QStringLiteral("Upgrade Status - upgrade process has started.\n"));
}

// Leaves the choice of components to the plan's wizard selection and ignores the check boxes.
void UpgradeTab::startWizardUpgrade()
{
    const int mode = m_worker->usbCommsMode();
    if (mode != KiteCommsThread::DfuBootloader && !m_worker->isConnected()) {
        warn(UpgradeStatus, QStringLiteral("Error - Lumetra device is not connected!"));
        return;
    }
    // Only the answer whether the model is known matters here, so the three outputs are passed as
    // null.
    if (!modelUpgradeRows(m_lastModelId, nullptr, nullptr, nullptr)) {
        warn(UpgradeStatus, QStringLiteral("Error - Unrecognized Lumetra device model!"));
        return;
    }
    if (m_info.modelName == Retrieving) {
        warn(UpgradeStatus, QStringLiteral("Error - Please wait for Lumetra firmware information to be retrieved!"));
        return;
    }
    PlanRequest request;
    request.selection = PlanRequest::Wizard;
    request.allowDowngrade = true;  // asked below, by name
    request.refuseOffLink = false;
    const UpgradePlan plan = UpgradePlan::make(m_info, unitReading(), request);
    // There is no separate test for a loaded package: with nothing to run, for whatever reason,
    // the plan ends here with the same message.
    if (!plan.runsAnything()) {
        warn(UpgradeStatus, QStringLiteral("There are no component upgrades available!"));
        return;
    }
    if (!downgradesConfirmed(plan))
        return;
    startRun(plan, QStringLiteral("Initializing firmware upgrade process...\nPlease wait..."),
             QStringLiteral("Upgrade Status - Upgrade process has started.\n"));
}

// ------------------------------------------------------------ progress

void UpgradeTab::upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId)
{
    m_run.upgradeProgess(bytesRead, totalBytes, fileId);
}

void UpgradeTab::upgradeProgressByTimer(bool bStart, int fileId)
{
    m_run.upgradeProgressByTimer(bStart, fileId);
}

// Gives the run its clock tick; the timer itself is not started here.
void UpgradeTab::onTimerTimeout()
{
    m_run.timerTick();
}

void UpgradeTab::upgradeFinished(bool succeeded, int fileId)
{
    m_run.upgradeFinished(succeeded, fileId);
}

void UpgradeTab::connectionReported(bool connected, int usbCommsMode)
{
    m_run.connectionChange(connected, usbCommsMode);
}

// Swaps the busy dialog for the reset instructions. The next showStepProgress reverses this, so no
// separate signal is needed once the device answers.
void UpgradeTab::showBootloaderAwaited()
{
    m_parts.progress->setLabelText(QStringLiteral(
        "USER ACTION REQUIRED!\nPlease power cycle Lumetra device while holding down the reset button..."));
    m_parts.progress->hide();
    m_parts.resetDialog->showSdi2kTxPicture();
    m_parts.resetDialog->show();
}

void UpgradeTab::showRadioRestarting()
{
    // Uses the last reported model, not the worker's present reading, because the device is
    // restarting at this moment.
    if (windows8Host() && m_lastModelId == 634) {
        m_parts.progress->hide();
        m_parts.reconnectDialog->show();
    }
}

// Reports of an unknown file are ignored. Others update the row's bar, the overall bar and the
// label, and put the progress dialog back in front of any instruction dialog.
void UpgradeTab::showStepProgress(int fileId, qint64 bytesRead, qint64 totalBytes)
{
    const int row = rowOfFileId(fileId);
    if (row < 0)
        return;
    // 256 of 1024 bytes give 25.0. An unknown total of 0 counts as 0 percent instead of dividing
    // by zero.
    const double p = totalBytes > 0 ? double(bytesRead) * 100.0 / double(totalBytes) : 0.0;
    QProgressBar *bar = rowBar(row);
    QString step;
    // Below 0.05 percent the row shows a busy bar: 40 of 100000 bytes are 0.04 percent and still
    // count as initializing, while 50 bytes reach 0.05 and switch to a real percentage.
    if (p < 0.05) {
        bar->setMaximum(0);
        bar->setValue(0);
        bar->setTextVisible(true);
        step = QStringLiteral("Initializing %1 component upgrade...").arg(QLatin1String(Rows[row].label));
    } else {
        bar->setMaximum(100);
        bar->setTextVisible(true);
        // The clamp keeps a count above the announced total inside the range: 1536 of 1024 bytes
        // would be 150 and is shown as 100.
        bar->setValue(qBound(0, qRound(p), 100));
        step = QStringLiteral("Upgrading %1 component").arg(QLatin1String(Rows[row].label))
            + QString::asprintf(" (%lld / %lld)", qlonglong(bytesRead), qlonglong(totalBytes));
    }

    m_parts.resetDialog->hide();
    m_parts.reconnectDialog->hide();
    m_parts.progress->show();
    QProgressBar *overall = m_parts.progressBar;
    double total = 0.0;
    // Without a byte total for the run there is nothing to take a share of, so the label says
    // 0.0%.
    if (m_run.bytesTotal() == 0) {
        overall->setValue(0);
    } else {
        // The run combines the earlier steps with this one's bytes; the per-step percentage in p
        // would start again at every component.
        total = m_run.overallPercent(bytesRead);
        overall->setMaximum(total < 0.05 ? 0 : 100);
        overall->setTextVisible(false);
        overall->setValue(qBound(0, qRound(total), 100));
    }
    // Long steps also say how long they have taken and about how long
    // they still need.
    const QString timing = m_run.stepTimingText();
    m_parts.progress->setLabelText(step + QStringLiteral("\n(Total upgrade progress: ")
                                   + QString::asprintf("%0.1f%%", total) + QLatin1Char(')')
                                   + (timing.isEmpty() ? QString() : QLatin1Char('\n') + timing));
}

void UpgradeTab::showStepEnded(int fileId, bool succeeded)
{
    m_parts.resetDialog->hide();
    const int row = rowOfFileId(fileId);
    if (row < 0)
        return;
    // A step can end before its first visible percent, which would leave the row's busy bar
    // running for good.
    if (rowBar(row)->maximum() == 0) {
        rowBar(row)->setMaximum(100);
        rowBar(row)->setTextVisible(true);
    }
    if (!succeeded) {
        m_parts.log(QLatin1String(Rows[row].failed));
        return;
    }
    // The stored size is the plan's byte count for the video processor, saved only after a
    // successful write so that it matches what the device now holds.
    if (fileId == KiteCommsThread::FileVideoProcessor) {
        if (const PlanStep *step = m_run.plan().step(FirmwareComponent::VideoProcessor))
            LutPresetStore::storeVideoProcessorSize(int(step->countedBytes));
    }
    m_parts.log(QLatin1String(Rows[row].done));
    const int requested = m_run.requestedBits();
    // Compares bit sets: with requested 7 and written 3, the masked value 3 differs from 7 and
    // more steps follow. Once all requested bits are written, the label is left to
    // showAllStepsWritten.
    if ((m_run.writtenBits() & requested) != requested)
        m_parts.progress->setLabelText(
            QStringLiteral("Initializing next upgrade phase... please wait...\n(Total upgrade progress: ")
            + QString::asprintf("%0.1f%%", m_run.overallPercent(0)) + QLatin1Char(')'));
}

void UpgradeTab::showAllStepsWritten()
{
    // Success is told once the device is back and read.
    m_parts.progress->setLabelText(
        QStringLiteral("Initializing next upgrade phase... please wait...\n(Total upgrade progress: ")
        + QString::asprintf("%0.1f%%", 100.0) + QLatin1Char(')'));
}

// The title is the only mark that the shared progress dialog belongs to an upgrade, so it must
// stay equal to the one set in showUpgradeProgressDialog.
void UpgradeTab::hideUpgradeDialogs()
{
    m_parts.resetDialog->hide();
    // The dialog may meanwhile be another operation's busy indicator.
    if (m_parts.progress->windowTitle() == QLatin1String("Firmware Upgrade Status"))
        m_parts.progress->hide();
    m_parts.reconnectDialog->hide();
}

void UpgradeTab::showOutcome(UpgradeRun::Outcome outcome)
{
    // Escape is released and the dialogs are hidden before any message box, which would otherwise
    // block here with the busy dialog still open.
    holdEscape(false);
    hideUpgradeDialogs();
    const QString notBack =
        QStringLiteral("Failed to reconnect during/following firmware upgrade. Please try again if necessary.");
    switch (outcome) {
    case UpgradeRun::Outcome::Done:
        inform(UpgradeStatus, QStringLiteral("Firmware upgrade completed successfully."));
        m_parts.log(QStringLiteral("Upgrade Status - Firmware upgrade completed successfully.\n"));
        break;
    case UpgradeRun::Outcome::NotBack:
        warn(UpgradeStatus, notBack);
        break;
    case UpgradeRun::Outcome::Failed:
        // Other failures open no box here; showStepEnded writes a failed component to the log.
        if (m_run.failedFileId() == KiteCommsThread::FileDeviceNotBack)
            warn(UpgradeStatus, notBack);
        break;
    case UpgradeRun::Outcome::Cancelled:
        m_parts.log(QStringLiteral("Upgrade Status - Firmware upgrade canceled.\n"));
        break;
    default:
        break;
    }
}

// Switches the dialog to a waiting state without cancel or close button; showOutcome removes it
// when the run has ended. Without an active run only the worker's queued requests are cleared.
void UpgradeTab::cancelUpgrade()
{
    m_parts.resetDialog->hide();
    QProgressDialog *dialog = m_parts.progress;
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setLabelText(QStringLiteral("Canceling upgrade...\nPlease wait..."));
    // The button may be the one being clicked: hide it now, delete it later.
    if (auto *button = dialog->findChild<QPushButton *>())
        button->hide();
    // Runs once the click has been handled, by which time m_run.cancel() below has been called.
    // Both conditions are tested then, because a run that has already ended needs no change to the
    // dialog.
    QTimer::singleShot(0, dialog, [this, dialog] {
        if (m_run.cancelRequested() && m_run.active())
            dialog->setCancelButton(nullptr);
    });
    m_parts.progressBar->setValue(0);
    m_parts.progressBar->setMaximum(0);
    m_parts.progressBar->setTextVisible(false);
    // Resets the dialog's own cancelled state. Both this and the change of window flags can hide
    // it, so it is shown again afterwards.
    dialog->reset();
    dialog->show();
    if (m_run.active())
        m_run.cancel();
    else
        m_worker->clearUpgradeRequests();
}
