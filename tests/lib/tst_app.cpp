// Radio application update through the boot loader, with and without the
// boot agent, end to end against the emulated device.
#include "callbacks.h"
#include "firmwarefiles.h"
#include "kitebench.h"

#include "kite_hex.h"

#include <QTemporaryDir>

using Mode = kemu::KiteRadio::Mode;
using Codes = std::vector<int>;

class AppTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void cleanup()
    {
        bench.stop();
        KEMU_TEARDOWN();
    }
    void bootAgents_data();
    void bootAgents();
    void sendAppLine_data();
    void sendAppLine();
    void extendedAddressPersists();
    void update_data();
    void update();
    void updateFromBootLoader();
    void updateWithoutCallback();
    void acceptedImages_data();
    void acceptedImages();
    void badImages_data();
    void badImages();
    void failures_data();
    void failures();

private:
    QString writeFile(const QByteArray &content);
    KiteBench bench;
    QTemporaryDir dir;
    int files = 0;
};

// Writes the content under a name not used before in this run and returns its path, or an empty
// string if the file could not be opened or fully written. The file is closed when f goes out of
// scope, before the library opens it.
QString AppTest::writeFile(const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("app%1.hex").arg(++files));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return QString();
    return path;
}

// The length counts the leading line feed, the records are the data records alone, and last is the
// highest address the image writes.
void AppTest::bootAgents_data()
{
    QTest::addColumn<bool>("rx");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("records");
    QTest::addColumn<uint32_t>("last");
    QTest::newRow("TX") << false << 12013 << 272 << uint32_t(0x080068FF);
    QTest::newRow("RX") << true << 10749 << 244 << uint32_t(0x0800672F);
}

void AppTest::bootAgents()
{
    QFETCH(bool, rx);
    QFETCH(int, length);
    QFETCH(int, records);
    QFETCH(uint32_t, last);
    const QByteArray text(rx ? NV_KITE_RX_BOOT_AGENT : NV_KITE_TX_BOOT_AGENT);
    QCOMPARE(text.size(), length);
    QCOMPARE(text[0], '\n');
    // A final line feed leaves an empty piece at the end of the split. It is dropped so that
    // last() is the end record.
    QList<QByteArray> lines = text.mid(1).split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    QCOMPARE(lines.first(), hexLine(2, 0, 4, {0x08, 0x00}));
    QCOMPARE(lines.last(), hexLine(0, 0, 1, {}));
    // The start record comes just before the end record and holds 0x08005985, which lies inside
    // both images.
    QCOMPARE(lines[lines.size() - 2], hexLine(4, 0, 5, {0x08, 0x00, 0x59, 0x85}));
    int data = 0;
    for (const QByteArray &l : lines) {
        // Column 0 is the colon, 1 and 2 the count, 3 to 6 the address, so the type stands at
        // columns 7 and 8.
        if (l.mid(7, 2) == "00") {
            data++;
            QVERIFY(l.mid(1, 2).toInt(nullptr, 16) <= 16);
        }
    }
    QCOMPARE(data, records);
    bool ok = false;
    const Image image = hexImage(text, &ok);
    QVERIFY(ok);
    // The map is ordered by address, so its two ends are the lowest and highest bytes written.
    QCOMPARE(image.begin()->first, uint32_t(0x08005800));
    QCOMPARE(image.rbegin()->first, last);
    // The writers start after the leading line break.
    kite_hex_check check;
    QCOMPARE(kite_hex_check_image(text.constData() + 1, size_t(text.size() - 1), &check), 0);
    QCOMPARE(check.records, size_t(records));
}

void AppTest::sendAppLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<Bytes>("payload");  // of the 0x8E frame; empty: nothing sent
    const Bytes d16 = pattern(16, 2), d5 = pattern(5, 9), d64 = pattern(64, 3);
    // Builds the expected payload: a count of 4-byte words, three zero bytes, then the address and
    // the segment, each low byte first. The segment is fixed at 0x1234 because sendAppLine() sets
    // it beforehand. For 5 bytes at 0xABCD the head is 02 00 00 00 CD AB 34 12, and the data stays
    // 5 bytes long although the count covers 8.
    auto frame = [](int words, uint16_t addr, const Bytes &data) {
        Bytes p{uint8_t(words), 0, 0, 0, uint8_t(addr), uint8_t(addr >> 8), 0x34, 0x12};
        p.insert(p.end(), data.begin(), data.end());
        return p;
    };
    QTest::newRow("16 bytes") << hexLine(16, 0x5800, 0, d16) << 0 << frame(4, 0x5800, d16);
    QTest::newRow("5 bytes round up") << hexLine(5, 0xABCD, 0, d5) << 0 << frame(2, 0xABCD, d5);
    QTest::newRow("64 bytes") << hexLine(64, 0x0100, 0, d64) << 0 << frame(16, 0x0100, d64);
    QTest::newRow("lower case") << hexLine(5, 0xABCD, 0, d5).toLower() << 0 << frame(2, 0xABCD, d5);
    // A data record that was sent gives 0, other accepted records give their type, and refused
    // lines give -1. In the last two cases nothing may go to the device.
    QTest::newRow("end of file") << hexLine(0, 0, 1, {}) << 1 << Bytes{};
    QTest::newRow("type 3") << hexLine(4, 0, 3, {1, 2, 3, 4}) << 3 << Bytes{};
    QTest::newRow("type 5") << hexLine(4, 0, 5, {1, 2, 3, 4}) << 5 << Bytes{};
    QTest::newRow("type 2") << hexLine(2, 0, 2, {1, 2}) << -1 << Bytes{};
    QTest::newRow("65 bytes") << hexLine(65, 0, 0, pattern(65, 1)) << -1 << Bytes{};
    // The 132 digits are 65 data bytes and a checksum, so the line is long enough for its count
    // and it is the count that exceeds the limit of 64.
    QTest::newRow("byte count 41") << QByteArray(":41000000") + QByteArray(132, '0') << -1 << Bytes{};
    QTest::newRow("no colon") << hexLine(16, 0, 0, d16).mid(1) << -1 << Bytes{};
    QTest::newRow("empty") << QByteArray() << -1 << Bytes{};
    QTest::newRow("bad digit in the data") << hexLine(16, 0, 0, d16).replace(12, 1, "G") << -1 << Bytes{};
    // The 34 digits are 16 data bytes and a checksum, as a count of 0x10 would need, so the bad
    // digit is not hidden by a short line.
    QTest::newRow("bad digit in the count") << QByteArray(":1G000000") + QByteArray(34, '0') << -1 << Bytes{};
    QTest::newRow("cut short") << hexLine(16, 0, 0, d16).left(20) << -1 << Bytes{};
    QTest::newRow("no checksum") << hexLine(16, 0, 0, d16).chopped(2) << -1 << Bytes{};
}

void AppTest::sendAppLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, result);
    QFETCH(Bytes, payload);
    QVERIFY(bench.start(1));
    bench.dev->radio.mode = Mode::BootLoader;
    // The type 4 record is kept in the library's buffer, low byte first, and sends no frame. The
    // frame checks below rely on this, since they expect the tested line's frame alone or none.
    QCOMPARE(nv_kite_send_app_line(&bench.kite, hexLine(2, 0, 4, {0x12, 0x34}).constData()), 4);
    QCOMPARE(int(nv_kite_app_buf[10]), 0x34);
    QCOMPARE(int(nv_kite_app_buf[11]), 0x12);
    // Heap copy: a reader past the line's end is caught.
    std::unique_ptr<char[]> text(new char[size_t(line.size()) + 1]);
    // The extra byte copies the terminating NUL that QByteArray keeps after its data, also for the
    // empty line.
    std::memcpy(text.get(), line.constData(), size_t(line.size()) + 1);
    QCOMPARE(nv_kite_send_app_line(&bench.kite, text.get()), result);
    if (payload.empty())
        QVERIFY(bench.dev->frames().empty());
    else
        QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0x8E, payload)});
}

void AppTest::extendedAddressPersists()
{
    QVERIFY(bench.start(1));
    auto &radio = bench.dev->radio;
    radio.mode = Mode::BootLoader;
    // Sets by hand the state an update would reach through its own commands, a boot loader with
    // one erase behind it, so the lines can be sent directly.
    radio.erases = 1;
    QCOMPARE(nv_kite_send_app_line(&bench.kite, hexLine(2, 0, 4, {0x08, 0x04}).constData()), 4);
    QCOMPARE(nv_kite_send_app_line(&bench.kite, hexLine(2, 0x10, 0, {7, 8}).constData()), 0);
    // A later data record, in another call, still lands in segment 0x0804.
    QCOMPARE(nv_kite_send_app_line(&bench.kite, hexLine(1, 0x20, 0, {9}).constData()), 0);
    // Segment 0x0804 and offset 0x10 give 0x08040010. Comparing the whole map also shows that
    // rounding up to words writes no extra bytes.
    QCOMPARE(radio.written, (Image{{0x08040010, 7}, {0x08040011, 8}, {0x08040020, 9}}));
}

// Versions up to 2.0.5 need the agent first, and from 2.0.6 on the application goes in directly.
// 1.9.9 and 2.1.0 guard the order of comparison: judging by the last number alone would get both
// wrong.
void AppTest::update_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<Bytes>("bootLoader");
    QTest::addColumn<int>("configLength");  // -1: the full answer
    QTest::addColumn<bool>("agent");
    QTest::newRow("TX, 2.0.5: agent") << 1 << Bytes{2, 0, 5} << -1 << true;
    QTest::newRow("RX, 2.0.5: agent") << 2 << Bytes{2, 0, 5} << -1 << true;
    QTest::newRow("TX, 1.9.9: agent") << 1 << Bytes{1, 9, 9} << -1 << true;
    QTest::newRow("RX, 2.0.6: direct") << 2 << Bytes{2, 0, 6} << -1 << false;
    QTest::newRow("TX, 2.1.0: direct") << 1 << Bytes{2, 1, 0} << -1 << false;
    QTest::newRow("RX, 3.0.0: direct") << 2 << Bytes{3, 0, 0} << -1 << false;
    // The radio itself holds 2.1.0, which would go direct. The agent is used because an answer cut
    // to two bytes is not taken as a version.
    QTest::newRow("short config answer counts as 0.0.0") << 1 << Bytes{2, 1, 0} << 2 << true;
}

void AppTest::update()
{
    QFETCH(int, side);
    QFETCH(Bytes, bootLoader);
    QFETCH(int, configLength);
    QFETCH(bool, agent);
    // The side serves as seed, so the two sides get different data. Forty lines are enough to
    // cross into segment 0x0802 and need a second extended address in the update.
    const QByteArray hex = appHex(40, true, uint8_t(side));
    const QString path = writeFile(hex);
    QVERIFY(bench.start(uint8_t(side)));
    QVERIFY(nv_kite_get_info(&bench.kite) == 0);
    auto &radio = bench.dev->radio;
    std::copy(bootLoader.begin(), bootLoader.end(), radio.bootLoaderVersion.begin());
    if (configLength >= 0)
        bench.fault(FaultKind::WrongLength, 0x8D, -1, configLength);

    Reports reports;
    QCOMPARE(nv_kite_update_app(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 0);
    QCOMPARE(reports.cbData, static_cast<void *>(&reports));

    // With the agent the percentages run 1, 10, 20, 35, 40, 85, 100. Without it the steps at 35
    // and 40 drop out.
    Stages expected{{"firmware upgrade start", 1}, {"starting bootloader", 10}, {"APP erased", 20}};
    if (agent)
        expected << Stages{{"restarting; waiting for device to appear", 35}, {"APP erased", 40}};
    expected << Stages{{"restarting; waiting for device to appear", 85}, {"complete", 100}};
    QCOMPARE(reports.stages("percent"), expected);
    if (agent)
        QVERIFY(risesTo(reports.running("percent", "APP erased", 20), 20, 30));
    // "APP erased" comes twice when the agent is used, so its percentage picks out the right one.
    // The application's progress starts from 40 after the agent and from 20 without it, and must
    // end at exactly 80 both times.
    QVERIFY(risesTo(reports.running("percent", "APP erased", agent ? 40 : 20), agent ? 40 : 20, 80));

    // The device got the agent of its side, then the application, byte for byte.
    const Image app = hexImage(hex);
    const Image agentImage = hexImage(side == 2 ? NV_KITE_RX_BOOT_AGENT : NV_KITE_TX_BOOT_AGENT);
    // The order matters: the agent has to be complete before the application is sent.
    const std::vector<Image> images = agent ? std::vector<Image>{agentImage, app} : std::vector<Image>{app};
    QCOMPARE(radio.completed.size(), images.size());
    for (size_t i = 0; i < images.size(); i++)
        QVERIFY(radio.completed[i] == images[i]);
    QCOMPARE(radio.lineErrors, std::vector<std::string>{});
    QVERIFY(bench.dev->badFrames().empty());
    QCOMPARE(radio.erases, agent ? 2 : 1);
    // The restart into the boot loader is recorded as 0x92, the EXEC_BOOTLOADER command, and each
    // completed image adds an 0xFF. No second 0x92 follows the agent.
    QCOMPARE(radio.restarts, agent ? (Bytes{0x92, 0xFF, 0xFF}) : (Bytes{0x92, 0xFF}));
    QVERIFY(radio.mode == Mode::Application);
    // The device restarts during the update, so an open handle here means the library has
    // connected to it again, and the side must have survived that.
    QVERIFY(bench.kite.devh);
    QCOMPARE(int(bench.kite.side), side);
}

void AppTest::updateFromBootLoader()
{
    const QString path = writeFile(appHex(5));
    QVERIFY(bench.start(2));
    bench.dev->radio.mode = Mode::BootLoader;
    Reports reports;
    QCOMPARE(nv_kite_update_app(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 0);
    // In update() the second stage is "starting bootloader". Here the erase takes its place,
    // because the radio already runs its boot loader.
    QCOMPARE(reports.stages("percent").at(1), (QPair<QByteArray, int>("APP erased", 20)));
    QCOMPARE(bench.dev->radio.restarts, Bytes{0xFF});
    // IS_BOOTLDR is the first frame of the session. Its answer lets the library skip the restart,
    // which is why the recorded restarts lack the 0x92.
    QCOMPARE(bench.codes().front(), 0x94);
    QCOMPARE(bench.codes()[1], 0x7A);  // no EXEC_BOOTLOADER
}

void AppTest::updateWithoutCallback()
{
    const QByteArray hex = appHex(12);
    const QString path = writeFile(hex);
    QVERIFY(bench.start(1));
    // 2.0.5 chooses the longer path, so a null callback is tried during both the agent and the
    // application.
    bench.dev->radio.bootLoaderVersion = {{2, 0, 5}};
    QCOMPARE(nv_kite_update_app(&bench.kite, QFile::encodeName(path).constData(), nullptr, nullptr), 0);
    QCOMPARE(bench.dev->radio.completed.size(), size_t(2));
    QVERIFY(bench.dev->radio.completed[1] == hexImage(hex));
}

void AppTest::acceptedImages_data()
{
    QTest::addColumn<QByteArray>("content");
    const QByteArray app = appHex(9);
    QTest::newRow("line feeds only") << QByteArray(app).replace("\r\n", "\n");
    QTest::newRow("lower case") << app.toLower();
    // Drops the last "\r\n", so the file ends right on the checksum of the end record.
    QTest::newRow("no final line break") << app.chopped(2);
    QTest::newRow("blank lines after the end record") << app + "\r\n\n  \r\n";
    // 0xFFF0 + 16 is 0x10000, so the last byte lands on 0x0802FFFF, still inside the segment.
    // badImages_data() holds the counterpart at 0xFFF8, which runs 8 bytes over.
    QTest::newRow("segment filled to its last byte")
        << hexLine(2, 0, 4, {0x08, 0x02}) + "\n" + hexLine(16, 0xFFF0, 0, pattern(16, 4)) + "\n" +
               hexLine(0, 0, 1, {}) + "\n";
}

// The check refuses nothing a writer can send right.
void AppTest::acceptedImages()
{
    QFETCH(QByteArray, content);
    QVERIFY(bench.start(2));
    // 2.0.6 needs no agent, so the image under test is the one completed image.
    bench.dev->radio.bootLoaderVersion = {{2, 0, 6}};
    const QString path = writeFile(content);
    QCOMPARE(nv_kite_update_app(&bench.kite, QFile::encodeName(path).constData(), nullptr, nullptr), 0);
    QCOMPARE(bench.dev->radio.completed.size(), size_t(1));
    QVERIFY(bench.dev->radio.completed[0] == hexImage(content));
}

void AppTest::badImages_data()
{
    QTest::addColumn<QByteArray>("content");  // "sparse:N": a file of N zero bytes
    QTest::addColumn<QByteArray>("text");

    const QByteArray corrupted = "Firmware image corrupted: ";
    QTest::newRow("plain text") << QByteArray("This is not a firmware image.\nReally.\n")
                                << corrupted + "line 1: not a record";
    QByteArray noise(4096, '\0');
    // A fixed start value gives the same noise in every run, so a failing row can be repeated.
    uint32_t x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    noise[0] = char(0x8F);
    QTest::newRow("random bytes") << noise << corrupted + "line 1: not a record";
    QTest::newRow("empty file") << QByteArray() << corrupted + "no data record";
    QTest::newRow("only an end record") << QByteArray(":00000001FF\r\n") << corrupted + "line 1: no data record";
    QTest::newRow("no end record") << appHex(40, false) << corrupted + "no end record";

    // Splitting at the line feed leaves a "\r" on each record and an empty piece at the end. For
    // appHex(6) that makes ten pieces: the address record, six data records, the start record, the
    // end record and the empty piece.
    const QList<QByteArray> lines = appHex(6).split('\n');
    // Works on a copy, so each row starts from the same good image and differs from it by its own
    // change alone.
    auto changed = [&](const std::function<void(QList<QByteArray> &)> &change) {
        QList<QByteArray> l = lines;
        change(l);
        return l.join('\n');
    };
    auto line = [&](int index, const QByteArray &replacement) {
        return changed([&](QList<QByteArray> &l) { l[index] = replacement + "\r"; });
    };
    const QByteArray third = lines[2].chopped(1);  // a data record, without its "\r"
    QByteArray badSum = third;
    // Picks a digit that is certain to differ from the one there, whatever the checksum is.
    badSum[badSum.size() - 1] = badSum.endsWith('0') ? '1' : '0';
    QTest::newRow("bad checksum") << line(2, badSum) << corrupted + "line 3: bad checksum";
    QTest::newRow("bad digit") << line(2, QByteArray(third).replace(15, 1, "x")) << corrupted + "line 3: bad hex digit";
    QTest::newRow("odd digit count") << line(2, third.chopped(1)) << corrupted + "line 3: record cut short";
    QTest::newRow("cut in the address") << line(2, third.left(5)) << corrupted + "line 3: record cut short";
    QTest::newRow("characters after the checksum") << line(2, third + "00")
                                                   << corrupted + "line 3: extra characters";
    QTest::newRow("line of 0x41 bytes") << line(3, ":41000000" + QByteArray(132, '0'))
                                        << corrupted + "line 4: over 64 data bytes";
    // Between records a blank line is an error, while acceptedImages_data() has blank lines after
    // the end record that must pass.
    QTest::newRow("blank line") << changed([](QList<QByteArray> &l) { l.insert(2, "\r"); })
                                << corrupted + "line 3: not a record";
    QTest::newRow("segment address record")
        << changed([](QList<QByteArray> &l) { l.insert(1, hexLine(2, 0, 2, {0x10, 0x00}) + "\r"); })
        << corrupted + "line 2: unsupported record type";
    QTest::newRow("extended address of one byte") << line(0, hexLine(1, 0, 4, {0x08}))
                                                  << corrupted + "line 1: bad record length";
    QTest::newRow("end record with data")
        << changed([&](QList<QByteArray> &l) { l[l.size() - 2] = hexLine(1, 0, 1, {0}) + "\r"; })
        << corrupted + QByteArray("line ") + QByteArray::number(lines.size() - 1) + ": bad record length";
    QTest::newRow("data before any extended address") << changed([](QList<QByteArray> &l) { l.removeFirst(); })
                                                      << corrupted + "line 1: no extended address";
    QTest::newRow("record past its segment end") << line(2, hexLine(16, 0xFFF8, 0, pattern(16, 1)))
                                                 << corrupted + "line 3: past segment end";
    QTest::newRow("text after the end record")
        << appHex(6) + "\r\n" + hexLine(16, 0, 0, pattern(16, 1)) + "\r\n"
        << corrupted + QByteArray("line ") + QByteArray::number(lines.size() + 1) + ": data after end record";
    // One byte over the limit. The row carries just the size, and badImages() stretches an empty
    // file to it instead of holding that much data in memory.
    QTest::newRow("larger than the limit") << "sparse:" + QByteArray::number(qint64(KITE_HEX_MAX_IMAGE) + 1)
                                           << QByteArray("Firmware image larger than 32 MiB");
}

// A bad image fails before the device hears anything: no erase, no
// boot loader, nothing on the wire.
void AppTest::badImages()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, text);
    QString path;
    if (content.startsWith("sparse:")) {
        path = writeFile(QByteArray());
        QFile f(path);
        QVERIFY(f.resize(content.mid(7).toLongLong()));
    } else {
        path = writeFile(content);
    }
    QVERIFY(!path.isEmpty());
    QVERIFY(bench.start(1));
    bench.dev->radio.bootLoaderVersion = {{2, 0, 6}};
    // Forgets what connecting put on the wire, so the transfers checked below come from the update
    // alone.
    bench.dev->clearRecords();
    Reports reports;
    QCOMPARE(nv_kite_update_app(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 1);
    QCOMPARE(int(bench.kite.error), 1);
    QCOMPARE(bench.errorMsg(), text);
    // The whole list is compared, so no stage or percentage may be reported between the start and
    // the refusal.
    QCOMPARE(reports.list, (Stages{{"firmware upgrade start", 1}, {"BAD FW IMAGE", 0}}));
    QCOMPARE(bench.dev->outTransfers(), std::vector<Bytes>{});
    QCOMPARE(bench.dev->radio.erases, 0);
    QVERIFY(bench.dev->radio.mode == Mode::Application);
}

// Each row breaks one step and names the error code and text it must leave. The trigger needs both
// text and percentage, because the restart message comes at 35 after the agent and at 85 after the
// application.
void AppTest::failures_data()
{
    QTest::addColumn<int>("bootLoaderDebug");  // 5: agent, 6: direct
    QTest::addColumn<QByteArray>("content");   // empty: no file
    QTest::addColumn<QByteArray>("when");      // callback text that triggers the change
    QTest::addColumn<int>("when_percent");
    QTest::addColumn<int>("action");           // 0 unplug, 1 never back, or a command to silence
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");

    const QByteArray app = appHex(6);
    const QByteArray start = "firmware upgrade start", restarting = "restarting; waiting for device to appear";
    // Action -1 matches no branch in failures(), so the missing file is the one thing wrong.
    QTest::newRow("no file") << 6 << QByteArray() << start << 1 << -1 << 1
                             << QByteArray("Failed to open firmware file");
    // Unplugging makes the sending fail with code 2. In the next row the device is there but
    // silent, so the sending works and the receiving fails with code 3.
    QTest::newRow("device gone") << 6 << app << start << 1 << 0 << 2 << QByteArray("Failed to send IS_BOOTLDR command");
    QTest::newRow("IS_BOOTLDR") << 6 << app << start << 1 << 0x94 << 3
                                << QByteArray("Failed to receive IS_BOOTLDR command");
    QTest::newRow("EXEC_BOOTLOADER") << 6 << app << start << 1 << 0x92 << 5
                                     << QByteArray("Failed to receive EXEC_BOOTLOADER command");
    QTest::newRow("boot loader never appears") << 6 << app << start << 1 << 1 << 6
                                               << QByteArray("Failed to reconnect to bootloader");
    QTest::newRow("BL_GET_CONFIG") << 6 << app << start << 1 << 0x8D << 7
                                   << QByteArray("Failed to receive BL_GET_CONFIG command");
    // Shares code 7 with the row before, so the text alone tells the two steps apart.
    QTest::newRow("START_UPGRADE") << 6 << app << start << 1 << 0x8C << 7
                                   << QByteArray("Failed to receive START_UPGRADE command");
    QTest::newRow("ERASE_DONE") << 6 << app << start << 1 << 0x93 << 8
                                << QByteArray("Failed to receive ERASE_DONE command");
    QTest::newRow("data block ack") << 6 << app << start << 1 << 0x8E << 9
                                    << QByteArray("Failed to receive firmware data block ack");
    QTest::newRow("BL_FWU_COMPLETED") << 6 << app << start << 1 << 0x8F << 12
                                      << QByteArray("Failed to receive BL_FWU_COMPLETED command");
    QTest::newRow("agent ack") << 5 << app << QByteArray("APP erased") << 20 << 0x8E << 9
                               << QByteArray("Failed to receive firmware data block ack");
    QTest::newRow("agent never appears") << 5 << app << restarting << 35 << 1 << 17
                                         << QByteArray("Failed to restart KITE device");
    // The command is silenced at 35 because doing so at the start would already stop the first
    // erase. The same command 0x8C is called UPGRADE_START here and START_UPGRADE before the
    // agent, so the two texts must stay different.
    QTest::newRow("UPGRADE_START after the agent") << 5 << app << restarting << 35 << 0x8C << 7
                                                   << QByteArray("Failed to receive UPGRADE_START command");
    QTest::newRow("ERASE_DONE after the agent") << 5 << app << restarting << 35 << 0x93 << 8
                                                << QByteArray("Failed to receive ERASE_DONE command");
    QTest::newRow("application never appears") << 6 << app << restarting << 85 << 1 << 17
                                               << QByteArray("Failed to restart KITE device");
}

void AppTest::failures()
{
    QFETCH(int, bootLoaderDebug);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, when);
    QFETCH(int, when_percent);
    QFETCH(int, action);
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    // writeFile() names its files app1.hex, app2.hex and so on, so missing.hex does not exist.
    const QString path = content.isEmpty() ? dir.filePath(QStringLiteral("missing.hex")) : writeFile(content);
    QVERIFY(bench.start(1));
    auto &radio = bench.dev->radio;
    radio.bootLoaderVersion = {{2, 0, uint8_t(bootLoaderDebug)}};

    Reports reports;
    // Runs inside nv_kite_update_app, during the matching report, so the change is in place before
    // the library takes its next step.
    reports.onReport = [&](const QByteArray &t, int percent) {
        if (t != when || percent != when_percent)
            return;
        kemu::Lock lock;
        // Unplugging removes the device at once. A restart delay of an hour outlasts the library's
        // wait for it to come back, and any larger number is a command code that gets no answer
        // from then on.
        if (action == 0)
            kemu::unplug(bench.dev);
        else if (action == 1)
            radio.restartBackMs = 3600 * 1000;
        else if (action > 1)
            bench.fault(FaultKind::Silent, action);
    };
    QCOMPARE(nv_kite_update_app(&bench.kite, QFile::encodeName(path).constData(), Reports::callback, &reports), 1);
    // The return value is 1 for every failure, so the code and the text are what show which step
    // gave up.
    QCOMPARE(int(bench.kite.error), code);
    QCOMPARE(bench.errorMsg(), text);
    if (content.isEmpty()) {
        // The file is opened before the device is asked anything, so a missing one leaves no frame
        // behind.
        QCOMPARE(reports.list, (Stages{{"firmware upgrade start", 1}, {"ERROR - could not open file", 0}}));
        QVERIFY(bench.dev->frames().empty());
    }
    QVERIFY(reports.stages("percent").last().first != "complete");
    QVERIFY(bench.dev->badFrames().empty());
}

// Runs the tests without creating a QCoreApplication. The moc file is included because the class
// with Q_OBJECT is declared in this source and not in a header.
QTEST_APPLESS_MAIN(AppTest)
#include "tst_app.moc"
