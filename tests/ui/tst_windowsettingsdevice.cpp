// The Settings and Screen Controls tabs against emulated devices: each
// dialog opens with the device's value, OK reaches the device's radio or
// controller, and success, failure and a device lost during the request
// each end with their text and a window that still works.
//
// Devices: a first-generation transmitter and receiver (identified by the
// operator), and second-generation LARK HDMI TX and LARK SDI RX; a Nimbus2
// transmitter for the settings only its kind of radio keeps.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QCheckBox>
#include <QtTest>

#include <memory>

#include "api_device.h"
#include "configfreqchannelsdialog.h"
#include "channelbytes.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "selectkitemodeldialog.h"
#include "threadsignallog.h"
#include "updatesdialog.h"
#include "windowprobe.h"

namespace {

const int Wait = 30000;  // real ms; the devices run on virtual time

using Bytes = kemu::Bytes;

// Picks the emulated device for a data row. Kind travels through QTest data columns, so it needs
// the metatype declaration below.
enum Kind { FirstGenTx, FirstGenRx, LarkTx, LarkRx, Nimbus2Tx };

// One emulated device and what the cases expect of it. `device` owns the emulation; `radio` and
// `api` are plain pointers into it and must not be used once `device` is released. `api` stays
// null for the first-generation kinds, and the cases use that to tell the generations apart.
struct Rig {
    std::shared_ptr<kemu::Device> device;
    kemu::KiteRadio *radio = nullptr;
    kemu::ApiDevice *api = nullptr;
    int modelId = 0;
    int modelListIndex = -1;  // what the operator picks on a first-generation link
};

// A device with a valid region and one channel switched off; cases change
// what they look at.
Rig makeRig(Kind kind)
{
    Rig rig;
    // First-generation branch: makeKiteDevice() gets 1 for the transmitter and 2 for the receiver.
    // Parameter 0x01 holds the region code, and 4 is the one that opens and saves as USA in
    // region().
    if (kind == FirstGenTx || kind == FirstGenRx) {
        auto d = kemu::makeKiteDevice(kind == FirstGenTx ? 1 : 2);
        d->radio.parameters[0x01] = {4};
        // The transmitter case reads its switched-off channels from 0x7F and the receiver case
        // from 0x76. Both are filled, so the rig is valid for either side.
        d->radio.parameters[0x7F] = channelPairs({5190});
        d->radio.parameters[0x76] = channelPairs({5190});
        rig.radio = &d->radio;
        rig.device = d;
        rig.modelId = kind == FirstGenTx ? 621 : 624;  // Cirrus-X HDMI TX, Cirrus-X SDI RX
        // The list index must lead to the same model as modelId, because connectRig() waits until
        // the worker reports exactly that id. A mismatch shows up as a timeout there, not as a
        // wrong setting.
        rig.modelListIndex = kind == FirstGenTx ? 4 : 6;
        return rig;
    }
    // The model id is the device number without its last five digits: 123100042 / 100000 gives
    // 1231 for LARK TX, and the other two give 1234 and 1289. Changing a number here changes the
    // model the window has to show.
    const uint32_t number = kind == LarkTx ? 123100042 : kind == LarkRx ? 123400042 : 128900042;
    auto d = kemu::makeApiDevice(number, 1);
    // Two region parameters are set because the kinds differ: the LARK cases work with 0x57, while
    // the Nimbus2 case sets its region through 0x01.
    d->radio->parameters[0x01] = {4};
    d->radio->parameters[0x57] = {10};
    d->radio->parameters[0x7F] = channelPairs({5190});
    d->radio->parameters[0x16B] = channelUnits({5180, 5200});
    // The raw pointers stay good after `d` goes out of scope because rig.device shares ownership
    // of the same object.
    rig.api = d.get();
    rig.radio = d->radio.get();
    rig.device = d;
    rig.modelId = int(number / 100000);
    return rig;
}

// Parameter writes the radio received, one id.
std::vector<Bytes> writesOf(kemu::KiteRadio *radio, uint16_t id)
{
    // The writes are copied while the emulator's lock is held, so the caller can compare the
    // result without holding it. They come back in the order received, and an empty result means
    // that nothing was written to this id.
    kemu::Lock lock;
    std::vector<Bytes> out;
    for (const auto &w : radio->parameterWrites)
        if (w.first == id)
            out.push_back(w.second);
    return out;
}

}  // namespace

// Has to stand at global scope, outside the unnamed namespace, since it specialises a Qt template.
// It lets addColumn<Kind>() and QFETCH carry the enum.
Q_DECLARE_METATYPE(Kind)

class TestWindowSettingsDevice : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase() and kept until cleanupTestCase(), so state that a case leaves in
    // the window or its worker is still there for the next one. init() and cleanup() exist to
    // bring both back to a known state.
    std::unique_ptr<updatesdialog> w;
    std::unique_ptr<ModalAnswers> answers;
    // Replaced at the start of each case and emptied in cleanup() once the worker has let go of
    // the device.
    Rig rig;

    template <typename T>
    T *child(const char *name) const
    {
        return namedChild<T>(w.get(), name);
    }
    KiteCommsThread *worker() const { return w->commsThread(); }
    QString log() const { return statusLog(w.get()); }
    // The busy dialog of the device requests.
    QProgressDialog *busy() const { return namedChild<QProgressDialog>(w.get(), "requestBusyDialog"); }

    // The operator's answer whenever a first-generation link asks for the model.
    void answerModelQuestions()
    {
        // Captured by value because the handler runs later, when the dialog appears, and should
        // answer for the rig it was installed for.
        const int index = rig.modelListIndex;
        answers->on("SelectKiteModelDialog", [index](QDialog *d) {
            static_cast<SelectKiteModelDialog *>(d)->setModelIndex(index);
            d->accept();
        });
    }

    bool radioRead() const
    {
        // The versions count as read once their first byte is non-zero. The emptiness test comes
        // first because at(0) needs at least one byte.
        const QByteArray radio = worker()->radioVersions();
        return !radio.isEmpty() && quint8(radio.at(0)) != 0;
    }

    // Plug the rig and wait until the window shows the model and the
    // worker has read its settings.  The window's own handler is the sync
    // point: the worker's state is ahead of its queued reports.
    bool connectRig()
    {
        // Must come before the plug: the question can appear as soon as the link is up, and nobody
        // else would answer it.
        answerModelQuestions();
        kemu::plug(rig.device);
        const int modelId = rig.modelId;
        auto *model = child<QLabel>("deviceTypeLabel");
        auto *status = child<QLabel>("connectionStatusLabel");
        // Each condition covers something a case relies on straight after connecting. The
        // transmitter name is waited for on second-generation models of side 1 alone, since the
        // others are not expected to deliver one. The high quality and audio modes are not
        // covered, so the cases that need them wait for them separately.
        const bool ok = QTest::qWaitFor([&] {
            return worker()->isConnected() && worker()->modelInfo().modelId == modelId && radioRead()
                   && worker()->regionRetrieved() && worker()->channelsRetrieved()
                   && (!rig.api || modelSide(modelId) != 1 || worker()->txNameRetrieved())
                   && model->text() == modelDisplayName(modelId) && status->text().contains("Connected");
        }, Wait);
        // The callers see just a false from QVERIFY, so a timeout prints the state of each
        // condition to show which one held things up.
        if (!ok)
            qWarning("not ready: connected %d model %d radio %d region %d channels %d name %d label '%s' status '%s'",
                     worker()->isConnected(), worker()->modelInfo().modelId, radioRead(), worker()->regionRetrieved(),
                     worker()->channelsRetrieved(), worker()->txNameRetrieved(), qPrintable(model->text()),
                     qPrintable(status->text()));
        // qWait() runs the event loop, so reports still queued for the window are delivered before
        // the case opens a dialog.
        QTest::qWait(20);  // the reports of that pass
        return ok;
    }

    // Run a setting button: `script` answers its dialog; then wait for the
    // result (the busy dialog gone and the result handled).
    bool runSetting(const char *slot, const char *dialogClass, ModalAnswers::Script script)
    {
        // The script goes in before the slot is called because the dialog is modal: the slot does
        // not return until something has answered it.
        answers->on(dialogClass, std::move(script));
        // Attached before the request starts, so a result that arrives quickly is not missed.
        ThreadSignalLog finished(worker(), &KiteCommsThread::setFinished);
        QMetaObject::invokeMethod(w.get(), slot);
        // The window lives in this thread, so invokeMethod() calls the slot directly and the
        // dialog has already come and gone here. Without this check, a slot that opened nothing
        // would show up only as a long timeout.
        if (answers->opened.empty() || answers->opened.back() != dialogClass) {
            qWarning("%s did not open", dialogClass);
            return false;
        }
        // Waits for the worker's result and for the window's reaction to it. True means that the
        // request ended, not that it succeeded; callers learn the outcome from the message box and
        // the log.
        return QTest::qWaitFor([&] { return !finished.isEmpty() && !busy()->isVisible(); }, Wait);
    }

    // Waits for a message box and compares the latest one exactly. A failing check returns from
    // this helper alone: the case is marked as failed, but its remaining lines still run.
    void expectBox(const QString &title, const QString &text)
    {
        QVERIFY(QTest::qWaitFor([&] { return !answers->boxes.empty(); }, Wait));
        QCOMPARE(answers->boxes.back().title, title);
        QCOMPARE(answers->boxes.back().text, text);
    }

private slots:
    // One window for every case, as an operator keeps it open while
    // plugging one device after another.
    void initTestCase()
    {
        kemu::reset();
        w = std::make_unique<updatesdialog>(nullptr);
        answers = std::make_unique<ModalAnswers>();
        w->show();
    }

    void init()
    {
        // The text log has to be emptied as well, because cases search it for messages that an
        // earlier case may have left there, and screenControls() counts them.
        answers->clear();
        child<QTextBrowser>("debugOutputTextBrowser")->clear();
        QVERIFY(!worker()->isConnected());
    }

    void cleanup()
    {
        // Runs after failed cases too, so the rig may be empty or its device already unplugged, as
        // after an outcomes() row that stopped early.
        if (rig.device && rig.device->plugged())
            kemu::unplug(rig.device);
        // The device may be released only after the worker has noticed the loss. Dropping the rig
        // sooner would mix the end of this case with the start of the next.
        QTRY_VERIFY_WITH_TIMEOUT(!worker()->isConnected() && worker()->usbCommsMode() == KiteCommsThread::NoDevice,
                                 Wait);
        QTRY_VERIFY_WITH_TIMEOUT(!busy()->isVisible(), Wait);
        // The operator's model choice for a first-generation link would
        // otherwise still be in force during the next device's first pass.
        worker()->setModelInfoOverride(ModelInfo(), false);
        rig = Rig();
        // With the device gone and the worker idle, no emulated handle may remain open. A leak is
        // reported against the case that caused it, before reset() clears the emulator for the
        // next one.
        QCOMPARE(kemu::openHandles(), 0);
        kemu::reset();
    }

    void cleanupTestCase()
    {
        // Taken down in the reverse order of creation: the dialog answers first, then the window,
        // then the emulator that the window's worker talks to.
        answers.reset();
        w.reset();
        kemu::reset();
    }

    void region_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("deviceCode");
        QTest::addColumn<int>("opensAt");       // list index (country for first generation)
        QTest::addColumn<int>("opensIndoor");   // first generation, Japan only; else -1
        QTest::addColumn<int>("choose");
        QTest::addColumn<int>("chooseIndoor");
        QTest::addColumn<int>("written");
        // Traced: device code 3 opens at country 1 (Europe) with the indoor list hidden (-1).
        // Choosing country 2 (Japan) and indoor index 1 (outdoors) writes 7. Japan indoors is code
        // 2, as the next row opens it, so on a first-generation device Japan has two codes for one
        // list entry.
        QTest::newRow("first-gen TX: Europe to Japan outdoors") << FirstGenTx << 3 << 1 << -1 << 2 << 1 << 7;
        QTest::newRow("first-gen RX: Japan indoors to USA") << FirstGenRx << 2 << 2 << 0 << 0 << -1 << 4;
        // The second-generation list has one entry for each region and use, so no indoor column is
        // needed: index 1 is code 13, index 0 is code 10.
        QTest::newRow("LARK TX: Europe Indoors to USA") << LarkTx << 13 << 1 << -1 << 0 << -1 << 10;
        QTest::newRow("LARK RX: Japan Indoors to Australia Outdoors") << LarkRx << 16 << 6 << -1 << 9 << -1 << 19;
        // Code 11 matches no entry, so the list opens without a selection and the apply button is
        // disabled. Picking index 3 has to enable the button, otherwise the click would do nothing
        // and no 15 would be written.
        QTest::newRow("LARK RX: unknown code opens empty") << LarkRx << 11 << -1 << -1 << 3 << -1 << 15;
    }

    void region()
    {
        QFETCH(Kind, kind);
        QFETCH(int, deviceCode);
        QFETCH(int, opensAt);
        QFETCH(int, opensIndoor);
        QFETCH(int, choose);
        QFETCH(int, chooseIndoor);
        QFETCH(int, written);
        rig = makeRig(kind);
        // Chooses both the parameter and the dialog. Models 1231 and 1234 use 0x57 and the
        // "apiconfiguration" dialog; id 1289 would fall on the side of 0x01, although it has an
        // api pointer.
        const bool api = rig.api && rig.modelId < 1289;
        rig.radio->parameters[api ? 0x57 : 0x01] = {uint8_t(deviceCode)};
        QVERIFY(connectRig());
        QCOMPARE(int(worker()->region()), deviceCode);

        // -2 is neither a list index nor the -1 of an empty selection, so a script that never ran
        // cannot pass for a dialog that opened empty.
        int seenAt = -2, seenIndoor = -2;
        bool okBefore = false;
        const char *dialogClass = api ? "apiconfiguration" : "Configuration";
        // The script just records and operates the dialog, and the checks follow afterwards. A
        // failing QCOMPARE inside it would return from the script before the apply button is
        // clicked.
        QVERIFY(runSetting("on_selectRegionButton_clicked", dialogClass, [&](QDialog *d) {
            auto *list = d->findChild<QComboBox *>(api ? "apiCountryComboBox" : "countryComboBox");
            auto *indoor = d->findChild<QComboBox *>("indoorComboBox");
            seenAt = list->currentIndex();
            // -1 stands for both a dialog without an indoor list and one that has it hidden, which
            // is how the data rows write "not offered".
            seenIndoor = indoor && !indoor->isHidden() ? indoor->currentIndex() : -1;
            okBefore = d->findChild<QPushButton *>("applyButton")->isEnabled();
            list->setCurrentIndex(choose);
            if (chooseIndoor >= 0)
                indoor->setCurrentIndex(chooseIndoor);
            QTest::mouseClick(d->findChild<QPushButton *>("applyButton"), Qt::LeftButton);
        }));
        QCOMPARE(seenAt, opensAt);
        QCOMPARE(seenIndoor, opensIndoor);
        QCOMPARE(okBefore, opensAt >= 0);
        // Second-generation devices report the region in 0x57 but take a new one through 0x58;
        // first-generation devices use 0x01 for both. Exactly one write is expected, so a repeated
        // request fails the case.
        const auto writes = writesOf(rig.radio, api ? 0x58 : 0x01);
        QCOMPARE(writes.size(), size_t(1));
        QCOMPARE(writes.at(0), Bytes{uint8_t(written)});
        expectBox("Lumetra Device Region Setting", "Setting changed successfully. Your device will restart now.");
        QVERIFY(log().contains("Lumetra Settings - applying new Region Setting.\n"
                               "Lumetra Device Region Setting - Action request succeeded.\n"));
        // The new region is read back.
        QTRY_COMPARE_WITH_TIMEOUT(int(worker()->region()), written, Wait);
    }

    void frequencies_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("regionCode");
        QTest::addColumn<int>("bandwidth");
        QTest::addColumn<Bytes>("deviceList");
        QTest::addColumn<QList<int>>("opensUnchecked");
        QTest::addColumn<QList<int>>("toggle");  // rows the operator flips
        QTest::addColumn<Bytes>("written");      // what the device receives
        // The lists hold the channels that are off. Row 2 is 5270 and row 7 is 5755: the device
        // starts with 5270 off, flipping both rows turns it on and 5755 off, so the written list
        // holds 5755 alone.
        QTest::newRow("first-gen TX, USA: 5270 on, 5755 off")
            << FirstGenTx << 4 << 0 << channelPairs({5270}) << QList<int>{2} << QList<int>{2, 7} << channelPairs({5755});
        QTest::newRow("first-gen RX, Japan outdoors: two off")
            << FirstGenRx << 7 << 0 << channelPairs({}) << QList<int>{} << QList<int>{0, 4} << channelPairs({5510, 5670});
        // The device receives a leading 1 and then the complete new list, not just the change. At
        // 40 MHz one row stands for two units: row 0 is 5180 and 5200, row 2 is 5260 and 5280, so
        // switching off row 2 writes all four.
        Bytes larkWritten{1};
        for (uint8_t b : channelUnits({5180, 5200, 5260, 5280}))
            larkWritten.push_back(b);
        QTest::newRow("LARK TX, USA, 40 MHz: a second pair off")
            << LarkTx << 10 << 0 << channelUnits({5180, 5200}) << QList<int>{0} << QList<int>{2} << larkWritten;
        // With bandwidth 1 each row is a single unit: row 0 is 5745 and row 3 is 5805. The same
        // list shown in 40 MHz rows would put the flip on other channels.
        Bytes twenty{1};
        for (uint8_t b : channelUnits({5745, 5805}))
            twenty.push_back(b);
        // A device at 20 MHz keeps 20 MHz channels and the list says so.
        QTest::newRow("LARK TX, Europe SRD, 20 MHz view kept")
            << LarkTx << 15 << 1 << channelUnits({5745}) << QList<int>{0} << QList<int>{3} << twenty;
        // Row 0 is the only one off, and flipping it leaves nothing to list. The device then
        // receives 1, 0xFF, 0xFF in place of any channel units.
        QTest::newRow("LARK TX, all on: the empty list") << LarkTx << 14 << 0 << channelUnits({5500, 5520}) << QList<int>{0}
                                                         << QList<int>{0} << Bytes{1, 0xFF, 0xFF};
    }

    void frequencies()
    {
        QFETCH(Kind, kind);
        QFETCH(int, regionCode);
        QFETCH(int, bandwidth);
        QFETCH(Bytes, deviceList);
        QFETCH(QList<int>, opensUnchecked);
        QFETCH(QList<int>, toggle);
        QFETCH(Bytes, written);
        rig = makeRig(kind);
        const bool api = rig.api != nullptr;
        // The values must be in place before connectRig(), as the worker reads them while
        // connecting and the dialog opens with what it read.
        if (api) {
            rig.radio->parameters[0x57] = {uint8_t(regionCode)};
            rig.radio->parameters[0x5D] = {uint8_t(bandwidth)};
            rig.radio->parameters[0x16B] = deviceList;
        } else {
            rig.radio->parameters[0x01] = {uint8_t(regionCode)};
            rig.radio->parameters[kind == FirstGenTx ? 0x7F : 0x76] = deviceList;
        }
        QVERIFY(connectRig());
        QList<int> seen;
        QVERIFY(runSetting("on_selectFreqChannelsButton_clicked", "ConfigFreqChannelsDialog", [&](QDialog *d) {
            auto *table = d->findChild<QTableWidget *>("FreqTable");
            // Goes through the whole table before anything is flipped, so `seen` describes the
            // dialog as it opened.
            for (int r = 0; r < table->rowCount(); ++r)
                if (!table->cellWidget(r, 1)->findChild<QCheckBox *>()->isChecked())
                    seen << r;
            for (int r : toggle) {
                // A row past the end has no cell widget to look into. Adding -1 makes the later
                // comparison fail with a readable value, and leaving the loop still lets the
                // dialog be applied and closed.
                if (r >= table->rowCount()) {
                    seen << -1;  // a row the case expects is missing
                    break;
                }
                auto *box = table->cellWidget(r, 1)->findChild<QCheckBox *>();
                box->setChecked(!box->isChecked());
            }
            QTest::mouseClick(d->findChild<QPushButton *>("applyButton"), Qt::LeftButton);
        }));
        QCOMPARE(seen, opensUnchecked);
        // Second-generation devices keep the list in 0x16B but receive changes through 0x167, so
        // the write is looked for under a different id from the one filled above. First-generation
        // devices use one id for both.
        const uint16_t id = api ? 0x167 : (kind == FirstGenTx ? 0x7F : 0x76);
        const auto writes = writesOf(rig.radio, id);
        QCOMPARE(writes.size(), size_t(1));
        QCOMPARE(writes.at(0), written);
        if (api)  // the bandwidth stays what the device has
            QVERIFY(writesOf(rig.radio, 0x67).empty());
        expectBox("Lumetra Device Frequency Channels Setting",
                  "Setting changed successfully. Your device will restart now.");
        QVERIFY(log().contains("Lumetra Device Settings - applying new Frequencies Setting.\n"
                               "Lumetra Device Frequency Channels Setting - Action request succeeded.\n"));
    }

    void fanMode_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("LARK TX") << LarkTx;
        QTest::newRow("LARK RX") << LarkRx;
    }

    void fanMode()
    {
        QFETCH(Kind, kind);
        rig = makeRig(kind);
        QVERIFY(connectRig());
        int seen = -2;
        QVERIFY(runSetting("on_selectFanModeButton_clicked", "FanControlDialog", [&](QDialog *d) {
            auto *list = d->findChild<QComboBox *>("fanCtrlComboBox");
            seen = list->currentIndex();
            list->setCurrentIndex(2);
            d->findChild<QPushButton *>("applyButton")->click();
        }));
        QCOMPARE(seen, 0);  // never read from the device
        {
            // The fan setting goes to the device's controller and not to a radio parameter, so it
            // is read from rig.api, under the lock because the emulated device updates it.
            kemu::Lock lock;
            QCOMPARE(rig.api->fanWrites, 1);
            QCOMPARE(int(rig.api->fanMode), 2);
        }
        expectBox("Lumetra Fan Mode Setting", "Setting changed successfully.");
        QVERIFY(log().contains("Lumetra Device Settings - applying new fan operation mode setting.\n"
                               "Lumetra Fan Mode Setting - Action request succeeded.\n"));
    }

    // The audio mode is read once the worker knows the transmitter's side,
    // which is from its second connection on. The tab offers no button for
    // it; its slot still serves the request.
    void audioPhase()
    {
        // Connects the same rig twice. The emulated device keeps its value 2 across the unplug, so
        // the second pass can read it.
        rig = makeRig(LarkTx);
        rig.api->audioPhase = 2;
        QVERIFY(connectRig());
        QVERIFY(child<QPushButton>("setAudioPhaseButton")->isHidden());
        kemu::unplug(rig.device);
        // Without this wait, connectRig() could be satisfied by what is left of the first
        // connection, and the mode would not have been read yet.
        QTRY_VERIFY_WITH_TIMEOUT(!worker()->isConnected(), Wait);
        QVERIFY(connectRig());
        QTRY_COMPARE_WITH_TIMEOUT(int(worker()->audioPhaseMode()), 2, Wait);
        int seen = -2;
        QVERIFY(runSetting("on_setAudioPhaseButton_clicked", "AudioPhaseControlDialog", [&](QDialog *d) {
            auto *list = d->findChild<QComboBox *>("audioPhaseCtrlComboBox");
            seen = list->currentIndex();
            list->setCurrentIndex(1);
            d->findChild<QPushButton *>("applyButton")->click();
        }));
        QCOMPARE(seen, 2);
        {
            kemu::Lock lock;
            QCOMPARE(rig.api->audioWrites, 1);
            QCOMPARE(int(rig.api->audioPhase), 1);
        }
        expectBox("Lumetra Audio Phase Detection Setting",
                  "Setting changed successfully. You will need to power cycle Lumetra before the settings will take "
                  "effect.");
        // contains() matches character by character, so the two spaces before "Setting" belong to
        // the expected message. The failure message in outcomes() has one.
        QVERIFY(log().contains("Lumetra Device Settings - Applying new Audio Phase Detection setting.\n"
                               "Lumetra Audio Phase Detection  Setting - Action request succeeded.\n"));
    }

    void txName()
    {
        rig = makeRig(LarkTx);
        QVERIFY(connectRig());
        QString seen;
        QVERIFY(runSetting("on_setTxNameButton_clicked", "osdnamedialog", [&](QDialog *d) {
            auto *edit = d->findChild<QLineEdit *>("TxOsdNameLineEdit");
            seen = edit->text();
            edit->setText("CAM 2");
            d->findChild<QPushButton *>("applyButton")->click();
        }));
        QCOMPARE(seen, QString("KITE TX"));
        const auto writes = writesOf(rig.radio, 0x159);
        QCOMPARE(writes.size(), size_t(1));
        // The name travels in a fixed field of ten bytes: the five characters of "CAM 2" followed
        // by five zeros.
        QCOMPARE(writes.at(0), (Bytes{'C', 'A', 'M', ' ', '2', 0, 0, 0, 0, 0}));
        expectBox("Kite TX OSD Name Setting", "Setting changed successfully. Your device will restart now.");
        QVERIFY(log().contains("Lumetra Settings - Applying new Tx Osd name setting.\n"
                               "Kite TX OSD Name Setting - Action request succeeded.\n"));
        // Compares the first five bytes, so padding after the name in what was read back does not
        // matter.
        QTRY_COMPARE_WITH_TIMEOUT(worker()->txName().left(5), QByteArray("CAM 2"), Wait);
    }

    void highQuality()
    {
        rig = makeRig(Nimbus2Tx);
        rig.radio->parameters[0x7C] = {1};
        QVERIFY(connectRig());
        QVERIFY(!child<QPushButton>("setHighQualityModeButton")->isHidden());
        // connectRig() does not wait for this value, and opening the dialog sooner could show a
        // default instead of the device's 1.
        QTRY_COMPARE_WITH_TIMEOUT(int(worker()->highQualityMode()), 1, Wait);
        int seen = -2;
        QVERIFY(runSetting("on_setHighQualityModeButton_clicked", "highqualitymodedialog", [&](QDialog *d) {
            auto *list = d->findChild<QComboBox *>("highQualityModeComboBox");
            seen = list->currentIndex();
            list->setCurrentIndex(0);
            d->findChild<QPushButton *>("applyButton")->click();
        }));
        QCOMPARE(seen, 1);
        const auto writes = writesOf(rig.radio, 0x7C);
        QCOMPARE(writes.size(), size_t(1));
        QCOMPARE(writes.at(0), Bytes{0});
        expectBox("Kite High Quality Setting", "Setting changed successfully. Your device will restart now.");
        QVERIFY(log().contains("Kite High Quality Setting - Action request succeeded.\n"));
    }

    // Every Screen Controls button reaches the receiver with its code.
    void screenControls_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("first-gen RX") << FirstGenRx;
        QTest::newRow("LARK RX") << LarkRx;
    }

    void screenControls()
    {
        QFETCH(Kind, kind);
        rig = makeRig(kind);
        QVERIFY(connectRig());
        auto *tabs = child<QTabWidget>("kiteOptionsTabs");
        // The tab's place depends on the connected device, and indexOf() gives -1 while it is not
        // in the tab widget. It is made current next, so that the buttons are visible when
        // clicked.
        QTRY_VERIFY_WITH_TIMEOUT(tabs->indexOf(child<QWidget>("screenControlsTab")) == 3, Wait);
        tabs->setCurrentIndex(3);
        // The codes follow no order that could be computed from the buttons: inputs 1 to 3 are
        // 0x01, 0x09 and 0x00, while inputs 4 to 8 run from 0x64 to 0x68. The list is also the
        // order of the clicks, and so of the expected keys.
        const QList<QPair<const char *, int>> keys{
            {"irCmdSetupBtn", 0x0A},  {"irCmdStatusBtn", 0x7F}, {"irCmdUpBtn", 0x10},     {"irCmdLeftBtn", 0x04},
            {"irCmdSelectBtn", 0x08}, {"irCmdRightBtn", 0x07},  {"irCmdDownBtn", 0x1F},   {"irCmdOpenBtn", 0x0D},
            {"irCmdEscBtn", 0x0B},    {"irCmdAddBtn", 0x1E},    {"irCmdDeleteBtn", 0x02}, {"irCmdInput1Btn", 0x01},
            {"irCmdInput2Btn", 0x09}, {"irCmdInput3Btn", 0x00}, {"irCmdInput4Btn", 0x64}, {"irCmdInput5Btn", 0x65},
            {"irCmdInput6Btn", 0x66}, {"irCmdInput7Btn", 0x67}, {"irCmdInput8Btn", 0x68}};
        std::vector<uint8_t> expected;
        for (const auto &k : keys) {
            // A fresh log for each key, so the wait below cannot be met by the previous key's
            // result.
            ThreadSignalLog finished(worker(), &KiteCommsThread::setFinished);
            QTest::mouseClick(child<QPushButton>(k.first), Qt::LeftButton);
            QVERIFY2(busy()->isVisible(), k.first);
            QCOMPARE(busy()->windowTitle(), QString("Lumetra Device Controls"));
            QCOMPARE(busy()->labelText(), QString("Sending control command..."));
            QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty() && !busy()->isVisible(); }, Wait));
            QCOMPARE(finished.at(0).at(0).toBool(), true);
            expected.push_back(uint8_t(k.second));
        }
        {
            kemu::Lock lock;
            // Compares the whole sequence, so a key that is lost, sent twice or out of order
            // fails, not just a wrong code.
            QCOMPARE(rig.radio->irKeys, expected);
        }
        QCOMPARE(log().count("Screen Controls - Action request succeeded.\n"), keys.size());
        // A successful key press is reported in the log alone; a message box for each one would
        // interrupt the operator.
        QVERIFY(answers->boxes.empty());
    }

    // Failure, and the device lost during the request: the row's failure
    // text, the busy dialog gone, and the window still works afterwards.
    void outcomes_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("unplug");
        const QList<QPair<Kind, QString>> cases{
            {FirstGenTx, "region"}, {FirstGenRx, "frequencies"}, {FirstGenRx, "key"},
            {LarkTx, "region"},     {LarkTx, "fan"},             {LarkTx, "name"},      {LarkTx, "audio"},
            {LarkRx, "frequencies"}, {LarkRx, "key"},            {Nimbus2Tx, "high quality"}};
        // Each pair gives two rows, one where the device stays silent and one where it disappears,
        // so the ten pairs make twenty rows.
        for (const auto &c : cases) {
            for (bool unplug : {false, true}) {
                const char *kindName = c.first == FirstGenTx   ? "first-gen TX"
                                       : c.first == FirstGenRx ? "first-gen RX"
                                       : c.first == LarkTx     ? "LARK TX"
                                       : c.first == LarkRx     ? "LARK RX"
                                                               : "Nimbus2 TX";
                QTest::addRow("%s, %s, %s", kindName, qPrintable(c.second), unplug ? "unplugged" : "refused")
                    << c.first << c.second << unplug;
            }
        }
    }

    void outcomes()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, setting);
        QFETCH(bool, unplug);
        rig = makeRig(kind);
        QVERIFY(connectRig());

        // What differs between the settings; the steps below are shared. `command` is the command
        // on which the fault strikes, so it has to be the one that carries this request, or the
        // request would simply succeed.
        struct Case {
            const char *slot;
            const char *dialog;  // null: a key press, no dialog
            int command;         // radio command, or API command for fan and audio
            QString title;
            QString failure;
            QString failureLog;  // empty: none
        };
        const QString failed = "Error - Failed to apply setting!";
        Case c{};
        if (setting == "region")
            c = {"on_selectRegionButton_clicked", rig.api ? "apiconfiguration" : "Configuration", 0x03,
                 "Lumetra Device Region Setting", failed, "Lumetra Device Region Setting - Failed to apply Setting.\n"};
        else if (setting == "frequencies")
            c = {"on_selectFreqChannelsButton_clicked", "ConfigFreqChannelsDialog", 0x03,
                 "Lumetra Device Frequency Channels Setting", failed,
                 "Lumetra Device Frequency Channels Setting - Failed to apply Setting.\n"};
        else if (setting == "fan")
            c = {"on_selectFanModeButton_clicked", "FanControlDialog", 0x03, "Lumetra Fan Mode Setting", failed,
                 "Lumetra Fan Mode Setting - Failed to apply Setting.\n"};
        else if (setting == "audio")
            c = {"on_setAudioPhaseButton_clicked", "AudioPhaseControlDialog", 0x04,
                 "Lumetra Audio Phase Detection Setting", failed,
                 "Lumetra Audio Phase Detection Setting - Failed to apply Setting.\n"};
        else if (setting == "name")
            c = {"on_setTxNameButton_clicked", "osdnamedialog", 0x03, "Kite TX OSD Name Setting", failed, QString()};
        else if (setting == "high quality")
            c = {"on_setHighQualityModeButton_clicked", "highqualitymodedialog", 0x03, "Kite High Quality Setting",
                 failed, "Kite High Quality Setting - Failed to apply Setting.\n"};
        else
            c = {"on_irCmdSelectBtn_clicked", nullptr, 0x20, "Lumetra Device Control",
                 "Error - Could not confirm screen control request!",
                 "Screen Controls - Action request could not be confirmed.\n"};

        {
            // The fault is added after connectRig(), so the connection itself runs undisturbed.
            // The unplug strikes once; the silence is set with -1 and lasts until clearFaults()
            // below.
            kemu::Lock lock;
            kemu::Fault fault;
            fault.kind = unplug ? kemu::FaultKind::Unplug : kemu::FaultKind::Silent;
            fault.code = c.command;
            fault.times = unplug ? 1 : -1;
            rig.device->addFault(fault);
        }
        ThreadSignalLog finished(worker(), &KiteCommsThread::setFinished);
        if (c.dialog) {
            // Accepting without touching anything sends the values that the dialog opened with.
            // The request is made even though nothing changed, which is all these rows need.
            answers->on(c.dialog, [](QDialog *d) { d->accept(); });
            QMetaObject::invokeMethod(w.get(), c.slot);
            QVERIFY(!answers->opened.empty());
        } else {
            QMetaObject::invokeMethod(w.get(), c.slot);
        }
        QVERIFY(busy()->isVisible());
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty() && !busy()->isVisible(); }, Wait));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        expectBox(c.title, c.failure);
        if (!c.failureLog.isEmpty())
            QVERIFY(log().contains(c.failureLog));
        QVERIFY(w->isEnabled());

        // Still usable: the same request goes through once the device is
        // back or answers again.
        {
            kemu::Lock lock;
            rig.device->clearFaults();
        }
        // A device that was merely silent is still connected and can be asked again at once. An
        // unplugged one has to go through a complete new connection first.
        if (unplug) {
            QTRY_VERIFY_WITH_TIMEOUT(!worker()->isConnected() || !rig.device->plugged(), Wait);
            // The worker can drop the connection while the emulated device still counts as
            // plugged. Unplugging it here gives connectRig() a device that it can plug again.
            if (rig.device->plugged())
                kemu::unplug(rig.device);
            QTRY_VERIFY_WITH_TIMEOUT(!worker()->isConnected(), Wait);
            QVERIFY(connectRig());
        }
        answers->boxes.clear();
        // The log still holds the failed result. Left there, it would end the next wait
        // immediately, and at(0) would be the old false.
        finished.clear();
        if (c.dialog)
            answers->on(c.dialog, [](QDialog *d) { d->accept(); });
        QMetaObject::invokeMethod(w.get(), c.slot);
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty() && !busy()->isVisible(); }, Wait));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
    }

    // The warnings a device's own values raise.
    void invalidSettingsFromTheDevice()
    {
        // Nimbus2 takes its region from 0x01, and 9 is a value the window rejects. connectRig()
        // still succeeds, since it waits for the region to be read, not for it to be valid.
        rig = makeRig(Nimbus2Tx);
        rig.radio->parameters[0x01] = {9};
        QVERIFY(connectRig());
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("warningStatusLabel")->text(),
                                  QString("WARNING: The Region Setting is invalid! Please go to the Settings Tab to "
                                          "select and set the Region. "),
                                  Wait);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestWindowSettingsDevice)
#include "tst_windowsettingsdevice.moc"
