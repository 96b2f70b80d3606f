// The main window and its worker on the system's real libusb, against a
// second-generation device behind usbdevfs: found, opened on interface 1,
// identified and shown; a LUT flash write of a few hundred chunks; the
// device pulled out under a pending transfer and plugged in again, the
// replug seen through libusb's hotplug events.
#include <QLabel>
#include <QTextBrowser>
#include <QtTest>

#include <memory>

#include "api_device.h"
#include "kitecommsthread.h"
#include "lutflash.h"
#include "lutpresetstore.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "realusb.h"
#include "updatesdialog.h"

namespace {

const QString Connected = QStringLiteral("<font color='green'>Connected</font>");
const QString NotConnected = QStringLiteral("<font color='red'>...not connected...</font>");
constexpr uint32_t DeviceNumber = 123200417;  // LARK HDMI RX

QByteArray patterned(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 13 + seed) % 241);
    return data;
}

int framesOf(const std::shared_ptr<kemu::ApiDevice> &device, uint8_t cmd)
{
    const auto frames = device->frames();
    return int(std::count_if(frames.begin(), frames.end(),
                             [cmd](const kemu::Bytes &f) { return f.size() > 2 && f[2] == cmd; }));
}

}  // namespace

class TestRealUsbWindow : public QObject
{
    Q_OBJECT

private:
    kemu::UsbdevfsBus *bus = nullptr;
    std::shared_ptr<kemu::ApiDevice> device;
    std::unique_ptr<updatesdialog> w;

    template <typename T>
    T *child(const char *name) const
    {
        return w->findChild<T *>(name);
    }
    QString statusLabel() const { return child<QLabel>("connectionStatusLabel")->text(); }
    QString modelLabel() const { return child<QLabel>("deviceTypeLabel")->text(); }
    QString log() const { return child<QTextBrowser>("debugOutputTextBrowser")->toPlainText(); }
    KiteCommsThread *worker() const { return w->commsThread(); }

    bool shown() const { return modelLabel() == modelDisplayName(int(DeviceNumber / 100000)); }

    // The worker's next pass now instead of after its 2 s wait, as a
    // request would start it: these tests wait in real time.
    void nudge() { emit worker()->killTaskWait(); }
    bool connectedAndShown()
    {
        if (!waitUntil([this] { return statusLabel() == Connected; }))
            return false;
        nudge();
        return waitUntil([this] { return shown(); });
    }

private slots:
    void initTestCase() { KITE_OPEN_REAL_BUS(bus); }

    void init()
    {
        bus->reset();
        device = kemu::makeApiDevice(DeviceNumber, 2);
        kemu::plug(device);
        // The worker's first pass comes at once: the device must be there.
        QVERIFY(bus->settle());
    }

    void cleanup()
    {
        w.reset();
        // The worker closed what it opened.
        QVERIFY(waitUntil([this] { return bus->openFiles(device) == 0; }));
        QVERIFY2(kemu::misuses().empty(), joined(kemu::misuses()).c_str());
        bus->reset();
    }

    // One window for both: each start costs the worker's first wait.
    void foundOpenedIdentifiedShownAndFlashWritten()
    {
        LutPresetStore store;
        store.setVideoProcessorSize(3 * 1024 * 1024 + 5);
        const int bytes = 17 * 17 * 17 * 4;
        for (int i = 0; i < 2; ++i) {
            const QByteArray lut = patterned(bytes, 10 + i);
            QVERIFY(store.addPreset(QString("lut%1.cube").arg(i), QString("Preset %1").arg(i), 17,
                                    reinterpret_cast<const uint8_t *>(lut.constData()), bytes));
        }
        store.serialise();

        w = std::make_unique<updatesdialog>(nullptr);
        QVERIFY(connectedAndShown());
        QCOMPARE(statusLabel(), Connected);
        QCOMPARE(child<QLabel>("serialNumLabel")->text(), serialText(DeviceNumber, 2));
        QCOMPARE(log().count("Connection Status - Connected to Lumetra device.\n"), 1);
        const auto requests = bus->requests(device);
        QCOMPARE(countOf(requests, "claim 1"), 1);
        QCOMPARE(countOf(requests, "claim 0"), 0);
        QCOMPARE(bus->claimed(device), std::vector<int>{1});
        // Identity and versions came over the real transfers.
        QVERIFY(framesOf(device, 0x02) >= 1);
        QVERIFY(framesOf(device, 0x10) >= 1);
        QVERIFY(framesOf(device, 0x20) >= 1);

        // Received on this thread: a spy would be filled on the worker's.
        QStringList finished;
        QObject receiver;
        ModalAnswers boxes;  // the window reports the written presets
        connect(worker(), &KiteCommsThread::setFinished, &receiver,
                [&finished](bool ok, int bit) { finished << QString("%1 %2").arg(int(ok)).arg(bit, 0, 16); });
        worker()->requestFlashWrite(&store);
        QVERIFY(waitUntil([&finished] { return !finished.isEmpty(); }));
        QCOMPARE(finished, QStringList{"1 400000"});
        QTRY_COMPARE(int(boxes.boxes.size()), 1);
        QCOMPARE(boxes.boxes.front().text, QString("Successfully written LUTs."));
        MemoryLutFlash reference;
        QCOMPARE(writeLutPresets(reference, store), 0);
        kemu::Lock lock;
        QVERIFY(framesOf(device, 0x52) >= 300);
        // A request that fills its last 64-byte piece is closed by a
        // zero-length packet, and only such a one.
        int full = 0;
        for (const kemu::Bytes &f : device->frames())
            full += f.size() % 64 == 0 && f[0] == 0x12 ? 1 : 0;
        const auto out = device->outTransfers();
        QVERIFY(full > 0);
        QCOMPARE(int(std::count_if(out.begin(), out.end(), [](const kemu::Bytes &t) { return t.empty(); })), full);
        QCOMPARE(device->flashWrites, 1);
        QCOMPARE(device->flashMisuse, 0);
        QVERIFY(QByteArray(reinterpret_cast<const char *>(device->lutFlash.data()), int(device->lutFlash.size()))
                == reference.contents);
    }

    void unplugUnderPendingTransferAndReplug()
    {
        w = std::make_unique<updatesdialog>(nullptr);
        QVERIFY(connectedAndShown());
        const int opensBefore = countOf(bus->requests(device), "open");

        // The next ping gets no answer: its IN transfer waits on the node.
        kemu::Fault silent;
        silent.kind = kemu::FaultKind::Silent;
        silent.code = 0x00;
        silent.times = 1;
        device->addFault(silent);
        nudge();
        QVERIFY(waitUntil([this] { return bus->pendingIn(device) > 0; }));
        kemu::unplug(device);

        QVERIFY(waitUntil([this] { return statusLabel() == NotConnected; }));
        QVERIFY(log().contains("Connection Status - Disconnected from Lumetra device.\n"));
        QVERIFY(waitUntil([this] { return bus->openFiles(device) == 0; }));

        // libusb's hotplug event ends the worker's wait: it does not sleep
        // out the 2 s poll that began when it closed the device.
        QElapsedTimer sincePlug;
        sincePlug.start();
        kemu::plug(device);
        QVERIFY(waitUntil([this] { return statusLabel() == Connected; }));
        QVERIFY2(sincePlug.elapsed() < 1500, qPrintable(QString::number(sincePlug.elapsed())));
        QCOMPARE(log().count("Connection Status - Connected to Lumetra device.\n"), 2);
        QVERIFY(countOf(bus->requests(device), "open") > opensBefore);
        QCOMPARE(bus->claimed(device), std::vector<int>{1});
    }
};

KITE_REAL_USB_MAIN(TestRealUsbWindow, QApplication)
#include "tst_realusb_window.moc"
