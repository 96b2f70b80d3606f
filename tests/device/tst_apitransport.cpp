// The device link and the API command set on the emulated bus, without a
// worker: request pieces and zero-length packets, reply matching,
// timeouts, the reply capacity, opening and closing, identity and versions,
// the three image writers and the flash area.
#include "emulatorteardown.h"
#include "api_device.h"
#include "apicommands.h"
#include "apiprotocol.h"
#include "devicelink.h"
#include "kemu.h"
#include "kite_device.h"

#include <QtTest>

#include <algorithm>

using kemu::Bytes;

namespace {

// Each value is (i * 7 + seed) % 253, so bytes run from 0 to 252 and 0xFF cannot occur; seed 1
// gives 1, 8, 15. The writer tests depend on that: a 0xFF tail is there only where a test puts it.
// The sequence repeats after 253 bytes, which is no multiple of the 64-byte piece or the 121-byte
// chunk, so swapped neighbouring chunks show up in a comparison.
Bytes patterned(size_t size, int seed)
{
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t((i * 7 + size_t(seed)) % 253);
    return data;
}

// Answers every request with a stream of frames for another command code,
// one every 100 ms for three seconds.
class ChattyDevice : public kemu::Device {
public:
    // descriptor() is static because it supplies a base class argument, before this object exists.
    // The endpoints sit on interface 1, the one an API connection claims.
    ChattyDevice() : Device(descriptor(), {0, 1}) { setEndpointInterface(1); }
    void onOut(const Bytes &data) override
    {
        // The command code is the third byte, so a zero-length packet or a short last piece has
        // none to answer.
        if (data.size() < 3)
            return;
        // The cast wraps at 256 (0xFF becomes 0x00), so the answered code differs from the
        // requested one for whatever command arrives.
        const uint8_t other = uint8_t(data[2] + 1);
        // Thirty frames are queued at once, with delays from 0 to 2900 ms.
        for (uint32_t t = 0; t < 3000; t += 100)
            queueIn(Bytes{0x12, 0x34, other, 0x00, 0x00}, t);
    }

private:
    static libusb_device_descriptor descriptor()
    {
        // The braces zero the fields that are not set below.
        libusb_device_descriptor d{};
        d.idVendor = 0x03EB;
        d.idProduct = 0x2FDE;
        d.bcdDevice = 0x0100;
        return d;
    }
};

// Builds a fault for one command code. A positive count limits how many requests it hits:
// checksumTries passes 6 to silence six tries and let the seventh through.
kemu::Fault fault(kemu::FaultKind kind, int code, int times = -1)
{
    kemu::Fault f;
    f.kind = kind;
    f.code = code;
    f.times = times;
    return f;
}

// The total is kept with every report because a writer may change it on the way, as the USB driver
// writer does when it trims a blank tail.
struct Progress {
    qlonglong done;
    qlonglong total;
};

// An image writer's reports as the window would see them.  The erase is
// shown for `erasedSteps` timer steps; the operator cancels once the data
// phase has shown progress when `cancelOnProgress` is set.
class RecordedProgress : public ImageWriteProgress {
public:
    // Keeps each report in order. A report with done at 0 does not trip the cancel, so the opening
    // report passes, and once set the flag stays set.
    void progress(qint64 done, qint64 total) override
    {
        reports.append({done, total});
        if (done > 0 && cancelOnProgress)
            cancel = true;
    }
    // Appends true here and false in eraseFinished(), so a list of exactly {true, false} proves
    // one erase phase, properly opened and closed.
    void eraseStarted(int stepSize, int total) override
    {
        timer.append(true);
        timerStepSize = stepSize;
        timerTotal = total;
    }
    // The returned step count tells the writer how far the window's bar has already moved: steps
    // times step size is where the data phase has to carry on.
    int eraseFinished() override
    {
        timer.append(false);
        return erasedSteps;
    }
    bool cancelled() override { return cancel; }

    QList<Progress> reports;
    QList<bool> timer;
    // -1 stands for no erase announced, which no real step size or total can equal.
    int timerStepSize = -1;
    int timerTotal = -1;
    int erasedSteps = 0;
    bool cancelOnProgress = false;
    bool cancel = false;
};

}  // namespace

// Qt Test runs init() before and cleanup() after every test function and every data row, so each
// row has a fresh bus, device and link. Tests that need another device reset the bus again and
// plug their own; a slot with the suffix _data fills the table its namesake fetches from.
class TestApiTransport : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestPieces_data();
    void requestPieces();
    void failedSend_data();
    void failedSend();
    void replyMatching_data();
    void replyMatching();
    void onlyForeignReplies();
    void replyCapacity();
    void identityAndVersions();
    void shortVersionReplyFails();
    void bootloaderOfTheUnit();
    void quietReconnectTakesOnlyTheUnit();
    void firstGenerationBackOnItsPort();
    void chosenUnitNotHeldBack();
    void claimHeldThroughRestarts();
    void claimRefusedTriesNext_data();
    void claimRefusedTriesNext();
    void closeReleasesEverything_data();
    void closeReleasesEverything();
    void modeFollowsLoudConnections();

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
    QScopedPointer<DeviceLink> m_link;
    // Built on a reference to the link, so it has to be destroyed before m_link.
    QScopedPointer<ApiCommands> m_commands;
    void connectLink();
};

void TestApiTransport::init()
{
    // Empties the bus before the default unit is plugged in, so that nothing left by the previous
    // test can be found by the new link.
    kemu::reset();
    m_device = kemu::makeApiDevice(123200042, 2);
    kemu::plug(m_device);
    m_link.reset(new DeviceLink);
    m_commands.reset(new ApiCommands(*m_link));
}

void TestApiTransport::cleanup()
{
    // A test that stopped at a failed check may have left the link open; it is closed here before
    // the link is destroyed and the teardown macro runs.
    if (m_link && m_link->isConnected())
        m_link->api_close(true);
    // The commands go before the link they refer to, and both go before the teardown macro runs,
    // so nothing of the link is still alive at that point.
    m_commands.reset();
    m_link.reset();
    KEMU_TEARDOWN();
    m_device.reset();
}

// Opens quietly and then drops the device's records. The open sends commands of its own, and
// without clearRecords() they would be counted among the transfers and frames a test compares.
void TestApiTransport::connectLink()
{
    QVERIFY(m_link->api_connect(true));
    m_device->clearRecords();
}

// A frame is 5 header bytes, the payload and 2 closing bytes, cut into pieces of 64. A payload of
// 57 gives exactly 64, so an empty packet has to mark the end; 300 gives 307, which is 4 * 64 +
// 51, and the short last piece ends the request by itself.
void TestApiTransport::requestPieces_data()
{
    QTest::addColumn<int>("payload");
    QTest::addColumn<QList<int>>("pieces");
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
    connectLink();
    const Bytes data = patterned(size_t(payload), 1);
    // With no reply buffer and no length, a matching reply alone makes the transfer succeed.
    QCOMPARE(m_link->api_transfer(kite::NV_API_CMD_PING, data.data(), payload, nullptr, nullptr, 1000), 0);
    QList<int> sizes;
    for (const Bytes &t : m_device->outTransfers())
        sizes << int(t.size());
    QCOMPARE(sizes, pieces);
    QCOMPARE(m_device->frames().size(), size_t(1));
    // The payload length goes high byte first: 300 is 0x012C, sent as 01 2C. The third byte is the
    // command code, 0 for the ping.
    Bytes expected{0x12, 0x34, 0x00, uint8_t(payload >> 8), uint8_t(payload)};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), {0x00, 0x00});
    QCOMPARE(m_device->frames().front(), expected);
}

// goThrough is the number of transfers accepted before the error strikes, sent lists the sizes
// that reached the device, and decoded is the number of whole frames it could put together from
// them.
void TestApiTransport::failedSend_data()
{
    QTest::addColumn<int>("payload");
    QTest::addColumn<int>("goThrough");
    QTest::addColumn<int>("error");
    QTest::addColumn<QList<int>>("sent");
    QTest::addColumn<int>("decoded");
    QTest::newRow("the only piece") << 0 << 0 << int(LIBUSB_ERROR_PIPE) << QList<int>{} << 0;
    QTest::newRow("the second of two pieces") << 58 << 1 << int(LIBUSB_ERROR_IO) << QList<int>{64} << 0;
    // The frame itself went out whole; the send still failed.
    QTest::newRow("the zero-length packet") << 57 << 1 << int(LIBUSB_ERROR_TIMEOUT) << QList<int>{64} << 1;
    QTest::newRow("the device has gone") << 121 << 0 << int(LIBUSB_ERROR_NO_DEVICE) << QList<int>{} << 0;
}

// A request that could not be sent fails with the send's error at once,
// without the rest of the request and without waiting for a reply.
void TestApiTransport::failedSend()
{
    QFETCH(int, payload);
    QFETCH(int, goThrough);
    QFETCH(int, error);
    QFETCH(QList<int>, sent);
    QFETCH(int, decoded);
    connectLink();
    // Armed after connectLink(), otherwise the commands of the open would run into the error.
    m_device->failOut(error, goThrough);
    const Bytes data = patterned(size_t(payload), 3);
    uint8_t reply[8] = {};
    int length = sizeof reply;
    const int64_t start = kemu::nowMs();
    // The long timeout makes a wrong wait obvious: the clock is the emulator's, so waiting for a
    // reply would add up to 120000 ms to the difference checked next.
    QCOMPARE(m_link->api_transfer(kite::NV_API_CMD_FLASH_WRITE_BEGIN, data.data(), payload, reply, &length, 120000),
             error);
    QCOMPARE(kemu::nowMs() - start, int64_t(0));
    QList<int> sizes;
    for (const Bytes &t : m_device->outTransfers())
        sizes << int(t.size());
    QCOMPARE(sizes, sent);
    QCOMPARE(int(m_device->frames().size()), decoded);
}

// The two rows of the kind Late differ by their expected result alone; the test derives the delay
// from it.
void TestApiTransport::replyMatching_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("result");
    QTest::newRow("late answer for another command first") << int(kemu::FaultKind::OtherCodeFirst) << 0;
    QTest::newRow("stale transfers first") << int(kemu::FaultKind::StaleBefore) << 0;
    QTest::newRow("reply within the timeout") << int(kemu::FaultKind::Late) << 0;
    QTest::newRow("reply after the timeout") << int(kemu::FaultKind::Late) << int(LIBUSB_ERROR_TIMEOUT);
    QTest::newRow("no reply at all") << int(kemu::FaultKind::Silent) << int(LIBUSB_ERROR_TIMEOUT);
    QTest::newRow("device leaves") << int(kemu::FaultKind::Unplug) << int(LIBUSB_ERROR_NO_DEVICE);
}

void TestApiTransport::replyMatching()
{
    QFETCH(int, kind);
    QFETCH(int, result);
    connectLink();
    // The fault hits one request. The extra fields are filled in for every row, whatever its kind,
    // which keeps the table down to two columns.
    kemu::Fault f = fault(kemu::FaultKind(kind), kite::NV_API_CMD_CONTROLLER_VERSION, 1);
    f.otherCode = kite::NV_API_CMD_PING;
    // One transfer is too short for a header and the other is a header with an empty payload. Both
    // have to be passed over, or the length of 2 checked below could not come back.
    f.stale = {Bytes{0x01, 0x02}, Bytes{0x12, 0x34, 0x11, 0x00, 0x00}};
    // 900 and 1100 ms lie on either side of the command's timeout, so the same fault gives success
    // in one row and a timeout in the other.
    f.delayMs = result == 0 ? 900 : 1100;
    m_device->addFault(f);
    m_device->controllerVersion = {3, 9};

    uint8_t reply[7] = {};
    // The length is capacity on the way in and bytes received on the way out: 7 goes in and 2
    // comes back.
    int length = sizeof reply;
    QCOMPARE(m_commands->apiControllerVersion(reply, &length), result);
    if (result == 0) {
        QCOMPARE(length, 2);
        QCOMPARE(int(reply[0]), 3);
        QCOMPARE(int(reply[1]), 9);
    }
}

void TestApiTransport::onlyForeignReplies()
{
    // Removes the unit that init() plugged in, which would otherwise answer properly and let the
    // open succeed.
    kemu::reset();
    auto chatty = std::make_shared<ChattyDevice>();
    kemu::plug(chatty);
    const int64_t start = kemu::nowMs();
    QVERIFY(!m_link->api_connect(true));  // the ping never gets its own answer
    // A failed open has to give back its handle and its libusb context itself, since no close
    // follows it.
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
    // Both commands of the open saw only foreign frames and waited out their
    // full timeouts: 0x32 (7000 ms), then the ping (1000 ms).
    const int64_t elapsed = kemu::nowMs() - start;
    // The upper bound shows that foreign frames do not extend a timeout. If each frame restarted
    // the wait, the first command alone would last 2900 + 7000 = 9900 ms.
    QVERIFY2(elapsed >= 8000 && elapsed < 8200, qPrintable(QString::number(elapsed)));
}

void TestApiTransport::replyCapacity()
{
    connectLink();
    kemu::Fault f = fault(kemu::FaultKind::WrongLength, kite::NV_API_CMD_GET_IDENTITY);
    // The reply carries 12 bytes against a capacity of 5, so it has to be cut to the capacity and
    // not refused.
    f.length = 12;
    m_device->addFault(f);

    uint8_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    int length = 5;
    QCOMPARE(m_commands->apiGetIdentity(buffer, &length), 0);
    QCOMPARE(length, 5);
    // The 0xAA fill acts as a guard: the bytes from index 5 on must be untouched by the longer
    // reply.
    for (int i = 5; i < 16; ++i)
        QCOMPARE(int(buffer[i]), 0xAA);

    // No buffer, or no capacity: a matching reply is success, nothing copied.
    QCOMPARE(m_commands->apiGetIdentity(nullptr, nullptr), 0);
    length = 0;
    QCOMPARE(m_commands->apiGetIdentity(buffer, &length), 0);
    QCOMPARE(length, 0);
    // The first byte still comes from the first call. The serial number is stored low byte first,
    // and 123200042 is 481250 * 256 + 42, so it is 42 and not the 0xAA fill.
    QCOMPARE(int(buffer[0]), int(uint8_t(123200042 & 0xFF)));
}

// Each field has a different value, so a swapped field or a version read with the wrong command
// would show. The values are set before the link opens.
void TestApiTransport::identityAndVersions()
{
    m_device->deviceNumber = 123456;
    m_device->revision = 7;
    m_device->controllerVersion = {1, 7};
    m_device->videoProcessorVersion = {2, 3, 4};
    m_device->usbDriverVersion = {5, 6, 7};
    connectLink();
    QCOMPARE(m_commands->readIdentity(), 0);
    const ModelInfo info = m_link->modelRecord();
    QCOMPARE(info.modelId, 1);
    QCOMPARE(info.serialNumber, 123456u);
    QCOMPARE(int(info.hwRevision), 7);
    QByteArray controller, video, usb;
    QCOMPARE(m_commands->readControllerVersion(&controller), 0);
    QCOMPARE(m_commands->readVideoProcessorVersion(&video), 0);
    QCOMPARE(m_commands->readUsbDriverVersion(&usb), 0);
    QCOMPARE(controller, QByteArray("\x01\x07", 2));
    QCOMPARE(video, QByteArray("\x02\x03\x04", 3));
    QCOMPARE(usb, QByteArray("\x05\x06\x07", 3));
}

void TestApiTransport::shortVersionReplyFails()
{
    connectLink();
    QByteArray version;
    QCOMPARE(m_commands->readVideoProcessorVersion(&version), 0);
    // Keeps the good value: a short reply must return 1 and leave the caller's array as it was,
    // not half overwritten.
    const QByteArray before = version;
    m_device->videoProcessorVersion = {9, 9};  // one byte short
    QCOMPARE(m_commands->readVideoProcessorVersion(&version), 1);
    QCOMPARE(version, before);
    m_device->addFault(fault(kemu::FaultKind::Silent, kite::NV_API_CMD_GET_IDENTITY));
    const ModelInfo info = m_link->modelRecord();
    // A reply that does not come is reported as 1 here, not as the libusb error, and the model
    // record keeps what it held.
    QCOMPARE(m_commands->readIdentity(), 1);
    QCOMPARE(m_link->modelRecord().serialNumber, info.serialNumber);
}

// The bootloader a unit may have become: on the chosen port, else the only
// one; two that could be it are refused.
void TestApiTransport::bootloaderOfTheUnit()
{
    kemu::reset();
    auto first = kemu::makeDfuBootloader();
    auto second = kemu::makeDfuBootloader();
    second->setPort("3-2.1");
    kemu::plug(first);
    DeviceLink link;
    uint8_t bus = 0, address = 0;
    // The return value is the number of bootloaders that could be the unit: 1 is usable and fills
    // in bus and address, 2 is ambiguous, 0 is none.
    QCOMPARE(link.unitBootloader(&bus, &address), 1);
    QCOMPARE(int(bus), 1);
    kemu::plug(second);
    QCOMPARE(link.unitBootloader(&bus, &address), 2);
    // The probe merely asks whether there is a candidate, so two of them still count as found.
    QVERIFY(link.probe_dfu_bootloader());
    UnitChoice choice;
    choice.port = "3-2.1";
    link.setUnitChoice(choice);
    QCOMPARE(link.unitBootloader(&bus, &address), 1);
    QCOMPARE(int(bus), 3);
    kemu::unplug(second);
    // The first bootloader is still plugged in, but a chosen port rules it out; there is no
    // falling back to the only one left.
    QCOMPARE(link.unitBootloader(&bus, &address), 0);
    QVERIFY(!link.probe_dfu_bootloader());
    // A serial number names no bootloader.
    choice = UnitChoice();
    choice.serial = 123200417;
    link.setUnitChoice(choice);
    QVERIFY(!link.probe_dfu_bootloader());
    // Looking for bootloaders opens no connection, so it must leave no libusb context behind, even
    // while the link object still exists.
    QCOMPARE(kemu::contextReferences(), 0);
}

// After a restart (a quiet close) only the unit itself is taken back: by
// serial number however many tries it takes, never another one.
void TestApiTransport::quietReconnectTakesOnlyTheUnit()
{
    connectLink();
    // Gives the link the serial number by which it later tells the unit from the other one.
    QCOMPARE(m_commands->readIdentity(), 0);
    m_link->resetConnectAttempts();
    m_link->api_close(true);
    kemu::unplug(m_device);
    auto other = kemu::makeApiDevice(123200099, 2);
    other->setPort("1-5");
    kemu::plug(other);
    for (int i = 0; i < 12; ++i)
        QVERIFY(!m_link->api_connect(true));
    // The other unit may be asked who it is and nothing more: every frame it received is either
    // 0x32 or the identity request.
    for (const Bytes &frame : other->frames())
        QVERIFY(frame[2] == 0x32 || frame[2] == kite::NV_API_CMD_GET_IDENTITY);
    kemu::plug(m_device);
    QVERIFY(m_link->api_connect(true));
    QCOMPARE(m_link->unitPort(), std::string("1-1"));
    m_link->api_close(true);
    QCOMPARE(kemu::contextReferences(), 0);
}

// The same rule for a unit opened with kite_connect. A quiet close leaves the link waiting for the
// unit on port 1-1, so the one on 1-7 is refused; a loud close ends the wait, and 1-7 is then
// accepted.
void TestApiTransport::firstGenerationBackOnItsPort()
{
    kemu::reset();
    auto unit = kemu::makeKiteDevice(1);
    auto other = kemu::makeKiteDevice(2);
    other->setPort("1-7");
    kemu::plug(unit);
    QVERIFY(m_link->kite_connect(false));
    m_link->kite_close(true);
    kemu::unplug(unit);
    kemu::plug(other);
    QVERIFY(!m_link->kite_connect(true));
    kemu::plug(unit);
    QVERIFY(m_link->kite_connect(true));
    QCOMPARE(m_link->unitPort(), std::string("1-1"));
    // Lost for good, any unit is the next one.
    m_link->kite_close(false);
    kemu::unplug(unit);
    QVERIFY(m_link->kite_connect(false));
    QCOMPARE(m_link->unitPort(), std::string("1-7"));
    m_link->kite_close(false);
}

// Another copy's restart stamp holds back an open of whatever unit, not one
// of a chosen unit.
void TestApiTransport::chosenUnitNotHeldBack()
{
    // The callback reports a restart in progress for the whole test, so the later opens succeed
    // because of the unit choice and not because the hold has ended.
    m_link->setRestartHoldBack([] { return true; });
    QVERIFY(!m_link->api_connect(false));
    UnitChoice choice;
    QVERIFY(parseUnitChoice("123200042B", &choice));
    m_link->setUnitChoice(choice);
    QVERIFY(m_link->api_connect(false));
    m_link->api_close(false);
    QVERIFY(parseUnitChoice("1-1", &choice));
    m_link->setUnitChoice(choice);
    QVERIFY(m_link->api_connect(false));
    m_link->api_close(false);
    // Among the refused forms are port numbers 0 and 256, a trailing dash or dot, a second letter
    // after the serial number, and 99999999999, which is beyond the 32-bit limit of 4294967295.
    for (const char *bad : {"", "1-", "1-0", "0", "12x", "123200042BB", "99999999999", "1-2.", "1-256"})
        QVERIFY2(!parseUnitChoice(bad, &choice), bad);
}

// The unit stays claimed while it restarts and is let go when it is lost.
void TestApiTransport::claimHeldThroughRestarts()
{
    connectLink();
    QCOMPARE(m_commands->readIdentity(), 0);
    m_link->resetConnectAttempts();
    // A second claims object plays the other copy of the program. It lives in this same process,
    // which is why the holder's pid is our own.
    UnitClaims other;
    UnitClaims::Holder holder;
    QVERIFY(!other.take(UnitClaims::portKey("1-1"), "", "", &holder));
    QCOMPARE(holder.pid, long(QCoreApplication::applicationPid()));
    QCOMPARE(holder.serial, std::string("123200042B"));
    // A unit is claimed under two keys, its port and its serial number, so it stays recognisable
    // if either one is looked up.
    QVERIFY(!other.take(UnitClaims::serialKey(123200042), "", "", nullptr));
    m_link->api_close(true);
    QVERIFY(!other.take(UnitClaims::portKey("1-1"), "", "", nullptr));
    QVERIFY(m_link->api_connect(true));
    // The loud close gives up both claims, so the other object can now take them. It keeps them to
    // the end of the test, and that makes the next open fail.
    m_link->api_close(false);
    QVERIFY(other.take(UnitClaims::portKey("1-1"), "", "", nullptr));
    QVERIFY(other.take(UnitClaims::serialKey(123200042), "", "", nullptr));
    // Claimed elsewhere, the unit is passed over and that is said.
    QVERIFY(!m_link->api_connect(false));
    QCOMPARE(m_link->unitInUse(), std::string("unit 1-1 is in use by process ")
                                      + std::to_string(QCoreApplication::applicationPid()));
}

// A claim that fails is passed over for the next unit; a unit whose
// interface another program holds is not reset (it could be in the middle
// of that program's upgrade), one that failed otherwise is.
void TestApiTransport::claimRefusedTriesNext_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("reset");
    QTest::newRow("held by another program") << int(LIBUSB_ERROR_BUSY) << false;
    QTest::newRow("access refused") << int(LIBUSB_ERROR_ACCESS) << true;
    QTest::newRow("input/output error") << int(LIBUSB_ERROR_IO) << true;
}

void TestApiTransport::claimRefusedTriesNext()
{
    QFETCH(int, error);
    QFETCH(bool, reset);
    // A second unit with another serial number, so that the identity read at the end tells which
    // of the two was opened.
    auto second = kemu::makeApiDevice(123100077, 1);
    kemu::plug(second);
    m_device->refuseClaims(true, error);
    QVERIFY(m_link->api_connect(true));
    // A unit whose claim was refused must not have received a single frame, while the second one
    // has been talked to.
    QVERIFY(m_device->frames().empty());
    QVERIFY(!second->frames().empty());
    const auto calls = kemu::calls();
    // Searches the recorded libusb calls for a reset. Of the three errors in the table, the busy
    // one alone must not lead to it.
    QCOMPARE(std::any_of(calls.begin(), calls.end(), [](const kemu::UsbCall &c) {
        return c.function == "libusb_reset_device";
    }), reset);
    QCOMPARE(m_commands->readIdentity(), 0);
    QCOMPARE(m_link->modelRecord().serialNumber, 123100077u);
}

void TestApiTransport::closeReleasesEverything_data()
{
    QTest::addColumn<bool>("api");
    QTest::addColumn<int>("interface");
    QTest::newRow("api_close releases interface 1") << true << 1;
    QTest::newRow("kite_close releases interface 0") << false << 0;
}

void TestApiTransport::closeReleasesEverything()
{
    QFETCH(bool, api);
    QFETCH(int, interface);
    // The API unit from init() cannot serve kite_connect, so the bus is emptied and a unit of the
    // other kind is plugged in.
    if (!api) {
        kemu::reset();
        kemu::plug(kemu::makeKiteDevice(1));
    }
    QVERIFY(api ? m_link->api_connect(true) : m_link->kite_connect(true));
    QVERIFY(m_link->isConnected());
    QCOMPARE(m_link->interfaceNumber(), interface);
    QCOMPARE(kemu::openHandles(), 1);
    // Clears the calls of the open, so that the list compared below holds those of the close
    // alone.
    kemu::clearCalls();
    if (api)
        m_link->api_close(true);
    else
        m_link->kite_close(true);
    QVERIFY(!m_link->isConnected());
    QVERIFY(!m_link->deviceHandle());
    QCOMPARE(m_link->interfaceNumber(), -1);
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
    // Released, closed and the reference dropped, in that order.
    QStringList functions;
    for (const kemu::UsbCall &c : kemu::calls())
        functions << QString::fromStdString(c.function);
    QCOMPARE(functions, (QStringList{"libusb_release_interface", "libusb_close", "libusb_exit"}));
    // Both the open and the close were quiet, so the mode is still what it was at the start.
    QCOMPARE(m_link->mode(), int(kite::NoDevice));
}

// A quiet open or close leaves the mode alone; a loud one sets it, and that holds for
// api_close(false) as well as for api_connect(false). The bootloader mode is set in between so
// that the change made by the loud open can be seen.
void TestApiTransport::modeFollowsLoudConnections()
{
    QVERIFY(m_link->api_connect(true));
    QCOMPARE(m_link->mode(), int(kite::NoDevice));
    m_link->api_close(false);
    QCOMPARE(m_link->mode(), int(kite::ApiDevice));
    m_link->setMode(kite::DfuBootloader);
    QVERIFY(m_link->api_connect(false));
    QCOMPARE(m_link->mode(), int(kite::ApiDevice));
    m_link->api_close(true);
    QCOMPARE(m_link->mode(), int(kite::ApiDevice));
}

// ------------------------------------------------------------ image writers

void TestApiTransport::trimmedWriters_data()
{
    QTest::addColumn<int>("fileId");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("sent");

    // Builds an image whose blank tail is exactly blankTail bytes long, because the patterned body
    // has no 0xFF of its own just before it.
    const auto make = [](int size, int blankTail, int seed) {
        const Bytes body = patterned(size_t(size), seed);
        QByteArray image(reinterpret_cast<const char *>(body.data()), size);
        image.replace(size - blankTail, blankTail, QByteArray(blankTail, char(0xFF)));
        return image;
    };
    for (int fileId : {0x2, 0x4}) {
        const char *name = fileId == 0x2 ? "video processor" : "USB driver";
        QTest::addRow("%s: last 512 bytes blank", name) << fileId << make(40000, 512, 1) << 40000 - 512;
        QTest::addRow("%s: no blank tail", name) << fileId << make(30001, 0, 2) << 30001;
        // Trimming this image would leave nothing to send, so the writer sends all 5000 bytes.
        QTest::addRow("%s: all blank is sent whole", name) << fileId << QByteArray(5000, char(0xFF)) << 5000;
        QTest::addRow("%s: one chunk", name) << fileId << make(100, 0, 3) << 100;
    }
}

void TestApiTransport::trimmedWriters()
{
    QFETCH(int, fileId);
    QFETCH(QByteArray, image);
    QFETCH(int, sent);
    const bool video = fileId == 0x2;
    connectLink();

    // The window's timer ticking twice during the erase.
    RecordedProgress report;
    report.erasedSteps = 2;
    const auto *data = reinterpret_cast<const uint8_t *>(image.constData());
    const int rc = video ? m_commands->writeVideoProcessorImage(data, image.size(), report)
                         : m_commands->writeUsbDriverImage(data, image.size(), report);
    QCOMPARE(rc, 0);

    const kemu::ApiDevice::ImageWrite &w = video ? m_device->videoProcessorWrite : m_device->usbDriverWrite;
    QVERIFY(w.ended);
    QCOMPARE(int(w.announced), sent);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(w.data.data()), int(w.data.size())), image.left(sent));
    // Rounds up to whole chunks of 121 bytes: 39488 bytes give 39608 / 121 = 327 chunks, the last
    // one partly filled.
    QCOMPARE(w.chunks, (sent + 120) / 121);
    QCOMPARE(int(w.largestChunk), std::min(sent, 121));

    QCOMPARE(report.timer, (QList<bool>{true, false}));
    // The video processor's erase is measured by the trimmed size, the USB driver's by the whole
    // image. For 40000 bytes with 512 blank, the steps are 39488 / 375 = 105 and 40000 / 60 = 666.
    QCOMPARE(report.timerTotal, video ? sent : image.size());
    QCOMPARE(report.timerStepSize, report.timerTotal / (video ? 375 : 60));
    const QList<Progress> &progress = report.reports;
    QVERIFY(progress.size() >= 2);
    QCOMPARE(progress.first().done, 0);
    QCOMPARE(progress.first().total, qlonglong(video ? sent : image.size()));
    QCOMPARE(progress.last().done, qlonglong(sent));
    QCOMPARE(progress.last().total, qlonglong(sent));
    // Two ticks of the timer, at most the bytes sent. With steps of 105 and 666 the data phase may
    // not report less than 210 or 1332, so the bar does not jump back after the erase.
    const qlonglong erased = std::min<qlonglong>(2LL * report.timerStepSize, sent);
    for (int i = 1; i < progress.size(); ++i) {
        QVERIFY(progress.at(i).done >= progress.at(i - 1).done || i == 1);
        // The last report is left out because it is already pinned to the sent size above.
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
    connectLink();
    Bytes body = patterned(size_t(size), 4);
    // The last 2048 bytes are made blank, or the whole image if it is shorter, as in the row of
    // 1000. The device must still receive all of it, since this writer does not trim.
    std::fill(body.end() - std::min(size, 2048), body.end(), uint8_t(0xFF));
    RecordedProgress report;
    QCOMPARE(m_commands->writeControllerImage(body.data(), size, report), 0);
    const QList<Progress> &progress = report.reports;
    QVERIFY(m_device->controllerWrite.ended);
    QVERIFY(m_device->controllerChecksumOk);
    QCOMPARE(m_device->controllerWrite.data, body);
    QCOMPARE(m_device->controllerWrite.starts, 1);
    QCOMPARE(progress.first().done, 0);
    // The first report has a total of 0, and the real size follows later; the empty timer list
    // below shows that this writer announces no erase.
    QCOMPARE(progress.first().total, 0);
    QCOMPARE(progress.last().done, qlonglong(size));
    QCOMPARE(progress.last().total, qlonglong(size));
    QVERIFY(report.timer.isEmpty());
}

// The writer sends its start command up to seven times. Six silent tries leave one that is
// answered; seven leave none, and the timeout is returned.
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
    connectLink();
    m_device->addFault(fault(kemu::FaultKind::Silent, kite::NV_API_CMD_CONTROLLER_UPGRADE_START, silent));
    const Bytes body = patterned(500, 5);
    RecordedProgress report;
    QCOMPARE(m_commands->writeControllerImage(body.data(), int(body.size()), report), result);
    // The device counts the starts it left unanswered too, so both rows give seven.
    QCOMPARE(m_device->controllerWrite.starts, 7);
    // Image data may follow only an answered start: after seven silent tries, not one byte has
    // been written.
    QCOMPARE(m_device->controllerWrite.data.empty(), result != 0);
}

void TestApiTransport::cancellation_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("result");
    QTest::newRow("video processor stops") << 0 << 1;
    QTest::newRow("USB driver stops") << 1 << 1;
    QTest::newRow("controller is not stopped") << 2 << 0;
}

void TestApiTransport::cancellation()
{
    QFETCH(int, kind);
    QFETCH(int, result);
    connectLink();
    const Bytes body = patterned(200000, 6);
    RecordedProgress report;
    // The first report with data behind it sets the cancel flag, early in an image of 200000 bytes
    // or 1653 chunks.
    report.cancelOnProgress = true;
    const auto *data = body.data();
    const int size = int(body.size());
    int rc;
    if (kind == 0)
        rc = m_commands->writeVideoProcessorImage(data, size, report);
    else if (kind == 1)
        rc = m_commands->writeUsbDriverImage(data, size, report);
    else
        rc = m_commands->writeControllerImage(data, size, report);
    QCOMPARE(rc, result);
    const kemu::ApiDevice::ImageWrite &w = kind == 0 ? m_device->videoProcessorWrite
        : kind == 1                                  ? m_device->usbDriverWrite
                                                     : m_device->controllerWrite;
    // A stopped writer must not send its end command, so the device does not take the partial
    // image as complete.
    QCOMPARE(w.ended, result == 0);
    if (result == 0) {
        QCOMPARE(w.data, body);
    } else {
        // Stopped right after the chunk that followed the cancel.
        QVERIFY(w.data.size() < body.size());
        QVERIFY(!w.data.empty());
        // What did arrive must be the start of the image. The pattern has no 0xFF, so the shorter
        // size comes from the cancel and not from trimming.
        QVERIFY(std::equal(w.data.begin(), w.data.end(), body.begin()));
    }
}

void TestApiTransport::flashRead()
{
    connectLink();
    QCOMPARE(m_commands->apiFlashWriteBegin(0x300000), 0);
    const Bytes region = patterned(1000, 7);
    // The region starts 64 bytes after the address given to the write begin, so the read below
    // also proves that the offset is kept.
    QCOMPARE(m_commands->writeFlashRegion(0x300040, QByteArray(reinterpret_cast<const char *>(region.data()), 1000)), 0);
    // The write session is ended before the read session begins; the misuse counter checked below
    // has to stay at 0 over both.
    QCOMPARE(m_commands->apiFlashWriteEnd(), 0);
    QCOMPARE(m_commands->apiFlashReadBegin(), 0);
    QByteArray out;
    QCOMPARE(m_commands->readFlash(0x300040, 1000, &out), 0);
    QCOMPARE(m_commands->apiFlashReadEnd(), 0);
    QCOMPARE(out, QByteArray(reinterpret_cast<const char *>(region.data()), 1000));
    QCOMPARE(m_device->flashMisuse, 0);
    // 1000 bytes are 16 blocks of 64, the last one partly used.
    const auto frames = m_device->frames();
    // 15 blocks cover 960 bytes and the sixteenth supplies the remaining 40. The literal is a long
    // to match the type count_if returns, since QCOMPARE wants the same type on both sides.
    QCOMPARE(std::count_if(frames.begin(), frames.end(), [](const Bytes &f) { return f[2] == 0x55; }), 16L);
}

void TestApiTransport::flashReadBounds_data()
{
    const uint32_t size = kemu::ApiDevice::FlashSize;
    QTest::addColumn<uint32_t>("address");
    QTest::addColumn<bool>("inside");
    QTest::newRow("last block") << size - 64 << true;
    QTest::newRow("across the end") << size - 32 << false;
    // The address is 0xFFFFFFE0. Adding a block of 64 in 32 bits wraps to 0x20, which would pass a
    // simple check of the end address against the flash size.
    QTest::newRow("wraps past 4 GiB") << uint32_t(0) - 32 << false;
}

void TestApiTransport::flashReadBounds()
{
    QFETCH(uint32_t, address);
    QFETCH(bool, inside);
    connectLink();
    QCOMPARE(m_commands->apiFlashReadBegin(), 0);
    uint8_t block[kite::FlashReadBlock];
    // Outside the flash the device answers with nothing: a short block.
    QCOMPARE(m_commands->apiFlashReadBlock(address, block) == 0, inside);
    QCOMPARE(m_commands->apiFlashReadEnd(), 0);
    // The refused read counts as one misuse, while a proper read leaves the counter at 0.
    QCOMPARE(m_device->flashMisuse, inside ? 0 : 1);
    // The contents are checked for a successful read alone, as the array is not initialised. Flash
    // that was not written reads as 0xFF.
    if (inside)
        QVERIFY(std::all_of(block, block + kite::FlashReadBlock, [](uint8_t b) { return b == 0xFF; }));
}

// Runs the tests under a QCoreApplication, without a display. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestApiTransport)
#include "tst_apitransport.moc"
