// kitectl get, set, key and console in this process against the emulated
// units of both generations: what each unit shows, each setting on the wire
// as the window's dialog sends it and read back, values refused with
// nothing sent, a refused setting naming what was applied before it, the
// receiver's keys and console lines with their log lines.
#include "api_device.h"
#include "channelbytes.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitectl.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

using Bytes = kemu::Bytes;

// What one in-process run leaves behind. The tests expect code 0 for success, 1 when the unit or a
// console line fails or no unit turns up, 2 for a request refused up front, and 130 for a
// cancelled run.
struct Result {
    int code;
    QString out, err;
};

// Picks the emulated unit in makeRig(). The first two take the radio-link branch; the others
// become API units, where a value that is neither LarkTx nor LarkRx falls through to the Nimbus2
// number.
enum Kind { FirstGenTx, FirstGenRx, LarkTx, LarkRx, Nimbus2Tx };

// device owns the emulated unit; radio and api are plain pointers into it, valid only while device
// is held. api stays null for a first-generation rig, so tests must check it before use.
struct Rig {
    std::shared_ptr<kemu::Device> device;
    kemu::KiteRadio *radio = nullptr;
    kemu::ApiDevice *api = nullptr;
    QStringList model;  // --model for a first-generation link
};

// Region USA on both forms, one channel switched off.
Rig makeRig(Kind kind)
{
    Rig rig;
    if (kind == FirstGenTx || kind == FirstGenRx) {
        auto d = kemu::makeKiteDevice(kind == FirstGenTx ? 1 : 2);
        d->radio.parameters[0x01] = {4};
        // The switched-off channel is stored under both ids because the two directions use
        // different ones: set_data expects a transmitter to write 0x7F and a receiver 0x76.
        d->radio.parameters[0x7F] = channelPairs({5190});
        d->radio.parameters[0x76] = channelPairs({5190});
        rig.radio = &d->radio;
        rig.device = d;
        rig.model = QStringList{"--model", kind == FirstGenTx ? "621" : "624"};  // Cirrus-X HDMI TX, SDI RX
        return rig;
    }
    // The leading digits of the number select the model: 1231 is shown as LARK HDMI TX and 1234 as
    // LARK SDI RX in pair_data().
    const uint32_t number = kind == LarkTx ? 123100042 : kind == LarkRx ? 123400042 : 128900042;
    auto d = kemu::makeApiDevice(number, 1);
    d->radio->parameters[0x01] = {4};
    // Both region forms are filled so one setup serves every API unit: LARK reports region 10 from
    // here, while Nimbus2 reports the 4 stored in 0x01. Both are named USA.
    d->radio->parameters[0x57] = {10};
    d->radio->parameters[0x5D] = {0};
    d->radio->parameters[0x7F] = channelPairs({5190});
    d->radio->parameters[0x7C] = {0};
    // The same switched-off channel in the second-generation form, which names the two 20 MHz
    // units on either side of the centre: 5190 becomes 5180 and 5200.
    d->radio->parameters[0x16B] = channelUnits({5180, 5200});
    rig.api = d.get();
    rig.radio = d->radio.get();
    rig.device = d;
    return rig;
}

// Copies the write log while holding the emulator's lock, so callers can walk it after the lock is
// gone even if the unit is still being served.
std::vector<std::pair<uint16_t, Bytes>> writes(kemu::KiteRadio *radio)
{
    kemu::Lock lock;
    return radio->parameterWrites;
}

// Setting writes: all but the trace register the worker writes on every connection.
bool noSettingWritten(kemu::KiteRadio *radio)
{
    // Fan commands are counted apart, in fanWrites, so a test that must show a LARK unit untouched
    // has to check that counter as well.
    for (const auto &w : writes(radio))
        if (w.first != 0x169)
            return false;
    return true;
}

// Keeps the order of sending: front() is the first value written to the id and back() the last.
// The result is empty when the id was never written.
std::vector<Bytes> writesOf(kemu::KiteRadio *radio, uint16_t id)
{
    std::vector<Bytes> out;
    for (const auto &w : writes(radio))
        if (w.first == id)
            out.push_back(w.second);
    return out;
}

// The second-generation channel request: 1, then the switched-off units.
Bytes apiRequest(std::initializer_list<int> frequencies)
{
    // The frequencies are 20 MHz units, not channel centres, so switching off 5310 means passing
    // 5300 and 5320.
    Bytes b{1};
    const Bytes u = channelUnits(frequencies);
    b.insert(b.end(), u.begin(), u.end());
    return b;
}

}  // namespace

// QTest::addColumn and QFETCH carry these types through QVariant, which needs them declared as
// metatypes. The macro must stand at global scope, hence after the namespace closes.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(kemu::Bytes)

class TestKitectlSettings : public QObject {
    Q_OBJECT

    Rig rig;

    // Every command goes through here. The rig's --model words are appended last, so tests write
    // the same arguments for both generations; with no rig plugged in the list is empty and
    // nothing is added.
    Result run(QStringList args, QIODevice *input = nullptr)
    {
        QString out, err;
        QTextStream o(&out), e(&err);
        KitectlOptions options;
        // An upper limit for finding the unit, long enough that cancelledBeforeTheUnit() can
        // interrupt after 100 ms while the wait is still running.
        options.deviceWaitMs = 20000;
        options.input = input;
        const int code = kitectlMain(args << rig.model, o, e, options);
        o.flush();
        e.flush();
        return {code, out, err};
    }

    // For tests that need nothing prepared beyond makeRig(). A test that must change the unit
    // before it is connected, such as console(), calls makeRig() and kemu::plug() itself.
    void plug(Kind kind)
    {
        rig = makeRig(kind);
        kemu::plug(rig.device);
    }

private slots:
    void init() { kemu::reset(); }
    // Runs after every data row, not just every test function. The empty Rig also drops the model
    // words, which would otherwise be appended to the next row's command line.
    void cleanup()
    {
        kemu::reset();
        rig = Rig();
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        // Compared as a prefix of the error stream, so the text may go on after it, for example
        // with a list of valid keys.
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown key") << QStringList{"get", "colour"} << "kitectl: unknown key colour";
        QTest::newRow("set without a value") << QStringList{"set", "region"} << "kitectl: set takes KEY=VALUE, not region";
        QTest::newRow("set of an unknown key") << QStringList{"set", "power=3"} << "kitectl: unknown key power";
        QTest::newRow("set of nothing") << QStringList{"set"} << "kitectl: set takes KEY=VALUE";
        QTest::newRow("unknown screen key") << QStringList{"key", "Play"} << "kitectl: unknown key Play";
        QTest::newRow("--json is get's") << QStringList{"set", "fan=1", "--json"} << "kitectl: unknown option --json";
        QTest::newRow("window word") << QStringList{"console", "screencontrols"}
                                     << "kitectl: \"screencontrols\" is answered by KiteManager's window";
    }

    // Refused before the unit is even looked for.
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const Result r = run(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.startsWith(error), qPrintable(r.err));
        // Exit code 2 is also used when a connected unit rules a request out, so the missing wait
        // message is what shows that the arguments were checked first.
        QVERIFY(!r.err.contains("waiting for the device"));
    }

    void get_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("text");
        // 5190 is switched off in the rig, so it appears among the offered channels but not the
        // enabled ones: 11 offered and 10 on here, 9 and 8 in the list shared by Nimbus2 and the
        // first generation.
        const QString larkChannels = "channels: 5230,5270,5310,5510,5550,5590,5630,5670,5755,5795\n"
                                     "channels-offered: 5190,5230,5270,5310,5510,5550,5590,5630,5670,5755,5795\n";
        const QString firstGenChannels = "channels: 5230,5270,5310,5510,5550,5670,5755,5795\n"
                                         "channels-offered: 5190,5230,5270,5310,5510,5550,5670,5755,5795\n";
        // Each row is the complete output, so it also fixes which keys a model has and their
        // order. "unknown" marks a key the unit accepts but has given no value for.
        QTest::newRow("LARK TX") << LarkTx
                                 << "region: 10\nregion-name: USA\nbandwidth: 0\nbandwidth-name: 40 MHz\n" + larkChannels
                + "tx-name: KITE TX\nfan: unknown\naudio-phase: unknown\n";
        QTest::newRow("LARK RX") << LarkRx << "region: 10\nregion-name: USA\nfan: unknown\n";
        QTest::newRow("Nimbus2 TX") << Nimbus2Tx
                                    << "region: 4\nregion-name: USA\n" + firstGenChannels
                + "tx-name: KITE TX\nfan: unknown\naudio-phase: unknown\nhq-mode: 0\nhq-mode-name: Off\n";
        QTest::newRow("first-gen TX") << FirstGenTx << "region: 4\nregion-name: USA\n" + firstGenChannels;
    }

    void get()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, text);
        plug(kind);
        // Without key names, get lists everything the connected unit has.
        const Result r = run({"get"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, text);
        QVERIFY(noSettingWritten(rig.radio));
    }

    void getJson()
    {
        plug(LarkTx);
        const Result r = run({"get", "region", "channels", "tx-name", "--json"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.endsWith("}\n"));
        QCOMPARE(r.out.count('\n'), 1);
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
        QCOMPARE(o.value("region").toVariant(), QVariant(10));
        // The QVariant comparison above could convert between types; this makes sure the region is
        // a JSON number and not the string "10".
        QVERIFY(o.value("region").isDouble());
        QCOMPARE(o.value("region-name").toString(), QString("USA"));
        QCOMPARE(o.value("tx-name").toString(), QString("KITE TX"));
        QCOMPARE(o.value("channels").toArray().size(), 10);
        QCOMPARE(o.value("channels").toArray().first().toInt(), 5230);
        QCOMPARE(o.value("channels-offered").toArray().size(), 11);
        // Only requested keys may appear, along with their companions such as region-name and
        // channels-offered.
        QVERIFY(!o.contains("fan"));
    }

    void getWhatTheUnitLacks()
    {
        plug(LarkRx);
        const Result r = run({"get", "tx-name"});
        QCOMPARE(r.code, 2);
        // The newline directly after the message matters: get has no "nothing was sent" ending,
        // unlike a refused set.
        QVERIFY2(r.err.contains("kitectl: LARK SDI RX has no tx-name\n"), qPrintable(r.err));
    }

    // Each key: the bytes the window's dialog would send, and the value read back.
    void set_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("setting");
        // The id the value is written to, or -1 where the row checks only the output and the value
        // read back.
        QTest::addColumn<int>("parameter");
        QTest::addColumn<Bytes>("wire");
        QTest::newRow("LARK TX region by name") << LarkTx << "region=Europe Outdoors" << 0x58 << Bytes{14};
        QTest::newRow("LARK TX region by code") << LarkTx << "region=17" << 0x58 << Bytes{17};
        QTest::newRow("LARK RX region") << LarkRx << "region=europe srd" << 0x58 << Bytes{15};
        // Of the 11 channels offered, 5230 and 5270 stay on, so the other nine are sent as 18
        // units: 5190 gives 5180 and 5200, 5310 gives 5300 and 5320, and so on up to 5795.
        QTest::newRow("LARK TX channels")
            << LarkTx << "channels=5230,5270" << 0x167
            << apiRequest({5180, 5200, 5300, 5320, 5500, 5520, 5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5745,
                           5765, 5785, 5805});
        QTest::newRow("LARK TX all channels") << LarkTx << "channels=all" << 0x167 << Bytes{1, 0xFF, 0xFF};
        // The name travels in a fixed field of ten bytes, filled up with zeros: five characters
        // and five zeros here.
        QTest::newRow("LARK TX name") << LarkTx << "tx-name=CAM 2" << 0x159 << Bytes{'C', 'A', 'M', ' ', '2', 0, 0, 0, 0, 0};
        // Nimbus2 is an API unit but takes the first generation's region codes and ids, so its
        // region goes to 0x01 and not to LARK's 0x58.
        QTest::newRow("Nimbus2 TX region") << Nimbus2Tx << "region=Japan Outdoors" << 0x01 << Bytes{7};
        QTest::newRow("Nimbus2 TX channels") << Nimbus2Tx << "channels=5190,5230" << 0x7F
                                             << channelPairs({5270, 5310, 5510, 5550, 5670, 5755, 5795});
        QTest::newRow("Nimbus2 TX high quality") << Nimbus2Tx << "hq-mode=on" << 0x7C << Bytes{1};
        QTest::newRow("Nimbus2 TX name") << Nimbus2Tx << "tx-name=STAGE 9" << -1 << Bytes();
        QTest::newRow("first-gen TX region") << FirstGenTx << "region=3" << 0x01 << Bytes{3};
        // Even a single enabled channel is sent as its opposite: the eight others on offer are
        // listed as switched off, and a receiver takes them at 0x76.
        QTest::newRow("first-gen RX channels") << FirstGenRx << "channels=5510" << 0x76
                                               << channelPairs({5190, 5230, 5270, 5310, 5550, 5670, 5755, 5795});
    }

    void set()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, setting);
        QFETCH(int, parameter);
        QFETCH(Bytes, wire);
        plug(kind);
        const Result r = run({"set", setting});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The setting is echoed as typed, so a region given by name is not turned into its code
        // here.
        QCOMPARE(r.out, setting + ": applied and read back\n");
        if (parameter >= 0) {
            const auto w = writesOf(rig.radio, uint16_t(parameter));
            QVERIFY(!w.empty());
            // Only the first write is compared; later writes to the same id do not fail the test.
            QCOMPARE(w.front(), wire);
        }
        // And the unit shows it to the next run.
        const QString key = setting.section('=', 0, 0);
        // A separate run connects anew, so the value comes from the unit and not from anything the
        // set command remembered.
        const Result again = run({"get", key, "--json"});
        QVERIFY2(again.code == 0, qPrintable(again.err));
        const QJsonObject o = QJsonDocument::fromJson(again.out.toUtf8()).object();
        const QString value = setting.section('=', 1);
        // A region may have been given by name, so its code is taken from the expected wire byte:
        // "Europe Outdoors" must read back as 14.
        if (key == "region")
            QCOMPARE(o.value("region").toInt(), int(wire.at(0)));
        else if (key == "tx-name")
            QCOMPARE(o.value("tx-name").toString(), value);
        else if (key == "hq-mode")
            QCOMPARE(o.value("hq-mode").toInt(), 1);
        else if (value != "all")
            QCOMPARE(o.value("channels").toVariant().toStringList().join(','), value);
    }

    // The fan mode goes as the fan dialog's index; the unit never reports it.
    void fan()
    {
        plug(LarkTx);
        const Result r = run({"set", "fan=Temperature controlled speed | Off for recording"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.endsWith(": applied (the unit does not report its fan mode)\n"));
        kemu::Lock lock;
        // One write exactly: the mode cannot be read back, so the counter is the evidence that it
        // was sent once and not repeated.
        QCOMPARE(rig.api->fanWrites, 1);
        QCOMPARE(int(rig.api->fanMode), 2);
    }

    // Several settings, in order, each waiting for the one before.
    void kit()
    {
        plug(LarkTx);
        const Result r = run({"set", "region=Europe Outdoors", "channels=5510,5550", "tx-name=A1"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QString("region=Europe Outdoors: applied and read back\n"
                                "channels=5510,5550: applied and read back\n"
                                "tx-name=A1: applied and read back\n"));
        const auto all = writes(rig.radio);
        // Position of the first write to an id in the whole log, or -1 if there was none.
        auto at = [&](uint16_t id) {
            for (size_t i = 0; i < all.size(); ++i)
                if (all[i].first == id)
                    return int(i);
            return -1;
        };
        // The first test is needed because a missing region write gives -1, which would pass as
        // earlier than the name.
        QVERIFY(at(0x58) >= 0 && at(0x58) < at(0x159));
        // Region 14's pairs but 5510 and 5550 switched off; after the region's own reset.
        const auto channels = writesOf(rig.radio, 0x167);
        // Changing the region writes 0x167 too, so only the last write is the requested one. The
        // channels must be judged by region 14, not the starting region 10: the units sent are
        // those around 5590, 5630 and 5690.
        QCOMPARE(channels.back(), apiRequest({5580, 5600, 5620, 5640, 5680, 5700}));
    }

    void refused_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QString>("error");
        // 4 is USA in the first generation's list; a LARK unit knows USA as 10.
        QTest::newRow("region not in the list") << LarkTx << QStringList{"region=4"} << "region=4: the region is one of";
        QTest::newRow("first-gen region on an API unit")
            << LarkTx << QStringList{"region=Japan"} << "region=Japan: the region is one of";
        QTest::newRow("channel not offered") << LarkTx << QStringList{"channels=5180"}
                                             << "channels=5180: region 10 offers the channels 5190,";
        // 5190 is offered in the starting region 10 but not in 14, so the check has to follow the
        // settings in order although none has been sent yet.
        QTest::newRow("channel of the region set before")
            << LarkTx << QStringList{"region=14", "channels=5190"} << "channels=5190: region 14 offers";
        QTest::newRow("no channel") << LarkTx << QStringList{"channels="} << "at least one channel needs to be enabled";
        QTest::newRow("second-generation region on a first-generation unit")
            << FirstGenTx << QStringList{"region=14"} << "region=14: the region is one of 4 (USA), 3 (Europe), 2 (Japan Indoors), 7 (Japan Outdoors)";
        // fan=1 is valid and comes first, yet must not go out either; refused() checks that
        // through fanWrites.
        QTest::newRow("name of ten characters")
            << LarkTx << QStringList{"fan=1", "tx-name=ABCDEFGHIJ"} << "tx-name=ABCDEFGHIJ: a TX name has at most 9";
        // Six characters pass the limit of nine, but each takes two bytes in UTF-8, which makes 12
        // and exceeds the ten-byte field.
        QTest::newRow("name over ten bytes") << LarkTx << QStringList{"tx-name=ÄÄÄÄÄÄ"} << "a TX name";
        // The radio would keep "B?hne".
        QTest::newRow("name the radio changes")
            << LarkTx << QStringList{"tx-name=Bühne"} << "the radio keeps only printable ASCII";
        QTest::newRow("fan beyond the list") << LarkTx << QStringList{"fan=3"} << "fan=3: the value is one of 0 (";
        QTest::newRow("20 MHz not offered") << LarkTx << QStringList{"bandwidth=20"} << "bandwidth=20: the bandwidth is 40";
        QTest::newRow("no high quality on LARK") << LarkTx << QStringList{"hq-mode=1"} << "LARK HDMI TX has no hq-mode";
        QTest::newRow("no name on a receiver") << LarkRx << QStringList{"tx-name=A"} << "LARK SDI RX has no tx-name";
        QTest::newRow("no fan on the radio link") << FirstGenRx << QStringList{"fan=0"} << "has no fan";
    }

    // Checked whole against the unit: nothing at all is sent.
    void refused()
    {
        QFETCH(Kind, kind);
        QFETCH(QStringList, settings);
        QFETCH(QString, error);
        plug(kind);
        const Result r = run(QStringList{"set"} + settings);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QVERIFY(r.err.contains("; nothing was sent\n"));
        QVERIFY(noSettingWritten(rig.radio));
        // First-generation rigs have no API side and so no fan counter to look at.
        if (rig.api) {
            kemu::Lock lock;
            QCOMPARE(rig.api->fanWrites, 0);
        }
    }

    // The unit refuses the second: the first stays applied, the third is not sent.
    void unitRefuses()
    {
        plug(LarkTx);
        {
            // The inner block releases the emulator's lock before run() starts, as the unit has to
            // be able to answer during the run.
            kemu::Lock lock;
            kemu::Fault fault;
            fault.kind = kemu::FaultKind::Silent;
            fault.code = 0x04;  // the audio phase command
            rig.device->addFault(fault);
        }
        const Result r = run({"set", "tx-name=CAM 1", "audio-phase=1", "region=14"});
        // 1 and not 2: the request was valid for this unit and failed only once it was being
        // applied.
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, QString("tx-name=CAM 1: applied and read back\n"));
        QVERIFY2(r.err.endsWith("kitectl: audio-phase=1 failed: the unit did not apply it; applied: tx-name=CAM 1\n"),
                 qPrintable(r.err));
        QCOMPARE(writesOf(rig.radio, 0x159).size(), size_t(1));
        QVERIFY(writesOf(rig.radio, 0x58).empty());
    }

    // Two transmitters of a kit: without --device neither is touched; with
    // it only the one named.
    void chosenUnit()
    {
        Rig first = makeRig(LarkTx);
        auto second = kemu::makeApiDevice(123100043, 1);
        // Gives both units the same settings, so only the serial number and the port tell them
        // apart.
        second->radio->parameters = first.radio->parameters;
        first.device->setPort("1-4");
        second->setPort("1-5");
        kemu::plug(first.device);
        kemu::plug(second);
        rig = first;

        Result r = run({"set", "region=14"});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("kitectl: 2 units are plugged in:\n"), qPrintable(r.err));
        QVERIFY(noSettingWritten(first.radio) && noSettingWritten(second->radio.get()));

        // --device takes a serial number here and a port further down; both must lead to exactly
        // one unit.
        r = run({"set", "--device", "123100043", "region=14"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(writesOf(second->radio.get(), 0x58), std::vector<Bytes>{Bytes{14}});
        QVERIFY(noSettingWritten(first.radio));

        r = run({"get", "region", "--device", "1-4"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // Still the starting region, so the change to 14 reached the other unit alone.
        QCOMPARE(r.out, QString("region: 10\nregion-name: USA\n"));
    }

    // Ctrl-C while the unit is awaited: nothing sent, and said so.
    void cancelledBeforeTheUnit()
    {
        // No unit is plugged in, so the run is still waiting when the timer fires. The timer
        // depends on kitectlMain() running an event loop in this thread.
        QTimer::singleShot(100, [] { kitectlInterrupt(); });
        const Result r = run({"set", "region=14"});
        // The shell convention for a process ended by Ctrl-C: 128 plus signal number 2.
        QCOMPARE(r.code, 130);
        QVERIFY2(r.err.endsWith("kitectl: cancelled; applied: none\n"), qPrintable(r.err));
    }

    void noUnit()
    {
        // --wait is given so the test does not sit through the 20000 ms that run() sets.
        const Result r = run({"get", "--wait", "1"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.endsWith("kitectl: no device whose radio answers was found\n"), qPrintable(r.err));
    }

    void keys()
    {
        plug(LarkRx);
        // Names are matched without regard to case or the space, as in "down" and "input1", while
        // the output uses the proper spelling.
        const Result r = run({"key", "Menu", "down", "ok", "Input 3", "input1", "Exit"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QString("Menu: sent\nDown: sent\nOK: sent\nInput 3: sent\nInput 1: sent\nExit: sent\n"));
        kemu::Lock lock;
        // One code per key in the order given: Menu 0x0A, Down 0x1F, OK 0x08, Input 3 0x00, Input
        // 1 0x01, Exit 0x0B.
        QCOMPARE(rig.radio->irKeys, (std::vector<uint8_t>{0x0A, 0x1F, 0x08, 0x00, 0x01, 0x0B}));
    }

    void keysOfAFirstGenerationReceiver()
    {
        plug(FirstGenRx);
        const Result r = run({"key", "Status", "Input 8"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        kemu::Lock lock;
        QCOMPARE(rig.radio->irKeys, (std::vector<uint8_t>{0x7F, 0x68}));
    }

    void keysOfATransmitter()
    {
        plug(LarkTx);
        const Result r = run({"key", "Menu"});
        QCOMPARE(r.code, 2);
        kemu::Lock lock;
        // A transmitter takes no screen keys, so the command is refused before any code reaches
        // the radio.
        QVERIFY(rig.radio->irKeys.empty());
    }

    // The Pairing tab's page for each kind of unit, as text; nothing is
    // sent for it (the window sends nothing either).
    void pair_data()
    {
        QTest::addColumn<int>("kind");  // -1: an EMBER receiver
        QTest::addColumn<QStringList>("model");
        QTest::addColumn<QString>("first");  // the first lines
        QTest::addColumn<QString>("step");   // a line of the page's steps
        const QString nextGen = "NOTE: Both units must use the same Region Settings and Frequency Selections.\n";
        const QString paperClip = "2. Power the transmitter and hold its reset button for 1 second with a paper clip; "
                                  "its warning and link LEDs blink while pairing is active.\n";
        QTest::newRow("second generation receiver") << int(LarkRx) << QStringList()
                                                    << "LARK SDI RX (1234)\nPairing Instructions:\n" + nextGen
                                                    << paperClip;
        QTest::newRow("second generation transmitter") << int(LarkTx) << QStringList()
                                                       << "LARK HDMI TX (1231)\nPairing Instructions:\n" + nextGen
                                                       << paperClip;
        QTest::newRow("receiver paired from its menu")
            << -1 << QStringList() << "EMBER HDMI RX (914)\nPairing Instructions:\nNOTE: Power on only one"
            << "2. Start pairing from the receiver's menu with its Menu joystick.\n";
        QTest::newRow("first generation transmitter") << int(FirstGenTx) << QStringList{"--model", "621"}
                                                      << "Cirrus-X HDMI TX (621)\nPairing Instructions:\n" + nextGen
                                                      << paperClip;
        QTest::newRow("first generation receiver") << int(FirstGenRx) << QStringList{"--model", "624"}
                                                   << "Cirrus-X SDI RX (624)\nPairing Instructions:\n" + nextGen
                                                   << paperClip;
        // Without --model the link does not tell which product it is, so the page has no title
        // line and describes pairing with the IR cable.
        QTest::newRow("first generation, model not given") << int(FirstGenRx) << QStringList{}
                                                           << "Pairing Instructions:\nNOTE: Power on only one"
                                                           << "1. Connect the IR cable to the receiver.\n";
    }

    void pair()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, model);
        QFETCH(QString, first);
        QFETCH(QString, step);
        if (kind < 0) {
            auto d = kemu::makeApiDevice(91400042, 1);
            // makeRig() has no kind for this receiver, so the rig is filled by hand; api stays
            // null because this test does not use it.
            rig = Rig();
            rig.radio = d->radio.get();
            rig.device = d;
            kemu::plug(d);
        } else {
            plug(Kind(kind));
        }
        // Replaces the model words that plug() set, which lets the last row run a first-generation
        // unit without --model.
        rig.model = model;
        const Result r = run({"pair"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.startsWith(first), qPrintable(r.out));
        QVERIFY2(r.out.contains(step), qPrintable(r.out));
        QVERIFY2(r.out.endsWith("Visit the Lumetra support center (" KITE_PAIRING_SUPPORT_URL ") for "
                                "additional information about pairing.\n"),
                 qPrintable(r.out));
        // True only for the first-generation row without a model. LARK rows have an empty list as
        // well, but their serial number already names the model, so no hint is expected.
        QCOMPARE(r.err.contains("give it with --model"), kind >= 0 && model.isEmpty() && kind != LarkRx && kind != LarkTx);
        QVERIFY(noSettingWritten(rig.radio));
        kemu::Lock lock;
        QVERIFY(rig.radio->irKeys.empty());
    }

    void console_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("fromInput");
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("code");
        // Read, write, read again: the second read must return the new values, which shows that
        // the write reached the unit and that lines run in order.
        const QString readWrite = "Send Message - \"storage 5\": successful response = 7,8,9\n"
                                  "Send Message - \"storage 5 = 1, 2\": successful response\n"
                                  "Send Message - \"storage 5\": successful response = 1,2\n";
        const QStringList lines{"storage 5", "storage 5 = 1, 2", "storage 5"};
        // Both receiver generations must give the same log, whether the lines come as arguments or
        // from standard input.
        for (Kind kind : {LarkRx, FirstGenRx}) {
            const char *name = kind == LarkRx ? "LARK RX" : "first-gen RX";
            QTest::addRow("%s, arguments", name) << kind << lines << false << readWrite << 0;
            QTest::addRow("%s, standard input", name) << kind << lines << true << readWrite << 0;
            QTest::addRow("%s, side", name) << kind << QStringList{"amimonside"} << false
                                            << "Send Message - \"amimonside\": successful response = RX\n" << 0;
        }
        QTest::newRow("traceon is not the first generation's")
            << FirstGenRx << QStringList{"traceon"} << false << "Send Message - \"traceon\": Unrecognized request!\n" << 1;
        // The unknown word does not take back the answer before it, but one failed line is enough
        // for exit code 1.
        QTest::newRow("LARK RX, an unknown word")
            << LarkRx << QStringList{"amimonside", "hello"} << false
            << "Send Message - \"amimonside\": successful response = RX\n"
               "Send Message - \"hello\": Unrecognized request!\n" << 1;
    }

    void console()
    {
        QFETCH(Kind, kind);
        QFETCH(QStringList, lines);
        QFETCH(bool, fromInput);
        QFETCH(QString, log);
        QFETCH(int, code);
        rig = makeRig(kind);
        {
            // The cell is filled before the unit is plugged in, so the first read is certain to
            // find 7, 8, 9.
            kemu::Lock lock;
            rig.radio->cells[5] = {7, 8, 9};
        }
        kemu::plug(rig.device);
        QBuffer input;
        QByteArray text = lines.join('\n').toUtf8() + '\n';
        input.setData(text);
        input.open(QIODevice::ReadOnly);
        const Result r = fromInput ? run({"console"}, &input) : run(QStringList{"console"} + lines);
        QCOMPARE(r.out, log);
        QCOMPARE(r.code, code);
        // Three lines mark the storage rows; the others have one or two. A new row with three
        // lines would also be expected to leave 1, 2 in cell 5.
        if (lines.size() == 3) {
            kemu::Lock lock;
            QVERIFY(rig.radio->cells[5] == (Bytes{1, 2}));
        }
    }
};

// Runs with a QCoreApplication, which provides the event loop for timers and needs no display.
QTEST_GUILESS_MAIN(TestKitectlSettings)
#include "tst_kitectlsettings.moc"
