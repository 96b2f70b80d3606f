// The API transport and the command set on the emulated bus, driven from
// the test thread: request pieces and zero-length packets, reply matching,
// timeouts, the reply capacity, opening and closing, identity and versions,
// and the three image writers.
#include "api_device.h"
#include "apiprotocol.h"
#include "kemu.h"
#include "kitecommsthread.h"

#include <QtTest>

#include <algorithm>

using kemu::Bytes;

namespace {

// Runs the API worker's methods directly against emulated devices and compares results, signals
// and the device's own records. init() plugs in one device and creates an unconnected worker, so a
// test can still change the device or queue requests before opening. Most tests then call
// connectWorker(), which opens quietly and clears the traffic of the open from the records. The
// first group covers requests, replies, opening and closing; the second covers the image writers
// and flash reads. cleanup() closes the worker and checks that every handle and reference was
// given back.
Bytes patterned(size_t size, int seed)
{
    // Values stay within 0 to 252, so an image never ends in 0xFF unless a test puts it there. The
    // writers that trim blank tails depend on this for exact byte counts.
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t((i * 7 + size_t(seed)) % 253);
    return data;
}

// Answers every request with a stream of frames for another command code,
// one every 100 ms for three seconds.
class ChattyDevice : public kemu::Device {
public:
    ChattyDevice() : Device(descriptor(), {0, 1}) { setEndpointInterface(1); }
    void onOut(const Bytes &data) override
    {
        // Zero-length packets and very short pieces have no command byte at index 2.
        if (data.size() < 3)
            return;
        // One above the requested code, wrapping from 255 to 0, so the reply can never match the
        // request.
        const uint8_t other = uint8_t(data[2] + 1);
        for (uint32_t t = 0; t < 3000; t += 100)
            queueIn(Bytes{0x12, 0x34, other, 0x00, 0x00}, t);
    }

private:
    // Static because the base class constructor needs the descriptor before this object exists.
    static libusb_device_descriptor descriptor()
    {
        libusb_device_descriptor d{};
        d.idVendor = 0x03EB;
        d.idProduct = 0x2FDE;
        d.bcdDevice = 0x0100;
        return d;
    }
};

// The code selects the command that is disturbed, and times limits how many of its requests are
// hit: with 6, the seventh is answered normally.
kemu::Fault fault(kemu::FaultKind kind, int code, int times = -1)
{
    kemu::Fault f;
    f.kind = kind;
    f.code = code;
    f.times = times;
    return f;
}

// One progress signal, kept so that the whole sequence can be checked after the writer has
// returned.
struct Progress {
    qlonglong done;
    qlonglong total;
    int fileId;
};

}  // namespace

class TestApiTransport : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestPieces_data();
    void requestPieces();
    void replyMatching_data();
    void replyMatching();
    void onlyForeignReplies();
    void replyCapacity();
    void identityAndVersions();
    void shortVersionReplyFails();
    void claimRefusedTriesNext();
    void closeReleasesEverything_data();
    void closeReleasesEverything();

    void trimmedWriters_data();
    void trimmedWriters();
    void controllerWriter_data();
    void controllerWriter();
    void checksumTries_data();
    void checksumTries();
    void cancellation_data();
    void cancellation();
    void flashRead();
    void flashReadBounds_data();
    void flashReadBounds();

private:
    std::shared_ptr<kemu::ApiDevice> m_device;
    QScopedPointer<KiteCommsThread> m_worker;
    void connectWorker();
};

void TestApiTransport::init()
{
    kemu::reset();
    m_device = kemu::makeApiDevice(123200042, 2);
    kemu::plug(m_device);
    m_worker.reset(new KiteCommsThread);
}

void TestApiTransport::cleanup()
{
    // Closes quietly and keeps requests, so that a test which already closed or never opened
    // passes through here unharmed and no signals are raised during teardown.
    if (m_worker && m_worker->isConnected())
        m_worker->api_close(true, true);
    // The worker has to be gone before the counters are read, since it may hold references of its
    // own.
    m_worker.reset();
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
    QCOMPARE(kemu::deviceReferences(), 0);
    QVERIFY(kemu::misuses().empty());
    kemu::reset();
    m_device.reset();
}

// Clearing the records lets tests count frames and transfers from zero, without those of the open.
// A failed check here returns only from this helper, not from the calling test.
void TestApiTransport::connectWorker()
{
    QVERIFY(m_worker->api_connect(true));
    m_device->clearRecords();
}

void TestApiTransport::requestPieces_data()
{
    QTest::addColumn<int>("payload");
    QTest::addColumn<QList<int>>("pieces");
    // Framing adds 7 bytes: 5 in front and 2 behind. When the total is a multiple of 64, as with
    // 57 + 7, an empty packet must follow to mark the end; 300 + 7 = 307 gives four full pieces
    // and 51.
    QTest::newRow("no payload: 7 bytes, no ZLP") << 0 << QList<int>{7};
    QTest::newRow("57 bytes: a full piece and a ZLP") << 57 << QList<int>{64, 0};
    QTest::newRow("58 bytes: 64 + 1, no ZLP") << 58 << QList<int>{64, 1};
    QTest::newRow("121 bytes: two full pieces and a ZLP") << 121 << QList<int>{64, 64, 0};
    QTest::newRow("300 bytes") << 300 << QList<int>{64, 64, 64, 64, 51};
}

void TestApiTransport::requestPieces()
{
    QFETCH(int, payload);
    QFETCH(QList<int>, pieces);
    connectWorker();
    const Bytes data = patterned(size_t(payload), 1);
    QCOMPARE(m_worker->api_transfer(kite::NV_API_CMD_PING, data.data(), payload, nullptr, nullptr, 1000), 0);
    QList<int> sizes;
    for (const Bytes &t : m_device->outTransfers())
        sizes << int(t.size());
    QCOMPARE(sizes, pieces);
    QCOMPARE(m_device->frames().size(), size_t(1));
    // The length is sent high byte first, the reverse of the low-byte-first serial number in the
    // identity reply: 300 becomes 01 2C.
    Bytes expected{0x12, 0x34, 0x00, uint8_t(payload >> 8), uint8_t(payload)};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), {0x00, 0x00});
    QCOMPARE(m_device->frames().front(), expected);
}

void TestApiTransport::replyMatching_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("result");
    QTest::newRow("late answer for another command first") << int(kemu::FaultKind::OtherCodeFirst) << 0;
    QTest::newRow("stale transfers first") << int(kemu::FaultKind::StaleBefore) << 0;
    // This row and the next use the same fault. The expected result picks the delay, 900 or 1100
    // ms, on either side of the 1000 ms limit.
    QTest::newRow("reply within the timeout") << int(kemu::FaultKind::Late) << 0;
    QTest::newRow("reply after the timeout") << int(kemu::FaultKind::Late) << int(LIBUSB_ERROR_TIMEOUT);
    QTest::newRow("no reply at all") << int(kemu::FaultKind::Silent) << int(LIBUSB_ERROR_TIMEOUT);
    QTest::newRow("device leaves") << int(kemu::FaultKind::Unplug) << int(LIBUSB_ERROR_NO_DEVICE);
}

void TestApiTransport::replyMatching()
{
    QFETCH(int, kind);
    QFETCH(int, result);
    connectWorker();
    kemu::Fault f = fault(kemu::FaultKind(kind), kite::NV_API_CMD_CONTROLLER_VERSION, 1);
    f.otherCode = kite::NV_API_CMD_PING;
    // A fragment too short to be a frame, then a complete frame for another command. Both must be
    // passed over without ending the wait.
    f.stale = {Bytes{0x01, 0x02}, Bytes{0x12, 0x34, 0x11, 0x00, 0x00}};
    f.delayMs = result == 0 ? 900 : 1100;
    m_device->addFault(f);
    m_device->controllerVersion = {3, 9};

    uint8_t reply[7] = {};
    // Goes in as the capacity of 7 and comes back as the 2 bytes received.
    int length = sizeof reply;
    QCOMPARE(m_worker->apiControllerVersion(reply, &length), result);
    if (result == 0) {
        QCOMPARE(length, 2);
        QCOMPARE(int(reply[0]), 3);
        QCOMPARE(int(reply[1]), 9);
    }
}

void TestApiTransport::onlyForeignReplies()
{
    // Takes the normal device off the bus, so that the open has only the chatty one to try.
    kemu::reset();
    auto chatty = std::make_shared<ChattyDevice>();
    kemu::plug(chatty);
    const int64_t start = kemu::nowMs();
    QVERIFY(!m_worker->api_connect(true));  // the ping never gets its own answer
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
    // Both commands of the open saw only foreign frames and waited out their
    // full timeouts: 0x32 (7000 ms), then the ping (1000 ms).
    const int64_t elapsed = kemu::nowMs() - start;
    // The first command's timeout doesn't abandon the open, as the ping is still tried. Foreign
    // frames must not extend either wait: 7000 + 1000 = 8000 ms, with 200 ms to spare.
    QVERIFY2(elapsed >= 8000 && elapsed < 8200, qPrintable(QString::number(elapsed)));
}

void TestApiTransport::replyCapacity()
{
    connectWorker();
    kemu::Fault f = fault(kemu::FaultKind::WrongLength, kite::NV_API_CMD_GET_IDENTITY);
    f.length = 12;
    m_device->addFault(f);

    uint8_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    // The reply has 12 bytes and room is offered for 5. The rest is dropped without an error, and
    // the length reports what was copied, not what arrived.
    int length = 5;
    QCOMPARE(m_worker->apiGetIdentity(buffer, &length), 0);
    QCOMPARE(length, 5);
    for (int i = 5; i < 16; ++i)
        QCOMPARE(int(buffer[i]), 0xAA);

    // No buffer, or no capacity: a matching reply is success, nothing copied.
    QCOMPARE(m_worker->apiGetIdentity(nullptr, nullptr), 0);
    length = 0;
    QCOMPARE(m_worker->apiGetIdentity(buffer, &length), 0);
    QCOMPARE(length, 0);
    // Still the value from the first call, 42, the low byte of the serial number. The two calls
    // without capacity succeeded and left the buffer alone.
    QCOMPARE(int(buffer[0]), int(uint8_t(123200042 & 0xFF)));
}

void TestApiTransport::identityAndVersions()
{
    // Set before the open, so the values hold however early the worker asks for them.
    m_device->deviceNumber = 123456;
    m_device->revision = 7;
    m_device->controllerVersion = {1, 7};
    m_device->videoProcessorVersion = {2, 3, 4};
    m_device->usbDriverVersion = {5, 6, 7};
    connectWorker();
    QCOMPARE(m_worker->readIdentity(), 0);
    const ModelInfo info = m_worker->modelInfo();
    QCOMPARE(info.modelId, 1);
    QCOMPARE(info.serialNumber, 123456u);
    QCOMPARE(int(info.hwRevision), 7);
    QCOMPARE(m_worker->readControllerVersion(), 0);
    QCOMPARE(m_worker->readVideoProcessorVersion(), 0);
    QCOMPARE(m_worker->readUsbDriverVersion(), 0);
    // The explicit lengths matter: the controller version has two bytes, the other two have three.
    QCOMPARE(m_worker->controllerVersion(), QByteArray("\x01\x07", 2));
    QCOMPARE(m_worker->videoProcessorVersion(), QByteArray("\x02\x03\x04", 3));
    QCOMPARE(m_worker->usbDriverVersion(), QByteArray("\x05\x06\x07", 3));
}

void TestApiTransport::shortVersionReplyFails()
{
    connectWorker();
    QCOMPARE(m_worker->readVideoProcessorVersion(), 0);
    // A good value is read first, so that the failed read has something it could wrongly
    // overwrite.
    const QByteArray before = m_worker->videoProcessorVersion();
    m_device->videoProcessorVersion = {9, 9};  // one byte short
    QCOMPARE(m_worker->readVideoProcessorVersion(), 1);
    QCOMPARE(m_worker->videoProcessorVersion(), before);
    m_device->addFault(fault(kemu::FaultKind::Silent, kite::NV_API_CMD_GET_IDENTITY));
    // A copy taken before the failing read; the stored model must still equal it afterwards.
    const ModelInfo info = m_worker->modelInfo();
    QCOMPARE(m_worker->readIdentity(), 1);
    QCOMPARE(m_worker->modelInfo().serialNumber, info.serialNumber);
}

void TestApiTransport::claimRefusedTriesNext()
{
    // A different serial number makes it possible to tell at the end which device was opened.
    auto second = kemu::makeApiDevice(123100077, 1);
    kemu::plug(second);
    m_device->refuseClaims(true);
    QVERIFY(m_worker->api_connect(true));
    // A device whose claim is refused must not receive a single request. The worker resets a
    // device and goes on to the next instead of giving up.
    QVERIFY(m_device->frames().empty());
    QVERIFY(!second->frames().empty());
    const auto calls = kemu::calls();
    QVERIFY(std::any_of(calls.begin(), calls.end(), [](const kemu::UsbCall &c) {
        return c.function == "libusb_reset_device";
    }));
    QCOMPARE(m_worker->readIdentity(), 0);
    QCOMPARE(m_worker->modelInfo().serialNumber, 123100077u);
}

void TestApiTransport::closeReleasesEverything_data()
{
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<bool>("keepRequests");
    QTest::newRow("lost device") << false << false;
    QTest::newRow("upgrade step") << true << true;
}

void TestApiTransport::closeReleasesEverything()
{
    QFETCH(bool, quiet);
    QFETCH(bool, keepRequests);
    QByteArray image(100, 'x');
    // Both requests are queued before the open, so one of each kind is pending when the close
    // decides their fate. The worker is handed the address of the image, which therefore stays in
    // scope for the whole test.
    m_worker->requestVideoProcessorUpgrade(&image);
    m_worker->requestFanMode(1);
    // The spies are attached before the open, because a loud open already raises the first
    // connection signal.
    QSignalSpy connection(m_worker.data(), &KiteCommsThread::connectionChange);
    QSignalSpy upgrades(m_worker.data(), &KiteCommsThread::upgradeFinished);
    QSignalSpy settings(m_worker.data(), &KiteCommsThread::setFinished);
    QVERIFY(m_worker->api_connect(quiet));
    QCOMPARE(connection.count(), quiet ? 0 : 1);
    // The two flags are separate: quiet suppresses the connection signals, while keepRequests
    // decides whether pending work survives. Their order here is the reverse of the table columns.
    m_worker->api_close(keepRequests, quiet);
    QVERIFY(!m_worker->isConnected());
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
    if (!quiet) {
        QCOMPARE(connection.count(), 2);
        QCOMPARE(connection.at(1).at(0).toBool(), false);
        QCOMPARE(connection.at(1).at(1).toInt(), int(KiteCommsThread::ApiDevice));
    } else {
        QCOMPARE(connection.count(), 0);
    }
    QCOMPARE(upgrades.count(), keepRequests ? 0 : 1);
    QCOMPARE(settings.count(), keepRequests ? 0 : 1);
    // Dropped requests are not lost silently. Each is reported once as finished, the upgrade with
    // false, so that whoever waits for it can stop.
    if (!keepRequests) {
        QCOMPARE(upgrades.at(0).at(0).toBool(), false);
        QCOMPARE(upgrades.at(0).at(1).toInt(), KiteCommsThread::FileVideoProcessor);
        QCOMPARE(settings.at(0).at(1).toInt(), KiteCommsThread::InfoFanMode);
    }
    QCOMPARE(m_worker->upgradeRequests(), keepRequests ? quint32(KiteCommsThread::FileVideoProcessor) : 0u);
    QCOMPARE(m_worker->settingRequests(), keepRequests ? quint32(KiteCommsThread::InfoFanMode) : 0u);
}

// ------------------------------------------------------------ image writers

void TestApiTransport::trimmedWriters_data()
{
    QTest::addColumn<int>("fileId");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("sent");

    // Builds patterned bytes and overwrites the last blankTail of them with 0xFF. With 40000 and
    // 512, the trimmed length is exactly 39488.
    const auto make = [](int size, int blankTail, int seed) {
        const Bytes body = patterned(size_t(size), seed);
        QByteArray image(reinterpret_cast<const char *>(body.data()), size);
        image.replace(size - blankTail, blankTail, QByteArray(blankTail, char(0xFF)));
        return image;
    };
    for (int fileId : {KiteCommsThread::FileVideoProcessor, KiteCommsThread::FileUsbDriver}) {
        const char *name = fileId == KiteCommsThread::FileVideoProcessor ? "video processor" : "USB driver";
        QTest::addRow("%s: last 512 bytes blank", name) << fileId << make(40000, 512, 1) << 40000 - 512;
        QTest::addRow("%s: no blank tail", name) << fileId << make(30001, 0, 2) << 30001;
        // Trimming would leave nothing to send here, so a wholly blank image goes out at full
        // length.
        QTest::addRow("%s: all blank is sent whole", name) << fileId << QByteArray(5000, char(0xFF)) << 5000;
        QTest::addRow("%s: one chunk", name) << fileId << make(100, 0, 3) << 100;
    }
}

void TestApiTransport::trimmedWriters()
{
    QFETCH(int, fileId);
    QFETCH(QByteArray, image);
    QFETCH(int, sent);
    const bool video = fileId == KiteCommsThread::FileVideoProcessor;
    connectWorker();
    if (video)
        m_worker->requestVideoProcessorUpgrade(&image);
    else
        m_worker->requestUsbDriverUpgrade(&image);

    QList<Progress> progress;
    QList<QPair<bool, int>> timer;
    // The slots run inside the writer call, on this thread, so capturing locals by reference
    // works. cleanup() destroys the worker, and the connections with it, before the next row.
    connect(m_worker.data(), &KiteCommsThread::upgradeProgess, this,
            [&](qlonglong done, qlonglong total, int id) { progress.append({done, total, id}); });
    connect(m_worker.data(), &KiteCommsThread::upgradeProgressByTimer, this, [&](bool start, int id) {
        timer.append({start, id});
        if (start) {
            // The window's timer ticking twice during the erase.
            QCOMPARE(m_worker->timerTotal(), video ? sent : image.size());
            // The step is an integer division. For the 40000-byte image it is 39488 / 375 = 105
            // for the video processor and 40000 / 60 = 666 for the USB driver, whose total is not
            // trimmed.
            QCOMPARE(m_worker->timerStepSize(), m_worker->timerTotal() / (video ? 375 : 60));
            // Stands in for the window's timer, which can't tick while the writer blocks this
            // thread.
            m_worker->setTimerStepCounter(2);
        }
    });

    const auto *data = reinterpret_cast<const uint8_t *>(image.constData());
    const int rc = video ? m_worker->writeVideoProcessorImage(data, image.size())
                         : m_worker->writeUsbDriverImage(data, image.size());
    QCOMPARE(rc, 0);

    const kemu::ApiDevice::ImageWrite &w = video ? m_device->videoProcessorWrite : m_device->usbDriverWrite;
    QVERIFY(w.ended);
    QCOMPARE(int(w.announced), sent);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(w.data.data()), int(w.data.size())), image.left(sent));
    // Rounds up: 39488 bytes need 326 full chunks of 121 and a 327th for the rest.
    QCOMPARE(w.chunks, (sent + 120) / 121);
    QCOMPARE(int(w.largestChunk), std::min(sent, 121));

    // The timer phase is opened and closed exactly once, so a window can't be left with a running
    // timer.
    QCOMPARE(timer, (QList<QPair<bool, int>>{{true, fileId}, {false, fileId}}));
    QVERIFY(progress.size() >= 2);
    QCOMPARE(progress.first().done, 0);
    // The USB driver writer starts with the untrimmed size as its total and ends with the trimmed
    // one, so the total may change during a run.
    QCOMPARE(progress.first().total, qlonglong(video ? sent : image.size()));
    QCOMPARE(progress.last().done, qlonglong(sent));
    QCOMPARE(progress.last().total, qlonglong(sent));
    // What the timer had already shown, two steps or the whole size if that is less. Data progress
    // must not drop below it, or the bar would jump back; for 39488 bytes this is 210.
    const qlonglong erased = std::min<qlonglong>(2LL * m_worker->timerStepSize(), sent);
    for (int i = 1; i < progress.size(); ++i) {
        QCOMPARE(progress.at(i).fileId, fileId);
        // The first data signal is measured against the erase progress below, not against its
        // predecessor, and the final one is checked exactly above.
        QVERIFY(progress.at(i).done >= progress.at(i - 1).done || i == 1);
        if (i < progress.size() - 1)
            QVERIFY(progress.at(i).done >= erased);
    }
}

void TestApiTransport::controllerWriter_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("1000 bytes, checksum over padding") << 1000;
    QTest::newRow("64 KiB, no padding") << 65536;
    QTest::newRow("blank tail is still sent") << 20000;
}

void TestApiTransport::controllerWriter()
{
    QFETCH(int, size);
    connectWorker();
    Bytes body = patterned(size_t(size), 4);
    // The minimum keeps the start inside short images: the 1000-byte one becomes blank throughout,
    // while the 64 KiB one keeps 63488 patterned bytes.
    std::fill(body.end() - std::min(size, 2048), body.end(), uint8_t(0xFF));
    QList<Progress> progress;
    connect(m_worker.data(), &KiteCommsThread::upgradeProgess, this,
            [&](qlonglong done, qlonglong total, int id) { progress.append({done, total, id}); });
    QCOMPARE(m_worker->writeControllerImage(body.data(), size), 0);
    QVERIFY(m_device->controllerWrite.ended);
    QVERIFY(m_device->controllerChecksumOk);
    // Unlike the other two writers, this one must not trim: the blank tail arrives too. Padding
    // counts for the checksum but is not part of the data received.
    QCOMPARE(m_device->controllerWrite.data, body);
    QCOMPARE(m_device->controllerWrite.starts, 1);
    QCOMPARE(progress.first().done, 0);
    // The first signal carries no total yet, so a receiver must cope with 0 of 0 before it
    // computes a percentage.
    QCOMPARE(progress.first().total, 0);
    QCOMPARE(progress.last().done, qlonglong(size));
    QCOMPARE(progress.last().total, qlonglong(size));
    for (const Progress &p : progress)
        QCOMPARE(p.fileId, KiteCommsThread::FileControllerApi);
}

void TestApiTransport::checksumTries_data()
{
    QTest::addColumn<int>("silent");
    QTest::addColumn<int>("result");
    QTest::newRow("answered at the seventh try") << 6 << 0;
    QTest::newRow("seven silent tries") << 7 << int(LIBUSB_ERROR_TIMEOUT);
}

void TestApiTransport::checksumTries()
{
    QFETCH(int, silent);
    QFETCH(int, result);
    connectWorker();
    m_device->addFault(fault(kemu::FaultKind::Silent, kite::NV_API_CMD_CONTROLLER_UPGRADE_START, silent));
    const Bytes body = patterned(500, 5);
    QCOMPARE(m_worker->writeControllerImage(body.data(), int(body.size())), result);
    // The device counts start requests even when it stays silent, so both rows end at 7: six
    // silent and one answered, or seven silent.
    QCOMPARE(m_device->controllerWrite.starts, 7);
    // No image data may be sent until a start request has been answered.
    QCOMPARE(m_device->controllerWrite.data.empty(), result != 0);
}

void TestApiTransport::cancellation_data()
{
    QTest::addColumn<int>("fileId");
    QTest::addColumn<int>("result");
    QTest::newRow("video processor stops") << int(KiteCommsThread::FileVideoProcessor) << 1;
    QTest::newRow("USB driver stops") << int(KiteCommsThread::FileUsbDriver) << 1;
    // A controller write that has begun runs to its end even when the requests are cleared, and
    // still reports success.
    QTest::newRow("controller is not stopped") << int(KiteCommsThread::FileControllerApi) << 0;
}

void TestApiTransport::cancellation()
{
    QFETCH(int, fileId);
    QFETCH(int, result);
    connectWorker();
    const Bytes body = patterned(200000, 6);
    QByteArray image(reinterpret_cast<const char *>(body.data()), int(body.size()));
    // All three requests are pending at the start, because withdrawing them is the cancel signal
    // itself.
    m_worker->requestVideoProcessorUpgrade(&image);
    m_worker->requestUsbDriverUpgrade(&image);
    m_worker->requestControllerUpgrade(&image);
    // The operator cancels once the data phase has shown progress.
    connect(m_worker.data(), &KiteCommsThread::upgradeProgess, this, [&](qlonglong done, qlonglong, int) {
        // The opening signal has done at 0 and must not cancel, or no data would have been sent
        // and the check for a partial image would fail.
        if (done > 0)
            m_worker->clearUpgradeRequests();
    });
    const auto *data = body.data();
    const int size = int(body.size());
    int rc;
    if (fileId == KiteCommsThread::FileVideoProcessor)
        rc = m_worker->writeVideoProcessorImage(data, size);
    else if (fileId == KiteCommsThread::FileUsbDriver)
        rc = m_worker->writeUsbDriverImage(data, size);
    else
        rc = m_worker->writeControllerImage(data, size);
    QCOMPARE(rc, result);
    const kemu::ApiDevice::ImageWrite &w = fileId == KiteCommsThread::FileVideoProcessor ? m_device->videoProcessorWrite
        : fileId == KiteCommsThread::FileUsbDriver                                       ? m_device->usbDriverWrite
                                                                                         : m_device->controllerWrite;
    QCOMPARE(w.ended, result == 0);
    if (result == 0) {
        QCOMPARE(w.data, body);
    } else {
        // Stopped right after the chunk that followed the cancel.
        QVERIFY(w.data.size() < body.size());
        QVERIFY(!w.data.empty());
        // What did arrive must be an exact beginning of the image, with no gap or reordering
        // before the stop.
        QVERIFY(std::equal(w.data.begin(), w.data.end(), body.begin()));
    }
}

void TestApiTransport::flashRead()
{
    connectWorker();
    // Writing and reading each need their own begin and end, and the write must be ended before
    // the read begins. The device counts breaches of its rules in flashMisuse, checked below.
    QCOMPARE(m_worker->apiFlashWriteBegin(0x300000), 0);
    const Bytes region = patterned(1000, 7);
    QCOMPARE(m_worker->writeFlashRegion(0x300040, QByteArray(reinterpret_cast<const char *>(region.data()), 1000)), 0);
    QCOMPARE(m_worker->apiFlashWriteEnd(), 0);
    QCOMPARE(m_worker->apiFlashReadBegin(), 0);
    QByteArray out;
    // Reads go in whole blocks of 64, but the caller gets exactly 1000 bytes: 15 blocks make 960,
    // and 40 bytes come from the last.
    QCOMPARE(m_worker->readFlash(0x300040, 1000, &out), 0);
    QCOMPARE(m_worker->apiFlashReadEnd(), 0);
    QCOMPARE(out, QByteArray(reinterpret_cast<const char *>(region.data()), 1000));
    QCOMPARE(m_device->flashMisuse, 0);
    // 1000 bytes are 16 blocks of 64, the last one partly used.
    const auto frames = m_device->frames();
    QCOMPARE(std::count_if(frames.begin(), frames.end(), [](const Bytes &f) { return f[2] == 0x55; }), 16L);
}

void TestApiTransport::flashReadBounds_data()
{
    const uint32_t size = kemu::ApiDevice::FlashSize;
    QTest::addColumn<uint32_t>("address");
    QTest::addColumn<bool>("inside");
    QTest::newRow("last block") << size - 64 << true;
    QTest::newRow("across the end") << size - 32 << false;
    // The address is 0xFFFFFFE0. Adding 64 in 32 bits gives 0x20, which looks like a valid end, so
    // a range check on the sum alone would let it through.
    QTest::newRow("wraps past 4 GiB") << uint32_t(0) - 32 << false;
}

void TestApiTransport::flashReadBounds()
{
    QFETCH(uint32_t, address);
    QFETCH(bool, inside);
    connectWorker();
    QCOMPARE(m_worker->apiFlashReadBegin(), 0);
    uint8_t block[kite::FlashReadBlock];
    // Outside the flash the device answers with nothing: a short block.
    QCOMPARE(m_worker->apiFlashReadBlock(address, block) == 0, inside);
    QCOMPARE(m_worker->apiFlashReadEnd(), 0);
    // The out-of-range request does reach the device, which counts it once; the worker reports the
    // failure from the short reply.
    QCOMPARE(m_device->flashMisuse, inside ? 0 : 1);
    if (inside)
        QVERIFY(std::all_of(block, block + kite::FlashReadBlock, [](uint8_t b) { return b == 0xFF; }));
}

QTEST_GUILESS_MAIN(TestApiTransport)
#include "tst_apitransport.moc"
