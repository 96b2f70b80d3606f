/*
 * Checks the flash image of LUT presets without a device: how LutPresetStore places presets and
 * builds header and directory, how writeLutPresets and readLutPresets move them to and from flash
 * held in memory, and how a folder of LUT files fills a store. storeWith builds filled stores in
 * the required order, with bytes from lutBytes, so that a test can work out the expected sums
 * itself. Reading goes in two steps: readLutPresets fetches the raw bytes, then loadFromDevice
 * turns them into entries and presets.
 */
#include <QtTest>

#include "lutdirectory.h"
#include "lutflash.h"
#include "lutpresetstore.h"

#include <QTemporaryDir>

namespace {

// Reads four bytes, highest first. The cast to uint8_t comes before widening, because a plain char
// may be signed and 0xFF would then set all the upper bits.
uint32_t be32(const QByteArray &b, int at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8
           | uint8_t(b[at + 3]);
}

// Adds the bytes from `from` up to but not including `to`. It is written apart from the store's
// own byteSum, so the checksum tests do not compare that code with itself.
uint32_t sum(const QByteArray &b, int from, int to)
{
    uint32_t s = 0;
    for (int i = from; i < to; ++i)
        s += uint8_t(b[i]);
    return s;
}

// Repeatable test data that differs by seed. i * 7 alone repeats every 256 bytes; adding i >> 8
// makes neighbouring pages differ, so with seed 0 byte 0 is 0 and byte 256 is 1. A page written to
// the wrong place is then noticed.
QByteArray lutBytes(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return b;
}

// A store holding presets of the given byte sizes.
LutPresetStore storeWith(const QList<int> &sizes, int videoProcessorSize = 0)
{
    LutPresetStore store;
    store.reset();
    // Has to come before the presets are added, because it moves both dataBase and nextFree.
    store.setVideoProcessorSize(videoProcessorSize);
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray data = lutBytes(sizes[i], i);
        store.addPreset(QStringLiteral("/luts/p%1.cube").arg(i), QStringLiteral("preset %1").arg(i), 33,
                        reinterpret_cast<const uint8_t *>(data.constData()), data.size());
    }
    // Turns the entries and presets into the directory and data bytes that the tests compare.
    store.serialise();
    return store;
}

// Records every call so that the command sequence can be checked.
class RecordingFlash : public MemoryLutFlash
{
public:
    QStringList log;
    int beginWrite(uint32_t base) override
    {
        log << QStringLiteral("begin %1").arg(base, 0, 16);
        return MemoryLutFlash::beginWrite(base);
    }
    int writeRegion(uint32_t address) override
    {
        log << QStringLiteral("region %1").arg(address, 0, 16);
        return MemoryLutFlash::writeRegion(address);
    }
    int writeData(const uint8_t *data, int length) override
    {
        // Joins data calls that follow each other into one total, so the expected log does not
        // depend on the chunk size. The number starts at character 5, after "data ".
        if (!log.isEmpty() && log.last().startsWith(QLatin1String("data ")))
            log.last() = QStringLiteral("data %1").arg(log.last().mid(5).toInt() + length);
        else
            log << QStringLiteral("data %1").arg(length);
        return MemoryLutFlash::writeData(data, length);
    }
    int endWrite() override
    {
        log << QStringLiteral("end");
        return MemoryLutFlash::endWrite();
    }
};

} // namespace

class TestLutPresetStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void header_data();
    void header();
    void videoProcessorBase_data();
    void videoProcessorBase();
    void resetBase_data();
    void resetBase();
    void placement_data();
    void placement();
    void entryLayout();
    void directoryRoundTrip();
    void lutSizeSetting_data();
    void lutSizeSetting();
    void trimming_data();
    void trimming();
    void writeSequence();
    void writeThenRead_data();
    void writeThenRead();
    void readFailures_data();
    void readFailures();
    void writeFailureAlwaysCloses_data();
    void writeFailureAlwaysCloses();
    void dataReachingDirectoryRefused();
    void settings();
    void lutDirectory();
    void defaultLutDirectory_data();
    void defaultLutDirectory();
};

// From here on QStandardPaths hands out test locations for files and not the user's own.
void TestLutPresetStore::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

// After AA 01 come three big-endian 16-bit numbers. The second is the base in 64 KiB blocks, and
// the third is the count of blocks from there to 0x80: for base 0x320000 that is 0x80 - 0x32 =
// 0x4E.
void TestLutPresetStore::header_data()
{
    QTest::addColumn<int>("base");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("0x320000") << 0x320000 << QByteArray::fromHex("AA01007F0032004E");
    QTest::newRow("0x300000") << 0x300000 << QByteArray::fromHex("AA01007F00300050");
    QTest::newRow("0x7F0000") << 0x7F0000 << QByteArray::fromHex("AA01007F007F0001");
}

// The header is 256 bytes: 8 bytes of fields, 244 bytes of 0xFF and a 4-byte sum over the 252
// bytes before it. lutHeaderDataBase must get the base back from it.
void TestLutPresetStore::header()
{
    QFETCH(int, base);
    QFETCH(QByteArray, start);
    LutPresetStore store;
    store.dataBase = uint32_t(base);
    store.buildHeader();
    QCOMPARE(store.header.size(), 256);
    QCOMPARE(store.header.left(8), start);
    QCOMPARE(store.header.mid(8, 244), QByteArray(244, char(0xFF)));
    QCOMPARE(be32(store.header, 252), sum(store.header, 0, 252));
    QCOMPARE(lutHeaderDataBase(store.header), uint32_t(base));
}

// The size is rounded up to whole 64 KiB blocks, with 50 blocks (0x320000) as the minimum. One
// byte over 50 blocks gives 51, or 0x330000, while 4 MiB is exactly 64 blocks and is not raised.
// In the last row 257 blocks is 0x101, of which the low byte remains.
void TestLutPresetStore::videoProcessorBase_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<uint>("base");
    QTest::newRow("absent setting") << 0 << 0x320000u;
    QTest::newRow("negative") << -5 << 0x320000u;
    QTest::newRow("small") << 1000 << 0x320000u;
    QTest::newRow("50 blocks exactly") << 50 * 65536 << 0x320000u;
    QTest::newRow("one byte more") << 50 * 65536 + 1 << 0x330000u;
    QTest::newRow("4 MiB") << (4 << 20) << 0x400000u;
    QTest::newRow("beyond 255 blocks") << 256 * 65536 + 1 << 0x010000u;
}

// Setting the size must move the base and the first free address together and rebuild the header,
// or the three would disagree.
void TestLutPresetStore::videoProcessorBase()
{
    QFETCH(int, size);
    QFETCH(uint, base);
    LutPresetStore store;
    store.setVideoProcessorSize(size);
    QCOMPARE(store.dataBase, base);
    QCOMPARE(store.nextFree, base);
    QCOMPARE(lutHeaderDataBase(store.header), base);
}

// reset() keeps a base from 0x320000 to 0x7F0000, both included, and replaces others with
// 0x320000. That includes the 0x300000 of a newly created store.
void TestLutPresetStore::resetBase_data()
{
    QTest::addColumn<uint>("before");
    QTest::addColumn<uint>("after");
    QTest::newRow("created") << 0x300000u << 0x320000u;
    QTest::newRow("lowest kept") << 0x320000u << 0x320000u;
    QTest::newRow("inside kept") << 0x500000u << 0x500000u;
    QTest::newRow("highest kept") << 0x7F0000u << 0x7F0000u;
    QTest::newRow("above") << 0x800000u << 0x320000u;
}

void TestLutPresetStore::resetBase()
{
    QFETCH(uint, before);
    QFETCH(uint, after);
    LutPresetStore store = storeWith({100, 200});
    QCOMPARE(store.dataBase, 0x320000u);
    // Set directly, since setVideoProcessorSize would never give a base such as 0x300000.
    store.dataBase = before;
    store.reset();
    QCOMPARE(store.dataBase, after);
    QVERIFY(store.entries.isEmpty() && store.presets.isEmpty() && store.directory.isEmpty() && store.data.isEmpty());
    LutPresetStore fresh;
    QCOMPARE(fresh.dataBase, 0x300000u);
    QCOMPARE(fresh.nextFree, 0x300000u);
    QCOMPARE(int(fresh.lutSize), 17);
}

// Each preset takes size / 256 + 1 pages of 256 bytes, so one that ends on a page boundary still
// gets a further page. 19652 bytes take 77 pages, or 19712; 1024 bytes take 1280; empty data takes
// 256.
void TestLutPresetStore::placement_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<QList<uint>>("offsets");
    QTest::addColumn<uint>("nextFree"); // relative to the base
    QTest::newRow("17 cube") << QList<int>{19652, 19652} << QList<uint>{0, 19712} << 39424u;
    QTest::newRow("multiple of 256") << QList<int>{1024, 1} << QList<uint>{0, 1280} << 1536u;
    QTest::newRow("empty data") << QList<int>{0, 255, 256} << QList<uint>{0, 256, 512} << 1024u;
}

void TestLutPresetStore::placement()
{
    QFETCH(QList<int>, sizes);
    QFETCH(QList<uint>, offsets);
    QFETCH(uint, nextFree);
    const LutPresetStore store = storeWith(sizes);
    QCOMPARE(store.entries.size(), sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        QCOMPARE(store.entries[i].offset, offsets[i]);
        QCOMPARE(store.entries[i].size, uint(sizes[i]));
        QCOMPARE(int(store.presets[i].slot), i);
        QCOMPARE(store.entries[i].dataChecksum, sum(lutBytes(sizes[i], i), 0, sizes[i]));
    }
    QCOMPARE(store.nextFree - store.dataBase, nextFree);
    QCOMPARE(store.directory.size(), 64 * sizes.size());
    int total = 0;
    for (int s : sizes)
        total += s;
    QCOMPARE(store.data.size(), total);
    // The first free address is not stored in the directory. It has to be recomputed from the
    // entries after a read and must match what adding the presets gave.
    LutPresetStore reread = store;
    reread.loadFromDevice();
    reread.updateNextFreeFromEntries();
    QCOMPARE(reread.nextFree, store.nextFree);
}

// Checks one 64-byte directory entry byte by byte, then the cutting of names and the limits of
// byteSum.
void TestLutPresetStore::entryLayout()
{
    LutPresetStore store;
    store.dataBase = store.nextFree = 0x320000;
    // Moves the free address away from the base, so the entry must record the difference, 0x200,
    // and not the address 0x320200.
    store.nextFree += 0x200;
    Preset3DLUTStruct preset;
    preset.name = QStringLiteral("A name longer than sixteen bytes");
    preset.sourceSize = 33;
    preset.deviceSize = 17;
    preset.slot = 4;
    preset.data.replace(0, 3, "\x01\x02\x03");
    LutDirEntry entry;
    // Set before makeEntry, because the preset's buffer has a fixed size and does not tell how
    // many bytes are in use. The data sum covers these three: 1 + 2 + 3 = 6.
    entry.size = 3;
    store.makeEntry(entry, preset);
    const QByteArray bytes = LutPresetStore::entryBytes(entry);
    QCOMPARE(bytes.size(), 64);
    // A marker and the type byte, then offset, size and data sum, each four bytes with the highest
    // first.
    QCOMPARE(bytes.left(14), QByteArray::fromHex("A501" "00000200" "00000003" "00000006"));
    QCOMPARE(bytes.mid(14, 16), QByteArray("A name longer th"));
    // Source size 33, device size 17 and slot 4, one byte each.
    QCOMPARE(bytes.mid(30, 3), QByteArray("\x21\x11\x04"));
    QCOMPARE(bytes.mid(33, 27), QByteArray(27, char(0xFF)));
    QCOMPARE(be32(bytes, 60), sum(bytes, 0, 60));
    QCOMPARE(LutPresetStore::typeName(entry), QStringLiteral("3D LUT"));
    entry.type = 2;
    QCOMPARE(LutPresetStore::typeName(entry), QStringLiteral("UNKNOWN"));

    // A multi-byte character is cut at the byte limit.
    preset.name = QString(15, QLatin1Char('x')) + QChar(0x00E9);
    LutPresetStore::fillEntry(preset, entry);
    // The last character takes two bytes in UTF-8, C3 A9. Fifteen x and the C3 fill the 16 bytes,
    // and the A9 is dropped.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(entry.name), 16), QByteArray(15, 'x') + "\xc3");
    // A null pointer with length zero and a negative length both give a sum of 0.
    QCOMPARE(LutPresetStore::byteSum(nullptr, 0), 0u);
    QCOMPARE(LutPresetStore::byteSum(reinterpret_cast<const uint8_t *>("\xff\xff"), -1), 0u);
}

// Serialises a store, loads the bytes into a second one and compares the two. It goes on to cover
// what follows an unused entry, short names and truncated data.
void TestLutPresetStore::directoryRoundTrip()
{
    LutPresetStore store = storeWith({19652, 300, 256});
    store.presets[1].name = QStringLiteral("short");
    // makeEntry places data at nextFree, so it has to return to the base before the entries are
    // made again.
    store.entries.clear();
    store.nextFree = store.dataBase;
    for (const Preset3DLUTStruct &p : store.presets) {
        LutDirEntry e;
        // The sizes are repeated by slot, because a preset's buffer has the same length whatever
        // it holds.
        e.size = uint32_t(p.slot == 0 ? 19652 : p.slot == 1 ? 300 : 256);
        store.makeEntry(e, p);
        store.entries.append(e);
    }
    store.serialise();
    // A directory read back stops at the first unused entry.
    LutPresetStore back;
    back.directory = store.directory + QByteArray(64, char(0xFF)) + store.directory.left(64);
    back.data = store.data;
    back.loadFromDevice();
    QCOMPARE(back.entries.size(), 3);
    QCOMPARE(back.presets.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(LutPresetStore::entryBytes(back.entries[i]), LutPresetStore::entryBytes(store.entries[i]));
        // Just the bytes the entry claims are compared; the buffer itself has the full preset
        // size, as checked below.
        QCOMPARE(back.presets[i].data.left(int(store.entries[i].size)),
                 store.presets[i].data.left(int(store.entries[i].size)));
        QCOMPARE(back.presets[i].data.size(), kLutPresetDataSize);
        QCOMPARE(int(back.presets[i].sourceSize), 33);
        QCOMPARE(int(back.presets[i].slot), i);
    }
    // Names come back as their 16 bytes, zero bytes included.
    QCOMPARE(back.presets[1].name, QStringLiteral("short") + QString(11, QChar(0)));

    // Data shorter than the entries claim gives zero-filled presets, no overrun.
    back.data = store.data.left(100);
    back.rebuildPresets();
    QCOMPARE(back.presets[0].data.left(100), store.data.left(100));
    QCOMPARE(back.presets[0].data.mid(100, 10), QByteArray(10, '\0'));
}

// Sizes from 1 to 64 are accepted. Zero, negative numbers and anything above 64 fall back to 17.
void TestLutPresetStore::lutSizeSetting_data()
{
    QTest::addColumn<int>("reported");
    QTest::addColumn<int>("size");
    QTest::newRow("0") << 0 << 17;
    QTest::newRow("100") << 100 << 17;
    QTest::newRow("-1") << -1 << 17;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("33") << 33 << 33;
    QTest::newRow("64") << 64 << 64;
    QTest::newRow("65") << 65 << 17;
}

void TestLutPresetStore::lutSizeSetting()
{
    QFETCH(int, reported);
    QFETCH(int, size);
    LutPresetStore store;
    store.setLutSize(reported);
    QCOMPARE(int(store.lutSize), size);
}

// Whole 256-byte blocks of 0xFF at the end need not be sent, as erased flash already reads so.
// Data shorter than a block is sent whole, and so is data that is blank throughout: 1024 blank
// bytes stay 1024 and do not become 0.
void TestLutPresetStore::trimming_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("sent");
    QByteArray twoBlocks(512, char(0xFF));
    twoBlocks[10] = 0;
    QTest::newRow("short blank") << QByteArray(100, char(0xFF)) << 100;
    QTest::newRow("all blank") << QByteArray(1024, char(0xFF)) << 1024;
    QTest::newRow("blank tail") << twoBlocks << 256;
    QByteArray uneven(600, char(0xFF));
    uneven[0] = 1;
    // Blocks are counted from the end: 344..599 and 88..343 are blank.
    QTest::newRow("uneven") << uneven << 88;
    QTest::newRow("no blank") << QByteArray(300, 'a') << 300;
    QTest::newRow("empty") << QByteArray() << 0;
}

void TestLutPresetStore::trimming()
{
    QFETCH(QByteArray, data);
    QFETCH(int, sent);
    QCOMPARE(flashTrimmedLength(reinterpret_cast<const uint8_t *>(data.constData()), data.size()), sent);
}

// Pins the order of a write: begin, header, directory, presets, end. The second preset lies at
// 0x320000 + 19712 = 0x324D00.
void TestLutPresetStore::writeSequence()
{
    LutPresetStore store = storeWith({19652, 1024});
    // The second preset ends in blank blocks: they are not sent.
    store.presets[1].data.replace(512, 512, QByteArray(512, char(0xFF)));
    RecordingFlash flash;
    QCOMPARE(writeLutPresets(flash, store), 0);
    // Regions are filled up to whole pages: the directory's two entries are 128 bytes but are sent
    // as 256, and the first preset's 19652 bytes as 19712.
    const QStringList expected = {
        "begin 320000", "region 7fff00", "data 256", "region 7f0000", "data 256",
        "region 320000", "data 19712", "region 324d00", "data 512", "end",
    };
    QCOMPARE(flash.log, expected);
    // The log hides the chunking, so the limit for a single transfer is checked here.
    QCOMPARE(flash.largestChunk, kLutFlashChunk);
}

void TestLutPresetStore::writeThenRead_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("videoProcessorSize");
    QTest::newRow("none") << QList<int>{} << 0;
    QTest::newRow("one 17 cube") << QList<int>{19652} << 0;
    // Sixteen presets fill every slot. The last has 256 bytes, the page-boundary case, and the
    // base is 0x500000.
    QTest::newRow("sixteen, high base") << QList<int>{19652, 19652, 19652, 19652, 19652, 19652, 19652, 19652, 19652,
                                                      19652, 19652, 19652, 19652, 19652, 19652, 256}
                                        << 5 * 1024 * 1024;
    // 143748 is 33 * 33 * 33 * 4. The video processor size rounds up to 49 blocks, which is below
    // the minimum, so the base is still 0x320000.
    QTest::newRow("33 cubes") << QList<int>{143748, 143748, 4} << 3 * 1024 * 1024 + 5;
}

// Writes a store, reads it into an empty one and requires the same header, directory, data and
// presets.
void TestLutPresetStore::writeThenRead()
{
    QFETCH(QList<int>, sizes);
    QFETCH(int, videoProcessorSize);
    const LutPresetStore store = storeWith(sizes, videoProcessorSize);
    MemoryLutFlash flash;
    // Whatever was there from an earlier write must not survive.
    flash.contents.replace(int(kLutDirectoryAddress), 64, QByteArray(64, char(0xA5)));
    QCOMPARE(writeLutPresets(flash, store), 0);
    LutPresetStore back;
    back.reset();
    QCOMPARE(readLutPresets(flash, back), 0);
    back.loadFromDevice();
    back.updateNextFreeFromEntries();
    QCOMPARE(back.dataBase, store.dataBase);
    QCOMPARE(back.nextFree, store.nextFree);
    QCOMPARE(back.header, store.header);
    QCOMPARE(back.directory, store.directory);
    QCOMPARE(back.data, store.data);
    QCOMPARE(back.presets.size(), store.presets.size());
    for (int i = 0; i < store.presets.size(); ++i) {
        QCOMPARE(back.presets[i].data, store.presets[i].data);
        // A name read back has its zero padding, so it is compared only up to the length of the
        // original.
        QCOMPARE(back.presets[i].name.left(store.presets[i].name.size()), store.presets[i].name);
        QCOMPARE(back.presets[i].slot, store.presets[i].slot);
    }
}

// The result tells the kind of failure: -1 for a blank flash, -2 for a bad header, -3 for a bad
// entry or its data, -4 for a failed transfer. entriesKept is the number of entries in front of
// the bad one.
void TestLutPresetStore::readFailures_data()
{
    QTest::addColumn<int>("damage");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("entriesKept");
    QTest::newRow("blank flash") << 0 << -1 << 0;
    QTest::newRow("header sum") << 1 << -2 << 0;
    QTest::newRow("third entry data") << 2 << -3 << 2;
    QTest::newRow("second entry checksum") << 3 << -3 << 1;
    QTest::newRow("entry past the flash") << 4 << -3 << 0;
    QTest::newRow("read command fails") << 5 << -4 << 0;
    QTest::newRow("begin fails") << 6 << -4 << 0;
}

// Writes four presets, damages the flash in one way and checks the result together with what was
// kept.
void TestLutPresetStore::readFailures()
{
    QFETCH(int, damage);
    QFETCH(int, result);
    QFETCH(int, entriesKept);
    const LutPresetStore store = storeWith({19652, 500, 19652, 300});
    MemoryLutFlash flash;
    if (damage != 0)
        QCOMPARE(writeLutPresets(flash, store), 0);
    QByteArray &f = flash.contents;
    switch (damage) {
    case 1: f[int(kLutHeaderAddress) + 100] = 0; break;
    case 2: {
        const int at = int(store.dataBase + store.entries[2].offset) + 7;
        // Flipping one bit is certain to change the byte, whatever the test data holds there.
        f[at] = char(f[at] ^ 1);
        break;
    }
    // Entries are 64 bytes long, so this is byte 40 of the second one. It lies in the 0xFF filler,
    // which the entry's own checksum covers too.
    case 3: f[int(kLutDirectoryAddress) + 64 + 40] = 0; break;
    case 4: {
        // A consistent entry whose size runs into the directory.
        LutDirEntry e = store.entries[0];
        e.size = 0x7FFFFFF0;
        // The entry checksum is made to match again, so it is the size that has to be rejected and
        // not the sum.
        e.entryChecksum = LutPresetStore::entryChecksum(e);
        flash.contents.replace(int(kLutDirectoryAddress), 64, LutPresetStore::entryBytes(e));
        break;
    }
    // The write above has already been counted. Setting calls back to zero makes failAtCall count
    // from the start of the read.
    case 5: flash.failAtCall = 10; flash.calls = 0; break;
    case 6: flash.failAtCall = 1; flash.calls = 0; break;
    }
    LutPresetStore back;
    back.reset();
    QCOMPARE(readLutPresets(flash, back), result);
    // Loading after a failed read is deliberate: the directory and data must hold just the good
    // entries, with their sizes in step.
    back.loadFromDevice();
    QCOMPARE(back.entries.size(), entriesKept);
    QCOMPARE(back.directory.size(), 64 * entriesKept);
    int kept = 0;
    for (int i = 0; i < entriesKept; ++i)
        kept += int(store.entries[i].size);
    QCOMPARE(back.data.size(), kept);
}

// Calls are counted from 1: begin, the first region, its data. Call 40 falls in the preset data.
void TestLutPresetStore::writeFailureAlwaysCloses_data()
{
    QTest::addColumn<int>("failAt");
    QTest::newRow("begin") << 1;
    QTest::newRow("header region") << 2;
    QTest::newRow("header data") << 3;
    QTest::newRow("preset data") << 40;
}

// Whichever call fails, even begin itself, the error must be returned and the write ended exactly
// once.
void TestLutPresetStore::writeFailureAlwaysCloses()
{
    QFETCH(int, failAt);
    const LutPresetStore store = storeWith({19652});
    RecordingFlash flash;
    flash.failAtCall = failAt;
    QVERIFY(writeLutPresets(flash, store) != 0);
    QCOMPARE(flash.log.last(), QStringLiteral("end"));
    QCOMPARE(flash.log.count(QStringLiteral("end")), 1);
}

void TestLutPresetStore::dataReachingDirectoryRefused()
{
    // Base 0x7E0000 leaves 64 KiB: three 17-point presets fit, four do not.
    const LutPresetStore fits = storeWith({19652, 19652, 19652}, 0x7E0000);
    MemoryLutFlash memory;
    QCOMPARE(writeLutPresets(memory, fits), 0);
    const LutPresetStore store = storeWith({19652, 19652, 19652, 19652}, 0x7E0000);
    RecordingFlash flash;
    QCOMPARE(writeLutPresets(flash, store), 1);
    // The size is checked before the first call to the device, so a refused write leaves the old
    // presets in place.
    QVERIFY(flash.log.isEmpty());
}

// Stores the size, reads it back and finds it under its key. Once the key is removed the value is
// 0, which setVideoProcessorSize treats as the minimum base.
void TestLutPresetStore::settings()
{
    LutPresetStore::storeVideoProcessorSize(123456);
    QCOMPARE(LutPresetStore::readVideoProcessorSize(), 123456);
    QSettings s(QStringLiteral("Norvane"), QStringLiteral("KiteManager"));
    QCOMPARE(s.value(QStringLiteral("Settings/FPGAFirmwareSize")).toInt(), 123456);
    s.remove(QStringLiteral("Settings/FPGAFirmwareSize"));
    QCOMPARE(LutPresetStore::readVideoProcessorSize(), 0);
}

// Loads a folder of good and bad files, then one with more LUTs than there are slots, and checks
// what is loaded and what is reported as left out.
void TestLutPresetStore::lutDirectory()
{
    QTemporaryDir dir;
    // QVERIFY returns from the lambda alone, so a failed open is recorded but the test goes on.
    auto put = [&](const QString &name, const QByteArray &body) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(body);
    };
    QByteArray cube = "LUT_3D_SIZE 2\n";
    // The three bits of i are red, green and blue, with red running fastest: i = 6 gives "0 1 1".
    for (int i = 0; i < 8; ++i)
        cube += QByteArray::number(i & 1) + " " + QByteArray::number((i >> 1) & 1) + " " + QByteArray::number(i >> 2) + "\n";
    put(QStringLiteral("b.txt"), "not a LUT");
    put(QStringLiteral("c_Rec709.final.cube"), cube);
    put(QStringLiteral("a.cube"), "LUT_3D_SIZE 1\n");
    put(QStringLiteral("d.cube"), cube);
    // A folder whose name ends in .cube must be passed over; it does not appear among the skipped
    // files below either.
    QDir(dir.path()).mkdir(QStringLiteral("e.cube"));
    LutPresetStore store;
    store.reset();
    store.setVideoProcessorSize(0);
    QStringList log;
    QVector<LutLeftOut> skipped;
    QCOMPARE(loadLutDirectory(store, dir.path(), [&](const QString &l) { log << l; }, &skipped), 2);
    QCOMPARE(store.presets.size(), 2);
    QCOMPARE(store.presets[0].name, QStringLiteral("c_Rec709"));
    QCOMPARE(store.presets[1].name, QStringLiteral("d"));
    QCOMPARE(int(store.presets[1].slot), 1);
    QCOMPARE(int(store.presets[0].sourceSize), 2);
    // The files have 2 points a side, but presets are made at the store's LUT size, which is 17 by
    // default.
    QCOMPARE(int(store.presets[0].deviceSize), 17);
    QCOMPARE(store.entries[1].size, 19652u);
    QCOMPARE(store.entries[1].offset, 19712u);
    QCOMPARE(log.count(QStringLiteral("LUT file read correctly!\n")), 2);
    // The files that do not read are named, with the reader's reason.
    QCOMPARE(skipped.size(), 2);
    QCOMPARE(skipped[0].path, dir.filePath(QStringLiteral("a.cube")));
    QCOMPARE(skipped[0].reason, QStringLiteral("Error in 3D LUT format"));
    QCOMPARE(skipped[1].path, dir.filePath(QStringLiteral("b.txt")));
    QCOMPARE(skipped[1].reason, QStringLiteral("Don't know how to decode %1").arg(skipped[1].path));
    QVERIFY(!skipped[0].full && !skipped[1].full);
    QVERIFY(log.contains(QStringLiteral("LUT file not read, left out: %1 (Error in 3D LUT format)\n").arg(skipped[0].path)));

    // The earlier files stay in the folder. c_Rec709 and d take two slots, which leaves fourteen
    // for f00 to f13, so f14 to f19 are left out.
    for (int i = 0; i < 20; ++i)
        put(QStringLiteral("f%1.cube").arg(i, 2, 10, QLatin1Char('0')), cube);
    store.reset();
    QVector<LutLeftOut> skippedAll;
    log.clear();
    QCOMPARE(loadLutDirectory(store, dir.path(), [&](const QString &l) { log << l; }, &skippedAll), 16);
    QStringList leftOut;
    for (const LutLeftOut &l : skippedAll) {
        // a.cube and b.txt are in this list as well, but for failing to read; full marks the files
        // for which there was no slot.
        if (l.full)
            leftOut << l.path;
    }
    QCOMPARE(store.presets.last().name, QStringLiteral("f13"));
    QStringList expected;
    for (int i = 14; i < 20; ++i)
        expected << dir.filePath(QStringLiteral("f%1.cube").arg(i));
    QCOMPARE(leftOut, expected);
    QVERIFY(log.contains(QStringLiteral("LUT directory full, leaving out %1\n").arg(expected.last())));
    // Files beyond the sixteenth are not even read.
    QCOMPARE(log.count(QStringLiteral("Loading 3D LUT from file %1\n").arg(expected.first())), 0);
}

// The Qt rows pin a search upwards from the program's folder, that folder included. A folder
// counts if its whole name is Qt in any letter case, and the nearest one wins. Qtools does not
// match, so its set is looked for beside the program.
void TestLutPresetStore::defaultLutDirectory_data()
{
    QTest::addColumn<QString>("applicationDir");
    QTest::addColumn<QString>("directory");
    QTest::newRow("installed under Norvane/KiteManager")
        << "C:/Program Files/Norvane/KiteManager/bin" << "C:/Program Files/Norvane/KiteManager/defaultLUTs";
    QTest::newRow("Norvane/KiteManager in lower case")
        << "/home/u/norvane/kitemanager" << "/home/u/norvane/defaultLUTs";
    QTest::newRow("a Qt folder above") << "/home/dev/Qt/build/debug" << "/home/dev/Qt/defaultLUTs";
    QTest::newRow("the program folder is the Qt folder") << "/home/dev/qt" << "/home/dev/qt/defaultLUTs";
    QTest::newRow("the nearest Qt folder") << "/src/Qt/x/QT/bin" << "/src/Qt/x/QT/defaultLUTs";
    QTest::newRow("no Qt folder: beside the program")
        << "/usr/libexec/kitemanager" << "/usr/libexec/kitemanager/defaultLUTs";
    QTest::newRow("a folder named like Qt is not Qt") << "/opt/Qtools/bin" << "/opt/Qtools/bin/defaultLUTs";
    QTest::newRow("the root") << "/" << "/defaultLUTs";
    QTest::newRow("trailing slash") << "/home/dev/Qt/bin/" << "/home/dev/Qt/defaultLUTs";
    QTest::newRow("macOS bundle") << "/Applications/KiteManager.app/Contents/MacOS"
                                  << "/Applications/KiteManager.app/Contents/defaultLUTs";
    QTest::newRow("macOS bundle in a zvra/QT tree")
        << "/Users/x/zvra/QT/build/KiteManager.app/Contents/MacOS" << "/Users/x/zvra/QT/defaultLUTs";
}

void TestLutPresetStore::defaultLutDirectory()
{
    QFETCH(QString, applicationDir);
    QFETCH(QString, directory);
    // The leading :: is needed because the test slot of the same name hides the free function. The
    // rows are plain path strings, and the test creates none of these folders.
    QCOMPARE(::defaultLutDirectory(applicationDir), directory);
}

QTEST_GUILESS_MAIN(TestLutPresetStore)
#include "tst_lutpresetstore.moc"
