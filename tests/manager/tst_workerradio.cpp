// The worker's radio side in its own thread against the emulated bus, on
// virtual time: what a second-generation pass reads through the
// pass-through, the first-generation pass on a radio of its own, and the
// setting requests of both generations with the writes that follow them.
#include "api_device.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitecommsthread.h"
#include "radioimages.h"
#include "emulatorteardown.h"
#include "workerrig.h"

#include <QtTest>

#include <optional>

using kemu::Bytes;
using Write = std::pair<uint16_t, Bytes>;
using Writes = std::vector<Write>;
// Test columns are stored in QVariant, so both types need a meta-type declaration at global scope.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Writes)

namespace {

// Brings the emulator's bytes into the type the worker's getters return, so that both sides
// compare directly.
QByteArray text(const Bytes &b)
{
    return bytes(b);
}

// Gives exactly size bytes, cut or filled up with zeros: "CAM ?" with 10 is five characters and
// five zeros.
Bytes padded(const char *s, size_t size)
{
    Bytes b(size, 0);
    for (size_t i = 0; s[i] && i < size; ++i)
        b[i] = uint8_t(s[i]);
    return b;
}

// The API frames a device was sent, by code.
QList<int> apiCodes(const kemu::Device &device)
{
    QList<int> codes;
    // API frames begin with 0x12 and radio frames with 0xAA; in both the code is the third byte.
    // Radio frames are left out here, so bracketsClosed() sees only what the API was asked.
    for (const Bytes &f : device.frames())
        if (f[0] == 0x12)
            codes << f[2];
    return codes;
}

// Counts the radio frames with this code, whether they came through the pass-through or straight
// from the bus. A test that calls it while the worker runs holds the emulator's lock, so that no
// frame is added between two counts.
int radioFrames(const kemu::Device &device, int code)
{
    const auto frames = device.frames();
    return int(std::count_if(frames.begin(), frames.end(),
                             [code](const Bytes &f) { return f[0] == 0xAA && f[2] == code; }));
}

// A read of the board serial register (64 bytes from 0x30, in halves).
bool boardSerialRead(const Bytes &f)
{
    return f.size() >= 7 && f[0] == 0xAA && f[2] == 0x1D && (f[4] == 0x30 || f[4] == 0x50) && f[5] == 0x00
        && f[6] == 32;
}

// Every switch-on of the pass-through is followed by its switch-off
// before anything else of the API.
bool bracketsClosed(const QList<int> &codes)
{
    bool on = false;
    for (int code : codes) {
        if (code == 0x31) {
            if (on)
                return false;
            on = true;
        } else if (code == 0x32) {
            on = false;
        } else if (on) {
            return false;
        }
    }
    return !on;
}

// The emulator held at a moment the worker is between pass-through
// brackets: a later pass may be reading through one right now.
bool lockBetweenBrackets(std::optional<kemu::Lock> &lock, const kemu::ApiDevice &device)
{
    return waitFor([&] {
        lock.emplace();
        if (!device.passThrough)
            return true;
        // Released before the next try; the worker needs the emulator to finish its bracket and
        // would otherwise never leave it.
        lock.reset();
        return false;
    });
}

}  // namespace

class TestWorkerRadio : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void secondGenerationReads_data();
    void secondGenerationReads();
    void radio1VersionMissing();
    void radio1VersionZero();
    void radio1FailuresPerUnit();
    void sideNotKeptAcrossUnits();
    void secondGenerationSettings_data();
    void secondGenerationSettings();
    void firstGenerationReads_data();
    void firstGenerationReads();
    void firstGenerationSettings_data();
    void firstGenerationSettings();
    void firstGenerationBoardAfterRestart_data();
    void firstGenerationBoardAfterRestart();

private:
    QScopedPointer<Rig> m_rig;
    // Both accessors go through m_rig, so what they return is valid only between init() and
    // cleanup().
    Recorder &rec() { return m_rig->recorder; }
    KiteCommsThread *worker() { return m_rig->worker; }
    // Several passes of the loop on the device clock, and every report the
    // worker sent on the way.  The worker may run them all while this thread
    // is not scheduled: its reports are then still queued here.
    bool passes(int count)
    {
        const int64_t until = kemu::nowMs() + 2000 * count;
        if (!waitFor([until] { return kemu::nowMs() >= until; }))
            return false;
        QCoreApplication::sendPostedEvents();
        return true;
    }
};

void TestWorkerRadio::init()
{
    kemu::reset();
    m_rig.reset(new Rig);
}

void TestWorkerRadio::cleanup()
{
    m_rig.reset();
    KEMU_TEARDOWN();
}

// ------------------------------------------------------------ second generation

void TestWorkerRadio::secondGenerationReads_data()
{
    QTest::addColumn<uint>("number");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("radioMask");
    QTest::addColumn<Bytes>("channels");
    QTest::addColumn<Bytes>("name");

    QTest::newRow("1231 transmitter: API parameters")
        << 123100042u << 1 << (0x20 | 0x40 | 0x100 | 0x200 | 0x400 | 0x1000) << Bytes{36, 40, 44, 48}
        << padded("LARK TX", 10);
    // Without bits 0x400 and 0x1000 the wait does not ask for a name or a channel table, and the
    // worker's name must still be ten zero bytes.
    QTest::newRow("1232 receiver: no name, no channels to read")
        << 123200042u << 2 << (0x20 | 0x40 | 0x100 | 0x200) << Bytes{} << Bytes(10, 0);
    // The top bit needs the cast because the column is an int; 0x80000000 alone is unsigned.
    QTest::newRow("1289 transmitter: side, table, name register, high quality")
        << 128900042u << 1 << (0x20 | 0x40 | 0x100 | 0x200 | 0x400 | 0x1000 | int(0x80000000))
        << Bytes{36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124,
                 128, 132, 136, 140, 144}
        << padded("HAWK", 10);
}

void TestWorkerRadio::secondGenerationReads()
{
    QFETCH(uint, number);
    QFETCH(int, side);
    QFETCH(int, radioMask);
    QFETCH(Bytes, channels);
    QFETCH(Bytes, name);

    auto device = kemu::makeApiDevice(number, 2);
    kemu::KiteRadio &radio = *device->radio;
    radio.appVersion = {{6, 1, 12}};
    radio.macVersion = {{3, 4, 5, 77}};
    // The region is stored under both numbers with the same value, so one expected result serves
    // the models of either kind.
    radio.parameters[0x0057] = {9};   // region (API)
    radio.parameters[0x0001] = {9};   // region
    radio.parameters[0x005D] = {2};   // bandwidth
    // Two names again, one in the parameter and one in the register. The name column of the row
    // tells which of them the model must deliver.
    radio.parameters[0x015A] = padded("LARK TX", 10);
    radio.parameters[0x007C] = {1};
    radio.setRegisterBytes(kemu::KiteRadio::NameRegister, padded("HAWK", 30));
    kemu::plug(device);
    m_rig->start();
    // The mask is tested for at least these bits; the device reports other information too, which
    // is of no interest here.
    QVERIFY(waitFor([&] { return (rec().infoMasks() & radioMask) == radioMask; }));
    // Three further passes give the worker time to read something twice, which the count of 0xE2
    // below would show.
    QVERIFY(passes(3));

    // Three bytes of the application version, 6 1 12, and four of the other, 3 4 5 77, joined in
    // that order; 77 is 4D.
    QCOMPARE(worker()->radioVersions(), QByteArray("\x06\x01\x0C\x03\x04\x05\x4D", 7));
    QCOMPARE(worker()->side(), side);
    QVERIFY(worker()->regionRetrieved());
    QCOMPARE(int(worker()->region()), 9);
    if (!channels.empty()) {
        QVERIFY(worker()->channelsRetrieved());
        const ChannelTable table = worker()->channelTable();
        QCOMPARE(table.count, int(channels.size()));
        // Only the first count entries are compared, so the table may be longer than the list it
        // holds.
        QCOMPARE(table.table.left(table.count), text(channels));
    }
    QCOMPARE(worker()->txNameRetrieved(), side == 1);
    QCOMPARE(worker()->txName(), text(name));
    // The number divided by 100000 is the model: 123100042 gives 1231. These two values are
    // checked only for the model whose row prepares them.
    if (number / 100000 == 1231)
        QCOMPARE(int(worker()->bandwidth()), 2);
    if (number / 100000 == 1289)
        QCOMPARE(int(worker()->highQualityMode()), 1);

    // Read once per connection, each through its own bracket, and the
    // pass-through is off between them; the version read ends in the
    // trace switched off.
    std::optional<kemu::Lock> lock;
    QVERIFY(lockBetweenBrackets(lock, *device));
    QCOMPARE(radioFrames(*device, 0xE2), 1);
    QVERIFY(bracketsClosed(apiCodes(*device)));
    // The only parameter write of a plain reading is the trace switch-off, once, even after
    // several passes.
    QCOMPARE(radio.parameterWrites, (Writes{{0x169, {1, 0}}}));
    QVERIFY(!radio.traceOn());
}

// Every fifth pass without a Radio 1 version the trace switch-off goes out
// a thousand times, and nothing behind the version is read meanwhile.
void TestWorkerRadio::radio1VersionMissing()
{
    auto device = kemu::makeApiDevice(128900042, 2);
    device->addFault(fault(kemu::FaultKind::Silent, 0xE2));
    kemu::plug(device);
    // Each round of the switch-off prints a thousand debug lines, so all messages are dropped
    // until the worker has stopped.
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    m_rig->start();
    QVERIFY(waitFor([&] {
        kemu::Lock lock;
        // Six requests mean that the fifth one and the thousand writes tied to it already lie
        // behind.
        return radioFrames(*device, 0xE2) >= 6;
    }));
    m_rig->stop();
    qInstallMessageHandler(previous);

    // The worker may run a few more passes before the stop reaches it.
    kemu::Lock lock;
    // 0x7A asks for the side and 0x1D reads the name register; both come after the version and
    // must not be tried without it.
    QCOMPARE(radioFrames(*device, 0x7A), 0);
    QCOMPARE(radioFrames(*device, 0x1D), 0);
    const auto &writes = device->radio->parameterWrites;
    // Integer division gives the number of complete groups of five: 6 to 9 requests call for 1000
    // writes, 10 for 2000. The formula holds however many passes ran before the stop.
    QCOMPARE(int(writes.size()), 1000 * (radioFrames(*device, 0xE2) / 5));
    QVERIFY(std::all_of(writes.begin(), writes.end(), [](const Write &w) { return w == Write{0x169, {1, 0}}; }));
    QVERIFY(bracketsClosed(apiCodes(*device)));
    QVERIFY(!(rec().infoMasks() & 0x20));
}

// The failed version reads of a unit that was unplugged do not count for
// the next one: its trace switch-off comes on its own fifth failure.
void TestWorkerRadio::radio1FailuresPerUnit()
{
    auto first = kemu::makeApiDevice(128900042, 2);
    auto second = kemu::makeApiDevice(128900077, 2);
    // Two failed reads, and the third read unplugs it: fewer than the five
    // that switch the trace off, however fast the reads come.
    first->addFault(fault(kemu::FaultKind::Silent, 0xE2, 2));
    first->addFault(fault(kemu::FaultKind::Unplug, 0xE2, 1));
    second->addFault(fault(kemu::FaultKind::Silent, 0xE2));
    kemu::plug(first);
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    m_rig->start();
    QVERIFY(waitFor([&] {
        kemu::Lock lock;
        if (first->plugged())
            return false;
        kemu::plug(second);
        return true;
    }));
    QVERIFY(waitFor([&] {
        kemu::Lock lock;
        return radioFrames(*second, 0xE2) >= 6;
    }, 60000));
    m_rig->stop();
    qInstallMessageHandler(previous);

    kemu::Lock lock;
    QVERIFY(radioFrames(*first, 0xE2) % 5 != 0);
    int failures = 0;
    for (const Bytes &f : second->frames()) {
        if (f[0] != 0xAA)
            continue;
        if (f[2] == 0x03)
            break;
        if (f[2] == 0xE2)
            ++failures;
    }
    QCOMPARE(failures, 5);
}

// The side goes with the unit: a receiver plugged in after a transmitter,
// answering its side with a wrong length, is not taken for a transmitter.
void TestWorkerRadio::sideNotKeptAcrossUnits()
{
    auto tx = kemu::makeKiteDevice(1);
    kemu::plug(tx);
    m_rig->start();
    QVERIFY(waitFor([&] { return rec().infoMasks() & 0x100; }));
    QCOMPARE(worker()->side(), 1);
    kemu::unplug(tx);
    QVERIFY(waitFor([&] { return rec().has("conn 0 2"); }));

    auto rx = kemu::makeKiteDevice(2);
    kemu::Fault wrong = fault(kemu::FaultKind::WrongLength, 0x7A);
    wrong.length = 2;
    rx->addFault(wrong);
    rec().events.clear();
    kemu::plug(rx);
    QVERIFY(waitFor([&] { return rec().has("conn 1 2") && (rec().infoMasks() & 0x20); }));
    QVERIFY(passes(2));
    QCOMPARE(rec().infoMasks() & 0x100, 0);
}

void TestWorkerRadio::radio1VersionZero()
{
    auto device = kemu::makeApiDevice(128900042, 2);
    // The leading zero is what matters here. The version still counts as read, so bit 0x20 is
    // reported, but the reads behind it must not follow.
    device->radio->appVersion = {{0, 3, 1}};
    kemu::plug(device);
    m_rig->start();
    QVERIFY(waitFor([&] { return rec().infoMasks() & 0x20; }));
    // Passes in which the worker could ask for more; without them the zero counts below would
    // prove nothing.
    QVERIFY(passes(3));
    // A radio without its application: nothing else is asked of it.
    kemu::Lock lock;
    QCOMPARE(radioFrames(*device, 0x7A), 0);
    QCOMPARE(radioFrames(*device, 0x03), 1);  // the trace switch-off
    QCOMPARE(radioFrames(*device, 0x1D), 0);
    QCOMPARE(rec().infoMasks() & (0x40 | 0x100 | 0x200), 0);
}

// The request column is a small language of words that secondGenerationSettings() takes apart. The
// writes are listed in the order they must go out, and the last two columns count the follow-ups.
void TestWorkerRadio::secondGenerationSettings_data()
{
    QTest::addColumn<uint>("number");
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("failCode");     // radio code made silent after the reads; -1 none
    QTest::addColumn<QString>("result");
    QTest::addColumn<Writes>("writes");    // parameter writes after the reads
    QTest::addColumn<int>("settingsChanged");
    QTest::addColumn<int>("restarts");

    QTest::newRow("region, API transmitter: power, channel reset, settings changed")
        << 123100042u << "region 15" << -1 << "set 1 200"
        << Writes{{0x58, {15}}, {0x166, {90}}, {0x167, {1, 0xFF, 0xFF}}} << 1 << 0;
    // The trailing word makes the test store a value in 0x5D before connecting. The worker is then
    // expected to write 0 to 0x67 between the power and the channel reset.
    QTest::newRow("region, API transmitter with a bandwidth: bandwidth reset")
        << 123100042u << "region 4 bandwidth" << -1 << "set 1 200"
        << Writes{{0x58, {4}}, {0x166, {180}}, {0x67, {0}}, {0x167, {1, 0xFF, 0xFF}}} << 1 << 0;
    // The same region 15 as in the first row leads to 120 instead of 90 in 0x166, and to a restart
    // in place of the settings-changed message.
    QTest::newRow("region, API receiver: radio restart")
        << 123200042u << "region 15" << -1 << "set 1 200"
        << Writes{{0x58, {15}}, {0x166, {120}}, {0x167, {1, 0xFF, 0xFF}}} << 0 << 1;
    QTest::newRow("region, 1289: parameter 1 and a restart")
        << 128900042u << "region 3" << -1 << "set 1 200" << Writes{{0x01, {3}}} << 0 << 1;
    // The write is repeated once and both tries are recorded, since the radio takes the frame and
    // only the answer is missing. Nothing after it is sent.
    QTest::newRow("region refused: no follow-ups")
        << 123100042u << "region 15" << 0x03 << "set 0 200" << Writes{{0x58, {15}}, {0x58, {15}}} << 0 << 0;
    // The channels are 28 2C 30 in hex, thus 40, 44 and 48 behind a leading 1. The bandwidth goes
    // to 0x67 before them.
    QTest::newRow("channels, API transmitter: new bandwidth first")
        << 123100042u << "channels 3 1" << -1 << "set 1 1000" << Writes{{0x67, {1}}, {0x167, {1, 40, 44, 48}}} << 1
        << 0;
    QTest::newRow("no channels, API transmitter")
        << 123100042u << "channels 0 0" << -1 << "set 1 1000" << Writes{{0x167, {1, 0xFF, 0xFF}}} << 1 << 0;
    // The request carries 52 bytes with a count of 28, and exactly 28 arrive in the table.
    QTest::newRow("channels, 1289 transmitter: the 28-byte table and a restart")
        << 128900042u << "table" << -1 << "set 1 1000" << Writes{{0x7F, Bytes(28, 0x33)}} << 0 << 1;
    // The last letter of the requested name is two bytes in UTF-8 and arrives as a single question
    // mark.
    QTest::newRow("name, API transmitter") << 123100042u << "name" << -1 << "set 1 400"
                                           << Writes{{0x159, padded("CAM ?", 10)}} << 1 << 0;
    // The name goes to a register here, so the list of parameter writes stays empty; the register
    // is compared separately at the end of the test.
    QTest::newRow("name, 1289 transmitter: the name register") << 128900042u << "name" << -1 << "set 1 400"
                                                               << Writes{} << 0 << 0;
    QTest::newRow("name refused") << 128900042u << "name" << 0x1C << "set 0 400" << Writes{} << 0 << 0;
    QTest::newRow("high quality mode and a restart")
        << 128900042u << "hq" << -1 << "set 1 80000000" << Writes{{0x7C, {1}}} << 0 << 1;
    QTest::newRow("IR key") << 123200042u << "ir" << -1 << "set 1 2000" << Writes{} << 0 << 0;
    QTest::newRow("IR key not answered") << 123200042u << "ir" << 0x20 << "set 0 2000" << Writes{} << 0 << 0;
}

void TestWorkerRadio::secondGenerationSettings()
{
    QFETCH(uint, number);
    QFETCH(QString, request);
    QFETCH(int, failCode);
    QFETCH(QString, result);
    QFETCH(Writes, writes);
    QFETCH(int, settingsChanged);
    QFETCH(int, restarts);

    auto device = kemu::makeApiDevice(number, 2);
    // Set before the device is plugged in, because the worker must have read it by the time the
    // region changes.
    if (request.endsWith("bandwidth"))
        device->radio->parameters[0x005D] = {3};
    kemu::plug(device);
    m_rig->start();
    const int radioMask = 0x20 | 0x40 | 0x200;
    QVERIFY(waitFor([&] { return (rec().infoMasks() & radioMask) == radioMask; }));
    QVERIFY(passes(1));
    size_t writesBefore;
    int changedBefore;
    {
        // Counts, cleared restarts and the fault are set under one lock, so no frame of the worker
        // falls between the baseline and the fault.
        kemu::Lock lock;
        writesBefore = device->radio->parameterWrites.size();
        changedBefore = device->settingsChanged;
        device->radio->restarts.clear();
        if (failCode >= 0)
            device->addFault(fault(kemu::FaultKind::Silent, failCode));
    }
    const int before = rec().events.size();
    // section() picks the words by position: "region 4 bandwidth" gives 4, and in "channels 3 1"
    // the count is 3 and the bandwidth 1.
    if (request.startsWith("region"))
        worker()->requestRegion(quint8(request.section(' ', 1, 1).toInt()));
    else if (request.startsWith("channels"))
        worker()->requestFreqChannels(QByteArray("\x28\x2C\x30", 3), request.section(' ', 1, 1).toInt(),
                                      quint8(request.section(' ', 2, 2).toInt()));
    else if (request == "table")
        worker()->requestFreqChannels(QByteArray(52, '\x33'), 28, 0);
    else if (request == "name")
        worker()->requestTxName(QByteArray("CAM \xC3\xA9"));
    else if (request == "hq")
        worker()->requestHighQualityMode(1);
    else if (request == "ir")
        worker()->requestIrKey(16);
    QVERIFY(waitFor([&] { return rec().events.mid(before).filter("set ").size() >= 1; }));
    // The result may arrive before the follow-ups and the read-back are through; two more passes
    // leave time for them and for a second result that should not come.
    QVERIFY(passes(2));
    QCOMPARE(rec().events.mid(before).filter("set "), QStringList{result});

    std::optional<kemu::Lock> lock;
    QVERIFY(lockBetweenBrackets(lock, *device));
    const Writes &all = device->radio->parameterWrites;
    // Only the writes after the baseline count. The trace switch-off of the connection lies before
    // it.
    QCOMPARE(Writes(all.begin() + long(writesBefore), all.end()), writes);
    QCOMPARE(device->settingsChanged - changedBefore, settingsChanged);
    QCOMPARE(int(device->radio->restarts.size()), restarts);
    QVERIFY(bracketsClosed(apiCodes(*device)));
    if (request == "name" && result == "set 1 400" && number / 100000 == 1289)
        QCOMPARE(device->radio->registerBytes(kemu::KiteRadio::NameRegister, 30), padded("CAM ?", 30));
    if (request == "ir")
        QCOMPARE(device->radio->irKeys, std::vector<uint8_t>{16});
    if (result.startsWith("set 1")) {
        // What changed is read back.
        device->clearFaults();
        // The getter is the worker's own, so this holds only if the worker now knows the new
        // region and not the one read at connection.
        if (request.startsWith("region"))
            QCOMPARE(int(worker()->region()), request.section(' ', 1, 1).toInt());
    }
}

// ------------------------------------------------------------ first generation

void TestWorkerRadio::firstGenerationReads_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("model");  // chosen by the operator; 0: none
    QTest::addColumn<int>("mask");
    QTest::newRow("transmitter") << 1 << 0 << (0x100 | 0x20 | 0x200 | 0x40);
    QTest::newRow("receiver") << 2 << 0 << (0x100 | 0x20 | 0x200 | 0x40);
    QTest::newRow("transmitter 621: its channel table") << 1 << 621 << (0x100 | 0x20 | 0x200 | 0x40 | 0x1000);
    QTest::newRow("receiver 622: its channel table") << 2 << 622 << (0x100 | 0x20 | 0x200 | 0x40 | 0x1000);
}

void TestWorkerRadio::firstGenerationReads()
{
    QFETCH(int, side);
    QFETCH(int, model);
    QFETCH(int, mask);

    auto device = kemu::makeKiteDevice(uint8_t(side));
    device->radio.appVersion = {{2, 7, 1}};
    device->radio.macVersion = {{1, 9, 3, 44}};
    device->radio.parameters[0x0001] = {5};
    kemu::plug(device);
    // The override is set before the worker starts, so the first pass already knows the model. The
    // serial number follows the usual pattern: 621 gives 62100000.
    if (model) {
        ModelInfo record;
        record.modelId = model;
        record.serialNumber = uint32_t(model) * 100000;
        worker()->setModelInfoOverride(record, true);
    }
    m_rig->start();
    // Equality, not a subset: a bit beyond the expected ones would make the wait run out.
    QVERIFY(waitFor([&] { return rec().infoMasks() == mask; }));
    QVERIFY(passes(2));
    QCOMPARE(rec().events.filter("conn "), QStringList{"conn 1 2"});
    QCOMPARE(worker()->usbCommsMode(), int(KiteCommsThread::Radio1Device));
    QCOMPARE(worker()->side(), side);
    // Seven bytes again, but the last one must be FF here and not the 44 the radio holds.
    QCOMPARE(worker()->radioVersions(), QByteArray("\x02\x07\x01\x01\x09\x03\xFF", 7));
    QCOMPARE(int(worker()->region()), 5);
    if (mask & 0x1000) {
        kemu::Lock lock;
        // A transmitter keeps its table in 0x7F and a receiver in 0x76, 28 bytes each. The lock is
        // needed because the device's map is read directly.
        QCOMPARE(worker()->channelTable().table.left(28), text(device->radio.parameters[side == 1 ? 0x7F : 0x76]));
    }
    QCOMPARE(rec().infoMasks(), mask);
    kemu::Lock lock;
    QCOMPARE(radioFrames(*device, 0xE2), 1);
}

void TestWorkerRadio::firstGenerationSettings_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<Writes>("writes");
    QTest::addColumn<int>("restarts");

    QTest::newRow("region, then the radio restarts and is reopened")
        << 1 << "region" << QStringList{"set 1 200"} << Writes{{0x01, {12}}} << 1;
    QTest::newRow("channels, transmitter") << 1 << "channels" << QStringList{"set 1 1000"}
                                           << Writes{{0x7F, Bytes(28, 0x21)}} << 1;
    QTest::newRow("channels, receiver") << 2 << "channels" << QStringList{"set 1 1000"}
                                        << Writes{{0x76, Bytes(28, 0x21)}} << 1;
    // With the side unknown there is no telling which of the two tables to write, so the request
    // fails and nothing is sent.
    QTest::newRow("channels, side unknown") << 0 << "channels" << QStringList{"set 0 1000"} << Writes{} << 0;
    QTest::newRow("IR key") << 2 << "ir" << QStringList{"set 1 2000"} << Writes{} << 0;
    // Nothing at all may come back, not even a failure; the test still requires that both requests
    // leave the worker's pending set.
    QTest::newRow("fan and audio: dropped without a word") << 1 << "fan audio" << QStringList{} << Writes{} << 0;
    QTest::newRow("name: not served here") << 1 << "name" << QStringList{} << Writes{} << 0;
}

void TestWorkerRadio::firstGenerationSettings()
{
    QFETCH(int, side);
    QFETCH(QString, request);
    QFETCH(QStringList, results);
    QFETCH(Writes, writes);
    QFETCH(int, restarts);

    auto device = kemu::makeKiteDevice(uint8_t(side));
    kemu::plug(device);
    m_rig->start();
    // With side 0 the test waits for the version bit alone, as the other items are not expected to
    // be reported.
    const int radioMask = side ? (0x100 | 0x20 | 0x200 | 0x40) : 0x20;
    QVERIFY(waitFor([&] { return (rec().infoMasks() & radioMask) == radioMask; }));
    QVERIFY(passes(1));
    const int before = rec().events.size();
    if (request == "region")
        worker()->requestRegion(12);
    else if (request == "channels")
        worker()->requestFreqChannels(QByteArray(28, '\x21'));
    else if (request == "ir")
        worker()->requestIrKey(8);
    else if (request == "name")
        worker()->requestTxName("CAM 2");
    else {
        worker()->requestFanMode(1);
        worker()->requestAudioPhase(1);
    }
    // The results come in their own time; after a restart, so does the
    // reading of the reconnected radio.  Then a few passes in which nothing
    // else may come; a request that has no result gets the time a restart
    // and the reconnection would take.
    const auto sets = [&] { return rec().events.mid(before).filter("set "); };
    // Rows without an expected result pass at once here; for them the longer wait further down is
    // the real check.
    QVERIFY(waitFor([&] { return sets().size() >= results.size(); }));
    if (restarts > 0) {
        // Finds the result and then collects the information bits reported after it. Counting
        // earlier ones would let the first connection pass for the reading after the restart.
        int set = before;
        while (!rec().events[set].startsWith("set "))
            ++set;
        QVERIFY(waitFor([&] {
            int mask = 0;
            for (const QString &e : rec().events.mid(set + 1))
                if (e.startsWith("info "))
                    mask |= int(e.mid(5).toUInt(nullptr, 16));
            return (mask & radioMask) == radioMask;
        }));
    }
    QVERIFY(passes(results.isEmpty() ? 6 : 3));
    QCOMPARE(sets(), results);
    // The re-enumeration after a restart is no connection change.
    QCOMPARE(rec().events.filter("conn "), QStringList{"conn 1 2"});
    QVERIFY(worker()->isConnected());
    // The name request is the one that stays pending, since the first-generation pass does not
    // serve it; the others have been taken off.
    QCOMPARE(worker()->settingRequests(), request == "name" ? quint32(KiteCommsThread::InfoTxName) : 0u);
    kemu::Lock lock;
    QCOMPARE(device->radio.parameterWrites, writes);
    QCOMPARE(int(device->radio.restarts.size()), restarts);
    if (request == "ir")
        QCOMPARE(device->radio.irKeys, std::vector<uint8_t>{8});
    if (request == "region") {
        // Read again after the reconnection.
        QCOMPARE(int(worker()->region()), 12);
        // One version read for each time the radio was opened: at the start and after the restart.
        QCOMPARE(radioFrames(*device, 0xE2), 2);
    }
}

// A Radio 1 upgrade bound to its unit: after the radio's restarts only a
// board with the unit's board serial is taken back on its port; another
// board there is only asked its serial.  A unit without one (an erased
// register) keeps the port's rule.
void TestWorkerRadio::firstGenerationBoardAfterRestart_data()
{
    QTest::addColumn<QByteArray>("unitSerial");  // empty: erased
    QTest::addColumn<QByteArray>("otherSerial"); // empty: the unit comes back, no other board
    QTest::addColumn<bool>("otherTaken");
    QTest::newRow("back with its board serial") << QByteArray("BOARD-A-0001") << QByteArray() << false;
    QTest::newRow("another board on its port") << QByteArray("BOARD-A-0001") << QByteArray("BOARD-B-0002") << false;
    QTest::newRow("no board serial: the port alone") << QByteArray() << QByteArray("BOARD-B-0002") << true;
}

void TestWorkerRadio::firstGenerationBoardAfterRestart()
{
    QFETCH(QByteArray, unitSerial);
    QFETCH(QByteArray, otherSerial);
    QFETCH(bool, otherTaken);
    const bool comesBack = otherSerial.isEmpty();

    auto unit = kemu::makeKiteDevice(1);
    unit->setPort("1-5");
    unit->radio.serial = padded(unitSerial.constData(), 64);
    if (!comesBack)
        unit->radio.restartBackMs = 1000000000u;
    auto other = kemu::makeKiteDevice(1);
    other->radio.serial = padded(otherSerial.constData(), 64);
    kemu::plug(unit);
    m_rig->start();
    QVERIFY(waitFor([&] { return (rec().infoMasks() & 0x20) == 0x20; }));
    QVERIFY(passes(1));
    {
        kemu::Lock lock;
        // Identification alone does not ask for it.
        for (const Bytes &f : unit->frames())
            QVERIFY(!boardSerialRead(f));
    }
    // The other board takes the port the unit left.
    const int watcher = kemu::watchBus([&](const kemu::BusChange &change) {
        if (!comesBack && change.device == unit && !change.arrived)
            kemu::at(500, [other] {
                other->setPort("1-5");
                kemu::plug(other);
            });
    });
    QCOMPARE(worker()->bindUnit().port, std::string("1-5"));
    const QByteArray image = hexImage(0x08010000, pattern(600, 4));
    KiteCommsThread::UpgradeBatch batch;
    batch.radio1 = &image;
    worker()->requestUpgrades(batch);
    QVERIFY(waitFor([&] {
        return !rec().events.filter(QRegularExpression("^upg ")).isEmpty() && worker()->upgradeRequests() == 0
            && !worker()->upgradeRunning();
    }, 60000));
    QVERIFY(passes(4));
    kemu::unwatchBus(watcher);
    const QStringList upgrades = rec().events.filter(QRegularExpression("^upg "));

    kemu::Lock lock;
    if (comesBack) {
        QCOMPARE(upgrades, QStringList{QString("upg 1 %1").arg(uint(KiteCommsThread::FileRadio1), 0, 16)});
        QCOMPARE(unit->radio.completed.size(), size_t(1));
        QVERIFY(worker()->isConnected());
        // Read when bound and at every return after a restart.
        const auto frames = unit->frames();
        QVERIFY(std::count_if(frames.begin(), frames.end(), boardSerialRead) >= 6);
        return;
    }
    QVERIFY(other->plugged());
    QVERIFY(unit->radio.completed.empty());
    QVERIFY(upgrades.filter("upg 1").isEmpty());
    const auto frames = other->frames();
    QVERIFY(!frames.empty());
    const bool onlyAsked = std::all_of(frames.begin(), frames.end(), boardSerialRead);
    QCOMPARE(onlyAsked, !otherTaken);
    QCOMPARE(worker()->isConnected(), otherTaken);
    if (!otherTaken) {
        QVERIFY(other->radio.restarts.empty());
        QCOMPARE(other->radio.erases, 0);
        for (const kemu::UsbCall &call : kemu::calls())
            QVERIFY(call.function != "libusb_reset_device");
    }
}

// No window system is needed: this main creates a QCoreApplication, which is enough for the event
// loop behind the queued reports.
QTEST_GUILESS_MAIN(TestWorkerRadio)
#include "tst_workerradio.moc"
