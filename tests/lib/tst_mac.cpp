// Radio MAC update from an .alf container, end to end against the emulated
// device: what the radio asked for and what it received.
#include "callbacks.h"
#include "fifoguard.h"
#include "firmwarefiles.h"
#include "kitebench.h"

#include <QTemporaryDir>

using Chunks = std::vector<uint16_t>;
// Drives nv_kite_update_mac with generated containers and unusable paths, and compares what the
// emulated radio recorded with the parts it should have been sent. Each test starts the bench with
// a side, 1 for TX or 2 for RX, runs the update while Reports collects the progress callbacks,
// then checks result, error and traffic. The _data slots feed rows to the slot of the same name.
// The tests share one bench and one temporary directory, so cleanup() stops the bench after each
// row and a running number keeps file names apart.
Q_DECLARE_METATYPE(Chunks)

class MacTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void cleanup()
    {
        // Qt Test calls this after each data row, passed or failed, so a check that returns early
        // still leaves the bench stopped before the teardown.
        bench.stop();
        KEMU_TEARDOWN();
    }
    void update_data();
    void update();
    void badContainers_data();
    void badContainers();
    void unknownSide();
    void failures_data();
    void failures();
    void notAFile_data();
    void notAFile();

private:
    QString writeFile(const QByteArray &content);
    kemu::KiteRadio &radio() { return bench.dev->radio; }
    KiteBench bench;
    QTemporaryDir dir;
    int files = 0;
};

// Returns an empty string if the file can't be opened or takes fewer bytes than given. Leaving the
// scope closes and flushes the QFile before the library reads it.
QString MacTest::writeFile(const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("mac%1.alf").arg(++files));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return QString();
    return path;
}

static Bytes startPayload(const Bytes &descriptor)
{
    Bytes p{0x01, 0x00};
    p.insert(p.end(), descriptor.begin(), descriptor.end());
    return p;
}

void MacTest::update_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("d");
    QTest::addColumn<Chunks>("daemonChunks");
    QTest::addColumn<Chunks>("imageChunks");
    QTest::newRow("TX") << 1 << 5000 << 3000 << 2000 << Chunks{512} << Chunks{1024};
    QTest::newRow("RX") << 2 << 3000 << 5000 << 2000 << Chunks{512} << Chunks{1024};
    QTest::newRow("RX, odd and empty requests") << 2 << 700 << 901 << 333 << Chunks{7, 0, 64} << Chunks{0, 100, 1};
    // 70000 bytes exceed what one 16-bit request can name, so the image takes at least two, while
    // the 65535 daemon bytes fit the largest single request.
    QTest::newRow("TX, large requests") << 1 << 70000 << 10 << 65535 << Chunks{65535} << Chunks{65535};
    QTest::newRow("TX, no daemon data") << 1 << 100 << 100 << 0 << Chunks{64} << Chunks{64};
    QTest::newRow("RX, empty image") << 2 << 100 << 0 << 64 << Chunks{64} << Chunks{64};
}

void MacTest::update()
{
    QFETCH(int, side);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, d);
    QFETCH(Chunks, daemonChunks);
    QFETCH(Chunks, imageChunks);
    const Container c = Container::make(size_t(a), size_t(b), size_t(d));
    const QString path = writeFile(c.bytes());
    QVERIFY(bench.start(uint8_t(side)));
    QCOMPARE(nv_kite_get_info(&bench.kite), 0);
    auto &radio = bench.dev->radio;
    radio.daemonChunks = daemonChunks;
    radio.imageChunks = imageChunks;

    Reports reports;
    QCOMPARE(nv_kite_update_mac(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 0);

    const bool rx = side == 2;
    // Descriptor and image must come from the same half of the container; the daemon parts are
    // common to both sides.
    QCOMPARE(radio.macStart, startPayload(rx ? c.rxDescriptor : c.txDescriptor));
    QCOMPARE(radio.daemonHeader, c.daemonHeader);
    QCOMPARE(radio.daemon, c.daemon);
    QCOMPARE(radio.macImage, rx ? c.rx : c.tx);
    QVERIFY(radio.macComplete);
    QVERIFY(bench.dev->badFrames().empty());  // no byte more than was asked for
    QCOMPARE(radio.restarts, Bytes{0xFF});
    QVERIFY(bench.kite.devh);

    // Every raw transfer answers one request with exactly what it asked for.
    std::vector<uint16_t> sent;
    // Command frames begin with AA BB, so the rest is raw data. The size test comes first to keep
    // short transfers from being indexed past their end.
    for (const Bytes &t : bench.dev->outTransfers())
        if (t.size() < 2 || t[0] != 0xAA || t[1] != 0xBB)
            sent.push_back(uint16_t(t.size()));
    std::vector<uint16_t> asked;
    // Zero requests are left out, so they must be answered with no transfer at all: requests 7, 0,
    // 64 have to give sent sizes 7, 64. An empty transfer would put a 0 into sent and fail the
    // comparison.
    for (uint16_t n : radio.requested)
        if (n)
            asked.push_back(n);
    QCOMPARE(sent, asked);

    Stages expected{{"firmware upgrade start", 1}, {"starting daemon", 5}};
    expected << Stages{{"restarting; waiting for device to appear", 85}, {"complete", 100}};
    QList<QPair<QByteArray, int>> stages;
    for (const auto &r : reports.list)
        if (!r.first.endsWith(" percent"))
            stages.append(r);
    QCOMPARE(stages, expected);
    const QList<int> daemon = reports.running("daemon percent", "starting daemon", 5);
    if (d > 0)
        QVERIFY(risesTo(daemon, 10, 20));
    else
        QVERIFY(daemon.isEmpty());
    QList<int> image;
    for (const auto &r : reports.list)
        if (r.first == "firmware percent")
            image.append(r.second);
    // The size that counts is that of the side's own image: in the "RX, empty image" row b is 0,
    // so no percentage is allowed although a is 100.
    if ((rx ? b : a) > 0)
        QVERIFY(risesTo(image, 20, 80));
    else
        QVERIFY(image.isEmpty());
}

void MacTest::badContainers_data()
{
    QTest::addColumn<QByteArray>("content");
    const QByteArray good = Container::make(300, 200, 100).bytes();
    // The order is TX header, TX image, RX header, RX image, daemon header, daemon, with 33 bytes
    // before each image. This cut keeps 32 bytes after the RX image, too few for the daemon
    // header; the next keeps 150 of the 200 RX image bytes.
    QTest::newRow("daemon header cut") << good.left(33 + 300 + 33 + 200 + 32);
    QTest::newRow("receiver image cut") << good.left(33 + 300 + 33 + 150);
    QTest::newRow("inside the first header") << good.left(20);
    QTest::newRow("empty file") << QByteArray();
    QByteArray huge = good;
    huge[25] = huge[26] = huge[27] = huge[28] = '\xff';  // A = 0xFFFFFFFF
    QTest::newRow("transmitter length past the file") << huge;
    QByteArray second = good;
    // The second header begins at 333, so this is its byte 28, the top byte of the little-endian
    // length: 200 becomes 0x7F0000C8.
    second[33 + 300 + 6 + 22] = '\x7f';  // B far beyond the file
    QTest::newRow("receiver length past the file") << second;
}

void MacTest::badContainers()
{
    QFETCH(QByteArray, content);
    const QString path = writeFile(content);
    // The bench is an RX one, yet the row with a bad transmitter length must fail as well: the
    // container is checked beyond the half that would be sent.
    QVERIFY(bench.start(2));
    QCOMPARE(nv_kite_get_info(&bench.kite), 0);
    // Drops the frames of nv_kite_get_info, so that the empty list at the end proves the update
    // sent nothing.
    bench.dev->clearRecords();
    Reports reports;
    QCOMPARE(nv_kite_update_mac(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 1);
    QCOMPARE(reports.list, (Stages{{"firmware upgrade start", 1}, {"BAD FW IMAGE", 0}}));
    QCOMPARE(int(bench.kite.error), 1);
    QCOMPARE(bench.errorMsg(), QByteArray("Firmware image corrupted"));
    QVERIFY(bench.dev->frames().empty());
}

void MacTest::unknownSide()
{
    const Container c = Container::make(400, 300, 200);
    const QString path = writeFile(c.bytes());
    QVERIFY(bench.start(2));
    // With neither side set, the update goes ahead with the TX descriptor and the full daemon, and
    // stops with error 4 before any image data.
    bench.kite.side = NV_KITE_UNKNOWN;
    Reports reports;
    QCOMPARE(nv_kite_update_mac(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 1);
    QCOMPARE(radio().macStart, startPayload(c.txDescriptor));
    QCOMPARE(radio().daemon, c.daemon);
    QVERIFY(radio().macImage.empty());
    QCOMPARE(int(bench.kite.error), 4);
    QCOMPARE(bench.errorMsg(), QByteArray("Firmware image corrupted"));
}

void MacTest::failures_data()
{
    QTest::addColumn<QByteArray>("when");
    QTest::addColumn<int>("action");  // 0 no file, 1 never back, or a command to silence
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    const QByteArray start = "firmware upgrade start";
    QTest::newRow("no file") << start << 0 << 1 << QByteArray("Failed to open firmware file");
    QTest::newRow("BOOT_LOADER_STARTED") << start << 0xF5 << 3
                                         << QByteArray("Failed to receive BOOT_LOADER_STARTED command");
    // Silence from the start hits the first DATA_BYTE, which gives error 4; silence that begins at
    // a later report hits a following one, which gives 3 with the same text.
    QTest::newRow("first DATA_BYTE") << start << 0xE3 << 4 << QByteArray("Failed to receive DATA_BYTE command");
    QTest::newRow("later DATA_BYTE") << QByteArray("starting daemon") << 0xE3 << 3
                                     << QByteArray("Failed to receive DATA_BYTE command");
    QTest::newRow("image DATA_BYTE") << QByteArray("firmware percent") << 0xE3 << 3
                                     << QByteArray("Failed to receive DATA_BYTE command");
    QTest::newRow("BOOT_LOADER_READY") << start << 0xF4 << 3
                                       << QByteArray("Failed to receive BOOT_LOADER_READY command");
    QTest::newRow("never comes back") << QByteArray("restarting; waiting for device to appear") << 1 << 17
                                      << QByteArray("Failed to restart KITE device");
}

void MacTest::failures()
{
    QFETCH(QByteArray, when);
    QFETCH(int, action);
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    const QString path = action == 0 ? dir.filePath(QStringLiteral("missing.alf"))
                                     : writeFile(Container::make(1000, 900, 800).bytes());
    QVERIFY(bench.start(1));
    QCOMPARE(nv_kite_get_info(&bench.kite), 0);
    // Requests of 100 bytes split the 800 daemon bytes and the 1000 TX image bytes into at least 8
    // and 10 transfers, which leaves DATA_BYTE commands to silence after the first.
    radio().daemonChunks = {100};
    radio().imageChunks = {100};
    bool done = false;
    Reports reports;
    reports.onReport = [&](const QByteArray &t, int) {
        // The fault is set once, at the first report with the awaited text; percent reports repeat
        // theirs.
        if (t != when || done)
            return;
        done = true;
        kemu::Lock lock;
        if (action == 1)
            radio().restartBackMs = 3600 * 1000;
        else if (action > 1)
            bench.fault(FaultKind::Silent, action);
    };
    QCOMPARE(nv_kite_update_mac(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 1);
    QCOMPARE(int(bench.kite.error), code);
    QCOMPARE(bench.errorMsg(), text);
    if (action == 0) {
        QCOMPARE(reports.list, (Stages{{"firmware upgrade start", 1}, {"ERROR - could not open file", 0}}));
        // The records aren't cleared in this test, so the four codes are the requests of
        // nv_kite_get_info; the update must not add another.
        QCOMPARE(bench.codes(), (std::vector<int>{0x7A, 0xE2, 0x1D, 0xD4}));
    }
    QVERIFY(reports.list.last().first != "complete");
}

void MacTest::notAFile_data()
{
    QTest::addColumn<bool>("fifo");  // otherwise a directory
    QTest::newRow("directory") << false;
    QTest::newRow("fifo") << true;
}

void MacTest::notAFile()
{
    QFETCH(bool, fifo);
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("special%1").arg(++files)));
    if (!fifo)
        QVERIFY(QDir().mkdir(QFile::decodeName(path)));
    // Opening a FIFO for reading normally blocks until a writer comes, so the library has to
    // reject the path without getting stuck. For a directory the guard gets an empty path.
    FifoGuard guard(fifo ? path : QByteArray());
    QVERIFY(!fifo || guard.made());
    QVERIFY(bench.start(1));
    QCOMPARE(nv_kite_get_info(&bench.kite), 0);
    bench.dev->clearRecords();
    Reports reports;
    QCOMPARE(nv_kite_update_mac(&bench.kite, path.constData(), Reports::callback, &reports), 1);
    QVERIFY(!guard.released());
    QCOMPARE(reports.list, (Stages{{"firmware upgrade start", 1}, {"ERROR - could not open file", 0}}));
    QCOMPARE(int(bench.kite.error), 1);
    QCOMPARE(bench.errorMsg(), QByteArray("Failed to open firmware file"));
    QVERIFY(bench.dev->frames().empty());
}

QTEST_APPLESS_MAIN(MacTest)
#include "tst_mac.moc"
