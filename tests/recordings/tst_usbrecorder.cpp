// The recorder behind the device link, against the emulated units on
// virtual time: what each line holds, which transfers keep only a SHA-256,
// the size limit, and that every line is in the file as soon as it happened.
#include "emulatorteardown.h"
#include "api_device.h"
#include "apicommands.h"
#include "devicelink.h"
#include "kemu.h"
#include "usbrecorder.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <libusb-1.0/libusb.h>

namespace {

using Bytes = kemu::Bytes;

// The digits come out lowercase, two to a byte, the form the recording's "data" and the rows of
// imageBytes are compared in.
QByteArray hexOf(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size())).toHex();
}

// Pads `head` to `total` bytes. Each added byte is the seed plus seven times its index, cut to 8
// bits, so fill({}, 64, 2) begins 02 09 10. A head already that long comes back unchanged.
Bytes fill(Bytes head, size_t total, uint8_t seed)
{
    while (head.size() < total)
        head.push_back(uint8_t(seed + head.size() * 7));
    return head;
}

// Each line of the file, read by Qt's JSON reader (not the emulator's).
QList<QJsonObject> readLines(const QString &path, bool *allValid = nullptr)
{
    // A file that cannot be opened gives an empty list, and `allValid` is the one way to tell that
    // from a file with no lines.
    QFile f(path);
    QList<QJsonObject> lines;
    if (allValid)
        *allValid = f.open(QIODevice::ReadOnly);
    else
        f.open(QIODevice::ReadOnly);
    const QByteArray all = f.readAll();
    // The last line has to end in a newline too, so a half-written line counts as invalid even if
    // its JSON happens to parse.
    if (allValid && !all.isEmpty() && !all.endsWith('\n'))
        *allValid = false;
    for (const QByteArray &line : all.split('\n')) {
        // Splitting text that ends in a newline leaves an empty last piece, which is no line.
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (allValid && (error.error != QJsonParseError::NoError || !doc.isObject()))
            *allValid = false;
        // A line that does not parse is still added, as an empty object, so the indexes of the
        // lines after it do not shift.
        lines << doc.object();
    }
    return lines;
}

// Tells transfers from the header and the event lines by their "ep" key, and keeps the file's
// order, which the tests rely on when they index or take the last one.
QList<QJsonObject> transfersOf(const QList<QJsonObject> &lines)
{
    QList<QJsonObject> out;
    for (const QJsonObject &o : lines)
        if (o.contains("ep"))
            out << o;
    return out;
}

// A device with other ids than the unit under test, there to be on the bus and be ignored. It
// drops what it is sent.
class Keyboard : public kemu::Device {
public:
    Keyboard() : Device(kemu::makeDescriptor(0x046D, 0xC31C, 0x6400, 0), {0}) {}
    void onOut(const kemu::Bytes &) override {}
};

}  // namespace

// QtTest runs init() and cleanup() around each test, and around each row of imageBytes. The
// temporary directory is shared by all of them, so every test picks its own file names.
class TestUsbRecorder : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    QString path(const char *name) const { return dir.filePath(name); }

    // Starts a recorder whose notices are collected in `notices`. On failure it prints the reason
    // and returns null, so callers check the result before going on.
    std::unique_ptr<UsbRecorder> start(const QString &file, UsbRecorder::Options options = {})
    {
        options.program = "tst_usbrecorder";
        std::string error;
        auto r = UsbRecorder::start(file.toStdString(), options, [this](const std::string &t) { notices << QString::fromStdString(t); },
                                    &error);
        if (!r)
            qWarning("%s", error.c_str());
        return r;
    }

    // What the recorder told the user during the current test; sizeLimit counts these.
    QStringList notices;

private slots:
    void init()
    {
        kemu::reset();
        notices.clear();
    }
    void cleanup()
    {
        // A failing QVERIFY leaves a test early, but cleanup still runs, so no recorder stays
        // installed for the next test.
        UsbRecorder::install(nullptr);
        KEMU_TEARDOWN();
    }

    // The unit as enumerated, the open, both directions of an exchange and
    // the close, as the device link made them.
    void linesOfAnExchange()
    {
        // Another device of the computer is not recorded.
        kemu::plug(std::make_shared<Keyboard>());
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::plug(device);
        // Started before the link connects, so that the unit and open lines are in the file ahead
        // of the first transfer.
        auto recorder = start(path("exchange.jsonl"));
        QVERIFY(recorder);
        DeviceLink link;
        QVERIFY(link.api_connect(true));
        uint8_t identity[16];
        int length = sizeof identity;
        QCOMPARE(link.api_transfer(0x02, nullptr, 0, identity, &length, 1000), 0);
        // The link closes while the recorder still runs; the other way round the last line would
        // not be "close".
        link.api_close(true);
        recorder.reset();

        bool valid = false;
        const QList<QJsonObject> lines = readLines(path("exchange.jsonl"), &valid);
        QVERIFY(valid);
        QCOMPARE(lines[0]["recording"].toString(), QString("kite-usb"));
        QCOMPARE(lines[0]["version"].toInt(), 1);
        QCOMPARE(lines[0]["images"].toString(), QString("sha256"));
        QCOMPARE(lines[0]["program"].toString(), QString("tst_usbrecorder"));
        // The unit follows the header directly and has number 1, although the keyboard was plugged
        // first.
        const QJsonObject unit = lines[1];
        QCOMPARE(unit["event"].toString(), QString("unit"));
        QCOMPARE(unit["unit"].toInt(), 1);
        QCOMPARE(unit["vid"].toString(), QString("03eb"));
        QCOMPARE(unit["pid"].toString(), QString("2fde"));
        // Four hex digits padded with zeros: 0x0100 is written "0100".
        QCOMPARE(unit["bcd"].toString(), QString("%1").arg(device->descriptor().bcdDevice, 4, 16, QChar('0')));
        QCOMPARE(unit["interfaces"].toArray(), QJsonArray({0, 1}));
        QVERIFY(unit.contains("bus") && unit.contains("port") && unit.contains("address"));
        QCOMPARE(lines[2]["event"].toString(), QString("open"));
        QCOMPARE(lines[2]["interface"].toInt(), 1);
        QCOMPARE(lines[2]["rc"].toInt(), 0);
        QCOMPARE(lines.last()["event"].toString(), QString("close"));
        for (const QJsonObject &o : lines)
            QVERIFY(o["vid"].toString() != "046d");

        // Every OUT transfer the device got is a line with its bytes, in order.
        const std::vector<Bytes> sent = device->outTransfers();
        QList<QJsonObject> outs, ins;
        for (const QJsonObject &t : transfersOf(lines))
            (t["ep"].toString() == "02" ? outs : ins) << t;
        // Equal counts are checked first, since the loop below uses one index for both lists.
        QCOMPARE(outs.size(), int(sent.size()));
        for (int i = 0; i < outs.size(); ++i) {
            QCOMPARE(outs[i]["data"].toString().toLatin1(), hexOf(sent[size_t(i)]));
            QCOMPARE(outs[i]["len"].toInt(), int(sent[size_t(i)].size()));
            QCOMPARE(outs[i]["done"].toInt(), int(sent[size_t(i)].size()));
            QCOMPARE(outs[i]["unit"].toInt(), 1);
        }
        // The identity reply: asked for 1024 bytes, got the frame.
        const QJsonObject reply = ins.last();
        // 1024 is what the link asked the bus for, not the 16 bytes of `identity`; "done" holds
        // how many arrived.
        QCOMPARE(reply["len"].toInt(), 1024);
        QCOMPARE(reply["timeout"].toInt(), 1000);
        QCOMPARE(reply["rc"].toInt(), 0);
        QVERIFY(reply["data"].toString().startsWith("12340200"));
        // Two hex digits stand for one byte.
        QCOMPARE(reply["done"].toInt() * 2, reply["data"].toString().size());
    }

    // Each string is one bulk transfer, and the flag at the same index says whether it keeps only
    // its hash. The fifth byte of a 12 34 frame counts its payload, with 7 bytes around it: 0x79
    // is 121, so that frame has 128 bytes, sent as 64 and 64. The second piece has no header of
    // its own and is judged by the frame it continues.
    void imageBytes_data()
    {
        QTest::addColumn<QList<QByteArray>>("transfers");  // hex
        QTest::addColumn<QList<bool>>("hashed");
        auto hex = [](const Bytes &b) { return hexOf(b); };
        QTest::newRow("API request") << QList<QByteArray>{"12340000000000"} << QList<bool>{false};
        QTest::newRow("API image chunk in two pieces")
            << QList<QByteArray>{hex(fill({0x12, 0x34, 0x22, 0x00, 0x79}, 64, 1)), hex(fill({}, 64, 2))}
            << QList<bool>{true, true};
        // 0x39 is 57, and 57 + 7 fills exactly one 64-byte piece. The empty transfer after it has
        // nothing to hash and keeps an empty "data".
        QTest::newRow("LUT flash data, one full piece and the zero-length packet")
            << QList<QByteArray>{hex(fill({0x12, 0x34, 0x52, 0x00, 0x39}, 64, 3)), ""} << QList<bool>{true, false};
        // 0x64 is 100, so the frame is 107 bytes, 64 + 43. It is split like an image, but its
        // command is not one, so neither piece is hashed.
        QTest::newRow("a relayed request in two pieces stays readable")
            << QList<QByteArray>{hex(fill({0x12, 0x34, 0x06, 0x00, 0x64}, 64, 4)), hex(fill({}, 43, 5))}
            << QList<bool>{false, false};
        QTest::newRow("radio image line") << QList<QByteArray>{hex(fill({0xAA, 0xBB, 0x8E, 0x10}, 25, 6))}
                                          << QList<bool>{true};
        QTest::newRow("radio request") << QList<QByteArray>{"aabbe200f3"} << QList<bool>{false};
        QTest::newRow("data outside any frame") << QList<QByteArray>{hex(fill({0x01, 0x02, 0x03}, 200, 7))}
                                                << QList<bool>{true};
        // 0x10 is 16, and 16 + 7 = 23 ends the frame with its transfer, so the next header is
        // judged afresh.
        QTest::newRow("after an image frame, the next request is read again")
            << QList<QByteArray>{hex(fill({0x12, 0x34, 0x12, 0x00, 0x10}, 23, 8)), "12341000000000"}
            << QList<bool>{true, false};
    }

    // Images keep their length and SHA-256 only, unless asked for.
    void imageBytes()
    {
        QFETCH(QList<QByteArray>, transfers);
        QFETCH(QList<bool>, hashed);
        for (const bool images : {false, true}) {
            // init() ran once for this row, but the loop plugs a new device on each pass, so the
            // bus is emptied again.
            kemu::reset();
            auto device = kemu::makeApiDevice(123200417, 2);
            kemu::plug(device);
            UsbRecorder::Options options;
            options.images = images;
            const QString file = path(images ? "images-bytes.jsonl" : "images-sha.jsonl");
            auto recorder = start(file, options);
            QVERIFY(recorder);
            DeviceLink link;
            QVERIFY(link.api_connect(true));
            // Counts the transfers already in the file after connecting, so that they can be
            // skipped below. This works while recording because lines are written at once.
            const int before = int(transfersOf(readLines(file)).size());
            for (const QByteArray &t : transfers) {
                QByteArray bytes = QByteArray::fromHex(t);
                int done = 0;
                // Sent below api_transfer, so that the bytes and the split into pieces are exactly
                // those of the row.
                QCOMPARE(usbtap::bulkTransfer(link.deviceHandle(), 0x02, reinterpret_cast<unsigned char *>(bytes.data()),
                                              bytes.size(), &done, 1000),
                         0);
            }
            link.api_close(true);
            recorder.reset();
            // Takes just the row's own transfers, leaving out any made by connecting or closing.
            const QList<QJsonObject> lines = transfersOf(readLines(file)).mid(before, transfers.size());
            QCOMPARE(lines.size(), transfers.size());
            for (int i = 0; i < transfers.size(); ++i) {
                const QByteArray bytes = QByteArray::fromHex(transfers[i]);
                QCOMPARE(lines[i]["len"].toInt(), bytes.size());
                if (hashed[i] && !images) {
                    QVERIFY2(!lines[i].contains("data"), qPrintable(QString("transfer %1").arg(i)));
                    // The hash covers this one transfer, not the whole frame it belongs to.
                    QCOMPARE(lines[i]["sha256"].toString().toLatin1(),
                             QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
                } else {
                    QVERIFY2(!lines[i].contains("sha256"), qPrintable(QString("transfer %1").arg(i)));
                    QCOMPARE(lines[i]["data"].toString().toLatin1(), transfers[i]);
                }
            }
        }
    }

    // At the limit the file ends with the line that says so, the user is
    // told once, and the transfers go on.
    void sizeLimit()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::plug(device);
        UsbRecorder::Options options;
        options.limitBytes = UsbRecorder::MinimumLimitBytes;
        auto recorder = start(path("limit.jsonl"), options);
        QVERIFY(recorder);
        DeviceLink link;
        QVERIFY(link.api_connect(true));
        // Each request makes two transfer lines, one out and one in, so 100 of them are more than
        // the smallest limit holds. Each must still return 0 after the recorder has stopped.
        for (int i = 0; i < 100; ++i)
            QCOMPARE(link.api_transfer(0x00, nullptr, 0, nullptr, nullptr, 1000), 0);
        QVERIFY(recorder->stopped());
        link.api_close(true);
        recorder.reset();
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices[0].contains("size limit"), qPrintable(notices[0]));
        // The limit includes the closing "stopped" line, so room for it has to be kept back.
        QVERIFY(QFileInfo(path("limit.jsonl")).size() <= qint64(UsbRecorder::MinimumLimitBytes));
        bool valid = false;
        const QList<QJsonObject> lines = readLines(path("limit.jsonl"), &valid);
        QVERIFY(valid);
        QCOMPARE(lines.last()["event"].toString(), QString("stopped"));
        QCOMPARE(lines.last()["reason"].toString(), QString("size limit"));
        // Guards against a recorder that stops long before the limit is reached.
        QVERIFY(transfersOf(lines).size() > 10);
    }

    // Nothing is held back: after each transfer the file holds it, whole.
    void writtenAsItHappens()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::plug(device);
        auto recorder = start(path("live.jsonl"));
        QVERIFY(recorder);
        DeviceLink link;
        QVERIFY(link.api_connect(true));
        for (int i = 0; i < 3; ++i) {
            // The file is read while the recorder still has it open; closing it first would hide
            // lines held in a buffer.
            const int before = transfersOf(readLines(path("live.jsonl"))).size();
            QCOMPARE(link.api_transfer(0x00, nullptr, 0, nullptr, nullptr, 1000), 0);
            bool valid = false;
            const QList<QJsonObject> lines = readLines(path("live.jsonl"), &valid);
            QVERIFY(valid);
            // The request and its reply, so the last transfer is the five-byte reply compared
            // next.
            QCOMPARE(transfersOf(lines).size(), before + 2);
            QCOMPARE(transfersOf(lines).last()["data"].toString(), QString("1234000000"));
        }
        link.api_close(true);
    }

    // A unit that leaves is written as gone at the next look at the bus; a
    // refused open keeps its code.
    void goneAndRefused()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        device->refuseOpen(true);
        kemu::plug(device);
        auto recorder = start(path("gone.jsonl"));
        QVERIFY(recorder);
        DeviceLink link;
        QVERIFY(!link.api_connect(true));
        kemu::unplug(device);
        // The probe is what makes the link look at the bus again; unplugging alone writes no line.
        QVERIFY(!link.probe_api_device());
        recorder.reset();
        const QList<QJsonObject> lines = readLines(path("gone.jsonl"));
        QStringList events;
        // The code is added only where the line has one, so the refused open reads "open -3" and
        // the others are bare names. No "close" follows an open that failed.
        for (const QJsonObject &o : lines.mid(1))
            events << o["event"].toString() + (o.contains("rc") ? QString(" %1").arg(o["rc"].toInt()) : QString());
        QCOMPARE(events, QStringList({"unit", QString("open %1").arg(LIBUSB_ERROR_ACCESS), "gone"}));
    }

    void refusedFiles()
    {
        std::string error;
        // Uses open() directly rather than start(), and the same object is tried again after each
        // refusal.
        UsbRecorder recorder;
        QVERIFY(!recorder.open(dir.path().toStdString(), UsbRecorder::Options(), &error));
        QVERIFY2(QString::fromStdString(error).contains("not a regular file"), error.c_str());
        QVERIFY(!recorder.open("/nonexistent/dir/file.jsonl", UsbRecorder::Options(), &error));
        UsbRecorder::Options small;
        small.limitBytes = 100;
        QVERIFY(!recorder.open(path("small.jsonl").toStdString(), small, &error));
        uint64_t bytes = 0;
        QVERIFY(UsbRecorder::parseLimitMiB("64", &bytes));
        // MiB to bytes: 64 << 20 is 67108864.
        QCOMPARE(bytes, uint64_t(64) << 20);
        // Zero, nothing, a sign, a fraction, trailing letters and numbers that are too large are
        // each refused.
        for (const char *bad : {"0", "", "-1", "65537", "1.5", "12x", "999999"})
            QVERIFY2(!UsbRecorder::parseLimitMiB(bad, &bytes), bad);
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestUsbRecorder)
#include "tst_usbrecorder.moc"
