// The manager's first-generation transport on the emulated bus: answer
// waits and their timeouts on the virtual clock, the name register's bare
// answer, draining, and what the sends put on the wire.
#include "emulatorteardown.h"
#include "kemu.h"
#include "radioanswers.h"
#include "radioprotocol.h"
#include "scriptdevice.h"

#include <libusb-1.0/libusb.h>

#include <QtTest>

using kemu::Bytes;
using kite::radio::RadioProtocol;
using kite::radio::UsbRadioTransport;

namespace {

// One open first-generation connection to a script device.
struct Link {
    // The members are built in this order, and later ones depend on earlier ones: the transport's
    // lambda captures this and reads handle on each call, and radio takes the transport and
    // appends to log. Because handle is read at call time, the transport can be built before the
    // constructor body has opened anything.
    std::shared_ptr<ScriptDevice> device = ScriptDevice::plugged();
    libusb_device_handle *handle = nullptr;
    UsbRadioTransport transport{[this] { return handle; }};
    std::vector<std::string> log;
    RadioProtocol radio{transport, [this](const std::string &line) { log.push_back(line); }};

    // The script device is already plugged in by the member initialiser, so the open by vendor and
    // product id can find it. If init, open or claim fails, handle stays null; a test that needs
    // the connection checks for that itself.
    Link()
    {
        if (libusb_init(nullptr) == 0) {
            handle = libusb_open_device_with_vid_pid(nullptr, 0x22CA, 0x1111);
            if (handle && libusb_claim_interface(handle, 0) != 0) {
                libusb_close(handle);
                handle = nullptr;
            }
        }
    }
    ~Link()
    {
        // This body runs before the members are destroyed. The interface is released before the
        // handle is closed, and the handle is closed before libusb_exit, as libusb requires.
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        libusb_exit(nullptr);
    }
};

}  // namespace

// Qt Test runs init and cleanup around each data row. Every test keeps its Link as a local, so the
// handle is closed before the teardown check in cleanup.
class TestRadioProtocol : public QObject {
    Q_OBJECT

private slots:
    void init() { kemu::reset(); }
    void cleanup() { KEMU_TEARDOWN(); }

    void answerTimes_data();
    void answerTimes();
    void deviceGoneWhileWaiting();
    void storedLengthIsBoundedByCapacity();
    void refusalIsLogged();
    void bareNameInTwelfthBlock_data();
    void bareNameInTwelfthBlock();
    void drain_data();
    void drain();
    void drainFailure();
    void requestOnTheWire();
    void rawSends_data();
    void rawSends();
};

// When each kind of stream ends the wait, on the virtual clock.
void TestRadioProtocol::answerTimes_data()
{
    QTest::addColumn<QList<Bytes>>("blocks");
    QTest::addColumn<QList<int>>("delays");  // ms after the wait starts
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("elapsed");

    const Bytes side = answer(0x7A, {0x01});
    QTest::newRow("silence") << QList<Bytes>{} << QList<int>{} << -1 << 10000;
    // Empty reads neither end the wait nor count as an answer: the reads at 0 and 400 ms are
    // passed over and the frame at 800 ms succeeds.
    QTest::newRow("zero-length reads first") << QList<Bytes>{{}, {}, side} << QList<int>{0, 400, 800} << 0 << 800;
    QTest::newRow("just in time") << QList<Bytes>{side} << QList<int>{9999} << 0 << 9999;
    QTest::newRow("too late") << QList<Bytes>{side} << QList<int>{10001} << -1 << 10000;
    QTest::newRow("half a frame, then silence")
        << QList<Bytes>{Bytes(side.begin(), side.begin() + 5)} << QList<int>{100} << -1 << 10000;
    // The deadline counts from the start of the wait, not from the last bytes received. The rest
    // comes 10400 ms after the first part, at 10500, but the wait has already ended at 10000.
    QTest::newRow("header cut, rest late")
        << QList<Bytes>{Bytes(side.begin(), side.begin() + 5), Bytes(side.begin() + 5, side.end())}
        << QList<int>{100, 10500} << -1 << 10000;
    QList<Bytes> chatter;
    QList<int> times;
    // Eighty blocks, at 0 to 19750 ms, keep data coming well past the limit. A timeout restarted
    // by each read would run beyond 10000 ms and fail this row.
    for (int t = 0; t < 20000; t += 250) {
        chatter << Bytes{0xB7, 0xBB, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7};
        times << t;
    }
    QTest::newRow("a radio that never stops talking") << chatter << times << -1 << 10000;
}

void TestRadioProtocol::answerTimes()
{
    QFETCH(QList<Bytes>, blocks);
    QFETCH(QList<int>, delays);
    QFETCH(int, result);
    QFETCH(int, elapsed);

    Link link;
    QVERIFY(link.handle);
    for (int i = 0; i < blocks.size(); ++i)
        link.device->push(blocks[i], uint32_t(delays[i]));
    const int64_t start = kemu::nowMs();
    uint8_t buf[16] = {};
    // A value no call should leave behind, so the last check proves that a failed wait sets the
    // length to 0.
    int length = -5;
    QCOMPARE(link.radio.kite_recv_cmd(0x7A, buf, sizeof buf, &length, 10), result);
    QCOMPARE(int(kemu::nowMs() - start), elapsed);
    QCOMPARE(length, result == 0 ? 1 : 0);
}

void TestRadioProtocol::deviceGoneWhileWaiting()
{
    Link link;
    QVERIFY(link.handle);
    // The scheduled callback holds only a weak pointer, so it does not keep the device alive and
    // does nothing if the device is already gone.
    std::weak_ptr<kemu::Device> device = link.device;
    kemu::at(700, [device] {
        if (auto d = device.lock())
            kemu::unplug(d);
    });
    uint8_t buf[4];
    int length = 0;
    QCOMPARE(link.radio.kite_recv_cmd(0x7A, buf, sizeof buf, &length, 10), int(LIBUSB_ERROR_NO_DEVICE));
}

void TestRadioProtocol::storedLengthIsBoundedByCapacity()
{
    Link link;
    link.device->push(answer(0xE2, {1, 2, 3, 4, 5}));
    // The call is told the capacity is 2 although the array holds 4. The 0xEE bytes behind it
    // reveal any write past that capacity.
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int length = 0;
    QCOMPARE(link.radio.kite_recv_cmd(0xE2, buf, 2, &length, 10), 0);
    QCOMPARE(length, 2);
    QCOMPARE(Bytes(buf, buf + 4), (Bytes{1, 2, 0xEE, 0xEE}));
}

void TestRadioProtocol::refusalIsLogged()
{
    Link link;
    link.device->push(answer(0x03, {}, 2));
    const int64_t start = kemu::nowMs();
    uint8_t buf[4];
    int length = 0;
    QCOMPARE(link.radio.kite_recv_cmd(0x03, buf, sizeof buf, &length, 10), -1);
    // A timeout also returns -1, so the unmoved clock is what shows that the refusal ended the
    // wait at once.
    QCOMPARE(kemu::nowMs(), start);
    QCOMPARE(link.log, std::vector<std::string>{"NAK response\n"});
}

// Eleven blocks without the answer, then the name register's bare form.
void TestRadioProtocol::bareNameInTwelfthBlock_data()
{
    QTest::addColumn<Bytes>("twelfth");
    QTest::addColumn<int>("result");
    QTest::addColumn<Bytes>("name");

    Bytes name(30, 0);
    for (int i = 0; i < 6; ++i)
        name[size_t(i)] = uint8_t('A' + i);
    // Four header bytes and 30 name bytes, with the name's length in the fourth: 00 00 00 1E, then
    // ABCDEF and 24 zeros. The zeros count as part of the returned name.
    Bytes bare(4 + name.size(), 0x00);
    bare[3] = 30;
    std::copy(name.begin(), name.end(), bare.begin() + 4);
    QTest::newRow("name") << bare << 0 << name;
    // The length byte is 0, so the two bytes after it are ignored and the call succeeds with an
    // empty name.
    QTest::newRow("empty") << Bytes{0x00, 0x00, 0x00, 0x00, 28, 0x5A} << 0 << Bytes{};
    Bytes bad = bare;
    // Index 8 is name byte 4, the 'E', after the four header bytes. One control character there is
    // enough to reject the whole name.
    bad[8] = 0x1B;
    QTest::newRow("control byte") << bad << -1 << Bytes{};
    // Not the bare form: the wait goes on until the timeout.
    QTest::newRow("not bare") << Bytes{0x00, 0x00, 0x01, 30} << -1 << Bytes{};
}

void TestRadioProtocol::bareNameInTwelfthBlock()
{
    QFETCH(Bytes, twelfth);
    QFETCH(int, result);
    QFETCH(Bytes, name);

    Link link;
    for (int i = 0; i < 11; ++i)
        link.device->push(Bytes{0x00, 0x00, 0x00, 30, uint8_t(i)});  // only the 12th counts
    link.device->push(twelfth);
    uint8_t buf[30];
    int length = -1;
    QCOMPARE(link.radio.kite_recv_name(0x1D, buf, sizeof buf, &length, 10), result);
    if (result == 0) {
        QCOMPARE(length, int(name.size()));
        QCOMPARE(Bytes(buf, buf + length), name);
    }
}

void TestRadioProtocol::drain_data()
{
    QTest::addColumn<int>("waiting");  // stale blocks queued
    QTest::addColumn<bool>("leftOver");
    QTest::newRow("idle") << 0 << false;
    QTest::newRow("stale answers") << 5 << false;
    // Ten blocks more than the drain may read, so some must remain. Reaching the bound still
    // returns 0, and without the final silent read no time passes.
    QTest::newRow("never silent: bounded") << kite::radio::DrainMaxReads + 10 << true;
}

void TestRadioProtocol::drain()
{
    QFETCH(int, waiting);
    QFETCH(bool, leftOver);

    Link link;
    for (int i = 0; i < waiting; ++i)
        link.device->push(answer(0x7A, {uint8_t(i)}));
    const int64_t start = kemu::nowMs();
    QCOMPARE(link.radio.kite_clear_cmd(), 0);
    QCOMPARE(link.device->hasInAt(kemu::nowMs()), leftOver);
    // The drain ends with one read that times out after a second.
    QCOMPARE(int(kemu::nowMs() - start), leftOver ? 0 : 1000);
}

void TestRadioProtocol::drainFailure()
{
    Link link;
    kemu::unplug(link.device);
    QCOMPARE(link.radio.kite_clear_cmd(), int(LIBUSB_ERROR_NO_DEVICE));
}

void TestRadioProtocol::requestOnTheWire()
{
    Link link;
    const uint8_t id[3] = {0x02, 0x69, 0x01};
    QCOMPARE(link.radio.kite_send_cmd(0x03, id, 3, 10), 0);
    QCOMPARE(link.radio.kite_send_cmd(0x7A, nullptr, 0, 10), 0);
    // The length travels in one byte, so 256 cannot be expressed. The call must fail before
    // sending: only two transfers are expected below.
    const uint8_t big[256] = {};
    QCOMPARE(link.radio.kite_send_cmd(0x03, big, 256, 10), int(LIBUSB_ERROR_INVALID_PARAM));
    // The last byte is the XOR of all bytes before it: AA^BB is 11, and 11^03^03^02^69^01 gives
    // 7B. The empty request gives 11^7A^00, which is 6B.
    QCOMPARE(link.device->outTransfers(),
             (std::vector<Bytes>{{0xAA, 0xBB, 0x03, 0x03, 0x02, 0x69, 0x01, 0x7B}, {0xAA, 0xBB, 0x7A, 0x00, 0x6B}}));
}

void TestRadioProtocol::rawSends_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("passThrough");
    QTest::addColumn<QList<int>>("transfers");
    // Through the pass-through, a length that is a multiple of 64 is followed by an empty
    // transfer. 500 is 7 * 64 + 52, so it ends in a short packet and needs none.
    QTest::newRow("64 through the pass-through") << 64 << true << QList<int>{64, 0};
    QTest::newRow("64 directly") << 64 << false << QList<int>{64};
    QTest::newRow("63 through the pass-through") << 63 << true << QList<int>{63};
    QTest::newRow("128 through the pass-through") << 128 << true << QList<int>{128, 0};
    QTest::newRow("500 through the pass-through") << 500 << true << QList<int>{500};
}

void TestRadioProtocol::rawSends()
{
    QFETCH(int, length);
    QFETCH(bool, passThrough);
    QFETCH(QList<int>, transfers);

    Link link;
    Bytes data(static_cast<size_t>(length));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    link.radio.setPassThrough(passThrough);
    QCOMPARE(link.radio.kite_send_raw(data.data(), length, 10), 0);
    const std::vector<Bytes> out = link.device->outTransfers();
    QList<int> sizes;
    for (const Bytes &t : out)
        sizes << int(t.size());
    QCOMPARE(sizes, transfers);
    // The size check above returns from the test on a mismatch, so out has at least one transfer
    // here.
    QCOMPARE(out.front(), data);
}

QTEST_APPLESS_MAIN(TestRadioProtocol)
#include "tst_radioprotocol.moc"
