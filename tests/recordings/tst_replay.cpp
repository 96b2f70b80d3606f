// The emulator playing a recording back, on virtual time: a recorded
// exchange answered again the same, in order and out of order, with the
// recorded delays, plugs and restarts; requests never recorded; and files
// that are not recordings.
#include "emulatorteardown.h"
#include "api_device.h"
#include "devicelink.h"
#include "kemu.h"
#include "replay.h"
#include "replayfixture.h"
#include "usbrecorder.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

using Bytes = kemu::Bytes;

const char Header[] = "{\"recording\":\"kite-usb\",\"version\":1,\"program\":\"t\",\"started\":\"x\",\"images\":\"sha256\",\"limit\":4096}\n";
const char Unit1[] = "{\"t\":0,\"event\":\"unit\",\"unit\":1,\"vid\":\"03eb\",\"pid\":\"2fde\",\"bcd\":\"0100\",\"class\":0,"
                     "\"interfaces\":[0,1],\"bus\":1,\"port\":1,\"address\":1}\n";

// The reply to `cmd` with no payload: 0 and its payload, or the failure.
struct Reply {
    int rc;
    QByteArray payload;
};

Reply ask(DeviceLink &link, uint8_t cmd, unsigned timeoutMs = 1000)
{
    uint8_t buf[1024];
    int length = sizeof buf;
    const int rc = link.api_transfer(cmd, nullptr, 0, buf, &length, timeoutMs);
    return {rc, rc == 0 ? QByteArray(reinterpret_cast<const char *>(buf), length) : QByteArray()};
}

}  // namespace

class TestReplay : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    int m_files = 0;

    // Runs `body` against the emulated bus with a recorder installed.
    QString record(const std::function<void()> &body)
    {
        const QString file = dir.filePath(QString("recording-%1.jsonl").arg(++m_files));
        UsbRecorder::Options options;
        std::string error;
        auto recorder = UsbRecorder::start(file.toStdString(), options, {}, &error);
        if (!recorder)
            return QString();
        body();
        return file;
    }

    std::shared_ptr<kemu::Replay> replay(const QString &file) { return playRecording(file); }

private slots:
    void init() { kemu::reset(); }
    void cleanup() { KEMU_TEARDOWN(); }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        const QByteArray h(Header), u(Unit1);
        const QByteArray ping = "{\"t\":1,\"unit\":1,\"ep\":\"02\",\"len\":7,\"timeout\":1000,\"rc\":0,\"done\":7,\"ms\":0,";
        QTest::newRow("empty") << QByteArray() << "the file is empty";
        QTest::newRow("other JSON") << QByteArray("{\"hello\":1}\n") << "line 1: not a recording of KiteManager's USB traffic";
        QTest::newRow("text") << QByteArray("root:x:0:0:root:/root:/bin/sh\n") << "line 1: not a recording";
        QTest::newRow("binary") << QByteArray("\x7f" "ELF\x02\x01\x01\x00\x00\xff", 10) << "line 1: not a recording";
        QTest::newRow("later version") << QByteArray("{\"recording\":\"kite-usb\",\"version\":2}\n")
                                       << "line 1: recording version 2 is not supported";
        QTest::newRow("truncated") << h + u + ping.left(30) << "line 3: the line is cut off (the file is truncated)";
        QTest::newRow("broken line") << h + "{\"t\":0,\n" << "line 2: the line ends inside a value";
        QTest::newRow("not hex") << h + u + ping + "\"data\":\"1234zz00000000\"}\n" << "line 3: \"data\" is not hex digits";
        QTest::newRow("data not len bytes") << h + u + ping + "\"data\":\"1234\"}\n"
                                            << "line 3: \"data\" is not \"len\" bytes long";
        QTest::newRow("neither data nor sha256") << h + u + ping.chopped(1) + "}\n"
                                                 << "line 3: a transfer needs either \"data\" or \"sha256\"";
        QTest::newRow("sha256 from the unit")
            << h + u + "{\"t\":1,\"unit\":1,\"ep\":\"81\",\"len\":64,\"timeout\":1,\"rc\":0,\"done\":0,\"ms\":0,\"sha256\":\""
                   + QByteArray(64, 'a') + "\"}\n"
            << "line 3: \"sha256\" on a transfer from the unit";
        QTest::newRow("unit never listed") << h + ping + "\"data\":\"12340000000000\"}\n"
                                           << "line 2: unit 1 was not listed before";
        QTest::newRow("unit out of turn") << h + QByteArray(Unit1).replace("\"unit\":1", "\"unit\":2")
                                          << "line 2: unit 2 out of turn";
        QTest::newRow("done above len") << h + u + QByteArray(ping).replace("\"done\":7", "\"done\":8") + "\"data\":\"\"}\n"
                                        << "line 3: \"done\" is not a whole number from 0 to 7";
        QTest::newRow("claimed an interface it lacks")
            << h + u + "{\"t\":0,\"event\":\"open\",\"unit\":1,\"interface\":2,\"rc\":0}\n"
            << "line 3: unit 1 has no interface 2";
        QTest::newRow("unknown event") << h + "{\"t\":0,\"event\":\"explode\"}\n" << "line 2: unknown event \"explode\"";
        QTest::newRow("after the stop") << h + "{\"t\":0,\"event\":\"stopped\",\"reason\":\"size limit\"}\n" + u
                                        << "line 3: a line after the recording stopped";
        QTest::newRow("time as text") << h + "{\"t\":\"0\",\"event\":\"gone\",\"unit\":1}\n"
                                      << "line 2: \"t\" is not a whole number";
        QTest::newRow("nested too deep") << h + QByteArray(40, '[') + "\n" << "line 2: nested too deeply";
    }

    // Each with a message that says what is wrong and where; nothing plugged.
    void refused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        std::string why;
        QVERIFY(!kemu::Replay::parse(text.toStdString(), &why));
        QVERIFY2(QString::fromStdString(why).startsWith(error), why.c_str());
        QVERIFY(kemu::pluggedDevices().empty());
    }

    void missingFile()
    {
        std::string why;
        QVERIFY(!kemu::Replay::load(dir.filePath("none.jsonl").toStdString(), &why));
        QVERIFY2(QString::fromStdString(why).endsWith("none.jsonl: cannot be read"), why.c_str());
    }

    // The same requests get the same answers; one never recorded gets none
    // and is reported once.
    void sameAnswers()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::plug(device);
        QList<Reply> live;
        const QString file = record([&] {
            DeviceLink link;
            QVERIFY(link.api_connect(true));
            for (uint8_t cmd : {0x02, 0x10, 0x20, 0x00})
                live << ask(link, cmd);
            link.api_close(true);
        });
        QVERIFY(!file.isEmpty());
        auto r = replay(file);
        QVERIFY(r);
        QCOMPARE(r->units().size(), size_t(1));
        QCOMPARE(r->units()[0].descriptor.idVendor, uint16_t(0x03EB));
        DeviceLink link;
        QVERIFY(link.api_connect(true));
        for (int i = 0; i < live.size(); ++i) {
            const Reply again = ask(link, std::vector<uint8_t>{0x02, 0x10, 0x20, 0x00}[size_t(i)]);
            QCOMPARE(again.rc, live[i].rc);
            QCOMPARE(again.payload.toHex(), live[i].payload.toHex());
        }
        QVERIFY(r->report().empty());
        QCOMPARE(ask(link, 0x27).rc, int(LIBUSB_ERROR_TIMEOUT));
        QCOMPARE(ask(link, 0x27).rc, int(LIBUSB_ERROR_TIMEOUT));
        QCOMPARE(r->unmatched(), std::vector<Bytes>({Bytes{0x12, 0x34, 0x27, 0, 0, 0, 0}}));
        QVERIFY2(r->report().find("1 request the recording never saw got no answer:\n  12342700000000\n") == 0,
                 r->report().c_str());
        link.api_close(true);
    }

    // Answers come in the order the unit gave them; a request asked out of
    // order or once more than recorded falls back to the same request
    // later, then earlier, in the file.
    void orderAndFallback()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::plug(device);
        const QString file = record([&] {
            DeviceLink link;
            QVERIFY(link.api_connect(true));
            ask(link, 0x10);
            device->controllerVersion = {1, 7};
            ask(link, 0x10);
            ask(link, 0x20);
            link.api_close(true);
        });
        auto r = replay(file);
        QVERIFY(r);
        DeviceLink link;
        QVERIFY(link.api_connect(true));
        QCOMPARE(ask(link, 0x10).payload.toHex(), QByteArray("0106"));
        QCOMPARE(ask(link, 0x20).payload.toHex(), QByteArray("020201"));  // ahead of the second 0x10
        QCOMPARE(ask(link, 0x10).payload.toHex(), QByteArray("0107"));    // the nearest earlier one
        QCOMPARE(ask(link, 0x10).payload.toHex(), QByteArray("0107"));
        QVERIFY(r->unmatched().empty());
        link.api_close(true);
    }

    // An answer that took its time in the recording takes it again.
    void recordedDelays()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        kemu::Fault late;
        late.kind = kemu::FaultKind::Late;
        late.code = 0x20;
        late.delayMs = 800;
        device->addFault(late);
        kemu::plug(device);
        const QString file = record([&] {
            DeviceLink link;
            QVERIFY(link.api_connect(true));
            QCOMPARE(ask(link, 0x20, 2000).rc, 0);
            QCOMPARE(ask(link, 0x10).rc, 0);
            link.api_close(true);
        });
        auto r = replay(file);
        QVERIFY(r);
        DeviceLink link;
        QVERIFY(link.api_connect(true));
        int64_t start = kemu::nowMs();
        QCOMPARE(ask(link, 0x20, 2000).rc, 0);
        const int64_t slow = kemu::nowMs() - start;
        QVERIFY2(slow >= 790 && slow <= 850, qPrintable(QString::number(slow)));
        start = kemu::nowMs();
        QCOMPARE(ask(link, 0x10).rc, 0);
        QVERIFY(kemu::nowMs() - start < 10);
        // Asked with less patience than the unit needed: no answer in time.
        QCOMPARE(ask(link, 0x20, 500).rc, int(LIBUSB_ERROR_TIMEOUT));
        link.api_close(true);
    }

    // The unit leaves after the restart request and is back, as a new
    // unit, as long after it as in the recording.
    void restartWhereRecorded()
    {
        auto device = kemu::makeApiDevice(123200417, 2);
        device->restartBackAfterMs = 3000;
        kemu::plug(device);
        // Restart it, then look at the bus every 250 ms for 6 s: when it
        // left and came back.
        auto restartAndWatch = [](std::vector<int64_t> *changes) {
            DeviceLink link;
            QVERIFY(link.api_connect(true));
            QCOMPARE(ask(link, 0x15).rc, 0);
            // A request that finds the unit gone is not one it answers.
            kemu::advance(10);
            QCOMPARE(ask(link, 0x02).rc, int(LIBUSB_ERROR_NO_DEVICE));
            link.api_close(true);
            const int64_t start = kemu::nowMs();
            bool present = true;
            while (kemu::nowMs() - start < 6000) {
                kemu::advance(250);
                if (link.probe_api_device() != present) {
                    present = !present;
                    changes->push_back(kemu::nowMs() - start);
                }
            }
        };
        std::vector<int64_t> recorded, replayed;
        QByteArray before;
        const QString file = record([&] {
            restartAndWatch(&recorded);
            DeviceLink link;
            QVERIFY(link.api_connect(true));
            before = ask(link, 0x02).payload;
            link.api_close(true);
        });
        QCOMPARE(recorded.size(), size_t(2));
        auto r = replay(file);
        QVERIFY(r);
        QCOMPARE(r->units().size(), size_t(2));
        restartAndWatch(&replayed);
        QCOMPARE(replayed.size(), size_t(2));
        // Seen at the same probe or the next one.
        for (size_t i = 0; i < 2; ++i)
            QVERIFY2(std::abs(replayed[i] - recorded[i]) <= 250,
                     qPrintable(QString("%1 vs %2").arg(replayed[i]).arg(recorded[i])));
        DeviceLink link;
        QVERIFY(link.api_connect(true));
        QCOMPARE(ask(link, 0x02).payload.toHex(), before.toHex());
        QVERIFY(r->unmatched().empty());
        link.api_close(true);
    }
};

QTEST_GUILESS_MAIN(TestReplay)
#include "tst_replay.moc"
