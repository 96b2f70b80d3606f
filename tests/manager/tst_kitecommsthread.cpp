// The worker in its own thread against the emulated bus, on virtual time:
// detection, identification, presence, loss and return of the device, the
// setting requests, the LUT flash, the upgrade batch and the stop.
#include "api_device.h"
#include "kite_device.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "lutflash.h"
#include "lutpresetstore.h"
#include "modelcatalogue.h"
#include "threadsignallog.h"
#include "emulatorteardown.h"
#include "workerrig.h"

#include <QtTest>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using kemu::Bytes;

namespace {

QByteArray patterned(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 13 + seed) % 241);
    return data;
}

int componentMask(int modelId)
{
    bool controller = false, usb = false, video = false;
    modelUpgradeRows(modelId, &controller, &usb, &video);
    return (controller ? 0x4 : 0) | (video ? 0x8 : 0) | (usb ? 0x10 : 0);
}

int countFrames(const std::shared_ptr<kemu::ApiDevice> &dev, uint8_t cmd)
{
    const auto frames = dev->frames();
    return int(std::count_if(frames.begin(), frames.end(), [cmd](const Bytes &f) { return f.size() > 2 && f[2] == cmd; }));
}

// A controller that calls `onVideoChunk` with the count of video processor
// data chunks taken so far, inside the transfer that brought each one.
class ChunkWatchingDevice : public kemu::ApiDevice {
public:
    ChunkWatchingDevice(uint32_t deviceNumber, uint8_t revision) : ApiDevice(deviceNumber, revision)
    {
        attachRadio(std::move(kemu::makeApiDevice(deviceNumber, revision)->radio));
    }
    std::function<void(int chunks)> onVideoChunk;

protected:
    bool handle(uint8_t cmd, const Bytes &payload, Bytes &reply) override
    {
        const bool answered = ApiDevice::handle(cmd, payload, reply);
        if (cmd == 0x22 && onVideoChunk)
            onVideoChunk(videoProcessorWrite.chunks);
        return answered;
    }
};

}  // namespace

class TestKiteCommsThread : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void identifies_data();
    void identifies();
    void lutSizeRule_data();
    void lutSizeRule();
    void lossAndReturn_data();
    void lossAndReturn();
    void pingNotAnswered();
    void sameDeviceFirst();
    void ownModelOverOperatorPick();
    void stopWhileConnected();
    void stopEndsTheWait_data();
    void stopEndsTheWait();
    void stopDuringLongStep();
    void plugsEndTheWait_data();
    void plugsEndTheWait();
    void pollWithoutHotplug();
    void cancelDuringImageWrite();
    void stopAfterRunningStep();
    void batchDuringCancelledStep();
    void noDeviceFailsRequestsOnce();
    void videoFunctionPresence();
    void settings_data();
    void settings();
    void lutFlashWrite_data();
    void lutFlashWrite();
    void upgradeBatch();
    void lutRereadAfterVideoProcessor_data();
    void lutRereadAfterVideoProcessor();
    void dfuInBootloader();
    void firstGenerationDevice();
    void dfuFromApiDevice_data();
    void dfuFromApiDevice();

private:
    QScopedPointer<Rig> m_rig;
    std::shared_ptr<kemu::ApiDevice> m_device;
    Recorder &rec() { return m_rig->recorder; }
    KiteCommsThread *worker() { return m_rig->worker; }
    bool identified() { return waitFor([this] { return rec().infoMasks() & 0x2; }); }
    // The device identified, then a video processor upgrade posted.
    void startVideoProcessorUpgrade(const QByteArray &image)
    {
        kemu::plug(m_device);
        m_rig->start();
        QVERIFY(identified());
        worker()->requestVideoProcessorUpgrade(&image);
    }
};

void TestKiteCommsThread::init()
{
    kemu::reset();
    m_device = kemu::makeApiDevice(123200042, 2);
    m_rig.reset(new Rig);
}

void TestKiteCommsThread::cleanup()
{
    m_rig.reset();
    m_device.reset();
    KEMU_TEARDOWN();
}

void TestKiteCommsThread::identifies_data()
{
    QTest::addColumn<uint>("number");
    QTest::addColumn<int>("revision");
    QTest::addColumn<QByteArray>("controller");
    QTest::addColumn<QByteArray>("video");
    QTest::addColumn<QByteArray>("usb");
    QTest::newRow("1231 transmitter") << 123100042u << 3 << QByteArray("\x01\x07", 2) << QByteArray("\x02\x02\x01", 3)
                                      << QByteArray("\x01\x00\x05", 3);
    QTest::newRow("1232 receiver") << 123200777u << 1 << QByteArray("\x02\x00", 2) << QByteArray("\x03\x00\x00", 3)
                                   << QByteArray("\x00\x09\x01", 3);
    QTest::newRow("1234 receiver, revision Z") << 123400001u << 26 << QByteArray("\x01\x06", 2)
                                               << QByteArray("\x02\x02\x00", 3) << QByteArray("\x04\x04\x04", 3);
}

void TestKiteCommsThread::identifies()
{
    QFETCH(uint, number);
    QFETCH(int, revision);
    QFETCH(QByteArray, controller);
    QFETCH(QByteArray, video);
    QFETCH(QByteArray, usb);
    m_device->deviceNumber = number;
    m_device->revision = uint8_t(revision);
    m_device->controllerVersion = Bytes(controller.begin(), controller.end());
    m_device->videoProcessorVersion = Bytes(video.begin(), video.end());
    m_device->usbDriverVersion = Bytes(usb.begin(), usb.end());
    m_device->lutSize = 33;
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());

    const int modelId = int(number / 100000);
    QCOMPARE(rec().events.first(), QString("conn 1 1"));
    // The radio behind the pass-through: both versions, side, region, and
    // on a transmitter its channels and name.
    const int radio = 0x20 | 0x40 | 0x100 | 0x200 | (modelSide(modelId) == 1 ? 0x400 | 0x1000 : 0);
    QVERIFY(waitFor([&] { return rec().infoMasks() == (0x2 | componentMask(modelId) | radio); }));
    QVERIFY(worker()->isConnected());
    QCOMPARE(worker()->usbCommsMode(), int(KiteCommsThread::ApiDevice));
    const ModelInfo info = worker()->modelInfo();
    QCOMPARE(info.modelId, modelId);
    QCOMPARE(info.serialNumber, quint32(number));
    QCOMPARE(int(info.hwRevision), revision);
    if (componentMask(modelId) & 0x4)
        QCOMPARE(worker()->controllerVersion(), controller);
    if (componentMask(modelId) & 0x8)
        QCOMPARE(worker()->videoProcessorVersion(), video);
    if (componentMask(modelId) & 0x10)
        QCOMPARE(worker()->usbDriverVersion(), usb);

    // Opened on interface 1 (the emulator flags transfers elsewhere),
    // out of pass-through first, accepted by its ping.
    const auto frames = m_device->frames();
    QVERIFY(frames.size() >= 3);
    QCOMPARE(int(frames[0][2]), 0x32);
    QCOMPARE(int(frames[1][2]), 0x00);

    // Every libusb call came from the worker thread.
    const auto calls = kemu::calls();
    QVERIFY(!calls.empty());
    const std::thread::id id = m_rig->workerId();
    QVERIFY(id != std::this_thread::get_id());
    for (const kemu::UsbCall &call : calls) {
        std::ostringstream who;
        who << call.function << " from " << call.thread << ", worker " << id << ", test " << std::this_thread::get_id();
        QVERIFY2(call.thread == id, who.str().c_str());
    }
}

void TestKiteCommsThread::lutSizeRule_data()
{
    QTest::addColumn<QByteArray>("video");
    QTest::addColumn<int>("reported");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<int>("stored");
    QTest::newRow("2.2.0 reads it") << QByteArray("\x02\x02\x00", 3) << 33 << true << 33;
    QTest::newRow("0 becomes 17") << QByteArray("\x02\x05\x00", 3) << 0 << true << 17;
    QTest::newRow("65 becomes 17") << QByteArray("\x03\x00\x00", 3) << 65 << true << 17;
    QTest::newRow("64 is kept") << QByteArray("\x02\x02\x01", 3) << 64 << true << 64;
    QTest::newRow("10.0.0 is text-below 2.2.0") << QByteArray("\x0a\x00\x00", 3) << 33 << false << 17;
    QTest::newRow("2.1.9 is below") << QByteArray("\x02\x01\x09", 3) << 33 << false << 17;
}

void TestKiteCommsThread::lutSizeRule()
{
    QFETCH(QByteArray, video);
    QFETCH(int, reported);
    QFETCH(bool, asked);
    QFETCH(int, stored);
    m_device->deviceNumber = 123200042;  // has a video processor
    m_device->videoProcessorVersion = Bytes(video.begin(), video.end());
    m_device->lutSize = uint8_t(reported);
    LutPresetStore store;
    worker()->setLutStore(&store);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    // The size is read in the same pass as the identity.
    QCOMPARE(countFrames(m_device, 0x28) > 0, asked);
    QCOMPARE(int(worker()->lutSize()), stored);
    m_rig->stop();
    // The window's store is the window's to write (its rebuild takes the
    // size from the worker): the worker thread leaves it as it was.
    QCOMPARE(int(store.lutSize), int(LutPresetStore().lutSize));
}

void TestKiteCommsThread::lossAndReturn_data()
{
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QStringList>("failures");
    QTest::newRow("between passes") << "between" << QStringList{};
    QTest::newRow("inside the ping") << "ping" << QStringList{};
    QTest::newRow("with requests pending") << "requests" << QStringList{"set 0 88000"};
    QTest::newRow("inside a version read") << "read" << QStringList{};
    QTest::newRow("inside an image write") << "write" << QStringList{"upg 0 2"};
    QTest::newRow("inside the erase") << "erase" << QStringList{"upg 0 2"};
}

void TestKiteCommsThread::lossAndReturn()
{
    QFETCH(QString, moment);
    QFETCH(QStringList, failures);
    const QByteArray image = patterned(50000, 1);
    if (moment == "read")
        m_device->addFault(fault(kemu::FaultKind::Unplug, 0x20, 1));
    kemu::plug(m_device);
    m_rig->start();

    if (moment == "read") {
        QVERIFY(waitFor([this] { return rec().has("conn 0 1"); }));
        QVERIFY(!(rec().infoMasks() & 0x8));
    } else {
        QVERIFY(identified());
        if (moment == "between") {
            kemu::unplug(m_device);
        } else if (moment == "ping") {
            m_device->addFault(fault(kemu::FaultKind::Unplug, 0x00, 1));
        } else if (moment == "requests") {
            kemu::Lock lock;  // no USB call of the worker comes in between
            kemu::unplug(m_device);
            worker()->requestFanMode(1);
            worker()->requestAudioPhase(1);
        } else {
            m_device->addFault(fault(kemu::FaultKind::Unplug, moment == "write" ? 0x22 : 0x21, 1));
            worker()->requestVideoProcessorUpgrade(&image);
        }
        QVERIFY(waitFor([this] { return rec().has("conn 0 1"); }));
    }
    QVERIFY(!m_device->plugged());
    QVERIFY(waitFor([&] {
        for (const QString &f : failures)
            if (!rec().has(f))
                return false;
        return true;
    }));
    QCOMPARE(worker()->settingRequests(), 0u);
    QCOMPARE(worker()->upgradeRequests(), 0u);

    // Back on the bus: reopened and read again in full.
    const int before = rec().events.size();
    kemu::plug(m_device);
    QVERIFY(waitFor([&] { return rec().events.mid(before).contains("conn 1 1"); }));
    QVERIFY(waitFor([&] {
        for (const QString &e : rec().events.mid(before))
            if (e.startsWith("info ") && (e.mid(5).toInt(nullptr, 16) & 0x8))
                return true;
        return false;
    }));
    QCOMPARE(rec().count("conn 0 1"), 1);
}

void TestKiteCommsThread::pingNotAnswered()
{
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    m_device->addFault(fault(kemu::FaultKind::Silent, 0x00));
    // Closed and reported every pass, reopened by the same-device road.
    QVERIFY(waitFor([this] { return rec().count("conn 0 1") >= 3; }));
    QVERIFY(m_device->plugged());
    m_device->clearFaults();
    const int pings = countFrames(m_device, 0x00);
    QVERIFY(waitFor([&] { return countFrames(m_device, 0x00) >= pings + 4; }));
    // Answering again, it stays connected.
    const int closes = rec().count("conn 0 1");
    const int now = countFrames(m_device, 0x00);
    QVERIFY(waitFor([&] { return countFrames(m_device, 0x00) >= now + 3; }));
    QCOMPARE(rec().count("conn 0 1"), closes);
    QVERIFY(worker()->isConnected());
}

void TestKiteCommsThread::sameDeviceFirst()
{
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    auto other = kemu::makeApiDevice(123100099, 4);
    {
        kemu::Lock lock;  // swapped between two USB calls of the worker
        kemu::unplug(m_device);
        kemu::plug(other);
    }
    QVERIFY(waitFor([this] { return rec().count("conn 1 1") == 2; }));
    // Seven passes ask for the lost device's identity first.
    const auto frames = other->frames();
    QVERIFY(frames.size() >= 16);
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(int(frames[size_t(2 * i)][2]), 0x32);
        QCOMPARE(int(frames[size_t(2 * i + 1)][2]), 0x02);
    }
    QCOMPARE(int(frames[14][2]), 0x32);
    QCOMPARE(int(frames[15][2]), 0x00);
    QVERIFY(waitFor([this] { return worker()->modelInfo().serialNumber == 123100099u; }));
}

// A model the operator picked for a device that could not name itself
// gives way to the identity of the next second-generation device from its
// first pass on.
void TestKiteCommsThread::ownModelOverOperatorPick()
{
    ModelInfo picked;
    picked.modelId = 624;
    picked.serialNumber = 62400000;
    worker()->setModelInfoOverride(picked, true);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    QVERIFY(!worker()->modelInfoOverridden());
    QCOMPARE(worker()->modelInfo().modelId, 1232);
    QCOMPARE(worker()->modelInfo().serialNumber, quint32(123200042));
}

void TestKiteCommsThread::stopWhileConnected()
{
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    QVERIFY(worker()->isRunning());
    m_rig->worker->stopThread();
    QVERIFY(m_rig->thread.wait(20000));
    QCoreApplication::processEvents();
    QVERIFY(!worker()->isRunning());
    QVERIFY(!worker()->isConnected());
    QCOMPARE(rec().events.mid(rec().events.size() - 2), (QStringList{"conn 0 1", "stopped"}));
    QCOMPARE(kemu::openHandles(), 0);
}

void TestKiteCommsThread::stopEndsTheWait_data()
{
    QTest::addColumn<bool>("realClock");
    QTest::newRow("nothing plugged, real clock") << true;
    QTest::newRow("device connected, virtual clock") << false;
}

// With no step running, the stop request ends the loop's wait: once the
// worker is in its wait, the stop wakes it, no wait runs out, and the thread
// is gone before the 2 s poll period would have passed.
void TestKiteCommsThread::stopEndsTheWait()
{
    QFETCH(bool, realClock);
    kemu::WaitCounts before;
    if (realClock) {
        kemu::setVirtualTime(false);
        before = kemu::waitCounts();
        m_rig->start();
    } else {
        kemu::plug(m_device);
        m_rig->start();
        QVERIFY(identified());
        // From the next wait on, only the wake-up can end one in the test's
        // time; a short slice could run out just as the stop arrives.
        kemu::Lock lock;
        kemu::setWaitSliceMs(60000);
        before = kemu::waitCounts();
    }
    QVERIFY(waitFor([&] { return kemu::waitCounts().begun > before.begun; }));

    const kemu::WaitCounts atStop = kemu::waitCounts();
    QElapsedTimer real;
    real.start();
    const int64_t virtualStart = kemu::nowMs();
    worker()->stopThread();
    QVERIFY(m_rig->thread.wait(20000));
    const qint64 realElapsed = real.elapsed();
    const int64_t virtualElapsed = kemu::nowMs() - virtualStart;
    const kemu::WaitCounts after = kemu::waitCounts();
    QCOMPARE(after.begun, atStop.begun);
    QCOMPARE(after.woken - atStop.woken, uint64_t(1));
    QCOMPARE(after.timedOut, atStop.timedOut);
    // On the real clock a starved machine takes its time over the teardown,
    // but less than the wait it ends; on the virtual clock the teardown
    // itself waits for nothing.
    if (realClock)
        QVERIFY2(realElapsed < 2000, qPrintable(QString::number(realElapsed)));
    else
        QVERIFY2(virtualElapsed < 500, qPrintable(QString::number(virtualElapsed)));
    QCoreApplication::processEvents();
    QCOMPARE(rec().events.last(), QString("stopped"));
    QCOMPARE(kemu::openHandles(), 0);
}

void TestKiteCommsThread::plugsEndTheWait_data()
{
    QTest::addColumn<bool>("arrives");
    QTest::newRow("a device arrives") << true;
    QTest::newRow("the device leaves") << false;
}

// Where libusb has hotplug support, a plug or unplug ends the loop's wait at
// once.  Each wait here holds the worker for a minute of real time, so only
// the wake-up can bring the report in time; and no wait ran out, so the
// virtual clock has not moved by the poll period.
void TestKiteCommsThread::plugsEndTheWait()
{
    QFETCH(bool, arrives);
    kemu::setWaitSliceMs(60000);
    // Stamped on the worker's thread (it may outlive this function).
    auto reportedAt = std::make_shared<std::atomic<int64_t>>(-1);
    QObject::connect(
        worker(), &KiteCommsThread::connectionChange, worker(),
        [reportedAt, arrives](bool on, int mode) {
            if (on == arrives && mode == KiteCommsThread::ApiDevice)
                *reportedAt = kemu::nowMs();
        },
        Qt::DirectConnection);
    const QByteArray image = patterned(1000, 1);
    if (arrives) {
        // Failed on the first pass, which finds nothing: then the worker waits.
        worker()->requestVideoProcessorUpgrade(&image);
        m_rig->start();
        QVERIFY(waitFor([this] { return rec().has("upg 0 2"); }, 10000));
    } else {
        // The first pass comes right after the start, without a wait.
        const int64_t started = kemu::nowMs();
        kemu::plug(m_device);
        m_rig->start();
        QVERIFY(waitFor([this] { return rec().has("conn 1 1"); }, 10000));
        QVERIFY(kemu::nowMs() - started < 2000);
    }
    QCOMPARE(kemu::hotplugCallbacks(), 3);

    const int64_t plugged = kemu::nowMs();
    if (arrives)
        kemu::plug(m_device);
    else
        kemu::unplug(m_device);
    QVERIFY(waitFor([reportedAt] { return *reportedAt >= 0; }, 10000));
    QVERIFY2(*reportedAt - plugged < 2000, qPrintable(QString::number(*reportedAt - plugged)));
    m_rig->stop();
    QCOMPARE(kemu::hotplugCallbacks(), 0);
}

// Without hotplug support the 2000 ms poll still finds the device: the
// connection comes only once the wait in progress at the plug has run out.
void TestKiteCommsThread::pollWithoutHotplug()
{
    kemu::setHotplugSupport(false);
    kemu::setWaitSliceMs(200);
    auto connectedAt = std::make_shared<std::atomic<int64_t>>(-1);
    QObject::connect(
        worker(), &KiteCommsThread::connectionChange, worker(),
        [connectedAt](bool on, int) {
            if (on)
                *connectedAt = kemu::nowMs();
        },
        Qt::DirectConnection);
    const QByteArray image = patterned(1000, 1);
    worker()->requestVideoProcessorUpgrade(&image);
    m_rig->start();
    QVERIFY(waitFor([this] { return rec().has("upg 0 2"); }));
    QCOMPARE(kemu::hotplugCallbacks(), 0);

    const int64_t plugged = kemu::nowMs();
    kemu::plug(m_device);
    QVERIFY(waitFor([connectedAt] { return *connectedAt >= 0; }));
    QVERIFY2(*connectedAt - plugged >= 2000, qPrintable(QString::number(*connectedAt - plugged)));
    QVERIFY(identified());
}

void TestKiteCommsThread::stopDuringLongStep()
{
    const QByteArray video = patterned(2 * 1024 * 1024, 7);
    startVideoProcessorUpgrade(video);
    QVERIFY(waitFor([this] {
        kemu::Lock lock;
        return m_device->videoProcessorWrite.started;
    }));
    // The step runs to its end; the loop stops at its next check.
    worker()->stopThread();
    QVERIFY(m_rig->thread.wait(60000));
    QCoreApplication::processEvents();
    QCOMPARE(rec().events.mid(rec().events.size() - 3), (QStringList{"upg 1 2", "conn 0 1", "stopped"}));
    QCOMPARE(bytes(m_device->videoProcessorWrite.data), video);
}

// The operator cancels while the device takes a chunk of the image: the
// worker sends no further data, does not end the write and fails the step.
void TestKiteCommsThread::cancelDuringImageWrite()
{
    const int cancelAt = 100;
    auto device = std::make_shared<ChunkWatchingDevice>(123200042, 2);
    device->onVideoChunk = [this](int chunks) {
        if (chunks == cancelAt)
            worker()->clearUpgradeRequests();
    };
    m_device = device;
    const QByteArray video = patterned(4 * 1024 * 1024, 9);
    startVideoProcessorUpgrade(video);
    QVERIFY(waitFor([this] { return !rec().events.filter("upg ").isEmpty(); }));
    QCOMPARE(rec().events.filter("upg "), QStringList{"upg 0 2"});
    kemu::Lock lock;
    QVERIFY(!m_device->videoProcessorWrite.ended);
    QCOMPARE(m_device->videoProcessorWrite.chunks, cancelAt);
    const Bytes &written = m_device->videoProcessorWrite.data;
    QVERIFY(written.size() < size_t(video.size()));
    QVERIFY(bytes(written) == video.left(int(written.size())));
}

// Stopping after the running step (kitectl's Ctrl-C): the image being
// written goes to the device whole, the step succeeds, the next step of
// the batch never starts.
void TestKiteCommsThread::stopAfterRunningStep()
{
    const int stopAt = 100;
    const QByteArray usb = patterned(3000, 5);
    auto device = std::make_shared<ChunkWatchingDevice>(123200042, 2);
    device->onVideoChunk = [this](int chunks) {
        if (chunks == stopAt)
            worker()->stopAfterRunningStep();
    };
    m_device = device;
    const QByteArray video = patterned(4 * 1024 * 1024, 9);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    KiteCommsThread::UpgradeBatch batch;
    batch.videoProcessor = &video;
    batch.usbDriver = &usb;
    worker()->requestUpgrades(batch);
    QVERIFY(waitFor([this] { return !rec().events.filter("upg ").isEmpty() && worker()->upgradeRequests() == 0
                                    && !worker()->upgradeRunning(); }));
    QCOMPARE(rec().events.filter("upg "), QStringList{"upg 1 2"});
    kemu::Lock lock;
    QVERIFY(m_device->videoProcessorWrite.ended);
    QCOMPARE(bytes(m_device->videoProcessorWrite.data), video);
    QVERIFY(!m_device->usbDriverWrite.started);
}

// A batch posted while a cancelled step is still writing waits for the
// end of that batch: the cancel holds, and the new step does not run as a
// part of the batch it was not meant for.
void TestKiteCommsThread::batchDuringCancelledStep()
{
    const int cancelAt = 100;
    const QByteArray usb = patterned(3000, 5);
    auto device = std::make_shared<ChunkWatchingDevice>(123200042, 2);
    device->onVideoChunk = [this, &usb](int chunks) {
        if (chunks != cancelAt)
            return;
        worker()->clearUpgradeRequests();
        worker()->requestUsbDriverUpgrade(&usb);
    };
    m_device = device;
    const QByteArray video = patterned(4 * 1024 * 1024, 9);
    startVideoProcessorUpgrade(video);
    QVERIFY(waitFor([this] { return rec().events.filter("upg ").size() >= 2; }));
    QCOMPARE(rec().events.filter("upg ").first(), QString("upg 0 2"));
    QCOMPARE(rec().events.filter("upg ").size(), 2);
    QVERIFY(rec().events.filter("upg ").last().endsWith(" 4"));
    kemu::Lock lock;
    QVERIFY(!m_device->videoProcessorWrite.ended);
    QCOMPARE(m_device->videoProcessorWrite.chunks, cancelAt);
}

void TestKiteCommsThread::noDeviceFailsRequestsOnce()
{
    const QByteArray image = patterned(1000, 2);
    worker()->requestVideoProcessorUpgrade(&image);
    worker()->requestUsbDriverUpgrade(&image);
    // A setting too: it must not wait for the next device to be served.
    worker()->requestFanMode(1);
    const int64_t start = kemu::nowMs();
    m_rig->start();
    QVERIFY(waitFor([this] { return rec().has("upg 0 6") && rec().has("set 0 8000"); }));
    QVERIFY(waitFor([&] { return kemu::nowMs() >= start + 20000; }));
    QCOMPARE(rec().events, (QStringList{"upg 0 6", "set 0 8000"}));
    QCOMPARE(worker()->upgradeRequests(), 0u);
    QCOMPARE(worker()->settingRequests(), 0u);
    QCOMPARE(worker()->usbCommsMode(), int(KiteCommsThread::NoDevice));

    // Plugged in afterwards, a device gets nothing of what was asked before.
    kemu::plug(m_device);
    QVERIFY(waitFor([this] { return rec().has("conn 1 1"); }));
    QVERIFY(waitFor([&] { return kemu::nowMs() >= start + 30000; }));
    QCOMPARE(rec().events.filter("set "), QStringList{"set 0 8000"});
    kemu::Lock lock;
    QCOMPARE(m_device->fanWrites, 0);
}

void TestKiteCommsThread::videoFunctionPresence()
{
    auto video = kemu::makeVideoFunction();
    kemu::plug(video);
    m_rig->start();
    QVERIFY(waitFor([this] { return rec().has("conn 1 4"); }));
    kemu::unplug(video);
    QVERIFY(waitFor([this] { return rec().has("conn 0 4"); }));
    QCOMPARE(rec().events, (QStringList{"conn 1 4", "conn 0 4"}));
    QCOMPARE(worker()->usbCommsMode(), int(KiteCommsThread::NoDevice));
}

void TestKiteCommsThread::settings_data()
{
    QTest::addColumn<bool>("fan");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<int>("silentCode");
    QTest::addColumn<QStringList>("results");
    QTest::newRow("fan mode") << true << false << -1 << QStringList{"set 1 8000"};
    QTest::newRow("fan mode fails") << true << false << 0x03 << QStringList{"set 0 8000"};
    QTest::newRow("audio phase") << false << true << -1 << QStringList{"set 1 80000"};
    QTest::newRow("audio phase fails") << false << true << 0x04 << QStringList{"set 0 80000"};
    QTest::newRow("both") << true << true << -1 << QStringList{"set 1 8000", "set 1 80000"};
    QTest::newRow("failed fan drops audio") << true << true << 0x03 << QStringList{"set 0 8000"};
}

void TestKiteCommsThread::settings()
{
    QFETCH(bool, fan);
    QFETCH(bool, audio);
    QFETCH(int, silentCode);
    QFETCH(QStringList, results);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    if (silentCode >= 0)
        m_device->addFault(fault(kemu::FaultKind::Silent, silentCode));
    const int before = rec().events.size();
    {
        kemu::Lock lock;  // both requests reach the same pass
        if (fan)
            worker()->requestFanMode(2);
        if (audio)
            worker()->requestAudioPhase(1);
    }
    QVERIFY(waitFor([&] { return rec().events.mid(before).filter("set ").size() >= results.size(); }));
    // Let a few more passes run: nothing else may be reported.
    const int64_t now = kemu::nowMs();
    QVERIFY(waitFor([&] { return kemu::nowMs() >= now + 6000; }));
    QCOMPARE(rec().events.mid(before).filter("set "), results);
    QCOMPARE(worker()->settingRequests(), 0u);
    kemu::Lock lock;
    // A silent device still got its command; a dropped request never went out.
    const bool audioDropped = fan && silentCode == 0x03;
    QCOMPARE(m_device->fanWrites, fan ? 1 : 0);
    if (results.contains("set 1 8000"))
        QCOMPARE(int(m_device->fanMode), 2);
    QCOMPARE(m_device->audioWrites, audio && !audioDropped ? 1 : 0);
    if (results.contains("set 1 80000"))
        QCOMPARE(int(m_device->audioPhase), 1);
    QVERIFY(worker()->isConnected());
}

static void fillStore(LutPresetStore &store, int presets)
{
    store.setVideoProcessorSize(3 * 1024 * 1024 + 5);
    const int bytes = 17 * 17 * 17 * 4;
    for (int i = 0; i < presets; ++i) {
        const QByteArray lut = patterned(bytes, 10 + i);
        QVERIFY(store.addPreset(QString("lut%1.cube").arg(i), QString("Preset %1").arg(i), 17,
                                reinterpret_cast<const uint8_t *>(lut.constData()), bytes));
    }
    store.serialise();
}

void TestKiteCommsThread::lutFlashWrite_data()
{
    QTest::addColumn<int>("silentCode");
    QTest::addColumn<QString>("result");
    QTest::newRow("written") << -1 << "set 1 400000";
    QTest::newRow("a data command fails") << 0x52 << "set 0 400000";
    QTest::newRow("the begin command fails") << 0x50 << "set 0 400000";
}

void TestKiteCommsThread::lutFlashWrite()
{
    QFETCH(int, silentCode);
    QFETCH(QString, result);
    LutPresetStore store;
    fillStore(store, 3);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    if (silentCode >= 0)
        m_device->addFault(fault(kemu::FaultKind::Silent, silentCode, 1));
    worker()->requestFlashWrite(&store);
    QVERIFY(waitFor([&] { return !rec().events.filter("set ").isEmpty(); }));
    QCOMPARE(rec().events.filter("set "), QStringList{result});
    QVERIFY(rec().log.contains("Upgrade Status - Writing Flash Filesystem\n"));
    m_rig->stop();

    // The write is closed in every case.
    QCOMPARE(countFrames(m_device, 0x53), 1);
    if (silentCode < 0) {
        MemoryLutFlash reference;
        QCOMPARE(writeLutPresets(reference, store), 0);
        QVERIFY(bytes(m_device->lutFlash) == reference.contents);
        QCOMPARE(m_device->flashWrites, 1);
    }
}

void TestKiteCommsThread::upgradeBatch()
{
    const QByteArray video = patterned(300000, 3) + QByteArray(1024, char(0xFF));
    const QByteArray usb = patterned(120001, 4);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    {
        kemu::Lock lock;
        worker()->requestVideoProcessorUpgrade(&video);
        worker()->requestUsbDriverUpgrade(&usb);
    }
    QVERIFY(waitFor([this] { return rec().has("upg 1 4"); }));
    // The device restarts between the two and once at the end, and comes
    // back as the same device.
    QVERIFY(waitFor([this] { return rec().count("conn 1 1") == 2; }));
    QCOMPARE(rec().events.filter("upg "), (QStringList{"upg 1 2", "upg 1 4"}));
    QCOMPARE(rec().count("conn 0 1"), 1);
    kemu::Lock lock;
    QCOMPARE(m_device->restarts, 2);
    QVERIFY(m_device->upgradeModes >= 2);
    QCOMPARE(bytes(m_device->videoProcessorWrite.data), video.left(300000));
    QCOMPARE(bytes(m_device->usbDriverWrite.data), usb);
    QVERIFY(rec().log.contains("Upgrade Status - starting FPGA upgrade\n"));
    QVERIFY(rec().log.contains("Upgrade Status - starting FX3 upgrade\n"));
    QVERIFY(worker()->restartStamp() != 0);
}

void TestKiteCommsThread::lutRereadAfterVideoProcessor_data()
{
    QTest::addColumn<bool>("flashHoldsPresets");
    QTest::newRow("presets come back") << true;
    QTest::newRow("blank flash fails the re-read") << false;
}

void TestKiteCommsThread::lutRereadAfterVideoProcessor()
{
    QFETCH(bool, flashHoldsPresets);
    if (flashHoldsPresets) {
        LutPresetStore written;
        fillStore(written, 2);
        MemoryLutFlash flash;
        QCOMPARE(writeLutPresets(flash, written), 0);
        m_device->lutFlash = Bytes(flash.contents.begin(), flash.contents.end());
    }
    LutPresetStore store;
    worker()->setLutStore(&store);
    const QByteArray video = patterned(20000, 5);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());
    worker()->requestVideoProcessorUpgrade(&video);
    QVERIFY(waitFor([this] { return rec().count("conn 1 1") == 2; }));
    // The pass after the reconnection reads the presets back.
    QVERIFY(waitFor([this] { return rec().events.filter("info ").size() >= 2; }));
    m_rig->stop();
    QCOMPARE(rec().events.filter("set "), flashHoldsPresets ? QStringList{} : QStringList{"set 0 1000000"});
    QCOMPARE(store.presets.size(), flashHoldsPresets ? 2 : 0);
    if (flashHoldsPresets)
        QCOMPARE(store.presets.at(1).name.left(8), QString("Preset 1"));
}

static QString standInTool(const QTemporaryDir &dir)
{
    const QString utils = dir.path() + "/utils";
    QDir().mkpath(utils);
    QFile script(utils + "/dfu-programmer");
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    script.write("#!/bin/sh\n"
                 "d=\"$(dirname \"$0\")\"\n"
                 "echo \"$2\" >> \"$d/calls.log\"\n"
                 "[ \"$2\" = flash ] && cp \"$4\" \"$d/flashed.hex\"\n"
                 "exit 0\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    return utils;
}

void TestKiteCommsThread::dfuInBootloader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString utils = standInTool(dir);
    QVERIFY(!utils.isEmpty());

    auto bootloader = kemu::makeDfuBootloader();
    kemu::plug(bootloader);
    const QByteArray image = patterned(3000, 6);
    worker()->setUtilsDir(utils);
    worker()->requestControllerDfuUpgrade(&image);
    m_rig->start();
    QVERIFY(waitFor([this] { return !rec().events.filter("upg ").isEmpty(); }));
    QCOMPARE(rec().events, (QStringList{"conn 1 3", "upg 1 40"}));
    QVERIFY(rec().log.contains("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"));
    // The tool's own lines reach the window's log too.
    QVERIFY(rec().log.contains("Erasing Controller\n"));
    QFile calls(utils + "/calls.log");
    QVERIFY(calls.open(QIODevice::ReadOnly));
    QCOMPARE(calls.readAll(), QByteArray("erase\nflash\nstart\n"));
    // The raw image reached the tool as Intel HEX.
    QFile hex(utils + "/flashed.hex");
    QVERIFY(hex.open(QIODevice::ReadOnly));
    const QByteArray text = hex.readAll();
    QVERIFY(text.startsWith(":10000000"));
    QVERIFY(text.endsWith(":00000001FF\n"));
}

void TestKiteCommsThread::firstGenerationDevice()
{
    auto radio = kemu::makeKiteDevice(1);
    kemu::plug(radio);
    m_rig->start();
    QVERIFY(waitFor([this] { return rec().has("conn 1 2"); }));
    QCOMPARE(worker()->usbCommsMode(), int(KiteCommsThread::Radio1Device));
    // Fan and audio do not exist there: dropped without a result.
    worker()->requestFanMode(1);
    worker()->requestAudioPhase(1);
    QVERIFY(waitFor([this] { return worker()->settingRequests() == 0; }));
    kemu::unplug(radio);
    QVERIFY(waitFor([this] { return rec().has("conn 0 2"); }));
    QVERIFY(waitFor([this] { return rec().has("conn 0 0"); }));
    QCOMPARE(rec().events.filter("set "), QStringList{});
    QCOMPARE(rec().events.filter("conn "), (QStringList{"conn 1 2", "conn 0 2", "conn 0 0"}));
}

void TestKiteCommsThread::dfuFromApiDevice_data()
{
    QTest::addColumn<bool>("bootloaderAppears");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QStringList>("upgrades");
    QTest::newRow("controller goes to its bootloader and comes back")
        << true << patterned(4000, 8) << QStringList{"upg 1 40"};
    QTest::newRow("no bootloader within 90 s") << false << patterned(4000, 8) << QStringList{"upg 0 40"};
    // Refused before the device is closed and the operator asked to reset it.
    QTest::newRow("a text that is not Intel HEX")
        << true << QByteArray(":10000000 controller 1.7\r\n") << QStringList{"upg 0 40"};
}

void TestKiteCommsThread::dfuFromApiDevice()
{
    QFETCH(bool, bootloaderAppears);
    QFETCH(QByteArray, image);
    QFETCH(QStringList, upgrades);
    const bool refused = image.startsWith(':');
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString utils = standInTool(dir);
    worker()->setUtilsDir(utils);
    kemu::plug(m_device);
    m_rig->start();
    QVERIFY(identified());

    auto bootloader = kemu::makeDfuBootloader();
    auto device = m_device;
    ThreadSignalLog progress(worker(), &KiteCommsThread::upgradeProgess);
    {
        kemu::Lock lock;
        worker()->requestControllerDfuUpgrade(&image);
        if (bootloaderAppears && !refused) {
            // The operator's reset puts the controller in its bootloader;
            // after the flash it starts again as itself.
            kemu::at(5000, [device, bootloader] {
                kemu::unplug(device);
                kemu::plug(bootloader);
            });
            kemu::at(9000, [device, bootloader] {
                kemu::unplug(bootloader);
                kemu::plug(device);
            });
        }
    }
    QVERIFY(waitFor([this] { return !rec().events.filter("upg ").isEmpty(); }, 60000));
    QCOMPARE(rec().events.filter("upg "), upgrades);
    if (refused) {
        QCOMPARE(rec().log.filter("Controller image refused").value(0),
                 QString("Upgrade Status - Controller image refused: line 1: a record of odd or too short length\n"));
        QVERIFY(!rec().has("conn 0 1"));
        QCOMPARE(progress.count(), 0);
        QVERIFY(!QFile::exists(utils + "/calls.log"));
        QVERIFY(worker()->isConnected());
    } else if (bootloaderAppears) {
        QFile calls(utils + "/calls.log");
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QCOMPARE(calls.readAll(), QByteArray("erase\nflash\nstart\n"));
        // Reconnected quietly, back in upgrade mode, restarted at the end.
        QVERIFY(waitFor([this] {
            kemu::Lock lock;
            return m_device->restarts == 1;
        }));
        kemu::Lock lock;
        QVERIFY(m_device->upgradeModes >= 2);
    } else {
        QVERIFY(!QFile::exists(utils + "/calls.log"));
    }
    QVERIFY(waitFor([this] { return worker()->isConnected(); }, 30000));
}

QTEST_GUILESS_MAIN(TestKiteCommsThread)
#include "tst_kitecommsthread.moc"
