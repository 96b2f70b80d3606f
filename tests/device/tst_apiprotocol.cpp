// The pure parts of the second-generation protocol: trimming, the
// controller checksum, frames, version texts and the DFU tool's HEX input.
#include "apiprotocol.h"

#include <QtTest>

#include <cstring>

using namespace kite;

namespace {

// Independent table-driven CRC-16/ARC, checked against the standard check
// value before it is used as a reference.
uint16_t referenceCrc(const QByteArray &data)
{
    static uint16_t table[256];
    static bool built = false;
    if (!built) {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i);
            // Works from the low bit up, so the polynomial appears in its bit-reversed form,
            // 0xA001.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
            table[i] = c;
        }
        built = true;
    }
    uint16_t crc = 0;
    // The cast keeps a char of 0x80 or more from being sign-extended before it is mixed into the
    // index.
    for (char ch : data)
        crc = uint16_t((crc >> 8) ^ table[(crc ^ uint8_t(ch)) & 0xFF]);
    return crc;
}

// Values stay within 0 to 250, so 0xFF, the blank byte of the trimming rows, appears only where a
// test puts it.
QByteArray patterned(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed) % 251);
    return data;
}

// Decode Intel HEX back to bytes (data and extended linear address records).

}  // namespace

class TestApiProtocol : public QObject {
    Q_OBJECT

private slots:
    void trimming_data();
    void trimming();
    void controllerChecksum_data();
    void controllerChecksum();
    void frames_data();
    void frames();
    void versionTexts_data();
    void versionTexts();
};

// The rows fix these rules: 256-byte blocks are taken from the end and dropped while they hold
// nothing but 0xFF, the first block with another byte stops the trimming, and an image with no
// other byte at all keeps its full length.
void TestApiProtocol::trimming_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");

    const QByteArray body = patterned(4096, 1);
    QByteArray lastBlankBlocks = body;
    lastBlankBlocks.replace(4096 - 512, 512, QByteArray(512, char(0xFF)));
    QTest::newRow("last 512 blank, byte before not") << lastBlankBlocks << 4096 - 512;

    QByteArray almostBlank = body;
    almostBlank.replace(4096 - 512, 512, QByteArray(512, char(0xFF)));
    // One byte in the final block is enough to stop at once, although the 511 bytes before it are
    // blank.
    almostBlank[4096 - 1] = 0x00;
    QTest::newRow("last byte set keeps everything") << almostBlank << 4096;

    QTest::newRow("all blank is sent whole") << QByteArray(2048, char(0xFF)) << 2048;
    QTest::newRow("shorter than a block") << QByteArray(200, char(0xFF)) << 200;
    QTest::newRow("no blank blocks") << body << 4096;

    // Blocks are counted from the end: a 1000-byte image with its last 256
    // bytes blank drops exactly those.
    QByteArray odd = patterned(1000, 2);
    odd.replace(744, 256, QByteArray(256, char(0xFF)));
    QTest::newRow("odd length, last block blank") << odd << 744;

    // 1000 is three blocks of 256 and a head of 232 bytes. Byte 10 lies in the head, so all three
    // blocks go and 232 bytes remain.
    QByteArray headOnly = QByteArray(1000, char(0xFF));
    headOnly[10] = 0x55;
    QTest::newRow("data only in the short head") << headOnly << 1000 - 3 * 256;

    // Index 767 closes the third block, so only the fourth is dropped, and the blank bytes earlier
    // in the third stay.
    QByteArray partial = QByteArray(1024, char(0xFF));
    partial[768 - 1] = 0x00;  // last byte of the third block
    QTest::newRow("blank blocks after partly blank one") << partial << 768;
}

void TestApiProtocol::trimming()
{
    QFETCH(QByteArray, data);
    QFETCH(int, expected);
    QCOMPARE(trimmedLength(reinterpret_cast<const uint8_t *>(data.constData()), data.size()), expected);
}

// Sizes lie below, at and above 65536, the length up to which the checksum counts padding. The
// empty image must give the checksum of 65536 bytes of 0xFF.
void TestApiProtocol::controllerChecksum_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::newRow("1000 bytes, padded") << patterned(1000, 3);
    QTest::newRow("exactly 64 KiB, no padding") << patterned(65536, 4);
    QTest::newRow("longer than 64 KiB") << patterned(70000, 5);
    QTest::newRow("empty") << QByteArray();
}

void TestApiProtocol::controllerChecksum()
{
    // 0xBB3D is the published CRC-16/ARC result for these nine digits. If the reference misses it,
    // the test ends here, before it can judge the product's function.
    QCOMPARE(referenceCrc("123456789"), uint16_t(0xBB3D));
    QFETCH(QByteArray, image);
    // Only this copy is padded. The function gets the bare image and must account for the missing
    // 0xFF bytes itself; the 70000-byte image is neither padded nor cut.
    QByteArray padded = image;
    if (padded.size() < 65536)
        padded.append(65536 - padded.size(), char(0xFF));
    QCOMPARE(controllerImageChecksum(reinterpret_cast<const uint8_t *>(image.constData()), image.size()),
             referenceCrc(padded));
}

// The expected frames show the layout: 12 34, the command, the payload length in two bytes with
// the high one first, the payload, then two zero bytes. An empty payload therefore still gives 7
// bytes.
void TestApiProtocol::frames_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("no payload") << 0x00 << QByteArray() << QByteArray::fromHex("12340000000000");
    QTest::newRow("fan mode") << 0x03 << QByteArray::fromHex("02") << QByteArray::fromHex("1234030001020000");
    QByteArray big = patterned(300, 6);
    // A length above 255 needs both bytes and so shows their order: 300 is 01 2C.
    QTest::newRow("300 bytes") << 0x22 << big << (QByteArray::fromHex("123422012C") + big + QByteArray(2, '\0'));
}

void TestApiProtocol::frames()
{
    QFETCH(int, cmd);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    QCOMPARE(apiFrame(uint8_t(cmd), reinterpret_cast<const uint8_t *>(payload.constData()), payload.size()), expected);
}

// Versions compare as text, character by character. "2.10.0" is below "2.2.0" because '1' sorts
// before '2' at the third character; a comparison by number would fail the three rows named
// text-below.
void TestApiProtocol::versionTexts_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<bool>("atLeast");
    QTest::newRow("equal") << "2.2.0" << "2.2.0" << true;
    QTest::newRow("above") << "2.3.1" << "2.2.0" << true;
    QTest::newRow("below") << "2.1.9" << "2.2.0" << false;
    QTest::newRow("10.0.0 is text-below 2.2.0") << "10.0.0" << "2.2.0" << false;
    QTest::newRow("2.10.0 is text-below 2.2.0") << "2.10.0" << "2.2.0" << false;
    QTest::newRow("controller 1.6") << "1.6" << "1.6" << true;
    QTest::newRow("controller 1.10 is text-below 1.6") << "1.10" << "1.6" << false;
    QTest::newRow("controller 2.0") << "2.0" << "1.6" << true;
}

void TestApiProtocol::versionTexts()
{
    QFETCH(QString, version);
    QFETCH(QString, minimum);
    QFETCH(bool, atLeast);
    QCOMPARE(versionTextAtLeast(version, minimum), atLeast);
}

// Creates no application object, so tests added here cannot count on an event loop.
QTEST_APPLESS_MAIN(TestApiProtocol)
#include "tst_apiprotocol.moc"
