// The main window against emulated devices: what each kind of connection
// shows, unplugging and replugging, model selection on links that cannot
// identify the model, and that the window itself never touches USB.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <thread>

#include "emulatorteardown.h"
#include "api_device.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "selectkitemodeldialog.h"
#include "threadsignallog.h"
#include "updatesdialog.h"

namespace {

// The labels hold rich text and text() returns it with its tags, so the colour is compared along
// with the words.
const QString Connected = QStringLiteral("<font color='green'>Connected</font>");
const QString NotConnected = QStringLiteral("<font color='red'>...not connected...</font>");
const int Wait = 20000;  // real ms; the device side runs on virtual time

// Titles in tab order, so a position in the list is the tab's index and indexOf() gives -1 for a
// title that is not there.
QStringList tabTitles(QTabWidget *tabs)
{
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    return titles;
}

}  // namespace

class TestWindowDevice : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<updatesdialog> w;
    QTimer dialogAnswer;
    // Combo box positions for the model dialog, not model numbers. A test sets them before
    // plugging in, because the timer reads them when the dialog appears; -1 selects nothing.
    int answerFamily = -1;
    int answerSide = -1;
    // Counts the timer ticks that found the dialog open, which equals the number of runs as long
    // as Apply closes it.
    int dialogRuns = 0;

    template <typename T>
    T *child(const char *name) const
    {
        return w->findChild<T *>(name);
    }
    QString statusLabel() const { return child<QLabel>("connectionStatusLabel")->text(); }
    QString modelLabel() const { return child<QLabel>("deviceTypeLabel")->text(); }
    QString serialLabel() const { return child<QLabel>("serialNumLabel")->text(); }
    QString log() const { return child<QTextBrowser>("debugOutputTextBrowser")->toPlainText(); }
    int screenControlsIndex() const { return tabTitles(child<QTabWidget>("kiteOptionsTabs")).indexOf("Screen Controls"); }
    int pairingPage() const { return child<QStackedWidget>("pairingStackedWidget")->currentIndex(); }
    KiteCommsThread *worker() const { return w->commsThread(); }

private slots:
    void init()
    {
        kemu::reset();
        dialogRuns = 0;
        answerFamily = answerSide = -1;
        w = std::make_unique<updatesdialog>(nullptr);
        // Answers the model dialog whenever the window runs it.
        dialogAnswer.setInterval(5);
        // The dialog is answered from a timer because the window runs it itself, and the test has
        // no call of its own to hook into. Ticks that find it hidden return at once.
        connect(&dialogAnswer, &QTimer::timeout, this, [this] {
            SelectKiteModelDialog *d = w->selectModelDialog();
            if (!d->isVisible())
                return;
            ++dialogRuns;
            d->findChild<QComboBox *>("origKiteComboBox")->setCurrentIndex(answerFamily);
            // setCurrentIndex() does not emit activated(), which Qt reserves for a choice by the
            // user, so the slot is called by hand. The side is set after it, once the dialog has
            // reacted to the family.
            d->on_origKiteComboBox_activated(answerFamily);
            d->findChild<QComboBox *>("origKiteRxTxComboBox")->setCurrentIndex(answerSide);
            QTest::mouseClick(d->findChild<QPushButton *>("applyButton"), Qt::LeftButton);
        });
        dialogAnswer.start();
    }

    void cleanup()
    {
        dialogAnswer.stop();
        dialogAnswer.disconnect();
        w.reset();
        KEMU_TEARDOWN();
    }

    void apiDeviceShown_data()
    {
        // The model number followed by five digits for the unit: 123200417 is unit 417 of model
        // 1232. The EMBER row has a three-digit model, 914.
        QTest::addColumn<quint32>("deviceNumber");
        QTest::addColumn<int>("revision");
        QTest::addColumn<bool>("screenControls");
        QTest::addColumn<int>("pairing");
        QTest::newRow("LARK HDMI RX rev B") << quint32(123200417) << 2 << true << 3;
        // Revisions are numbers whose letters count from 1, so B is 2 and Z is 26 in the row
        // below; the first revision is 0.
        QTest::newRow("LARK HDMI TX first revision") << quint32(123100005) << 0 << false << 3;
        QTest::newRow("LARK SDI RX rev Z") << quint32(123499999) << 26 << true << 3;
        QTest::newRow("OPAL SDI RX") << quint32(126400100) << 1 << false << 3;
        QTest::newRow("OPAL HDMI RX") << quint32(126900100) << 1 << false << 3;
        QTest::newRow("NIMBUS2 SDI RX") << quint32(129100007) << 3 << true << 3;
        QTest::newRow("EMBER HDMI RX") << quint32(91400012) << 4 << true << 1;
    }

    void apiDeviceShown()
    {
        QFETCH(quint32, deviceNumber);
        QFETCH(int, revision);
        QFETCH(bool, screenControls);
        QFETCH(int, pairing);
        const int modelId = int(deviceNumber / 100000);
        // An earlier operator choice must give way to the device's own record.
        worker()->setModelInfoOverride(ModelInfo{611, 61100000, 0}, true);
        kemu::plug(kemu::makeApiDevice(deviceNumber, quint8(revision)));

        // The label is the one thing waited for. The checks after it do not poll, so the window
        // must have set status, tabs and pairing page by the time the model is shown.
        QTRY_COMPARE_WITH_TIMEOUT(modelLabel(), modelDisplayName(modelId), Wait);
        QCOMPARE(statusLabel(), Connected);
        QCOMPARE(serialLabel(), serialText(deviceNumber, quint8(revision)));
        QVERIFY(!worker()->modelInfoOverridden());
        QCOMPARE(log().count("Connection Status - Connected to Lumetra device.\n"), 1);
        QCOMPARE(screenControlsIndex(), screenControls ? 3 : -1);
        QCOMPARE(pairingPage(), pairing);
        QCOMPARE(child<QGroupBox>("kiteInfoGroupBox")->title(), QString("Lumetra Device Type:"));
        // The device names its own model, so neither the list in the window nor the selection
        // dialog may be offered.
        QVERIFY(child<QComboBox>("origKiteComboBox")->isHidden());
        QCOMPARE(dialogRuns, 0);
    }

    void unplugAndReplug()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::plug(device);
        QTRY_COMPARE_WITH_TIMEOUT(modelLabel(), modelDisplayName(1232), Wait);
        QCOMPARE(screenControlsIndex(), 3);

        kemu::unplug(device);
        // The label, the worker's mode and the log line need not change at the same moment, so
        // each has its own wait. The tab and the page are compared after the last of them.
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(), NotConnected, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(worker()->usbCommsMode(), 0, Wait);
        QTRY_VERIFY_WITH_TIMEOUT(log().endsWith("Connection Status - Disconnected from Lumetra device.\n"), Wait);
        QCOMPARE(screenControlsIndex(), -1);
        QCOMPARE(pairingPage(), 5);

        kemu::plug(device);
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(), Connected, Wait);
        // Waited for separately, since the status label can say connected before the model is
        // known and the tab is added.
        QTRY_COMPARE_WITH_TIMEOUT(screenControlsIndex(), 3, Wait);
        QCOMPARE(modelLabel(), modelDisplayName(1232));
        // The log is kept over the unplugging, so the count covers both connections.
        QCOMPARE(log().count("Connection Status - Connected to Lumetra device.\n"), 2);
    }

    // One unplug, one line: the close tells of the loss, and the empty bus
    // the next pass finds says nothing more.
    void oneLinePerUnplug_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("second generation") << "api";
        QTest::newRow("Radio 1") << "kite-rx";
    }

    void oneLinePerUnplug()
    {
        QFETCH(QString, kind);
        answerFamily = 2;
        answerSide = 2;
        std::shared_ptr<kemu::Device> device;
        if (kind == "api")
            device = kemu::makeApiDevice(123200417, 2);
        else
            device = kemu::makeKiteDevice(2);
        ThreadSignalLog reports(worker(), &KiteCommsThread::connectionChange);
        auto emptyBus = [&reports] {
            int n = 0;
            for (int i = 0; i < reports.count(); ++i)
                n += reports.at(i) == QVariantList{false, 0};
            return n;
        };
        for (int cycle = 1; cycle <= 2; ++cycle) {
            kemu::plug(device);
            QTRY_COMPARE_WITH_TIMEOUT(log().count("Connection Status - Connected"), cycle, Wait);
            kemu::unplug(device);
            QTRY_COMPARE_WITH_TIMEOUT(emptyBus(), cycle, Wait);
            QCOMPARE(log().count("Connection Status - Disconnected"), cycle);
        }
    }

    void videoFunctionChangesNothing()
    {
        kemu::plug(kemu::makeApiDevice(123200417, 2));
        QTRY_COMPARE_WITH_TIMEOUT(modelLabel(), modelDisplayName(1232), Wait);
        // Created before the second device is plugged in, so its report cannot be missed. The wait
        // below uses it as proof that the worker noticed the device; unchanged labels alone would
        // not show that.
        ThreadSignalLog reports(worker(), &KiteCommsThread::connectionChange);
        const QString before = log();
        kemu::plug(kemu::makeVideoFunction());
        QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty(), Wait);
        QCOMPARE(reports.at(0).at(1).toInt(), 4);
        QTest::qWait(50);  // let the queued report reach the window
        QCOMPARE(statusLabel(), Connected);
        QCOMPARE(log(), before);
        QCOMPARE(screenControlsIndex(), 3);
    }

    // Links that cannot name the model: the window offers its model list and
    // runs the selection dialog; the operator's choice becomes the model.
    void modelChosenOnLink_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("logLine");
        // Positions in the dialog's two lists. The side depends on the family: SDI RX is 1 for
        // Ember but 2 for Cirrus-X.
        QTest::addColumn<int>("family");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("modelId");
        QTest::addColumn<int>("pairing");
        QTest::newRow("bootloader, Ember SDI RX") << "dfu" << "<font color='green'>Connected to Lumetra Bootloader</font>"
                                                   << "Connection Status - Connected to Lumetra device via bootloader.\n"
                                                   << 4 << 1 << 915 << 1;
        QTest::newRow("bootloader, Opal SDI TX") << "dfu" << "<font color='green'>Connected to Lumetra Bootloader</font>"
                                                  << "Connection Status - Connected to Lumetra device via bootloader.\n"
                                                  << 6 << 2 << 1263 << 3;
        QTest::newRow("Radio 1, Cirrus-X SDI RX") << "kite-rx" << "<font color='green'>Connected to Radio 1</font>"
                                                   << "Connection Status - Connected to Lumetra device via Radio 1.\n"
                                                   << 2 << 2 << 624 << 3;
    }

    void modelChosenOnLink()
    {
        QFETCH(QString, kind);
        QFETCH(QString, label);
        QFETCH(QString, logLine);
        QFETCH(int, family);
        QFETCH(int, side);
        QFETCH(int, modelId);
        QFETCH(int, pairing);
        answerFamily = family;
        answerSide = side;
        kemu::plug(kind == "dfu" ? kemu::makeDfuBootloader() : kemu::makeKiteDevice(2));

        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(), label, Wait);
        // Exactly one run: the refresh that follows the choice must not open the dialog again.
        QTRY_COMPARE_WITH_TIMEOUT(dialogRuns, 1, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(worker()->modelInfo().modelId, modelId, Wait);
        QVERIFY(worker()->modelInfoOverridden());
        // The link gives no unit number, so the chosen model is followed by five zeros, for
        // example 91500000 for model 915.
        QCOMPARE(worker()->modelInfo().serialNumber, quint32(modelId) * 100000u);
        QCOMPARE(log().count(logLine), 1);
        auto *list = child<QComboBox>("origKiteComboBox");
        QVERIFY(!list->isHidden());
        // The choice was made in the dialog, and the list in the window has to follow it.
        QCOMPARE(list->currentIndex(), modelListIndexForId(modelId));
        QCOMPARE(child<QGroupBox>("kiteInfoGroupBox")->title(), QString("Select Lumetra Device Model Type:"));
        QCOMPARE(modelLabel(), modelDisplayName(modelId));
        // The identity refresh after the choice picks the pairing page.
        QCOMPARE(pairingPage(), pairing);
        // The bootloader never offers screen controls, whatever was chosen.
        QCOMPARE(screenControlsIndex(), kind == "dfu" ? -1 : (modelSide(modelId) == 2 ? 3 : -1));
        // The bootloader link also hides table rows 3 to 5. The Radio 1 row of the test data skips
        // this check.
        if (kind == "dfu") {
            auto *table = child<QTableWidget>("tableWidget");
            for (int row = 3; row <= 5; ++row)
                QVERIFY(table->isRowHidden(row));
        }
    }

    // Closing the window while an image write runs waits for that step: the
    // device receives the whole image before the loop stops and closes it.
    void closeDuringImageWrite()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::plug(device);
        QTRY_COMPARE_WITH_TIMEOUT(modelLabel(), modelDisplayName(1232), Wait);
        // 307200 bytes, large enough for the window to be closed while the write is under way.
        // Adding i / 251 shifts the pattern every 251 bytes; i * 7 alone would repeat every 128
        // bytes under the mask and hide a misplaced block.
        QByteArray image(300 * 1024, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = char((i * 7 + i / 251) & 0x7F);
        ThreadSignalLog progress(worker(), &KiteCommsThread::upgradeProgess);
        ModalAnswers boxes;  // the window reports the step it did not start
        // The image is handed over by address, so it must stay alive and unchanged until the
        // window has been destroyed below.
        worker()->requestUsbDriverUpgrade(&image);
        // The first progress report shows that the write has begun, so the close falls inside it
        // and not before it.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), Wait);
        w.reset();
        // Read without a lock, because the worker ended with the window and the write is over.
        QVERIFY(device->usbDriverWrite.ended);
        // The sizes are compared first: std::equal() reads as many bytes from the image as the
        // device received, and a longer record would run past its end.
        QCOMPARE(device->usbDriverWrite.data.size(), size_t(image.size()));
        QVERIFY(std::equal(device->usbDriverWrite.data.begin(), device->usbDriverWrite.data.end(),
                           reinterpret_cast<const uint8_t *>(image.constData())));
    }

    void usbOnlyOnTheWorkerThread()
    {
        // The record starts here, so the list checked below covers plugging in, reading the device
        // and closing it.
        kemu::clearCalls();
        kemu::plug(kemu::makeApiDevice(123200417, 2));
        QTRY_COMPARE_WITH_TIMEOUT(modelLabel(), modelDisplayName(1232), Wait);
        w.reset();  // the close happens on the worker thread too
        const std::thread::id gui = std::this_thread::get_id();
        const auto calls = kemu::calls();
        // Without this, an empty record would let the loop pass with nothing checked. The test
        // body runs on the GUI thread, so a call with that id would have come from the window.
        QVERIFY(!calls.empty());
        for (const kemu::UsbCall &call : calls)
            QVERIFY2(call.thread != gui, call.function.c_str());
    }
};

QTEST_MAIN(TestWindowDevice)
#include "tst_windowdevice.moc"
