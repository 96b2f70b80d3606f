/*
 * Turns the clicks of the settings tab into device requests and reports how they ended. Each of
 * the six select methods fills a Setting with texts and closures and hands it to runSetting(),
 * which checks the device, opens the dialog, posts the value to the worker and emits
 * settingPosted(). The outcome comes later and separately: requestEnded() hides the busy dialog
 * and report() looks up the texts for the request bit. Screen control keys skip runSetting() and
 * go through sendIrKey(), but raise the same busy dialog. Which buttons are visible or enabled is
 * worked out from the worker's cached model and link mode.
 */
#include "settingstab.h"
#include "ui_updatesdialog.h"

#include "apiconfiguration.h"
#include "audiophasecontroldialog.h"
#include "configfreqchannelsdialog.h"
#include "configuration.h"
#include "fancontroldialog.h"
#include "highqualitymodedialog.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "osdnamedialog.h"
#include "settingrules.h"
#include "windowrecord.h"

#include <QMessageBox>

namespace {

using Info = KiteCommsThread;

const QString ApplyingChanges = QStringLiteral("Applying changes...");
const QString NotRetrieved = QStringLiteral("Error - Couldn't read settings. Please try again");
const QString NotOnThisLink = QStringLiteral("Not available while the device is connected through its radio.");
const QString NotOnThisModel = QStringLiteral("The connected model has no high quality mode.");
const QString DeviceSettingsTitle = QStringLiteral("Lumetra Device Settings");
const QString LumetraSettings = QStringLiteral("Lumetra Settings");
const QString KiteSettingsTitle = QStringLiteral("Kite Settings");

// What setFinished reports for one request bit.  A null text shows no box
// (success) or writes no log line.
struct ResultRow {
    // Compared for equality in resultRow(), so a row answers for exactly one request bit and not
    // for a mask that contains it.
    int id;
    const char *title;
    const char *successText;
    const char *successLog;
    // Needed in every row: report() opens the failure box without testing this for null, so a
    // missing text would give an empty box.
    const char *failureText;
    const char *failureLog;
};

const char *const RestartNow = "Setting changed successfully. Your device will restart now.";
const char *const FailedSetting = "Error - Failed to apply setting!";

// The texts are plain char arrays that report() converts with fromLatin1(), so they have to stay
// within Latin-1. The order of the rows does not matter, because each id occurs once.
const ResultRow ResultRows[] = {
    {Info::InfoRegion, "Lumetra Device Region Setting", RestartNow,
     "Lumetra Device Region Setting - Action request succeeded.", FailedSetting,
     "Lumetra Device Region Setting - Failed to apply Setting."},
    {Info::InfoFreqChannels, "Lumetra Device Frequency Channels Setting", RestartNow,
     "Lumetra Device Frequency Channels Setting - Action request succeeded.", FailedSetting,
     "Lumetra Device Frequency Channels Setting - Failed to apply Setting."},
    {Info::InfoTxName, "Kite TX OSD Name Setting", RestartNow, "Kite TX OSD Name Setting - Action request succeeded.",
     FailedSetting, nullptr},
    {Info::InfoHighQuality, "Kite High Quality Setting", RestartNow,
     "Kite High Quality Setting - Action request succeeded.", FailedSetting,
     "Kite High Quality Setting - Failed to apply Setting."},
    {Info::InfoFanMode, "Lumetra Fan Mode Setting", "Setting changed successfully.",
     "Lumetra Fan Mode Setting - Action request succeeded.", FailedSetting,
     "Lumetra Fan Mode Setting - Failed to apply Setting."},
    {Info::InfoAudioPhase, "Lumetra Audio Phase Detection Setting",
     "Setting changed successfully. You will need to power cycle Lumetra before the settings will take effect.",
     "Lumetra Audio Phase Detection  Setting - Action request succeeded.", FailedSetting,
     "Lumetra Audio Phase Detection Setting - Failed to apply Setting."},
    {Info::InfoIrKey, "Lumetra Device Control", nullptr, "Screen Controls - Action request succeeded.",
     "Error - Could not confirm screen control request!", "Screen Controls - Action request could not be confirmed."},
    {Info::InfoConsoleCommand, "Lumetra Device Send Message", nullptr, nullptr,
     "Error - Could not confirm if message was received!", nullptr},
};

// Several bits at once (a dropped connection fails everything pending), or
// a request without a row of its own.
const ResultRow GenericRow = {
    0, "Lumetra Device Settings",
    "Settings changed successfully. You will need to power cycle the Lumetra device before the settings will "
    "take effect.",
    "Lumetra Device Settings - Action request succeeded.", "Error - Failed to apply settings!",
    "Lumetra Device Settings - Failed to apply Settings."};

// Matches the whole value instead of testing bits. InfoRegion alone finds its row, while
// InfoRegion | InfoFanMode equals no id and falls through to GenericRow. The reference points at
// static data, so the caller may keep it.
const ResultRow &resultRow(int id)
{
    for (const ResultRow &row : ResultRows)
        if (row.id == id)
            return row;
    return GenericRow;
}

}  // namespace

// The dialogs are created once and reused for every click. A dialog may therefore still hold an
// earlier choice, which is why each choose step loads the worker's cached value before exec().
SettingsTab::SettingsTab(const Parts &parts, QObject *parent)
    : QObject(parent)
    , m_parts(parts)
    , ui(parts.ui)
    , m_worker(parts.worker)
    , m_busy(new BusyDialog(parts.window, QStringLiteral("requestBusyDialog")))
    , m_channels(new ConfigFreqChannelsDialog(parts.window))
    , m_region(new Configuration(parts.window))
    , m_apiRegion(new apiconfiguration(parts.window))
    , m_txName(new osdnamedialog(parts.window))
    , m_highQuality(new highqualitymodedialog(parts.window))
    , m_fan(new FanControlDialog(parts.window))
    , m_audioPhase(new AudioPhaseControlDialog(parts.window))
{
    // The model decides which of these the tab offers.
    ui->selectFreqChannelsButton->hide();
    ui->setTxNameButton->hide();
    ui->setAudioPhaseButton->hide();
    ui->setHighQualityModeButton->hide();
}

// ------------------------------------------------------------ the common steps
//
// Every setting button checks that the device answers before its dialog
// opens, and again after it closes: the device may have gone while the
// operator chose, and a request posted with no device open would wait.

bool SettingsTab::reachable(const QString &title, const QString &text)
{
    // A first version byte of zero counts as no answer even while the link is connected. The
    // isEmpty() test has to stay ahead of at(0), which may not be called on an empty array.
    const QByteArray radio = m_worker->radioVersions();
    if (m_worker->isConnected() && !radio.isEmpty() && quint8(radio.at(0)) != 0)
        return true;
    QMessageBox::warning(m_parts.window, title, text);
    return false;
}

// A first-generation link serves only region, frequencies, keys and console
// commands; any other request would wait for an answer that never comes.
bool SettingsTab::servedOnLink() const
{
    return m_worker->usbCommsMode() != KiteCommsThread::Radio1Device;
}

// All closures of the setting are called before this returns. The select methods rely on that when
// they capture their own locals by reference, so the Setting must not be stored or run later. The
// choose and post steps are called unconditionally and must be set; retrieved and shownBefore may
// be null.
void SettingsTab::runSetting(const Setting &setting)
{
    // Ends without a box. The four buttons whose settings lack firstGeneration are already
    // disabled on such a link by enableButtonsForLink(), which gives the reason as a tooltip.
    if (!setting.firstGeneration && !servedOnLink())
        return;
    if (!reachable(setting.title, setting.unreachable))
        return;
    // Comes after the reachability check, so that a device that is gone gets its own message and
    // not the one about unread settings.
    if (setting.retrieved && !setting.retrieved()) {
        QMessageBox::warning(m_parts.window, setting.retrievedTitle, NotRetrieved);
        return;
    }
    // Taken before the dialog opens, so the record keeps the value the operator started from,
    // whatever the worker caches by the time the request is posted.
    const QString before = setting.shownBefore ? setting.shownBefore() : QString();
    // The short circuit matters: a cancelled dialog ends here silently, and the device is checked
    // a second time only when there is something to send.
    if (!setting.choose() || !reachable(setting.title, setting.unreachable))
        return;
    // Raised ahead of the post, so the dialog is already up when the request ends and
    // requestEnded() hides it.
    showRequestBusy(setting.busyTitle, ApplyingChanges);
    setting.post();
    // An empty key means that no record is emitted. A setting with a key must also supply
    // shownAfter, since calling an empty std::function throws.
    if (!setting.recordKey.isEmpty())
        emit settingPosted(setting.requestBit, setting.recordKey, before, setting.shownAfter());
    if (!setting.logLine.isEmpty())
        m_parts.log(setting.logLine + QLatin1Char('\n'));
}

void SettingsTab::showRequestBusy(const QString &title, const QString &label, Qt::WindowFlags flags)
{
    m_busy->showBusy(title, label, flags);
}

// ------------------------------------------------------------ the six settings

void SettingsTab::selectRegion()
{
    // Read once and kept for the whole run. The dialog, the value sent and both record texts then
    // follow the same kind of model, even if the worker's identity changes while the dialog is
    // open.
    const bool api = isApiModel(m_worker->modelInfo().modelId);
    // Written by choose and read by post and shownAfter, all through reference captures. It stays
    // at -1 until a dialog is accepted.
    int code = -1;
    Setting s;
    s.title = DeviceSettingsTitle;
    s.unreachable = QStringLiteral("Error - Cannot communicate with the device!");
    s.retrieved = [this] { return m_worker->regionRetrieved(); };
    s.retrievedTitle = KiteSettingsTitle;
    s.firstGeneration = true;
    s.choose = [&] {
        if (api) {
            m_apiRegion->setRegionCode(m_worker->region());
            if (m_apiRegion->exec() != QDialog::Accepted)
                return false;
            code = m_apiRegion->regionCode();
        } else {
            m_region->setRegionCode(m_worker->region());
            if (m_region->exec() != QDialog::Accepted)
                return false;
            code = m_region->regionCode();
        }
        // A negative code stops the run here. Without this, -1 would reach the quint8 cast in post
        // and be sent as 255.
        return code >= 0;
    };
    s.busyTitle = LumetraSettings;
    s.post = [&] { m_worker->requestRegion(quint8(code)); };
    s.logLine = QStringLiteral("Lumetra Settings - applying new Region Setting.");
    s.recordKey = QStringLiteral("region");
    s.requestBit = Info::InfoRegion;
    // Reads the worker's cached region, whereas shownAfter uses the chosen code. Both pass the
    // same api flag, so the two texts of the record are formed alike.
    s.shownBefore = [this, api] { return recordtext::region(api, m_worker->region()); };
    s.shownAfter = [&] { return recordtext::region(api, code); };
    runSetting(s);
}

void SettingsTab::selectFrequencies()
{
    const bool api = isApiModel(m_worker->modelInfo().modelId);
    Setting s;
    s.title = DeviceSettingsTitle;
    s.unreachable = QStringLiteral("Error - Cannot communicate with the device!");
    // The channels on offer depend on the region: both must have been read.
    s.retrieved = [this] { return m_worker->channelsRetrieved() && m_worker->regionRetrieved(); };
    s.retrievedTitle = KiteSettingsTitle;
    s.firstGeneration = true;
    s.choose = [&] {
        // One copy serves the whole step, so that the table and its count belong to the same
        // reading.
        const ChannelTable cached = m_worker->channelTable();
        if (api) {
            // The 20 MHz view is offered only to a device that already uses it.
            const quint8 bandwidth = m_worker->bandwidth();
            m_channels->loadApiChannels(cached.table, cached.count, m_worker->region(), bandwidth, bandwidth == 1);
        } else {
            m_channels->loadFirstGenChannels(cached.table, m_worker->region());
        }
        return m_channels->exec() == QDialog::Accepted;
    };
    s.busyTitle = DeviceSettingsTitle;
    // The lists are read back from the dialog after exec() has returned, so nothing may reload
    // m_channels between the choice and this step.
    s.post = [&] {
        QByteArray list;
        if (api) {
            int count = 0;
            m_channels->apiDisabledList(&list, &count, m_channels->is20MHzSelected());
            m_worker->requestFreqChannels(list, count, m_channels->selectedBandwidth());
        } else {
            m_channels->firstGenDisabledList(&list);
            // At most the first 28 bytes are sent, and a shorter list goes out unchanged. A list
            // of 30 bytes would lose its last two. The record in shownAfter makes the same cut.
            m_worker->requestFreqChannels(list.left(28));
        }
    };
    s.logLine = QStringLiteral("Lumetra Device Settings - applying new Frequencies Setting.");
    s.recordKey = QStringLiteral("channels");
    s.requestBit = Info::InfoFreqChannels;
    s.shownBefore = [this, api] {
        const ChannelTable cached = m_worker->channelTable();
        return api ? recordtext::apiChannels(m_worker->region(), cached.table, cached.count, m_worker->bandwidth())
                   : recordtext::firstGenChannels(m_worker->region(), cached.table);
    };
    // Builds the list from the dialog a second time instead of sharing the one from post. Both
    // must use the same calls and the same cut, or the record would differ from what was sent.
    s.shownAfter = [&] {
        QByteArray list;
        if (!api) {
            m_channels->firstGenDisabledList(&list);
            return recordtext::firstGenChannels(m_worker->region(), list.left(28));
        }
        int count = 0;
        m_channels->apiDisabledList(&list, &count, m_channels->is20MHzSelected());
        return recordtext::apiChannels(m_worker->region(), list, count, m_channels->selectedBandwidth());
    };
    runSetting(s);
}

void SettingsTab::selectFanMode()
{
    Setting s;
    s.title = DeviceSettingsTitle;
    s.unreachable = QStringLiteral("Error - Cannot communicate with device.");
    // With no retrieved step set, the dialog opens even when the worker has no fan mode from the
    // unit.
    s.choose = [this] {
        m_fan->setFanMode(m_worker->fanMode());
        // A negative mode counts as nothing chosen, although the dialog was accepted. It would
        // otherwise turn into a large number in the quint8 cast of post, -1 becoming 255.
        return m_fan->exec() == QDialog::Accepted && m_fan->fanMode() >= 0;
    };
    s.busyTitle = DeviceSettingsTitle;
    s.post = [this] { m_worker->requestFanMode(quint8(m_fan->fanMode())); };
    s.logLine = QStringLiteral("Lumetra Device Settings - applying new fan operation mode setting.");
    s.recordKey = QStringLiteral("fan");
    s.requestBit = Info::InfoFanMode;
    // The unit never reports its fan mode.
    s.shownBefore = [] { return QStringLiteral("unknown"); };
    s.shownAfter = [this] { return recordtext::named(fanModeNames(), m_fan->fanMode()); };
    runSetting(s);
}

void SettingsTab::selectAudioPhase()
{
    Setting s;
    s.title = DeviceSettingsTitle;
    s.unreachable = QStringLiteral("Error - Cannot communicate with device.");
    s.choose = [this] {
        m_audioPhase->setAudioPhaseMode(m_worker->audioPhaseMode());
        // The same guard as for the fan mode: only a mode of zero or more may reach the narrowing
        // cast in post.
        return m_audioPhase->exec() == QDialog::Accepted && m_audioPhase->audioPhaseMode() >= 0;
    };
    s.busyTitle = DeviceSettingsTitle;
    s.post = [this] { m_worker->requestAudioPhase(quint8(m_audioPhase->audioPhaseMode())); };
    s.logLine = QStringLiteral("Lumetra Device Settings - Applying new Audio Phase Detection setting.");
    s.recordKey = QStringLiteral("audio-phase");
    s.requestBit = Info::InfoAudioPhase;
    // Has to come from the worker and not from the dialog, because runSetting() calls it before
    // choose has loaded the cached mode into m_audioPhase.
    s.shownBefore = [this] { return recordtext::named(audioPhaseNames(), m_worker->audioPhaseMode()); };
    s.shownAfter = [this] { return recordtext::named(audioPhaseNames(), m_audioPhase->audioPhaseMode()); };
    runSetting(s);
}

void SettingsTab::selectTxName()
{
    Setting s;
    s.title = LumetraSettings;
    s.unreachable = QStringLiteral("Error - Cannot communicate with Kite!");
    s.retrieved = [this] { return m_worker->txNameRetrieved(); };
    s.retrievedTitle = LumetraSettings;
    s.choose = [this] {
        // The cached value is in the form of the device's name field, so it is converted before
        // the dialog shows it. An unread name never gets this far, because the retrieved step
        // stops the run first.
        m_txName->setOsdName(osdnamedialog::nameFromField(m_worker->txName()));
        return m_txName->exec() == QDialog::Accepted;
    };
    s.busyTitle = LumetraSettings;
    s.post = [this] { m_worker->requestTxName(m_txName->osdName()); };
    s.logLine = QStringLiteral("Lumetra Settings - Applying new Tx Osd name setting.");
    s.recordKey = QStringLiteral("tx-name");
    s.requestBit = Info::InfoTxName;
    s.shownBefore = [this] { return txNameFromField(m_worker->txName()); };
    // Both texts of the record pass through txNameFromField(), so the old and new names can be
    // compared in the same form.
    s.shownAfter = [this] { return txNameFromField(m_txName->osdName()); };
    runSetting(s);
}

void SettingsTab::selectHighQualityMode()
{
    Setting s;
    s.title = KiteSettingsTitle;
    s.unreachable = QStringLiteral("Error - Cannot communicate with Kite!");
    s.choose = [this] {
        m_highQuality->setHighQualityMode(m_worker->highQualityMode());
        return m_highQuality->exec() == QDialog::Accepted;
    };
    s.busyTitle = LumetraSettings;
    // The dialog's answer is reduced to 1 or 0 before it is sent. The record in shownAfter makes
    // the same reduction, so that the name looked up belongs to the value posted.
    s.post = [this] { m_worker->requestHighQualityMode(m_highQuality->highQualityMode() ? 1 : 0); };
    // No logLine is set for this setting, so runSetting() logs nothing when it posts. The first
    // log line comes from the result row in report().
    s.recordKey = QStringLiteral("hq-mode");
    s.requestBit = int(Info::InfoHighQuality);
    s.shownBefore = [this] { return recordtext::named(highQualityNames(), m_worker->highQualityMode()); };
    s.shownAfter = [this] { return recordtext::named(highQualityNames(), m_highQuality->highQualityMode() ? 1 : 0); };
    runSetting(s);
}

// ------------------------------------------------------------ buttons and warnings

// Which setting buttons a model has.  Region and fan mode are always there;
// the audio phase detection is never offered.  The high quality button,
// once a model with the mode has shown it, stays in its place for later
// identities (it is disabled for a model without the mode).
void SettingsTab::showButtonsForModel()
{
    const int modelId = m_worker->modelInfo().modelId;
    const bool transmitter = modelSide(modelId) == 1;
    // The console switch can only add the button. Turning it off again hides the button only for a
    // model without frequency selection.
    ui->selectFreqChannelsButton->setVisible(hasFrequencySelection(modelId) || m_selectFrequencies);
    ui->setTxNameButton->setVisible(hasTxName(modelId, modelSide(modelId)));
    if (transmitter) {
        if (hasHighQualityMode(modelId))
            ui->setHighQualityModeButton->show();
        // Nothing in this class shows the two colour boxes again, so they stay hidden here even if
        // a later identity is not a transmitter.
        ui->colorLoadGroupBox->hide();
        ui->colorControlGroupBox->hide();
    }
}

// Which of them the present link and model can serve.
void SettingsTab::enableButtonsForLink()
{
    const bool served = servedOnLink();
    // These are the buttons whose Setting leaves firstGeneration false. A new setting of that kind
    // belongs in this list too, or its button would look usable while runSetting() ignores the
    // click.
    for (QPushButton *button : {ui->selectFanModeButton, ui->setAudioPhaseButton, ui->setTxNameButton,
                                ui->setHighQualityModeButton}) {
        button->setEnabled(served);
        // The empty string clears a reason left from an earlier link.
        button->setToolTip(served ? QString() : NotOnThisLink);
    }
    // A known model without the mode would be sent a write its radio does
    // not know; with no model read yet, the reachability check answers.
    const int modelId = m_worker->modelInfo().modelId;
    // Must follow the loop, which has just enabled the button. When the link does not serve the
    // button at all, this is skipped and the tooltip about the link stays. A model id of 0 leaves
    // the button enabled.
    if (served && modelId > 0 && !(modelSide(modelId) == 1 && hasHighQualityMode(modelId))) {
        ui->setHighQualityModeButton->setEnabled(false);
        ui->setHighQualityModeButton->setToolTip(NotOnThisModel);
    }
}

void SettingsTab::setSelectFrequenciesSwitch(bool on)
{
    m_selectFrequencies = on;
    showButtonsForModel();
}

// The argument is a mask of the values to check, and several bits may be set. The text is built
// anew from the bits of this call, so a call without a given bit shows no warning for that
// setting. Each sentence ends in a space, so that several can follow one another.
void SettingsTab::settingWarnings(int deviceInfoId)
{
    const QString start = QStringLiteral("WARNING: ");
    QString text = start;
    const quint8 region = m_worker->region();
    // Only models outside the API family are checked, and for them 2, 3, 4 and 7 pass. A region of
    // 5 would add the warning.
    if ((deviceInfoId & Info::InfoRegion) && !isApiModel(m_worker->modelInfo().modelId) && region != 2 && region != 3
        && region != 4 && region != 7)
        text += QStringLiteral("The Region Setting is invalid! Please go to the Settings Tab to select and set the Region. ");
    // A mode of 2 still passes and 3 is reported. The audio phase below has the same limit.
    if ((deviceInfoId & Info::InfoFanMode) && m_worker->fanMode() > 2)
        text += QStringLiteral("The Fan Mode Setting is invalid! Please go to the Settings Tab to select and set the Fan Mode. ");
    if ((deviceInfoId & Info::InfoAudioPhase) && m_worker->audioPhaseMode() > 2)
        text += QStringLiteral("The Audio Phase Detection Setting is invalid! Please go to the Settings Tab to select "
                               "and set the Audio Phase Detection Mode. ");
    // Text equal to the bare prefix means that no check added anything. The label is touched only
    // when its content would change, so repeated calls with the same result cause no needless
    // updates.
    if (text == start) {
        if (!ui->warningStatusLabel->text().isEmpty())
            ui->warningStatusLabel->clear();
    } else if (ui->warningStatusLabel->text() != text) {
        ui->warningStatusLabel->setText(text);
    }
}

// ------------------------------------------------------------ results

void SettingsTab::requestEnded()
{
    // Hidden and not deleted, since the next request shows the same dialog again.
    m_busy->hide();
}

// The log line is written before the box opens, because the message box blocks until it is closed.
// A confirmed InfoIrKey request gives a log line but no box, and a confirmed InfoConsoleCommand
// request gives neither. A failure opens a box in each case.
void SettingsTab::report(bool succeeded, int deviceInfoId)
{
    const ResultRow &row = resultRow(deviceInfoId);
    const QString title = QString::fromLatin1(row.title);
    const char *log = succeeded ? row.successLog : row.failureLog;
    if (log)
        m_parts.log(QString::fromLatin1(log) + QLatin1Char('\n'));
    if (succeeded && row.successText)
        QMessageBox::information(m_parts.window, title, QString::fromLatin1(row.successText));
    else if (!succeeded)
        QMessageBox::warning(m_parts.window, title, QString::fromLatin1(row.failureText));
}

// ------------------------------------------------------------ screen controls

void SettingsTab::keyButtonClicked(const char *button)
{
    // Looks the button up by its exact, case-sensitive object name and stops at the first match. A
    // name that is not in the table does nothing, without a log line.
    for (const IrKey &key : irKeys()) {
        if (qstrcmp(key.button, button) == 0) {
            keyClicked(QLatin1String(key.name), key.code);
            return;
        }
    }
}

void SettingsTab::keyClicked(const QString &logName, quint8 code)
{
    // Logged before the link is checked, so the log shows the click even when sendIrKey() then
    // refuses it.
    m_parts.log(QStringLiteral("Screen Controls - \"%1\" button clicked.\n").arg(logName));
    sendIrKey(code);
}

// Makes the same test as reachable(), but a refusal here also leaves a line in the log. There is
// no servedOnLink() check, because a first-generation link does serve keys.
void SettingsTab::sendIrKey(quint8 code)
{
    const QString title = QStringLiteral("Lumetra Device Controls");
    const QByteArray radio = m_worker->radioVersions();
    if (!m_worker->isConnected() || radio.isEmpty() || quint8(radio.at(0)) == 0) {
        QMessageBox::warning(m_parts.window, title, QStringLiteral("Error - Cannot communicate with device."));
        m_parts.log(QStringLiteral("Screen Controls - Action request failed: no comms with device.\n"));
        return;
    }
    showRequestBusy(title, QStringLiteral("Sending control command..."));
    m_worker->requestIrKey(code);
}
