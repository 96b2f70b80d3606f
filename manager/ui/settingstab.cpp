// The window's Settings, Pairing and Screen Controls tabs: each setting
// button runs its dialog and posts the request, setFinished reports the
// outcome, and every Screen Controls button sends one remote-control key.
#include "updatesdialog.h"
#include "ui_updatesdialog.h"

#include "apiconfiguration.h"
#include "audiophasecontroldialog.h"
#include "colorworkflow.h"
#include "configfreqchannelsdialog.h"
#include "configuration.h"
#include "fancontroldialog.h"
#include "highqualitymodedialog.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "osdnamedialog.h"
#include "pairingsupport.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

namespace {

const QString ApplyingChanges = QStringLiteral("Applying changes...");
const QString NotRetrieved = QStringLiteral("Error - Couldn't read settings. Please try again");
const QString NotOnThisLink = QStringLiteral("Not available while the device is connected through its radio.");
// Token that setupPairingSupportLinks() looks for in the label texts of the Pairing tab and
// replaces with the support address.
const QString PairingSupportPlaceholder = QStringLiteral("#pairing-support");

// What setFinished reports for one request bit.  A null text shows no box
// (success) or writes no log line.
struct ResultRow {
    // Compared with the whole value given to setFinished, so a row matches its bit only when that
    // bit comes alone.
    quint32 id;
    const char *title;
    const char *successText;
    const char *successLog;
    // Not tested for null, unlike successText: every failure opens a box, so each row needs a text
    // here.
    const char *failureText;
    const char *failureLog;
};

const char *const RestartNow = "Setting changed successfully. Your device will restart now.";
const char *const FailedSetting = "Error - Failed to apply setting!";

// A request without a row here is reported through GenericRow. The log texts carry no line end, as
// setFinished adds it. Success of 0x2000 writes a log line but shows no box; success of 0x4000
// does neither.
const ResultRow ResultRows[] = {
    {0x200, "Lumetra Device Region Setting", RestartNow, "Lumetra Device Region Setting - Action request succeeded.",
     FailedSetting, "Lumetra Device Region Setting - Failed to apply Setting."},
    {0x1000, "Lumetra Device Frequency Channels Setting", RestartNow,
     "Lumetra Device Frequency Channels Setting - Action request succeeded.", FailedSetting,
     "Lumetra Device Frequency Channels Setting - Failed to apply Setting."},
    {0x400, "Kite TX OSD Name Setting", RestartNow, "Kite TX OSD Name Setting - Action request succeeded.",
     FailedSetting, nullptr},
    {0x80000000u, "Kite High Quality Setting", RestartNow, "Kite High Quality Setting - Action request succeeded.",
     FailedSetting, "Kite High Quality Setting - Failed to apply Setting."},
    {0x8000, "Lumetra Fan Mode Setting", "Setting changed successfully.",
     "Lumetra Fan Mode Setting - Action request succeeded.", FailedSetting,
     "Lumetra Fan Mode Setting - Failed to apply Setting."},
    {0x80000, "Lumetra Audio Phase Detection Setting",
     "Setting changed successfully. You will need to power cycle Lumetra before the settings will take effect.",
     "Lumetra Audio Phase Detection  Setting - Action request succeeded.", FailedSetting,
     "Lumetra Audio Phase Detection Setting - Failed to apply Setting."},
    {0x2000, "Lumetra Device Control", nullptr, "Screen Controls - Action request succeeded.",
     "Error - Could not confirm screen control request!", "Screen Controls - Action request could not be confirmed."},
    {0x4000, "Lumetra Device Send Message", nullptr, nullptr, "Error - Could not confirm if message was received!",
     nullptr},
};

// Several bits at once (a dropped connection fails everything pending), or
// a request without a row of its own.
const ResultRow GenericRow = {
    0, "Lumetra Device Settings",
    "Settings changed successfully. You will need to power cycle the Lumetra device before the settings will "
    "take effect.",
    "Lumetra Device Settings - Action request succeeded.", "Error - Failed to apply settings!",
    "Lumetra Device Settings - Failed to apply Settings."};

// Looks for an exact match. 0x400 finds the OSD name row, but 0x600, which is 0x200 and 0x400
// together, equals no row and gets GenericRow.
const ResultRow &resultRow(quint32 id)
{
    for (const ResultRow &row : ResultRows)
        if (row.id == id)
            return row;
    return GenericRow;
}

// Models whose radio keeps a high quality mode.
bool hasHighQualityMode(int modelId)
{
    // An API model is refused whatever its number. The range includes both ends: 621 and 633 pass,
    // 634 does not.
    return !isApiModel(modelId) && (modelId == 1289 || modelId == 1290 || (modelId >= 621 && modelId <= 633));
}

bool hasFrequencySelection(int modelId)
{
    // Wider than hasHighQualityMode(): 1291 and 634 count here too, and API models are not
    // excluded.
    return (modelId >= 1289 && modelId <= 1291) || (modelId >= 621 && modelId <= 634);
}

// Transmitters with a controller: the worker reads and writes their audio
// phase detection over the API link.
bool hasAudioPhaseDetection(int modelId)
{
    // Filled in by modelUpgradeRows() and read only after that call has returned true, because &&
    // works from left to right.
    bool controller = false;
    return modelSide(modelId) == 1 && modelUpgradeRows(modelId, &controller, nullptr, nullptr) && controller;
}

}  // namespace

// ------------------------------------------------------------ common steps
//
// Every setting button checks that the device answers before its dialog
// opens, and again after it closes: the device may have gone while the
// operator chose, and a request posted with no device open would wait.

bool updatesdialog::settingReachable(const QString &title, const QString &text)
{
    // Being connected is not enough: the first byte of the radio versions must also be nonzero.
    // The array is tested for being empty first, since at(0) needs at least one byte.
    const QByteArray radio = m_worker->radioVersions();
    if (m_worker->isConnected() && !radio.isEmpty() && quint8(radio.at(0)) != 0)
        return true;
    QMessageBox::warning(this, title, text);
    return false;
}

bool updatesdialog::settingRetrieved(bool retrieved, const QString &title)
{
    // Hands the flag back and adds the warning when it is false, so a caller can use it as one
    // condition in a chain of checks.
    if (retrieved)
        return true;
    QMessageBox::warning(this, title, NotRetrieved);
    return false;
}

// A first-generation link serves only region, frequencies, keys and console
// commands; any other request would wait for an answer that never comes.
bool updatesdialog::settingServedOnLink() const
{
    return m_worker->usbCommsMode() != KiteCommsThread::Radio1Device;
}

// Puts up the shared progress dialog for a wait of unknown length. Nothing here takes it down
// again: setFinished() hides it, so it belongs directly before a request that will report its
// outcome.
void updatesdialog::showBusyDialog(const QString &title, const QString &label, Qt::WindowFlags flags)
{
    m_progressDialog.setWindowFlags(flags);
    m_progressDialog.setWindowTitle(title);
    m_progressDialog.setLabelText(label);
    // Removes the cancel button, since a request that has been posted is not withdrawn from here.
    m_progressDialog.setCancelButton(nullptr);
    m_progressBar->setValue(0);
    // With minimum and maximum both 0, the bar becomes a moving busy indicator instead of showing
    // a percentage.
    m_progressBar->setMaximum(0);
    m_progressBar->setMinimum(0);
    m_progressBar->setTextVisible(false);
    // reset() can hide the dialog when it closes automatically, so show() has to come after it.
    m_progressDialog.reset();
    m_progressDialog.show();
}

// ------------------------------------------------------------ settings buttons

void updatesdialog::on_selectRegionButton_clicked()
{
    const QString title = QStringLiteral("Lumetra Device Settings");
    const QString text = QStringLiteral("Error - Cannot communicate with the device!");
    // The checks are joined with ||, so the first that fails ends the chain and the operator gets
    // one warning, not two.
    if (!settingReachable(title, text) || !settingRetrieved(m_worker->regionRetrieved(), QStringLiteral("Kite Settings")))
        return;
    int code;
    // API models and the others have separate region dialogs. Each is given the device's present
    // region before it opens, and the code is read back from the same dialog.
    if (isApiModel(m_worker->modelInfo().modelId)) {
        m_apiConfigurationDialog->setRegionCode(m_worker->region());
        if (m_apiConfigurationDialog->exec() != QDialog::Accepted)
            return;
        code = m_apiConfigurationDialog->regionCode();
    } else {
        m_configurationDialog->setRegionCode(m_worker->region());
        if (m_configurationDialog->exec() != QDialog::Accepted)
            return;
        code = m_configurationDialog->regionCode();
    }
    // A negative code must not get as far as the cast below, which would turn -1 into 255. It is
    // tested before the device, so no connection warning appears when there is nothing to send.
    if (code < 0 || !settingReachable(title, text))
        return;
    // The busy dialog goes up before the request is posted, so even a quick answer finds it there
    // to hide. The other setting buttons keep the same order.
    showBusyDialog(QStringLiteral("Lumetra Settings"), ApplyingChanges);
    m_worker->requestRegion(quint8(code));
    appendDebugOutput(QStringLiteral("Lumetra Settings - applying new Region Setting.\n"));
}

void updatesdialog::on_selectFreqChannelsButton_clicked()
{
    const QString title = QStringLiteral("Lumetra Device Settings");
    const QString text = QStringLiteral("Error - Cannot communicate with the device!");
    // The channels on offer depend on the region: both must have been read.
    if (!settingReachable(title, text)
        || !settingRetrieved(m_worker->channelsRetrieved() && m_worker->regionRetrieved(), QStringLiteral("Kite Settings")))
        return;
    // Decided once, before the dialog opens. The result is then read back in the form in which the
    // channels were loaded, even if the model information changes while the operator chooses.
    const bool api = isApiModel(m_worker->modelInfo().modelId);
    const ChannelTable cached = m_worker->channelTable();
    if (api) {
        // The 20 MHz view is offered only to a device that already uses it.
        const quint8 bandwidth = m_worker->bandwidth();
        m_configFreqChannelsDialog->loadApiChannels(cached.table, cached.count, m_worker->region(), bandwidth,
                                                    bandwidth == 1);
    } else {
        m_configFreqChannelsDialog->loadFirstGenChannels(cached.table, m_worker->region());
    }
    if (m_configFreqChannelsDialog->exec() != QDialog::Accepted || !settingReachable(title, text))
        return;
    showBusyDialog(QStringLiteral("Lumetra Device Settings"), ApplyingChanges);
    QByteArray list;
    // An API request carries the list, its count and the bandwidth, all taken from the dialog
    // after it was accepted. A first-generation request carries the list alone.
    if (api) {
        int count = 0;
        m_configFreqChannelsDialog->apiDisabledList(&list, &count, m_configFreqChannelsDialog->is20MHzSelected());
        m_worker->requestFreqChannels(list, count, m_configFreqChannelsDialog->selectedBandwidth());
    } else {
        m_configFreqChannelsDialog->firstGenDisabledList(&list);
        // Sends at most 28 bytes: a longer list is cut, a shorter one goes out as it is.
        m_worker->requestFreqChannels(list.left(28));
    }
    appendDebugOutput(QStringLiteral("Lumetra Device Settings - applying new Frequencies Setting.\n"));
}

void updatesdialog::on_selectFanModeButton_clicked()
{
    const QString title = QStringLiteral("Lumetra Device Settings");
    const QString text = QStringLiteral("Error - Cannot communicate with device.");
    // Returns without a message when the link cannot serve the setting.
    // updateSettingsButtonsEnabled() disables the button in that case and gives the reason in its
    // tooltip.
    if (!settingServedOnLink() || !settingReachable(title, text))
        return;
    m_fanControlDialog->setFanMode(m_worker->fanMode());
    // The reachability check stands last because it may open a warning box, which makes sense only
    // once there is a mode to send. A negative mode stops here, before the cast to quint8.
    if (m_fanControlDialog->exec() != QDialog::Accepted || m_fanControlDialog->fanMode() < 0
        || !settingReachable(title, text))
        return;
    showBusyDialog(title, ApplyingChanges);
    m_worker->requestFanMode(quint8(m_fanControlDialog->fanMode()));
    appendDebugOutput(QStringLiteral("Lumetra Device Settings - applying new fan operation mode setting.\n"));
}

void updatesdialog::on_setAudioPhaseButton_clicked()
{
    const QString title = QStringLiteral("Lumetra Device Settings");
    const QString text = QStringLiteral("Error - Cannot communicate with device.");
    if (!settingServedOnLink() || !settingReachable(title, text))
        return;
    // Follows the same steps as the fan mode. The worker's value goes to the dialog unchecked;
    // settingWarnings() is the place that reports one above 2.
    m_audioPhaseControlDialog->setAudioPhaseMode(m_worker->audioPhaseMode());
    if (m_audioPhaseControlDialog->exec() != QDialog::Accepted || m_audioPhaseControlDialog->audioPhaseMode() < 0
        || !settingReachable(title, text))
        return;
    showBusyDialog(title, ApplyingChanges);
    m_worker->requestAudioPhase(quint8(m_audioPhaseControlDialog->audioPhaseMode()));
    appendDebugOutput(QStringLiteral("Lumetra Device Settings - Applying new Audio Phase Detection setting.\n"));
}

void updatesdialog::on_setTxNameButton_clicked()
{
    const QString title = QStringLiteral("Lumetra Settings");
    const QString text = QStringLiteral("Error - Cannot communicate with Kite!");
    if (!settingServedOnLink() || !settingReachable(title, text)
        || !settingRetrieved(m_worker->txNameRetrieved(), title))
        return;
    // Removes the zero padding, so that only the name itself reaches the line edit.
    m_osdNameDialog->setOsdName(osdnamedialog::nameFromField(m_worker->txName()));
    if (m_osdNameDialog->exec() != QDialog::Accepted || !settingReachable(title, text))
        return;
    showBusyDialog(title, ApplyingChanges);
    // Always a full field: "CAM" is sent as three letters followed by seven zero bytes.
    m_worker->requestTxName(m_osdNameDialog->osdName());
    appendDebugOutput(QStringLiteral("Lumetra Settings - Applying new Tx Osd name setting.\n"));
}

void updatesdialog::on_setHighQualityModeButton_clicked()
{
    const QString title = QStringLiteral("Kite Settings");
    const QString text = QStringLiteral("Error - Cannot communicate with Kite!");
    if (!settingServedOnLink() || !settingReachable(title, text))
        return;
    m_highQualityModeDialog->setHighQualityMode(m_worker->highQualityMode());
    if (m_highQualityModeDialog->exec() != QDialog::Accepted || !settingReachable(title, text))
        return;
    showBusyDialog(QStringLiteral("Lumetra Settings"), ApplyingChanges);
    // The dialog answers with a bool, which is sent as the byte 1 or 0. The log line for this
    // setting comes from setFinished().
    m_worker->requestHighQualityMode(m_highQualityModeDialog->highQualityMode() ? 1 : 0);
}

// Which setting buttons a model has.  Region and fan mode are always there.
void updatesdialog::updateSettingsButtonVisibility()
{
    // Works from the worker's current model and one switch, and keeps no result. It has to run
    // again whenever either of them changes, as setSelectFrequenciesSwitch() does.
    const int modelId = m_worker->modelInfo().modelId;
    const bool transmitter = modelSide(modelId) == 1;
    // The switch can only add the button: turning it off does not hide the button for a model that
    // has frequency selection anyway.
    ui->selectFreqChannelsButton->setVisible(hasFrequencySelection(modelId) || m_selectFrequenciesSwitch);
    // Strictly above, so 621 is the lowest number that shows the button, and only for a
    // transmitter.
    ui->setTxNameButton->setVisible(transmitter && modelId > 620);
    ui->setHighQualityModeButton->setVisible(transmitter && hasHighQualityMode(modelId));
    ui->setAudioPhaseButton->setVisible(hasAudioPhaseDetection(modelId));
    // For any other model the colour groups are left as they are.
    if (transmitter) {
        ui->colorLoadGroupBox->hide();
        ui->colorControlGroupBox->hide();
    }
}

// Which of them the present link can serve.
void updatesdialog::updateSettingsButtonsEnabled()
{
    const bool served = settingServedOnLink();
    // The region and frequency buttons are not in this list because a first-generation link serves
    // them as well.
    for (QPushButton *button : {ui->selectFanModeButton, ui->setAudioPhaseButton, ui->setTxNameButton,
                                ui->setHighQualityModeButton}) {
        button->setEnabled(served);
        // An empty text removes the tooltip that an earlier link may have left.
        button->setToolTip(served ? QString() : NotOnThisLink);
    }
}

void updatesdialog::setSelectFrequenciesSwitch(bool on)
{
    // Stored first, because the refresh below reads the member.
    m_selectFrequenciesSwitch = on;
    updateSettingsButtonVisibility();
}

void updatesdialog::settingWarnings(int deviceInfoId)
{
    // The warning is built anew on each call, and the bits in deviceInfoId decide which settings
    // are judged. A setting whose bit is missing adds no text, whatever value the worker holds.
    // Several invalid settings are joined into one line.
    const QString start = QStringLiteral("WARNING: ");
    QString text = start;
    const quint8 region = m_worker->region();
    // Only the codes 2, 3, 4 and 7 count as valid here, so 0 or 5 gives the warning. The region of
    // an API model is not judged.
    if ((deviceInfoId & KiteCommsThread::InfoRegion) && !isApiModel(m_worker->modelInfo().modelId)
        && region != 2 && region != 3 && region != 4 && region != 7)
        text += QStringLiteral("The Region Setting is invalid! Please go to the Settings Tab to select and set the Region. ");
    // Modes 0, 1 and 2 are accepted; 3 or 255 gives the warning. The audio phase check below uses
    // the same limit.
    if ((deviceInfoId & KiteCommsThread::InfoFanMode) && m_worker->fanMode() > 2)
        text += QStringLiteral("The Fan Mode Setting is invalid! Please go to the Settings Tab to select and set the Fan Mode. ");
    if ((deviceInfoId & KiteCommsThread::InfoAudioPhase) && m_worker->audioPhaseMode() > 2)
        text += QStringLiteral("The Audio Phase Detection Setting is invalid! Please go to the Settings Tab to select "
                               "and set the Audio Phase Detection Mode. ");
    // Nothing but the prefix means that no warning was added. The label is changed only when its
    // text differs, so repeated calls with the same state leave it alone.
    if (text == start) {
        if (!ui->warningStatusLabel->text().isEmpty())
            ui->warningStatusLabel->clear();
    } else if (ui->warningStatusLabel->text() != text) {
        ui->warningStatusLabel->setText(text);
    }
}

void updatesdialog::setFinished(bool succeeded, int deviceInfoId)
{
    // Comes before every return, so the busy dialog is gone whoever reports the outcome, and does
    // not stay up beside a result box.
    m_progressDialog.hide();
    // The request bit 0x80000000 arrives as a negative int; the cast restores the unsigned value
    // that the table holds.
    const quint32 id = quint32(deviceInfoId);
    // The LUT flash write and re-read are reported by the colour workflow.
    if (m_colorWorkflow->setFinished(succeeded, deviceInfoId))
        return;
    const ResultRow &row = resultRow(id);
    const QString title = QString::fromLatin1(row.title);
    const char *log = succeeded ? row.successLog : row.failureLog;
    // Logged before any box opens, because a message box holds this method until the operator
    // closes it.
    if (log)
        appendDebugOutput(QString::fromLatin1(log) + QLatin1Char('\n'));
    // A success with a null text matches neither branch and ends without a box, as a confirmed
    // screen control key does.
    if (succeeded && row.successText)
        QMessageBox::information(this, title, QString::fromLatin1(row.successText));
    else if (!succeeded)
        QMessageBox::warning(this, title, QString::fromLatin1(row.failureText));
}

// ------------------------------------------------------------ pairing

void updatesdialog::setupPairingSupportLinks()
{
    // The address is put into rich text, so it is encoded as a link first and then escaped for
    // HTML. An ampersand between two query values would otherwise be read as the start of an
    // entity.
    const QString address = pairingSupportUrl().toString(QUrl::FullyEncoded).toHtmlEscaped();
    // The search goes through all levels, so labels on every page of the stack are found, not just
    // those on the visible one.
    for (QLabel *label : ui->pairingStackedWidget->findChildren<QLabel *>()) {
        if (!label->text().contains(PairingSupportPlaceholder))
            continue;
        label->setText(label->text().replace(PairingSupportPlaceholder, address));
        // Both settings are needed: this one makes a link open outside the program, and the
        // interaction flags let mouse and keyboard reach it.
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    }
}

// ------------------------------------------------------------ screen controls

void updatesdialog::irKeyClicked(const QString &logName, quint8 code)
{
    // Written before the attempt, so the log names the button even when sendIrKey() finds no
    // device and adds its failure line.
    appendDebugOutput(QStringLiteral("Screen Controls - \"%1\" button clicked.\n").arg(logName));
    sendIrKey(code);
}

void updatesdialog::sendIrKey(quint8 code)
{
    const QString title = QStringLiteral("Lumetra Device Controls");
    const QByteArray radio = m_worker->radioVersions();
    // The same test as in settingReachable(), but a failure also goes to the log. One check is
    // enough, since no dialog runs between it and the request.
    if (!m_worker->isConnected() || radio.isEmpty() || quint8(radio.at(0)) == 0) {
        QMessageBox::warning(this, title, QStringLiteral("Error - Cannot communicate with device."));
        appendDebugOutput(QStringLiteral("Screen Controls - Action request failed: no comms with device.\n"));
        return;
    }
    showBusyDialog(title, QStringLiteral("Sending control command..."));
    m_worker->requestIrKey(code);
}

// The slot names follow Qt's on_object_signal pattern, so renaming a button in the form breaks its
// connection without a compile error. The quoted text is what the log shows and can differ from
// the object name: irCmdOpenBtn is logged as "Source".
void updatesdialog::on_irCmdSetupBtn_clicked() { irKeyClicked(QStringLiteral("Menu"), 0x0A); }
void updatesdialog::on_irCmdStatusBtn_clicked() { irKeyClicked(QStringLiteral("Status"), 0x7F); }
void updatesdialog::on_irCmdUpBtn_clicked() { irKeyClicked(QStringLiteral("Up"), 0x10); }
void updatesdialog::on_irCmdLeftBtn_clicked() { irKeyClicked(QStringLiteral("Left"), 0x04); }
void updatesdialog::on_irCmdSelectBtn_clicked() { irKeyClicked(QStringLiteral("OK"), 0x08); }
void updatesdialog::on_irCmdRightBtn_clicked() { irKeyClicked(QStringLiteral("Right"), 0x07); }
void updatesdialog::on_irCmdDownBtn_clicked() { irKeyClicked(QStringLiteral("Down"), 0x1F); }
void updatesdialog::on_irCmdOpenBtn_clicked() { irKeyClicked(QStringLiteral("Source"), 0x0D); }
void updatesdialog::on_irCmdEscBtn_clicked() { irKeyClicked(QStringLiteral("Exit"), 0x0B); }
void updatesdialog::on_irCmdAddBtn_clicked() { irKeyClicked(QStringLiteral("Add"), 0x1E); }
void updatesdialog::on_irCmdDeleteBtn_clicked() { irKeyClicked(QStringLiteral("Delete"), 0x02); }
// The codes do not follow the input numbers throughout: inputs 1 to 3 send 0x01, 0x09 and 0x00,
// while 4 to 8 run from 0x64 to 0x68. Zero is sent like any other code, so it cannot be used to
// mean "no key".
void updatesdialog::on_irCmdInput1Btn_clicked() { irKeyClicked(QStringLiteral("Input 1"), 0x01); }
void updatesdialog::on_irCmdInput2Btn_clicked() { irKeyClicked(QStringLiteral("Input 2"), 0x09); }
void updatesdialog::on_irCmdInput3Btn_clicked() { irKeyClicked(QStringLiteral("Input 3"), 0x00); }
void updatesdialog::on_irCmdInput4Btn_clicked() { irKeyClicked(QStringLiteral("Input 4"), 0x64); }
void updatesdialog::on_irCmdInput5Btn_clicked() { irKeyClicked(QStringLiteral("Input 5"), 0x65); }
void updatesdialog::on_irCmdInput6Btn_clicked() { irKeyClicked(QStringLiteral("Input 6"), 0x66); }
void updatesdialog::on_irCmdInput7Btn_clicked() { irKeyClicked(QStringLiteral("Input 7"), 0x67); }
void updatesdialog::on_irCmdInput8Btn_clicked() { irKeyClicked(QStringLiteral("Input 8"), 0x68); }
