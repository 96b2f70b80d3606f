// The device models at the byte level: API frames, first-generation frames
// and answer blocks, the pass-through, and the faults.
#include "emulatorteardown.h"
#include "api_device.h"
#include "kemu.h"
#include "kite_device.h"
#include "usbhost.h"

#include <QtTest>

using kemu::Bytes;
using kemu::Fault;
using kemu::FaultKind;
// Lets QVariant carry Bytes, which the Bytes columns and QFETCH of the data-driven tests depend
// on. It has to stand before the first such use.
Q_DECLARE_METATYPE(Bytes)

static Bytes text(const char *t)
{
    // The length comes from strlen, so the terminating zero is left out and a zero byte inside the
    // literal would cut the image short.
    return Bytes(t, t + strlen(t));
}

namespace {

// Builds a whole API frame of 7 + payloadLen bytes: two fixed head bytes, the command, the payload
// length with its high byte first, the payload and two closing zeros. The length field has 16
// bits, so a payload above 65535 bytes would be announced with a wrapped length.
Bytes apiRequest(uint8_t cmd, size_t payloadLen = 0)
{
    Bytes f{0x12, 0x34, cmd, uint8_t(payloadLen >> 8), uint8_t(payloadLen)};
    // The pattern 1, 8, 15, ... repeats only after 256 bytes, so a piece of 64 bytes that is lost,
    // doubled or swapped shows when the reassembled frame is compared.
    for (size_t i = 0; i < payloadLen; i++)
        f.push_back(uint8_t(i * 7 + 1));
    // The two closing bytes are not counted in the length field. Only requests have them; the
    // answers compared below end with their payload.
    f.push_back(0);
    f.push_back(0);
    return f;
}

// AA BB cmd L payload xor, built by hand so the model's own builder is not
// trusted here.
Bytes kiteRequest(uint8_t cmd, Bytes payload = {})
{
    // The length is a single byte, so the payload must not exceed 255 bytes.
    Bytes f{0xAA, 0xBB, cmd, uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    // The checksum covers everything before it, the AA BB head included. For 0x7A without payload:
    // AA ^ BB = 11, 11 ^ 7A = 6B, and the zero length changes nothing, so the frame is AA BB 7A 00
    // 6B.
    uint8_t x = 0;
    for (uint8_t b : f)
        x ^= b;
    f.push_back(x);
    return f;
}

// The library's view of a stream of blocks: 2 head bytes and 1 tail byte off.
Bytes blockData(const std::vector<Bytes> &blocks)
{
    Bytes out;
    // Each block needs at least 3 bytes, or the two iterators would cross. A block of exactly 3
    // bytes adds nothing.
    for (const Bytes &b : blocks)
        out.insert(out.end(), b.begin() + 2, b.end() - 1);
    return out;
}

// Collects transfers in order until a read returns anything but 0. Silence and a lost device end
// the loop alike and the status is dropped, so tests that care about the reason call read
// themselves. The timeout applies to each read, not to the whole loop.
std::vector<Bytes> readAll(UsbHost &host, int capacity, unsigned timeout)
{
    std::vector<Bytes> got;
    Bytes in;
    while (host.read(&in, capacity, timeout) == 0)
        got.push_back(in);
    return got;
}

}  // namespace

class TestEmuModels : public QObject {
    Q_OBJECT

private slots:
    void init() { kemu::reset(); }
    void cleanup() { KEMU_TEARDOWN(); }

    void apiPingAtByteLevel();
    void apiIdentity();
    void apiReassembly_data();
    void apiReassembly();
    void apiUnknownCommandGetsNoAnswer();
    void kiteQueries_data();
    void kiteQueries();
    void kiteBadChecksumIgnored();
    void kiteSplitAnswer();
    void faults_data();
    void faults();
    void lateAnswer();
    void faultTimesCountDown();
    void leaveTheBus_data();
    void leaveTheBus();
    void passThrough();
    void radioRequests_data();
    void radioRequests();
    void traceBlocksBeforeAnswers();
    void bareNameAnswers();
    void eraseDoneWithStart();
    void imageVersion_data();
    void imageVersion();
    void installedAtNextStart_data();
    void installedAtNextStart();
};

void TestEmuModels::apiPingAtByteLevel()
{
    auto dev = kemu::makeApiDevice(123200042, 2);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    host.sendPieces(apiRequest(0x00));
    // outTransfers() holds what arrived on the wire and frames() what was put together from it.
    // This request of 7 bytes fits one transfer, so the two records agree.
    QCOMPARE(dev->outTransfers(), (std::vector<Bytes>{{0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00}}));
    QCOMPARE(dev->frames(), dev->outTransfers());
    Bytes in;
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00}));
    // The second read must time out, which shows that one request brings exactly one answer.
    QCOMPARE(host.read(&in, 1024, 100), int(LIBUSB_ERROR_TIMEOUT));
}

void TestEmuModels::apiIdentity()
{
    auto dev = kemu::makeApiDevice(123456, 7);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    // The payload is the device number with its low byte first, then the second constructor
    // argument. 123456 is 0x0001E240, hence 40 E2 01 00, followed by 07; the length 00 05 in front
    // has its high byte first.
    host.sendPieces(apiRequest(0x02));
    Bytes in;
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x02, 0x00, 0x05, 0x40, 0xE2, 0x01, 0x00, 0x07}));

    // A short read leaves the rest for the next one.
    dev->deviceNumber = 0x01020304;
    // The number was changed after plugging in, so this also shows that the answer is built from
    // the current field. Of its 10 bytes the first read takes 6 and the next gets the other 4.
    host.sendPieces(apiRequest(0x02));
    QCOMPARE(host.read(&in, 6, 1000), 0);
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x02, 0x00, 0x05, 0x04}));
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(in, (Bytes{0x03, 0x02, 0x01, 0x07}));
}

void TestEmuModels::apiReassembly_data()
{
    QTest::addColumn<int>("payload");
    QTest::addColumn<QList<int>>("pieces");
    // The frame adds 7 bytes to the payload: 57 gives 64, 58 gives 65 and 121 gives 128. When the
    // total is a multiple of 64 the last piece is full, so a zero-length transfer follows to mark
    // the end.
    QTest::newRow("57 bytes: one full piece and a ZLP") << 57 << QList<int>{64, 0};
    QTest::newRow("58 bytes: 64 + 1") << 58 << QList<int>{64, 1};
    QTest::newRow("121 bytes: two full pieces and a ZLP") << 121 << QList<int>{64, 64, 0};
}

void TestEmuModels::apiReassembly()
{
    QFETCH(int, payload);
    QFETCH(QList<int>, pieces);

    auto dev = kemu::makeApiDevice(123200042, 2);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    Bytes request = apiRequest(0x00, size_t(payload));

    // Piece by piece: no answer before the last byte of the frame.
    Bytes in;
    size_t off = 0;
    for (int size : pieces) {
        // Uses send for each piece instead of sendPieces, so that the test can look for an early
        // answer between two pieces.
        host.send(Bytes(request.begin() + long(off), request.begin() + long(off + size_t(size))));
        off += size_t(size);
        // Checked only while frame bytes are missing. With 58 bytes of payload the first piece
        // leaves off at 64 of 65 and the read must time out; with 57 the first piece already
        // completes the 64 bytes, so only the empty piece is left and no check is made.
        if (off < request.size())
            QCOMPARE(host.read(&in, 1024, 10), int(LIBUSB_ERROR_TIMEOUT));
    }
    // Guards the table itself: the pieces of a row must add up to the whole request, or the checks
    // after this would test a partial frame.
    QCOMPARE(off, request.size());
    // The empty transfer counts as well, so the 57-byte row records two transfers but a single
    // frame.
    QCOMPARE(int(dev->outTransfers().size()), pieces.size());
    QCOMPARE(dev->frames(), std::vector<Bytes>{request});
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00}));
    QVERIFY(dev->badFrames().empty());
}

void TestEmuModels::apiUnknownCommandGetsNoAnswer()
{
    auto dev = kemu::makeApiDevice(123200042, 2);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    host.sendPieces(apiRequest(0x7E));
    Bytes in;
    QCOMPARE(host.read(&in, 1024, 1000), int(LIBUSB_ERROR_TIMEOUT));
    // The command is well formed, so it is recorded as unknown and simply left without an answer;
    // the host sees only a timeout.
    QCOMPARE(dev->unknownCommands(), std::vector<int>{0x7E});
    // The link still works afterwards.
    host.sendPieces(apiRequest(0x00));
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(int(in[2]), 0x00);
}

void TestEmuModels::kiteQueries_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("side");
    QTest::addColumn<Bytes>("version");
    QTest::addColumn<Bytes>("payload");
    QTest::newRow("side TX") << 0x7A << 1 << Bytes{1, 2, 3} << Bytes{1};
    QTest::newRow("side RX") << 0x7A << 2 << Bytes{1, 2, 3} << Bytes{2};
    QTest::newRow("app version") << 0xE2 << 1 << Bytes{4, 17, 250} << Bytes{4, 17, 250};
}

void TestEmuModels::kiteQueries()
{
    QFETCH(int, cmd);
    QFETCH(int, side);
    QFETCH(Bytes, version);
    QFETCH(Bytes, payload);

    auto dev = kemu::makeKiteDevice(uint8_t(side));
    // Copies into the model's own array without a bounds check, so a row must not list more bytes
    // than the version holds.
    std::copy(version.begin(), version.end(), dev->radio.appVersion.begin());
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    Bytes request = kiteRequest(uint8_t(cmd));
    QCOMPARE(request.size(), size_t(5));
    QCOMPARE(host.send(request), 0);
    QCOMPARE(dev->frames(), std::vector<Bytes>{request});

    Bytes in;
    QCOMPARE(host.read(&in, 64, 1000), 0);
    // 2 head bytes, the answer frame, 1 tail byte that is neither 0 nor '$'.
    Bytes frame{0x00, 0x24, 0x01, 0x00, 0x00, uint8_t(cmd), 0x00, uint8_t(payload.size())};
    // The header has 8 bytes: 00 24, the type, two zeros, the command, a zero and the payload
    // length. The side answer is therefore 9 bytes long, or 12 with block framing, and the version
    // answer 11, or 14 with framing.
    frame.insert(frame.end(), payload.begin(), payload.end());
    QCOMPARE(in.size(), frame.size() + 3);
    QCOMPARE(in[0], uint8_t(0));
    QCOMPARE(in[1], uint8_t(0));
    QCOMPARE(blockData({in}), frame);
    // Those two values open an answer frame (00 24), so a tail byte equal to either could pass for
    // the start of a new header if it were left in the stream.
    QVERIFY(in.back() != 0x00 && in.back() != '$');
}

void TestEmuModels::kiteBadChecksumIgnored()
{
    auto dev = kemu::makeKiteDevice(1);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    Bytes bad = kiteRequest(0x7A);
    // Flips one bit of the right checksum, 6B to 6A. The frame is still complete, so it must land
    // in badFrames() and not in frames().
    bad.back() ^= 0x01;
    QCOMPARE(host.send(bad), 0);
    Bytes in;
    QCOMPARE(host.read(&in, 64, 1000), int(LIBUSB_ERROR_TIMEOUT));
    QCOMPARE(dev->badFrames(), std::vector<Bytes>{bad});
    QVERIFY(dev->frames().empty());
    // The next good frame is answered.
    QCOMPARE(host.send(kiteRequest(0x7A)), 0);
    QCOMPARE(host.read(&in, 64, 1000), 0);
    // Skips the 2 head bytes of the block; the command sits at index 5 of the frame.
    QCOMPARE(int(in[2 + 5]), 0x7A);
}

void TestEmuModels::kiteSplitAnswer()
{
    auto dev = kemu::makeKiteDevice(1);
    dev->radio.appVersion = {{9, 8, 7}};
    Fault f;
    f.kind = FaultKind::Split;
    f.code = 0xE2;
    f.splitAt = 6;  // the header ends in the second block, the payload in the third
    dev->addFault(f);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    QCOMPARE(host.send(kiteRequest(0xE2)), 0);
    std::vector<Bytes> blocks = readAll(host, 64, 100);
    // The first block carries 00 24 01 00 00 E2, the second 00 03 and the payload 9 8 7. The
    // length byte is only in the second block, so a host has to join blocks before it knows how
    // much to expect.
    QCOMPARE(int(blocks.size()), 2);  // 11 frame bytes in pieces of 6
    for (const Bytes &b : blocks) {
        QVERIFY(b.size() <= 6 + 3);
        QCOMPARE(b[0], uint8_t(0));
        QCOMPARE(b[1], uint8_t(0));
    }
    QCOMPARE(blockData(blocks), (Bytes{0x00, 0x24, 0x01, 0x00, 0x00, 0xE2, 0x00, 0x03, 9, 8, 7}));
}

// Faults that change what comes before or instead of the answer, on both
// protocols: the reads until silence, compared with what the host expects.
void TestEmuModels::faults_data()
{
    QTest::addColumn<bool>("api");
    QTest::addColumn<int>("kind");
    // One number whose meaning depends on the kind: the code of the extra answer, the size of a
    // split piece or the announced length. Kinds that need no number get 0.
    QTest::addColumn<int>("arg");
    QTest::addColumn<QList<Bytes>>("expected");  // API: whole transfers; first generation: block data

    // Must equal the stale bytes that faults() gives the API device.
    const Bytes stale{0x55, 0x66, 0x77};
    QTest::newRow("api: other code first") << true << int(FaultKind::OtherCodeFirst) << 0x10
                                           << QList<Bytes>{{0x12, 0x34, 0x10, 0x00, 0x00},
                                                           {0x12, 0x34, 0x02, 0x00, 0x05, 0x40, 0xE2, 0x01, 0x00, 0x07}};
    QTest::newRow("api: stale before") << true << int(FaultKind::StaleBefore) << 0
                                       << QList<Bytes>{stale,
                                                       {0x12, 0x34, 0x02, 0x00, 0x05, 0x40, 0xE2, 0x01, 0x00, 0x07}};
    // The length field and the payload change together: 3 keeps the first three of the five
    // payload bytes, while 7 in the next row adds two zeros.
    QTest::newRow("api: wrong length") << true << int(FaultKind::WrongLength) << 3
                                       << QList<Bytes>{{0x12, 0x34, 0x02, 0x00, 0x03, 0x40, 0xE2, 0x01}};
    QTest::newRow("api: wrong length padded") << true << int(FaultKind::WrongLength) << 7
                                              << QList<Bytes>{{0x12, 0x34, 0x02, 0x00, 0x07, 0x40, 0xE2, 0x01, 0x00,
                                                               0x07, 0x00, 0x00}};
    // The 10-byte answer goes out as 4 + 4 + 2 bytes, which parts the two bytes of the length
    // field as well.
    QTest::newRow("api: split") << true << int(FaultKind::Split) << 4
                                << QList<Bytes>{{0x12, 0x34, 0x02, 0x00}, {0x05, 0x40, 0xE2, 0x01}, {0x00, 0x07}};
    QTest::newRow("api: silent") << true << int(FaultKind::Silent) << 0 << QList<Bytes>{};
    QTest::newRow("kite: other code first")
        << false << int(FaultKind::OtherCodeFirst) << 0xE2
        << QList<Bytes>{{0x00, 0x24, 0x01, 0x00, 0x00, 0xE2, 0x00, 0x00}, {0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x01, 0x02}};
    // The stale block is 00 00 66 5A; with its head and tail taken off only 66 is left, too short
    // to be a frame.
    QTest::newRow("kite: stale before") << false << int(FaultKind::StaleBefore) << 0
                                        << QList<Bytes>{{0x66}, {0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x01, 0x02}};
    // A refusal differs from a normal answer in the type byte, 2 instead of 1, and has no payload.
    QTest::newRow("kite: nak") << false << int(FaultKind::Nak) << 0
                               << QList<Bytes>{{0x00, 0x24, 0x02, 0x00, 0x00, 0x7A, 0x00, 0x00}};
    QTest::newRow("kite: wrong length") << false << int(FaultKind::WrongLength) << 0
                                        << QList<Bytes>{{0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x00}};
    QTest::newRow("kite: silent") << false << int(FaultKind::Silent) << 0 << QList<Bytes>{};
    QTest::newRow("kite: foreign block first")
        << false << int(FaultKind::Foreign) << 1
        << QList<Bytes>{{0xB7, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54},
                        {0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x01, 0x02}};
    // The length byte reads 8E although no payload follows. A host that took it as a count would
    // wait for 142 bytes that are not sent.
    QTest::newRow("kite: empty length form") << false << int(FaultKind::EmptyLength) << 0
                                             << QList<Bytes>{{0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x8E}};
}

void TestEmuModels::faults()
{
    QFETCH(bool, api);
    QFETCH(int, kind);
    QFETCH(int, arg);
    QFETCH(QList<Bytes>, expected);

    Fault f;
    f.kind = FaultKind(kind);
    // The fault is tied to the very command this test sends: 0x02 for the API device, 0x7A for the
    // radio.
    f.code = api ? 0x02 : 0x7A;
    // The same number goes into three fields and the kind decides which one counts. In the rows
    // with a wrong length of 3 or 7 splitAt is set too, yet the answer is expected in one
    // transfer.
    f.otherCode = arg;
    f.splitAt = size_t(arg);
    f.length = arg;
    // Stale input: a whole transfer for the API, a framed block for the radio.
    f.stale = {api ? Bytes{0x55, 0x66, 0x77} : Bytes{0x00, 0x00, 0x66, 0x5A}};

    std::shared_ptr<kemu::Device> dev;
    UsbHost host;
    if (api) {
        dev = kemu::makeApiDevice(123456, 7);
        dev->addFault(f);
        kemu::plug(dev);
        QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
        host.sendPieces(apiRequest(0x02));
    } else {
        dev = kemu::makeKiteDevice(2);
        dev->addFault(f);
        kemu::plug(dev);
        QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
        host.send(kiteRequest(0x7A));
    }
    // A capacity of 1024 takes each transfer whole, so the list also checks where one transfer
    // ends and the next begins. The silent rows must give an empty list.
    std::vector<Bytes> got = readAll(host, 1024, 500);
    if (!api)
        for (Bytes &b : got)
            b = blockData({b});
    QCOMPARE(QList<Bytes>(got.begin(), got.end()), expected);
}

void TestEmuModels::lateAnswer()
{
    auto dev = kemu::makeApiDevice(123200042, 2);
    Fault f;
    f.kind = FaultKind::Late;
    f.code = 0x00;
    f.delayMs = 1500;
    dev->addFault(f);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    // Taken before the request goes out, because the delay of the answer is measured from there.
    int64_t sent = kemu::nowMs();
    host.sendPieces(apiRequest(0x00));
    Bytes in;
    QCOMPARE(host.read(&in, 1024, 1000), int(LIBUSB_ERROR_TIMEOUT));
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    // The first read uses up 1000 ms and the second waits the remaining 500. The exact match is
    // possible because time here is the emulator's own clock, moved on by the waiting reads.
    QCOMPARE(kemu::nowMs() - sent, int64_t(1500));
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00}));
}

void TestEmuModels::faultTimesCountDown()
{
    auto dev = kemu::makeApiDevice(123200042, 2);
    Fault f;
    f.kind = FaultKind::Silent;
    // No code is set, so the fault matches both commands used below. The first two requests use it
    // up and the last two are answered.
    f.times = 2;
    dev->addFault(f);  // every command, twice
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    QList<int> results;
    Bytes in;
    for (int i = 0; i < 4; i++) {
        host.sendPieces(apiRequest(i % 2 ? 0x02 : 0x00));
        results << host.read(&in, 1024, 1000);
    }
    QCOMPARE(results, (QList<int>{LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT, 0, 0}));

    // `after` lets that many answers to its code out first; other codes do
    // not count.
    dev->clearFaults();
    f.code = 0x00;
    f.times = 1;
    f.after = 2;
    dev->addFault(f);
    results.clear();
    // The first 0x00 is let through, 0x02 is not counted, and the next 0x00 is the second one let
    // through. The third 0x00 meets the fault, which is then spent, so the last is answered. If
    // 0x02 counted, the timeout would come one request earlier.
    for (int code : {0x00, 0x02, 0x00, 0x00, 0x00}) {
        host.sendPieces(apiRequest(uint8_t(code)));
        results << host.read(&in, 1024, 1000);
    }
    QCOMPARE(results, (QList<int>{0, 0, 0, LIBUSB_ERROR_TIMEOUT, 0}));
}

void TestEmuModels::leaveTheBus_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("backAfter");  // -1: never
    QTest::newRow("unplug") << int(FaultKind::Unplug) << -1;
    QTest::newRow("restart") << int(FaultKind::Restart) << 4000;
}

void TestEmuModels::leaveTheBus()
{
    QFETCH(int, kind);
    QFETCH(int, backAfter);

    auto dev = kemu::makeKiteDevice(1);
    Fault f;
    f.kind = FaultKind(kind);
    f.code = 0xE2;
    // The delay is unsigned, so the -1 that stands for never is raised to 0 first; otherwise it
    // would wrap to a huge value.
    f.delayMs = uint32_t(std::max(backAfter, 0));
    dev->addFault(f);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    QCOMPARE(host.send(kiteRequest(0x7A)), 0);  // other codes are unaffected
    Bytes in;
    QCOMPARE(host.read(&in, 64, 1000), 0);
    QCOMPARE(host.send(kiteRequest(0xE2)), 0);  // delivered, then the device is gone
    QVERIFY(!dev->plugged());
    // The host must learn that the device is gone, not merely that it is silent, so a timeout
    // would be wrong here.
    QCOMPARE(host.read(&in, 64, 1000), int(LIBUSB_ERROR_NO_DEVICE));
    // The old handle belongs to the device that left. After the return the test opens it anew
    // rather than going on with this one.
    host.close();
    // 3000 ms falls short of the 4000 ms the restart takes, and the next 1000 ms completes them.
    // The same two waits show that an unplugged device stays away.
    kemu::advance(3000);
    QVERIFY(!dev->plugged());
    kemu::advance(1000);
    QCOMPARE(dev->plugged(), backAfter >= 0);
    if (backAfter >= 0) {
        QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
        QCOMPARE(host.send(kiteRequest(0x7A)), 0);
        QCOMPARE(host.read(&in, 64, 1000), 0);
    }
}

void TestEmuModels::passThrough()
{
    auto dev = kemu::makeApiDevice(123100042, 2);
    // QVERIFY leaves the test when the pointer is null, so the accesses to the radio that follow
    // do not dereference it.
    QVERIFY(dev->radio);
    dev->radio->side = 2;
    dev->radio->appVersion = {{5, 6, 7}};
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    Bytes in;

    // Radio frames before the switch are not for the radio.
    host.send(kiteRequest(0x7A));
    QCOMPARE(host.read(&in, 64, 500), int(LIBUSB_ERROR_TIMEOUT));

    // The command that turns the pass-through on is still answered in API framing; only what is
    // sent afterwards reaches the radio.
    host.sendPieces(apiRequest(0x31));
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x31, 0x00, 0x00}));
    QVERIFY(dev->passThrough);

    // Through the pass-through every byte of a block is frame data.
    host.send(kiteRequest(0xE2));
    QCOMPARE(host.read(&in, 64, 1000), 0);
    QCOMPARE(in, (Bytes{0x00, 0x24, 0x01, 0x00, 0x00, 0xE2, 0x00, 0x03, 5, 6, 7}));
    host.send(kiteRequest(0x7A));
    QCOMPARE(host.read(&in, 64, 1000), 0);
    QCOMPARE(in, (Bytes{0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x01, 2}));

    // An API frame is still recognised while the pass-through is on, which is how the host gets
    // out of it again.
    host.sendPieces(apiRequest(0x32));
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x32, 0x00, 0x00}));
    QVERIFY(!dev->passThrough);
    host.sendPieces(apiRequest(0x00));
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    QCOMPARE(in, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00}));

    // The record keeps the order of both kinds of frames.
    std::vector<Bytes> frames = dev->frames();
    // The five are 0x31, 0xE2, 0x7A, 0x32 and the closing ping. The 0x7A sent before the switch is
    // not among them, so the record also shows that it was not taken as a frame.
    QCOMPARE(frames.size(), size_t(5));
    QCOMPARE(frames[0], apiRequest(0x31));
    QCOMPARE(frames[1], kiteRequest(0xE2));
    QCOMPARE(frames[2], kiteRequest(0x7A));
    QCOMPARE(frames[3], apiRequest(0x32));
}

// Requests to the radio in turn, each with the payload of its answer
// (empty list: no answer; a refusal is marked by type 2).
void TestEmuModels::radioRequests_data()
{
    QTest::addColumn<QList<Bytes>>("requests");  // cmd, then the payload
    QTest::addColumn<QList<Bytes>>("answers");   // type, cmd, then the payload

    // For command 0x03 the payload starts with 02 to read or 01 to write, then the parameter
    // number with its low byte first. The answer repeats these three bytes, and a read adds the
    // value: parameter 0x0001 holds 01.
    QTest::newRow("parameter read")
        << QList<Bytes>{{0x03, 0x02, 0x01, 0x00}} << QList<Bytes>{{1, 0x03, 0x02, 0x01, 0x00, 0x01}};
    QTest::newRow("unknown parameter is refused")
        << QList<Bytes>{{0x03, 0x02, 0x34, 0x12}} << QList<Bytes>{{2, 0x03}};
    QTest::newRow("region written under 0x58 reads back under 0x57")
        << QList<Bytes>{{0x03, 0x01, 0x58, 0x00, 0x0F}, {0x03, 0x02, 0x57, 0x00}}
        << QList<Bytes>{{1, 0x03, 0x01, 0x58, 0x00}, {1, 0x03, 0x02, 0x57, 0x00, 0x0F}};
    // The leading 01 of the written value is dropped on reading: 01 95 99 goes in and 95 99 comes
    // back.
    QTest::newRow("channels written under 0x167 read back under 0x16B without the 01")
        << QList<Bytes>{{0x03, 0x01, 0x67, 0x01, 0x01, 0x95, 0x99}, {0x03, 0x02, 0x6B, 0x01}}
        << QList<Bytes>{{1, 0x03, 0x01, 0x67, 0x01}, {1, 0x03, 0x02, 0x6B, 0x01, 0x95, 0x99}};
    Bytes nameRead{1, 0x1D, 'K', 'I', 'T', 'E', ' ', 'T', 'X'};
    // Type and command take 2 bytes, then come the 30 bytes asked for (1E 00, low byte first). The
    // name fills 7 of them and zeros the rest.
    nameRead.resize(2 + 30, 0);
    QTest::newRow("name register read without the zero filler")
        << QList<Bytes>{{0x1D, 0x50, 0x30, 0x1E, 0x00}} << QList<Bytes>{nameRead};
    QTest::newRow("MAC version, three bytes asked")
        << QList<Bytes>{{0x1D, 0x10, 0x00, 0x03, 0x00}} << QList<Bytes>{{1, 0x1D, 2, 1, 3}};
}

void TestEmuModels::radioRequests()
{
    QFETCH(QList<Bytes>, requests);
    QFETCH(QList<Bytes>, answers);

    auto dev = kemu::makeKiteDevice(1);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    QList<Bytes> got;
    for (const Bytes &r : requests) {
        host.send(kiteRequest(r[0], Bytes(r.begin() + 1, r.end())));
        // Reads until silence before the next request goes out, so a late or surplus answer is
        // counted with the request that caused it.
        for (const Bytes &b : readAll(host, 64, 100)) {
            const Bytes f = blockData({b});
            // Keeps the type, the command and all that follows the 8-byte header. The frame must
            // be at least 8 bytes long, and its length byte is not compared here.
            Bytes a{f[2], f[5]};
            a.insert(a.end(), f.begin() + 8, f.end());
            got << a;
        }
    }
    QCOMPARE(got, answers);
}

void TestEmuModels::traceBlocksBeforeAnswers()
{
    auto dev = kemu::makeApiDevice(123100042, 2);  // behind the pass-through: no block framing
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    Bytes in;
    host.sendPieces(apiRequest(0x31));
    QCOMPARE(host.read(&in, 1024, 1000), 0);
    host.send(kiteRequest(0x03, {0x01, 0x69, 0x01, 0x00, 0x00}));  // trace on
    // Empties the queue after the write. Blocks left over from it would otherwise be counted with
    // the answer to the next request.
    readAll(host, 64, 100);
    QVERIFY(dev->radio->traceOn());
    host.send(kiteRequest(0x7A));
    const std::vector<Bytes> blocks = readAll(host, 64, 100);
    // One foreign block comes ahead of the answer. Both are compared as they were read, since
    // calling blockData here would cut off real frame bytes.
    QCOMPARE(blocks, (std::vector<Bytes>{kemu::KiteRadio::foreignBlock(1),
                                         {0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x01, 0x01}}));
}

void TestEmuModels::bareNameAnswers()
{
    auto dev = kemu::makeKiteDevice(1);
    dev->radio.bareNameAnswers = true;
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    Bytes write{0x50, 0x30, 0x1E, 0x00, 'C', 'A', 'M'};
    // Four bytes of register and count, then the name filled up with zeros to the 30 bytes
    // announced by 1E 00.
    write.resize(4 + 30, 0);
    host.send(kiteRequest(0x1C, write));
    std::vector<Bytes> blocks = readAll(host, 64, 100);
    QCOMPARE(blocks.size(), size_t(12));
    // The last of the 12 blocks is the answer. It has no 00 24 header, so a host cannot find it by
    // looking for one, and the test compares the whole block.
    QCOMPARE(blocks.back(), (Bytes{0x00, 0x00, 0x00, 0x00, 0x1C}));
    QCOMPARE(dev->radio.registerBytes(kemu::KiteRadio::NameRegister, 30), Bytes(write.begin() + 4, write.end()));

    host.send(kiteRequest(0x1D, {0x50, 0x30, 0x1E, 0x00}));
    blocks = readAll(host, 64, 100);
    QCOMPARE(blocks.size(), size_t(12));
    // The bare read answer has the count 30 in its fourth byte, followed by the 30 bytes that were
    // just written.
    Bytes bare{0x00, 0x00, 0x00, 30};
    bare.insert(bare.end(), write.begin() + 4, write.end());
    QCOMPARE(blocks.back(), bare);
    // The blocks ahead of the bare answer keep the normal framing, so here the head and tail come
    // off before comparing.
    QCOMPARE(blockData({blocks.front()}), kemu::KiteRadio::foreignBlock(0));
}

void TestEmuModels::eraseDoneWithStart()
{
    auto dev = kemu::makeKiteDevice(1);
    dev->radio.mode = kemu::KiteRadio::Mode::BootLoader;
    dev->radio.eraseDoneWithStart = true;
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    host.send(kiteRequest(0x8C));
    const std::vector<Bytes> blocks = readAll(host, 64, 100);
    QCOMPARE(blocks.size(), size_t(1));
    // Both frames, 0x8C and 0x93, are 8 bytes long with an empty payload and share one block. A
    // host that stops after the first frame of a block would miss the second.
    QCOMPARE(blockData(blocks), (Bytes{0x00, 0x24, 0x01, 0x00, 0x00, 0x8C, 0x00, 0x00,
                                       0x00, 0x24, 0x01, 0x00, 0x00, 0x93, 0x00, 0x00}));
    QCOMPARE(dev->radio.erases, 1);
}

void TestEmuModels::imageVersion_data()
{
    QTest::addColumn<Bytes>("image");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("found");
    QTest::addColumn<Bytes>("version");
    // A hex escape runs on as long as hex digits follow. The K ends \x01 here; a marker starting
    // with A to F would be swallowed by it.
    QTest::newRow("three parts mid image") << text("\xff\x01KEMU-VERSION 2.3.14\n") << 3 << true << Bytes{2, 3, 14};
    QTest::newRow("first of two markers") << text("KEMU-VERSION 1.7 KEMU-VERSION 9.9") << 2 << true << Bytes{1, 7};
    // Surplus numbers are ignored, while too few in the next row make the search fail.
    QTest::newRow("more numbers than asked") << text("KEMU-VERSION 1.7.3.2") << 2 << true << Bytes{1, 7};
    QTest::newRow("too few numbers") << text("KEMU-VERSION 1.7") << 3 << false << Bytes{};
    // Each part is stored in one byte, so 256 must be refused and not wrapped to 0.
    QTest::newRow("number above 255") << text("KEMU-VERSION 1.256.0") << 3 << false << Bytes{};
    QTest::newRow("no marker") << text("KEMU-VERSIO 1.2.3") << 3 << false << Bytes{};
    // Nothing follows the marker, so looking for a digit must stop at the end of the image.
    QTest::newRow("marker at the very end") << text("KEMU-VERSION ") << 1 << false << Bytes{};
}

void TestEmuModels::imageVersion()
{
    QFETCH(Bytes, image);
    QFETCH(int, parts);
    QFETCH(bool, found);
    QFETCH(Bytes, version);
    // The marker byte shows two things: a failed search leaves the output untouched, and a
    // successful one replaces the old content instead of adding to it.
    Bytes got{0xAA};
    QCOMPARE(kemu::imageVersion(image, size_t(parts), &got), found);
    QCOMPARE(got, found ? version : Bytes{0xAA});
}

void TestEmuModels::installedAtNextStart_data()
{
    QTest::addColumn<int>("start");  // 0x11, 0x21 or 0x41
    QTest::addColumn<bool>("announcedRight");
    QTest::addColumn<Bytes>("installed");
    // The image holds 3.1.0. The controller keeps two parts of it and the other two targets three.
    // The rows with a wrong announcement list the version that must still be there after the
    // restart.
    QTest::newRow("controller, checksum right") << 0x11 << true << Bytes{3, 1};
    QTest::newRow("controller, checksum wrong") << 0x11 << false << Bytes{1, 6};
    QTest::newRow("video processor, length right") << 0x21 << true << Bytes{3, 1, 0};
    QTest::newRow("video processor, length wrong") << 0x21 << false << Bytes{2, 2, 1};
    QTest::newRow("USB driver, length right") << 0x41 << true << Bytes{3, 1, 0};
    QTest::newRow("USB driver, length wrong") << 0x41 << false << Bytes{1, 0, 3};
}

void TestEmuModels::installedAtNextStart()
{
    QFETCH(int, start);
    QFETCH(bool, announcedRight);
    QFETCH(Bytes, installed);

    auto dev = kemu::makeApiDevice(123200042, 2);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    Bytes image = text("firmware KEMU-VERSION 3.1.0 end");
    Bytes in;
    // Sends one request and leaves its answer in the shared variable in. A failed comparison
    // inside the lambda returns only from the lambda, so the test itself runs on.
    auto request = [&](uint8_t cmd, const Bytes &payload) {
        host.sendPieces(kemu::ApiDevice::requestFrame(cmd, payload));
        QCOMPARE(host.read(&in, 1024, 1000), 0);
    };
    if (start == 0x11) {
        // CRC-16/ARC of the image padded with 0xFF to 64 KiB.
        uint16_t crc = 0;
        for (size_t i = 0; i < 65536; ++i) {
            // Positions past the end of the image count as 0xFF, so the checksum depends on the
            // full 64 KiB and not on the length of the image.
            crc ^= i < image.size() ? image[i] : 0xFF;
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
        if (!announcedRight)
            crc ^= 1;
        request(0x11, {uint8_t(crc >> 8), uint8_t(crc)});
    } else {
        // One byte too many is enough to make the announced length wrong; the image sent
        // afterwards is the same in both cases.
        const uint32_t n = uint32_t(image.size()) + (announcedRight ? 0 : 1);
        request(uint8_t(start), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    }
    // The three commands follow one another: start announces the checksum or length, start + 1
    // carries the image and start + 2 finishes. The last byte of the final answer tells whether
    // the announcement matched, 00 for yes and 01 for no.
    request(uint8_t(start + 1), image);
    request(uint8_t(start + 2), {});
    QCOMPARE(in.back(), uint8_t(announcedRight ? 0x00 : 0x01));
    // A reference to the device's own field, so the later comparisons see the value change after
    // the restart. The copy in before keeps the old one.
    const Bytes &version = start == 0x11 ? dev->controllerVersion
        : start == 0x21                  ? dev->videoProcessorVersion
                                         : dev->usbDriverVersion;
    const Bytes before = version;
    // When the update should succeed, the new version must differ from the old, or the last
    // comparison would pass without any update.
    QVERIFY(before != installed || !announcedRight);
    // Still the old firmware until the device starts again.
    request(0x15, {});
    QCOMPARE(version, before);
    // Closed before the clock moves on, because the device leaves the bus while it restarts. The
    // 5000 ms are enough for it to be back.
    host.close();
    kemu::advance(5000);
    QVERIFY(dev->plugged());
    QCOMPARE(version, installed);
}

// Runs the tests without creating an application object; they need no event loop, since time
// passes only through the emulator's clock. The moc output is included below because the Q_OBJECT
// class is defined in a source file.
QTEST_APPLESS_MAIN(TestEmuModels)
#include "tst_emumodels.moc"
