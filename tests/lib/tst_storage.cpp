// Storage cells against the emulated device.
#include "kitebench.h"

// Checks the storage cell calls against the emulated device from three sides: the frames it
// received, the cells it holds afterwards and what comes back to the caller. Every test starts the
// bench itself, and cleanup() stops it before the next data row. The first tests take the
// successful path of set, get, restore and dump; failures() runs the same four calls against a
// silent device and an unplugged one, and tries to set a cell that is too long.
class StorageTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        bench.stop();
        KEMU_TEARDOWN();
    }
    void setCell_data();
    void setCell();
    void getCell_data();
    void getCell();
    void restore();
    void dump();
    void failures_data();
    void failures();

private:
    KiteBench bench;
};

void StorageTest::setCell_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<Bytes>("data");
    QTest::newRow("three bytes at 0x0159") << 0x0159 << Bytes{0xD0, 0xD1, 0xD2};
    QTest::newRow("empty") << 0x1234 << Bytes{};
    // Four head bytes, two id bytes, 57 data bytes and the checksum make exactly 64; one more data
    // byte is refused, as failures() shows.
    QTest::newRow("57 bytes, the most that fit") << 0xFFFF << pattern(57, 4);
}

void StorageTest::setCell()
{
    QFETCH(int, id);
    QFETCH(Bytes, data);
    QVERIFY(bench.start(1));
    QCOMPARE(nv_kite_storage_set(&bench.kite, uint16_t(id), data.data(), uint8_t(data.size())), 0);
    Bytes payload(2 + data.size());
    // The id travels low byte first: 0x0159 goes out as 59 01.
    payload[0] = uint8_t(id);
    payload[1] = uint8_t(id >> 8);
    std::copy(data.begin(), data.end(), payload.begin() + 2);
    QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0x8B, payload)});
    QCOMPARE(bench.dev->radio.cells[uint16_t(id)], data);
}

void StorageTest::getCell_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty cell") << 0;
    QTest::newRow("five bytes") << 5;
    QTest::newRow("64 bytes") << 64;
    QTest::newRow("longer than the buffer") << 100;
}

void StorageTest::getCell()
{
    QFETCH(int, size);
    QVERIFY(bench.start(2));
    const Bytes cell = pattern(size_t(size), 0x33);
    bench.dev->radio.cells[0x0201] = cell;
    // The 16 extra bytes make a write past the end visible: the 100-byte cell must leave data[64]
    // to data[79] at EE.
    uint8_t data[64 + 16];
    std::memset(data, 0xEE, sizeof data);
    uint8_t len = 0xEE;
    QCOMPARE(nv_kite_storage_get(&bench.kite, 0x0201, data, &len), 0);
    // At most what the 64-byte command buffer held reaches the caller.
    const size_t copied = std::min<size_t>(cell.size(), 64);
    QCOMPARE(size_t(len), copied);
    QCOMPARE(Bytes(data, data + copied), Bytes(cell.begin(), cell.begin() + long(copied)));
    for (size_t i = copied; i < sizeof data; i++)
        QCOMPARE(int(data[i]), 0xEE);
    QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0xD2, {0x01, 0x02})});
}

void StorageTest::restore()
{
    QVERIFY(bench.start(1));
    auto &radio = bench.dev->radio;
    // The current cells hold one changed value (0x10), lack one (0x20) and have one extra (0x30),
    // so equality needs overwriting, adding and removing.
    radio.factoryCells = {{0x10, {1, 2}}, {0x20, {3}}};
    radio.cells = {{0x10, {9, 9, 9}}, {0x30, {7}}};
    QCOMPARE(nv_kite_storage_restore(&bench.kite), 0);
    QCOMPARE(radio.cells, radio.factoryCells);
    QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0x8A)});
}

static void ignore(uint16_t, const uint8_t *, uint8_t)
{
    QFAIL("the dump callback is never called");
}

void StorageTest::dump()
{
    QVERIFY(bench.start(1));
    QCOMPARE(nv_kite_storage_dump(&bench.kite, ignore), 0);
    QCOMPARE(bench.dev->radio.storagePrints, 1);
    QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0xCF, {0x00})});
}

void StorageTest::failures_data()
{
    QTest::addColumn<int>("op");     // 0 set, 1 get, 2 restore, 3 dump
    QTest::addColumn<int>("setup");  // 0 silent device, 1 device gone, 2 cell too long
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    // The error field keeps the code as an unsigned byte: -1 reads back as 255 and
    // LIBUSB_ERROR_NO_DEVICE, -4, as 252.
    const int timeout = uint8_t(-1), gone = uint8_t(LIBUSB_ERROR_NO_DEVICE);
    QTest::newRow("set, no answer") << 0 << 0 << timeout << QByteArray("Failed to receive STORAGE_SET command");
    QTest::newRow("get, no answer") << 1 << 0 << timeout << QByteArray("Failed to receive STORAGE_GET command");
    QTest::newRow("restore, no answer") << 2 << 0 << timeout << QByteArray("Failed to receive STORAGE_RESTORE command");
    QTest::newRow("dump, no answer") << 3 << 0 << timeout << QByteArray("Failed to receive STORAGE_PRINT command");
    // Each call drains stale answers before it sends, so with the device gone all four fail at
    // that step and give the same text.
    for (int op = 0; op < 4; op++)
        QTest::addRow("op %d, device gone", op) << op << 1 << gone << QByteArray("Failed to clear KITE device buffer");
    QTest::newRow("set, 58 bytes") << 0 << 2 << int(uint8_t(LIBUSB_ERROR_INVALID_PARAM))
                                   << QByteArray("Failed to send STORAGE_SET command");
}

void StorageTest::failures()
{
    QFETCH(int, op);
    QFETCH(int, setup);
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QVERIFY(bench.start(1));
    // -1 in place of a command code silences all four operations alike.
    if (setup == 0)
        bench.fault(FaultKind::Silent, -1);
    if (setup == 1)
        kemu::unplug(bench.dev);
    const Bytes data = pattern(setup == 2 ? 58 : 3, 1);
    uint8_t out[64];
    uint8_t len = 0xEE;
    const int64_t t0 = kemu::nowMs();
    int r = op == 0 ? nv_kite_storage_set(&bench.kite, 7, data.data(), uint8_t(data.size()))
          : op == 1 ? nv_kite_storage_get(&bench.kite, 7, out, &len)
          : op == 2 ? nv_kite_storage_restore(&bench.kite)
                    : nv_kite_storage_dump(&bench.kite, nullptr);
    QCOMPARE(r, 1);
    QCOMPARE(int(bench.kite.error), code);
    QCOMPARE(bench.errorMsg(), text);
    // Only the get is handed len, and a failed one must leave it as it was.
    QCOMPARE(int(len), 0xEE);
    if (setup == 0)  // a drain (1 s) and the 10 s answer wait
        QCOMPARE(kemu::nowMs() - t0, int64_t(11000));
    if (setup == 2)
        QVERIFY(bench.dev->frames().empty());
    // Nothing may be stored when the request never got out; the silent rows are exempt because
    // there it was sent.
    if (setup != 0)
        QVERIFY(bench.dev->radio.cells.empty());
}

QTEST_APPLESS_MAIN(StorageTest)
#include "tst_storage.moc"
