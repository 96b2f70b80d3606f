// The wire layer: request frames, answer reassembly, draining, hex pairs.
#include "emulatorteardown.h"
#include "nv_kite.h"

#include "scriptdevice.h"

#include <QtTest>

#include <cstring>

using kemu::Bytes;

// Tests the functions that move bytes over USB, calling them directly on a connected handle with a
// device whose answers are scripted. init() resets the emulator, plugs the device and connects; a
// test then queues IN blocks with push() or sends data, and compares the result, the buffer and
// the recorded OUT transfers. Time is the emulator's virtual clock, so ten-second timeouts can be
// checked to the millisecond. The helpers below build blocks and frames, and cleanup() disconnects
// before the emulator is torn down.
Q_DECLARE_METATYPE(Bytes)

struct Block {
    Bytes bytes;
    // Counted from the push, not from the previous block: delays of 100, 200 and 300 bring the
    // last block at 300 ms.
    uint32_t delayMs;
};
using Blocks = std::vector<Block>;
Q_DECLARE_METATYPE(Blocks)

// An IN block as the device cuts it: two head bytes, data, one tail byte.
static Bytes block(const Bytes &data)
{
    // With these three extra bytes, 61 data bytes fill a 64-byte block, which is why the rows
    // below cut long frames at 61.
    Bytes b{0x11, 0x22};
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(0x5A);
    return b;
}

static Bytes answer(uint8_t code, const Bytes &payload, uint8_t type = 1)
{
    // Eight header bytes: the prefix 00 24, the type, the code at index 5 and the payload length,
    // a single byte, at index 7. Type 1 is an answer, type 2 a refusal.
    Bytes f{0x00, 0x24, type, 0x00, 0x00, code, 0x00, uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

static Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    // Neighbouring bytes differ by 7 modulo 256, so a lost or shifted byte shows, and the pair 00
    // 24 that opens a frame can't occur inside the filler.
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + 7 * i);
    return b;
}

static Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

static Bytes slice(const Bytes &b, size_t from, size_t n)
{
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(b.size(), from + n)));
}

class TransportTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readHexByte_data();
    void readHexByte();
    void sendCmd_data();
    void sendCmd();
    void sendRaw();
    void recvCmd_data();
    void recvCmd();
    void recvCmdDeviceGone();
    void clearCmd_data();
    void clearCmd();

private:
    std::shared_ptr<ScriptDevice> dev;
    nv_kite_t kite;
};

void TransportTest::init()
{
    kemu::reset();
    dev = ScriptDevice::plugged();
    std::memset(&kite, 0, sizeof kite);
    QCOMPARE(nv_kite_connect(&kite), 0);
}

void TransportTest::cleanup()
{
    if (kite.devh)
        nv_kite_disconnect(&kite);
    KEMU_TEARDOWN();
}

void TransportTest::readHexByte_data()
{
    QTest::addColumn<QByteArray>("pair");
    QTest::addColumn<int>("value");
    QTest::newRow("0A") << QByteArray("0A") << 10;
    QTest::newRow("ff") << QByteArray("ff") << 255;
    QTest::newRow("00") << QByteArray("00") << 0;
    QTest::newRow("7f") << QByteArray("7f") << 127;
    // Parsing stops at the first character that isn't a hex digit and keeps what it has: 4 here, 0
    // when the very first one fails.
    QTest::newRow("4G stops at G") << QByteArray("4G") << 4;
    QTest::newRow("G4 gives 0") << QByteArray("G4") << 0;
    // A byte with its top bit set is returned as it stands, from either place. The literal is
    // split because \xc31 would be read as one longer escape.
    QTest::newRow("first top bit") << QByteArray("\xc3" "1") << 0xC3;
    QTest::newRow("second top bit") << QByteArray("1\xa9") << 0xA9;
    QTest::newRow("end of text") << QByteArray("A") << 10;
}

void TransportTest::readHexByte()
{
    QFETCH(QByteArray, pair);
    QFETCH(int, value);
    QCOMPARE(int(nv_kite_read_hex_byte(pair.constData())), value);
}

void TransportTest::sendCmd_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<Bytes>("payload");
    QTest::addColumn<Bytes>("wire");
    // The last byte is the XOR of all before it: AA ^ BB = 11, 11 ^ 7A = 6B, and the length 00
    // changes nothing.
    QTest::newRow("side request") << 0x7A << Bytes{} << Bytes{0xAA, 0xBB, 0x7A, 0x00, 0x6B};
    QTest::newRow("one byte") << 0xCF << Bytes{0x00} << Bytes{0xAA, 0xBB, 0xCF, 0x01, 0x00, 0xDF};
    // 59 payload bytes with four head bytes and the checksum fill the 64-byte buffer exactly. The
    // empty wire tells sendCmd() to work out the expected frame.
    QTest::newRow("longest") << 0x8B << pattern(59, 3) << Bytes{};
}

void TransportTest::sendCmd()
{
    QFETCH(int, code);
    QFETCH(Bytes, payload);
    QFETCH(Bytes, wire);
    if (wire.empty()) {
        wire = cat(Bytes{0xAA, 0xBB, uint8_t(code), uint8_t(payload.size())}, payload);
        uint8_t x = 0;
        for (uint8_t b : wire)
            x ^= b;
        wire.push_back(x);
    }
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    // The caller fills in code, length and payload only; prefix and checksum are still EE here and
    // have to come from the library.
    buf[2] = uint8_t(code);
    buf[3] = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), buf + 4);
    QCOMPARE(nv_kite_send_cmd(kite.devh, buf, 10), 0);
    const auto out = dev->outTransfers();
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0], wire);
}

void TransportTest::sendRaw()
{
    const Bytes data = pattern(100, 9);
    QCOMPARE(nv_kite_send_raw(kite.devh, data.data(), int(data.size()), 10), 0);
    QCOMPARE(nv_kite_send_raw(kite.devh, data.data(), 0, 10), 0);
    const auto out = dev->outTransfers();
    QCOMPARE(out.size(), size_t(2));
    QCOMPARE(out[0], data);
    QVERIFY(out[1].empty());
    kemu::unplug(dev);
    QVERIFY(nv_kite_send_raw(kite.devh, data.data(), 4, 10) < 0);
}

void TransportTest::recvCmd_data()
{
    QTest::addColumn<Blocks>("blocks");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("result");
    QTest::addColumn<Bytes>("payload");  // the whole answer payload
    QTest::addColumn<int>("maxMs");      // virtual time the call may take

    const Bytes side = answer(0x7A, {0x02});
    QTest::newRow("one block") << Blocks{{{0x00, 0x00, 0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x01, 0x02, 0x99}, 0}}
                               << 0x7A << 64 << 0 << Bytes{0x02} << 0;

    const Bytes f40 = answer(0xD2, pattern(40, 1));
    QTest::newRow("payload in the next block")
        << Blocks{{block(cat(pattern(50, 9), slice(f40, 0, 8))), 0}, {block(slice(f40, 8, 40)), 300}}
        << 0xD2 << 64 << 0 << pattern(40, 1) << 300;
    // A full first block that ends after `cut` bytes of the frame, the rest
    // in the next: every cut position, the lone 00 of the prefix included.
    for (size_t cut = 1; cut < f40.size(); cut++)
        QTest::addRow("frame cut after byte %zu", cut)
            << Blocks{{block(cat(pattern(61 - cut, 0x30), slice(f40, 0, cut))), 0},
                      {block(slice(f40, cut, 61)), 100}}
            << 0xD2 << 64 << 0 << pattern(40, 1) << 100;
    // The stale 00 is followed by the frame's own 00 24, so the reader meets 00 00 24 and must
    // drop only the first 00.
    QTest::newRow("trailing 00 that starts no header")
        << Blocks{{block(cat(pattern(60, 0x30), Bytes{0x00})), 0}, {block(f40), 100}} << 0xD2 << 64 << 0
        << pattern(40, 1) << 100;
    QTest::newRow("trailing 00, then nothing")
        << Blocks{{block(cat(pattern(60, 0x30), Bytes{0x00})), 0}} << 0xD2 << 64 << -1 << Bytes{} << 10000;

    const Bytes f64 = answer(0x1D, pattern(64, 5));
    Blocks small;
    for (size_t i = 0; i < f64.size(); i += 13)
        small.push_back({block(slice(f64, i, 13)), 10});
    QTest::newRow("frame over six short blocks") << small << 0x1D << 64 << 0 << pattern(64, 5) << 1000;

    const Bytes f110 = answer(0xD2, pattern(110, 2));
    // The frame takes 118 bytes, sent as 61 and 57. Its payload is larger than the 64-byte buffer,
    // so 64 bytes are copied while len still reports 110.
    QTest::newRow("largest frame the window holds")
        << Blocks{{block(slice(f110, 0, 61)), 0}, {block(slice(f110, 61, 61)), 0}} << 0xD2 << 64 << 0
        << pattern(110, 2) << 0;

    QTest::newRow("other code skipped, then the answer")
        << Blocks{{block(cat(answer(0x1D, {1, 2, 3}), side)), 0}} << 0x7A << 64 << 0 << Bytes{0x02} << 0;
    QTest::newRow("only another code") << Blocks{{block(answer(0x1D, {1})), 0}} << 0x7A << 64 << -1 << Bytes{}
                                       << 10000;
    QTest::newRow("refusal is no answer") << Blocks{{block(answer(0x7A, {}, 2)), 0}} << 0x7A << 64 << -1
                                          << Bytes{} << 10000;
    QTest::newRow("empty reads before the answer")
        << Blocks{{Bytes{}, 100}, {Bytes{0x01, 0x02}, 200}, {block(side), 300}} << 0x7A << 64 << 0 << Bytes{0x02}
        << 300;
    QTest::newRow("empty answer") << Blocks{{block(answer(0x8A, {})), 0}} << 0x8A << 64 << 0 << Bytes{} << 0;
    QTest::newRow("answer longer than the buffer")
        << Blocks{{block(slice(f40, 0, 61)), 0}} << 0xD2 << 16 << 0 << pattern(40, 1) << 0;
    QTest::newRow("nothing comes") << Blocks{} << 0x7A << 64 << -1 << Bytes{} << 10000;
    QTest::newRow("answer after the timeout") << Blocks{{block(side), 10500}} << 0x7A << 64 << -1 << Bytes{}
                                              << 10000;

    // Frames that cannot complete end with the timeout, never reading past the window.
    const Bytes f200 = answer(0xD2, pattern(200, 4));
    Blocks longFrame;
    for (size_t i = 0; i < f200.size(); i += 61)
        longFrame.push_back({block(slice(f200, i, 61)), 0});
    QTest::newRow("frame longer than the window") << longFrame << 0xD2 << 64 << -1 << Bytes{} << 10000;
    QTest::newRow("device stops inside a frame")
        << Blocks{{block(slice(f40, 0, 20)), 9500}} << 0xD2 << 64 << -1 << Bytes{} << 11000;
    // The 10 s limit is no hard cut: the block at 10400 still completes a frame begun at 9500,
    // whereas in an earlier row an answer that starts at 10500 is too late.
    QTest::newRow("frame completed just after the timeout")
        << Blocks{{block(slice(f40, 0, 20)), 9500}, {block(slice(f40, 20, 40)), 10400}} << 0xD2 << 64 << 0
        << pattern(40, 1) << 10400;
}

void TransportTest::recvCmd()
{
    QFETCH(Blocks, blocks);
    QFETCH(int, code);
    QFETCH(int, capacity);
    QFETCH(int, result);
    QFETCH(Bytes, payload);
    QFETCH(int, maxMs);

    for (const Block &b : blocks)
        dev->push(b.bytes, b.delayMs);
    uint8_t buf[64 + 8];
    std::memset(buf, 0xEE, sizeof buf);
    // On entry buf[0] names the awaited code and len the capacity; on success they give way to the
    // payload and its full length, even when that exceeds the capacity.
    buf[0] = uint8_t(code);
    int len = capacity;
    const int64_t t0 = kemu::nowMs();
    QCOMPARE(nv_kite_recv_cmd(kite.devh, buf, &len, 10), result);
    const int64_t took = kemu::nowMs() - t0;
    QVERIFY2(took <= maxMs, qPrintable(QString::number(took)));
    if (result == -1 && maxMs >= 10000)
        QVERIFY(took >= 10000);  // a timeout is the full 10 s
    if (result == 0) {
        QCOMPARE(len, int(payload.size()));
        const int copied = std::min(len, capacity);
        QCOMPARE(Bytes(buf, buf + copied), slice(payload, 0, size_t(copied)));
        if (copied == 0)
            QCOMPARE(int(buf[0]), code);
        // With nothing copied buf[0] still holds the code, so the EE check starts at 1. It also
        // covers the 8 bytes beyond the first 64.
        for (size_t i = size_t(copied == 0 ? 1 : copied); i < sizeof buf; i++)
            QCOMPARE(int(buf[i]), 0xEE);
    }
}

void TransportTest::recvCmdDeviceGone()
{
    kemu::at(500, [d = dev] { kemu::unplug(d); });
    uint8_t buf[64] = {0x7A};
    int len = sizeof buf;
    const int64_t t0 = kemu::nowMs();
    const int r = nv_kite_recv_cmd(kite.devh, buf, &len, 10);
    QVERIFY(r < 0);
    // -1 is the timeout, so a lost device must give another negative value, and at 500 ms rather
    // than after the full 10 s.
    QVERIFY(r != -1);
    QCOMPARE(kemu::nowMs() - t0, int64_t(500));
}

void TransportTest::clearCmd_data()
{
    QTest::addColumn<int>("stale");
    QTest::newRow("idle") << 0;
    QTest::newRow("three stale blocks") << 3;
}

void TransportTest::clearCmd()
{
    QFETCH(int, stale);
    // These blocks cost the drain no time: it takes 1000 ms with 0 or 3 of them. They carry the
    // code 7A awaited below, so one left behind would be taken for the answer.
    for (int i = 0; i < stale; i++)
        dev->push(block(answer(0x7A, {uint8_t(i)})));
    uint8_t scratch[64];
    const int64_t t0 = kemu::nowMs();
    QCOMPARE(nv_kite_clear_cmd(kite.devh, scratch), 0);
    QCOMPARE(kemu::nowMs() - t0, int64_t(1000));  // one empty read ends it
    // Nothing stale is left for the next answer.
    uint8_t buf[64] = {0x7A};
    int len = sizeof buf;
    QCOMPARE(nv_kite_recv_cmd(kite.devh, buf, &len, 1), -1);

    kemu::unplug(dev);
    const int r = nv_kite_clear_cmd(kite.devh, scratch);
    // An empty read ends the drain with success, so a lost device must come back as an error that
    // can't be mistaken for a read timeout.
    QVERIFY(r < 0 && r != LIBUSB_ERROR_TIMEOUT);
}

QTEST_APPLESS_MAIN(TransportTest)
#include "tst_transport.moc"
