// The radio link against the emulated radio, directly (22CA:1111) and
// through a controller's pass-through, without a worker: the reads and
// writes with their bracket variants, the answers the parser must cope
// with, the restarts, the name register, and both firmware writers
// byte for byte.
#include "emulatorteardown.h"
#include "nv_kite.h"
#include "radiobench.h"

#include <QtTest>

// QFETCH and addColumn carry values in a QVariant, which needs Bytes declared as a metatype. The
// macro has to stand at global scope, ahead of the first column of that type.
Q_DECLARE_METATYPE(Bytes)

namespace {

// Keeps the developer output of a thousand repeats out of the test log.
class QuietDebug {
public:
    // Installs the silent handler and keeps the one it replaced, which the destructor puts back.
    // Because this is tied to the scope, a failing QCOMPARE, which returns early from the test
    // function, restores the handler too.
    QuietDebug() : m_previous(qInstallMessageHandler(drop)) {}
    ~QuietDebug() { qInstallMessageHandler(m_previous); }

private:
    // It is static because qInstallMessageHandler takes a plain function pointer. Messages of all
    // types are dropped, warnings included, so an object of this class should live no longer than
    // the noisy part.
    static void drop(QtMsgType, const QMessageLogContext &, const QString &) {}
    QtMessageHandler m_previous;
};

// A report is a pair of position and total. The position may stand still but not go back, and the
// total must equal that of the first report: (0,700), (16,700), (16,700) passes, while (0,700),
// (16,701) fails. Lists with no or one report pass, so callers check the first and last report
// themselves.
bool monotonic(const QList<QPair<qint64, qint64>> &reports)
{
    for (int i = 1; i < reports.size(); ++i)
        if (reports[i].first < reports[i - 1].first || reports[i].second != reports[0].second)
            return false;
    return true;
}

}  // namespace

// Qt Test runs the private slots and pairs a test with its table by name: reads() runs once for
// each row that reads_data() adds. A test builds its own Bench as a local, sets up the emulated
// radio, connects, and then compares what the link returned with what the radio received and
// holds.
class TestRadioLink : public QObject {
    Q_OBJECT

private slots:
    // Runs before each data row, not once per test function, so a row does not depend on the
    // emulator state left by the row before it.
    void init() { kemu::reset(); }
    void cleanup();

    void reads_data();
    void reads();
    void bracketVariants_data();
    void bracketVariants();
    void difficultAnswers_data();
    void difficultAnswers();
    void repeatedWrite_data();
    void repeatedWrite();
    void traceSwitch();
    void nameRegister_data();
    void nameRegister();
    void nameContents_data();
    void nameContents();
    void boardSerial_data();
    void boardSerial();
    void irKeyAndStorage_data();
    void irKeyAndStorage();
    void restarts_data();
    void restarts();

    void applicationWriter_data();
    void applicationWriter();
    void applicationWriterFaults_data();
    void applicationWriterFaults();
    void macWriter_data();
    void macWriter();
    void macWriterFaults_data();
    void macWriterFaults();
};

// Runs after each row, also after one that failed. The Bench was a local of the test function, so
// it is already destroyed when the teardown macro is reached.
void TestRadioLink::cleanup()
{
    KEMU_TEARDOWN();
}

// What the worker reads, on both roads.
void TestRadioLink::reads_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<int>("model");
    // 1 is the transmitter and 2 the receiver; the parameter number of the table read in reads()
    // depends on it.
    QTest::addColumn<int>("side");
    QTest::newRow("first generation transmitter") << int(Direct) << 621 << 1;
    QTest::newRow("first generation receiver") << int(Direct) << 622 << 2;
    QTest::newRow("second generation 1289 transmitter") << int(PassThrough) << 1289 << 1;
    QTest::newRow("second generation 1232 receiver") << int(PassThrough) << 1232 << 2;
}

void TestRadioLink::reads()
{
    QFETCH(int, road);
    QFETCH(int, model);
    QFETCH(int, side);
    Bench bench(Road(road), model, uint8_t(side));
    // The radio is filled before the connect, with numbers that all differ, so that a swapped or
    // shifted byte shows in the comparisons.
    bench.radio->appVersion = {{3, 14, 15}};
    bench.radio->macVersion = {{9, 2, 6, 5}};
    bench.radio->parameters[0x0001] = {7};
    // Five bytes without a closing zero: the name read below therefore runs on into the 'T' and
    // 'X' that the register already holds behind them.
    bench.radio->setRegisterBytes(kemu::KiteRadio::NameRegister, Bytes{'C', 'A', 'M', ' ', 'B'});
    QVERIFY(bench.connect());

    uint8_t v1[3] = {};
    QCOMPARE(bench.radioLink.readVersion1(v1), 0);
    QCOMPARE(Bytes(v1, v1 + 3), (Bytes{3, 14, 15}));
    // The 0xEE filling marks bytes that the read leaves alone. With zeros, an untouched fourth
    // byte could not be told from one written as 0.
    uint8_t v2[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    QCOMPARE(bench.radioLink.readVersion2(v2), 0);
    // A Radio 1 connection reads three numbers; the fourth is the caller's.
    QCOMPARE(Bytes(v2, v2 + 4), road == Direct ? (Bytes{9, 2, 6, 0xEE}) : (Bytes{9, 2, 6, 5}));
    int got = -1;
    QCOMPARE(bench.radioLink.readSide(&got), 0);
    QCOMPARE(got, side);
    uint8_t region = 0;
    // The length goes both ways: the room in the buffer on the call, the number of bytes delivered
    // on return.
    int length = 1;
    QCOMPARE(bench.radioLink.paramRead(0x0001, &region, &length), 0);
    QCOMPARE(length, 1);
    QCOMPARE(int(region), 7);
    uint8_t table[28] = {};
    length = 28;
    // The 28-byte table has a different parameter number on each side, 0x7F for the transmitter
    // and 0x76 for the receiver. The test sets no table itself, so the comparison is with the
    // emulated radio's own contents.
    QCOMPARE(bench.radioLink.paramRead(side == 1 ? 0x7F : 0x76, table, &length), 0);
    QCOMPARE(Bytes(table, table + 28), bench.radio->parameters[side == 1 ? 0x7F : 0x76]);
    uint8_t name[10] = {};
    QCOMPARE(bench.radioLink.readTxName(name), 0);
    QCOMPARE(Bytes(name, name + 10), (Bytes{'C', 'A', 'M', ' ', 'B', 'T', 'X', 0, 0, 0}));

    // Through the pass-through each read is bracketed, and the switch is
    // off afterwards.
    QVERIFY(bench.passThroughOff());
    if (road == PassThrough) {
        // The first three codes belong to the connect. Six reads follow above (two versions, side,
        // parameter, table, name), each with its own 0x31 and 0x32, which makes 3 + 12 = 15 codes.
        // A read added to this test needs the loop count raised.
        QList<int> expected{0x32, 0x00, 0x02};
        for (int i = 0; i < 6; ++i)
            expected << 0x31 << 0x32;
        QCOMPARE(bench.apiCodes(), expected);
    } else {
        QVERIFY(bench.apiCodes().isEmpty());
    }
}

// The retries of each bracket variant, and where the bracket ends.
void TestRadioLink::bracketVariants_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<QString>("operation");
    // The code also decides where the fault strikes: 0x31 and 0x32 hit the switch of the
    // pass-through, the others a radio request inside the bracket.
    QTest::addColumn<int>("code");       // fault on this code (radio, or API 0x31/0x32)
    QTest::addColumn<int>("kind");
    // How many times the fault strikes; with -1 it stays for the whole row, so that all tries run
    // into it.
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("sends");      // radio requests of the operation's code
    QTest::addColumn<QList<int>>("api");  // API frames after the connect

    const int silent = int(FaultKind::Silent), nak = int(FaultKind::Nak);
    const QList<int> once{0x31, 0x32};
    // The first request is lost and the second answered, hence two sends and result 0. Both tries
    // share one bracket; a bracket for each try would show as four API codes.
    QTest::newRow("parameter read: one more try") << int(PassThrough) << "paramRead" << 0x03 << silent << 1 << 0 << 2
                                                  << once;
    QTest::newRow("parameter read: two failures") << int(PassThrough) << "paramRead" << 0x03 << silent << -1 << -1
                                                  << 2 << once;
    // A refusal is treated like silence here: it uses up a try and the request is sent once more.
    QTest::newRow("parameter read refused twice") << int(PassThrough) << "paramRead" << 0x03 << nak << -1 << -1 << 2
                                                  << once;
    QTest::newRow("parameter write: one more try") << int(PassThrough) << "paramWrite" << 0x03 << nak << 1 << 0 << 2
                                                   << once;
    // The same single fault that the pass-through row survives makes the direct read fail, because
    // the request goes out once. There is no bracket on this road, so the API list is empty.
    QTest::newRow("direct parameter read: no second try")
        << int(Direct) << "paramRead" << 0x03 << silent << 1 << -1 << 1 << QList<int>{};
    // Three lost answers are the most a name read survives: the fourth request succeeds, and the
    // next row shows that there is no fifth.
    QTest::newRow("name read: fourth try") << int(PassThrough) << "readTxName" << 0x1D << silent << 3 << 0 << 4
                                           << once;
    QTest::newRow("name read: four failures") << int(PassThrough) << "readTxName" << 0x1D << silent << -1 << -1 << 4
                                              << once;
    QTest::newRow("version read fails, zeroed") << int(PassThrough) << "readVersion1" << 0xE2 << silent << -1 << -1
                                                << 1 << once;
    // This read reports failure as 1, where the parameter, name and version reads above give -1.
    QTest::newRow("side read: five tries") << int(PassThrough) << "readSide" << 0x7A << silent << -1 << 1 << 5
                                           << once;
    // The switch may have been made with its answer lost: it is switched
    // off all the same.
    QTest::newRow("pass-through not switched on: nothing runs")
        << int(PassThrough) << "paramRead" << 0x31 << silent << -1 << int(LIBUSB_ERROR_TIMEOUT) << 0 << once;
    // The parameter was read by then (one send), but the lost answer to the switch-off replaces
    // the good result. The version read in the next row meets the same fault and still returns 0.
    QTest::newRow("pass-through not switched off: that is the result")
        << int(PassThrough) << "paramRead" << 0x32 << silent << 1 << int(LIBUSB_ERROR_TIMEOUT) << 1 << once;
    QTest::newRow("version read: the switch-off result does not count")
        << int(PassThrough) << "readVersion1" << 0x32 << silent << 1 << 0 << 1 << once;
}

void TestRadioLink::bracketVariants()
{
    QFETCH(int, road);
    QFETCH(QString, operation);
    QFETCH(int, code);
    QFETCH(int, kind);
    QFETCH(int, times);
    QFETCH(int, result);
    QFETCH(int, sends);
    QFETCH(QList<int>, api);

    Bench bench(Road(road), 1289, 1);
    QVERIFY(bench.connect());
    // The connect sends three API frames through the pass-through and none directly. Taking the
    // count here lets one comparison serve both roads.
    const int apiBefore = bench.apiCodes().size();
    // Added after the connect on purpose: connecting sends a 0x32 as well, and a fault with a
    // count of one would be spent on it.
    bench.device->addFault(fault(FaultKind(kind), code, times));
    int rc = 0, radioCode = 0;
    uint8_t out[10];
    // With this filling, the three zeros expected after a failed version read must have been
    // written by the read itself.
    std::fill(out, out + 10, 0xEE);
    if (operation == "paramRead") {
        int length = 1;
        rc = bench.radioLink.paramRead(0x0001, out, &length);
        radioCode = 0x03;
    } else if (operation == "paramWrite") {
        const uint8_t value = 5;
        rc = bench.radioLink.paramWrite(0x0001, &value, 1);
        radioCode = 0x03;
        // The stored value is compared only after a success. A write whose tries all failed says
        // nothing certain about the cell.
        if (rc == 0)
            QCOMPARE(bench.radio->parameters[0x0001], Bytes{5});
    } else if (operation == "readTxName") {
        rc = bench.radioLink.readTxName(out);
        radioCode = 0x1D;
    } else if (operation == "readVersion1") {
        rc = bench.radioLink.readVersion1(out);
        radioCode = 0xE2;
        if (rc != 0)
            QCOMPARE(Bytes(out, out + 3), (Bytes{0, 0, 0}));
    } else if (operation == "readSide") {
        int side = 0;
        rc = bench.radioLink.readSide(&side);
        radioCode = 0x7A;
    }
    QCOMPARE(rc, result);
    QCOMPARE(bench.radioFrames(radioCode), sends);
    QCOMPARE(bench.apiCodes().mid(apiBefore), api);
    // A fault on 0x32 hits the very request that switches the pass-through off, so the state of
    // the switch is left unchecked in those rows.
    if (code != 0x32)
        QVERIFY(bench.passThroughOff());
}

// Answers the parser has to take apart, on the live link.
void TestRadioLink::difficultAnswers_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<int>("kind");
    // The meaning depends on the kind: a radio code for OtherCodeFirst, a block length for
    // Foreign, a cut position for Split. The refusal and stale rows have no use for it and pass 0.
    QTest::addColumn<int>("arg");
    QTest::addColumn<int>("result");

    // Both roads get the same five rows, so that the direct parser and the one behind the
    // pass-through are held to the same results.
    for (int road : {int(Direct), int(PassThrough)}) {
        const char *name = road == Direct ? "direct" : "pass-through";
        QTest::addRow("%s: another code first", name) << road << int(FaultKind::OtherCodeFirst) << 0x7A << 0;
        QTest::addRow("%s: foreign block first", name) << road << int(FaultKind::Foreign) << 3 << 0;
        QTest::addRow("%s: long foreign block first", name) << road << int(FaultKind::Foreign) << 60 << 0;
        QTest::addRow("%s: refusal", name) << road << int(FaultKind::Nak) << 0 << -1;
        QTest::addRow("%s: stale block first", name) << road << int(FaultKind::StaleBefore) << 0 << 0;
    }
    // Every byte of a block is data through the pass-through: an answer
    // may be cut anywhere.
    for (int at = 1; at <= 11; ++at)
        QTest::addRow("pass-through: cut every %d bytes", at) << int(PassThrough) << int(FaultKind::Split) << at << 0;
}

void TestRadioLink::difficultAnswers()
{
    QFETCH(int, road);
    QFETCH(int, kind);
    QFETCH(int, arg);
    QFETCH(int, result);

    Bench bench(Road(road), 1289, 1);
    bench.radio->appVersion = {{4, 5, 6}};
    QVERIFY(bench.connect());
    kemu::Fault f = fault(FaultKind(kind), 0xE2, 1);
    // One column feeds all three fields, since a row has a single kind of fault: 0x7A is meant as
    // the other code, 3 and 60 as lengths, 1 to 11 as cut positions.
    f.otherCode = arg;
    f.length = arg;
    f.splitAt = size_t(arg);
    f.stale = {Bytes{0x55, 0x66, 0x00}};  // a 00 at the end may begin a header
    bench.device->addFault(f);
    // The emulator's clock is read before the request, so the refusal check below measures the
    // wait of this one read.
    const int64_t start = kemu::nowMs();
    uint8_t v[3] = {};
    QCOMPARE(bench.radioLink.readVersion1(v), result);
    if (result == 0) {
        QCOMPARE(Bytes(v, v + 3), (Bytes{4, 5, 6}));
    } else {
        // A refusal ends the wait at once.
        QVERIFY(kemu::nowMs() - start < 3000);
        // A silent radio also makes this read return -1. The log line, together with the short
        // wait, tells a refusal from a timeout.
        QVERIFY(bench.log.lines.contains("NAK response\n"));
    }
}

void TestRadioLink::repeatedWrite_data()
{
    // 0 and 1 both put one write on the wire. They differ on the developer output: 1 announces its
    // single sending, 0 announces nothing.
    QTest::addColumn<int>("repeats");
    QTest::addColumn<int>("sends");
    QTest::newRow("no repeats") << 0 << 1;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("a thousand") << 1000 << 1000;
}

// Counts the writes in two ways: by the frames that the radio received and by the announcements.
// Qt Test fails a row when a message passed to ignoreMessage does not turn up, so the loop below
// is a check and not merely a filter.
void TestRadioLink::repeatedWrite()
{
    QFETCH(int, repeats);
    QFETCH(int, sends);
    Bench bench(PassThrough, 1289, 1);
    QVERIFY(bench.connect());
    // Each repeat is announced on the developer output, not in the log.
    for (int i = 1; repeats >= 1 && i <= sends; ++i)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QString("Sending again %1").arg(i)));
    const uint8_t off[2] = {1, 0};
    QCOMPARE(bench.radioLink.registerWrite(0x169, off, 2, repeats), 0);
    QCOMPARE(bench.radioFrames(0x03), sends);
    // All repeats must carry the same payload. The register number goes out high byte first: 0x169
    // becomes 0x01, 0x69. The two value bytes stand at the end.
    for (const Bytes &p : bench.radioPayloads(0x03))
        QCOMPARE(p, (Bytes{0x01, 0x69, 0x01, 1, 0}));
    QVERIFY(bench.log.lines.isEmpty());
    // Skips the three frames of the connect. What remains is a single bracket, so a thousand
    // repeats do not switch the pass-through a thousand times.
    QCOMPARE(bench.apiCodes().mid(3), (QList<int>{0x31, 0x32}));
}

// The console's trace switch: the radio's trace blocks come and go, and
// reads go on working while they come.
void TestRadioLink::traceSwitch()
{
    Bench bench(PassThrough, 1289, 1);
    QVERIFY(bench.connect());
    // Has to be in place before the first debugSet, whose repeats each write a line to the
    // developer output.
    QuietDebug quiet;
    QCOMPARE(bench.radioLink.debugSet(true), 0);
    QVERIFY(bench.radio->traceOn());
    uint8_t v[3] = {};
    // Reads while the trace is on: the answer must be found among the trace blocks that the radio
    // sends by itself.
    QCOMPARE(bench.radioLink.readVersion1(v), 0);
    QCOMPARE(bench.radioLink.debugSet(false), 0);
    QVERIFY(!bench.radio->traceOn());
    // Switching on and switching off together make 2000 writes. The version read in between uses
    // another code and does not count.
    QCOMPARE(bench.radioFrames(0x03), 2000);
    // Only the switch-off counts for the trace switch.
    bench.device->addFault(fault(FaultKind::Silent, 0x03));
    // The result is 0 although the writes go unanswered. The next call shows the other half of the
    // rule: a lost switch-off of the pass-through does become the result.
    QCOMPARE(bench.radioLink.debugSet(true), 0);
    bench.device->addFault(fault(FaultKind::Silent, 0x32, 1));
    QCOMPARE(bench.radioLink.debugSet(true), int(LIBUSB_ERROR_TIMEOUT));
}

void TestRadioLink::nameRegister_data()
{
    QTest::addColumn<int>("road");
    // Selects the form of the radio's answer: framed, or bare without the frame. An ordinary text
    // name must be read from both.
    QTest::addColumn<bool>("bare");
    QTest::newRow("direct") << int(Direct) << false;
    QTest::newRow("direct, bare answers") << int(Direct) << true;
    QTest::newRow("pass-through") << int(PassThrough) << false;
    QTest::newRow("pass-through, bare answers") << int(PassThrough) << true;
}

void TestRadioLink::nameRegister()
{
    QFETCH(int, road);
    QFETCH(bool, bare);
    Bench bench(Road(road), 1289, 1);
    bench.radio->bareNameAnswers = bare;
    QVERIFY(bench.connect());

    // Nine characters and a closing zero fill the ten bytes exactly.
    const uint8_t name[10] = {'N', 'O', 'R', 'T', 'H', ' ', 'C', 'A', 'M', 0};
    QCOMPARE(bench.radioLink.writeTxName(name), 0);
    Bytes expected(name, name + 10);
    // The register is 30 bytes long and the name 10. The write must fill the other 20 with zeros,
    // or the end of an older, longer name would stay behind the new one.
    expected.resize(30, 0);
    QCOMPARE(bench.radio->registerBytes(kemu::KiteRadio::NameRegister, 30), expected);
    // Four bytes come before the data; the last two are the length, low byte first: 0x1E, 0x00 for
    // 30. The 30 register bytes follow, so the padding is sent by the link and not added by the
    // radio.
    QCOMPARE(bench.radioPayloads(0x1C).front(), (Bytes{0x50, 0x30, 0x1E, 0x00, 'N', 'O', 'R', 'T', 'H', ' ', 'C', 'A',
                                                       'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0}));
    uint8_t read[10] = {};
    QCOMPARE(bench.radioLink.readTxName(read), 0);
    QCOMPARE(Bytes(read, read + 10), Bytes(name, name + 10));
    // The read asks for the whole register, 30 bytes, although the caller receives ten.
    QCOMPARE(bench.radioPayloads(0x1D).front(), (Bytes{0x50, 0x30, 0x1E, 0x00}));
    QVERIFY(bench.passThroughOff());
}

// What the register holds and what the read makes of it.  A framed answer
// is the name whatever its bytes; only the bare answer, which could be a
// trace block that happens to look like one, must be text.  An erased
// register (0xFF) is an empty name, and the name ends where it begins.
void TestRadioLink::nameContents_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<Bytes>("stored");  // from the start of the register
    QTest::addColumn<int>("result");
    QTest::addColumn<Bytes>("name");

    // The table crosses the content of the register with the form of the answer. The same control
    // byte that a framed answer may carry gets a bare one refused, so the expected result depends
    // on both columns.
    const Bytes erased(30, 0xFF);
    Bytes partlyErased{'C', 'A', 'M', ' ', '7'};
    // The name is directly followed by 0xFF, with no zero between them. The first 0xFF therefore
    // has to end the name, and the caller sees zeros from there on.
    partlyErased.resize(30, 0xFF);
    // The closing zero matters: only seven bytes are set, and what the register held behind them
    // must not show in the name.
    const Bytes control{'N', 'O', 0x07, 'R', 'T', 'H', 0};
    const Bytes latin1{'C', 'A', 'M', 0xC9, 'R', 'A', 0};
    const Bytes unnamed(10, 0);
    for (int road : {int(Direct), int(PassThrough)}) {
        const char *r = road == Direct ? "direct" : "pass-through";
        QTest::addRow("%s: erased", r) << road << false << erased << 0 << unnamed;
        QTest::addRow("%s: erased behind the name", r)
            << road << false << partlyErased << 0 << (Bytes{'C', 'A', 'M', ' ', '7', 0, 0, 0, 0, 0});
        QTest::addRow("%s: a control byte", r)
            << road << false << control << 0 << (Bytes{'N', 'O', 0x07, 'R', 'T', 'H', 0, 0, 0, 0});
        QTest::addRow("%s: a byte above ASCII", r)
            << road << false << latin1 << 0 << (Bytes{'C', 'A', 'M', 0xC9, 'R', 'A', 0, 0, 0, 0});
        // The empty name is a filler here; nameContents() compares the name only when the expected
        // result is 0.
        QTest::addRow("%s, bare: a control byte", r) << road << true << control << -1 << Bytes();
        QTest::addRow("%s, bare: erased", r) << road << true << erased << -1 << Bytes();
    }
}

void TestRadioLink::nameContents()
{
    QFETCH(int, road);
    QFETCH(bool, bare);
    QFETCH(Bytes, stored);
    QFETCH(int, result);
    QFETCH(Bytes, name);
    Bench bench(Road(road), 1289, 1);
    bench.radio->bareNameAnswers = bare;
    bench.radio->setRegisterBytes(kemu::KiteRadio::NameRegister, stored);
    QVERIFY(bench.connect());

    uint8_t read[10];
    // The expected names are padded with zeros to ten bytes. Filling with 0xEE makes sure that the
    // read writes this padding and does not merely leave it as it was.
    std::fill(read, read + 10, uint8_t(0xEE));
    QCOMPARE(bench.radioLink.readTxName(read), result);
    if (result == 0)
        QCOMPARE(Bytes(read, read + 10), name);
    // A name that is read is read once; a refused one up to four times
    // through the pass-through.
    QCOMPARE(bench.radioFrames(0x1D), result == 0 || road == Direct ? 1 : 4);
    // Also holds in the rows where the read gives up: the bracket is closed after a failure as
    // after a success.
    QVERIFY(bench.passThroughOff());
}

// The board serial of a unit on its own port: the register's 64 bytes as
// they are (the second half too), none for an erased register, and none
// when the radio does not give the second half.
void TestRadioLink::boardSerial_data()
{
    QTest::addColumn<Bytes>("stored");
    QTest::addColumn<int>("refusedAfter");  // 0x1D answers before a refusal; -1: none refused
    QTest::addColumn<Bytes>("serial");
    Bytes both(64, 0);
    // The letters start again after 26, so the second half begins at byte 32 with 'G' (32 % 26 =
    // 6) and not with 'A'. A first half read twice, or halves in the wrong order, would be
    // noticed.
    for (int i = 0; i < 64; ++i)
        both[size_t(i)] = uint8_t('A' + i % 26);
    // 63 zeros and one last byte that is not zero. The check for an erased register must look at
    // all 64 bytes, and the serial must not end at its first zero.
    Bytes tail(64, 0);
    tail[63] = 0x01;
    QTest::newRow("both halves") << both << -1 << both;
    QTest::newRow("only its last byte") << tail << -1 << tail;
    QTest::newRow("erased to zeros") << Bytes(64, 0x00) << -1 << Bytes();
    QTest::newRow("erased to 0xFF") << Bytes(64, 0xFF) << -1 << Bytes();
    // The first 0x1D answer gets through and the second is refused. The result is no serial at
    // all, rather than half of one.
    QTest::newRow("second half refused") << both << 1 << Bytes();
}

void TestRadioLink::boardSerial()
{
    QFETCH(Bytes, stored);
    QFETCH(int, refusedAfter);
    QFETCH(Bytes, serial);
    Bench bench(Direct, 621, 1);
    bench.radio->serial = stored;
    if (refusedAfter >= 0) {
        kemu::Fault nak;
        nak.kind = kemu::FaultKind::Nak;
        nak.code = 0x1D;
        // Lets this many answers to 0x1D pass before the refusal. With 1, the first half arrives
        // and the second does not.
        nak.after = refusedAfter;
        bench.device->addFault(nak);
    }
    QVERIFY(bench.connect());
    const std::string read = bench.radioLink.boardSerial();
    // Built from the iterators of the string, because the serial may contain zero bytes and a C
    // string would end at the first.
    QCOMPARE(Bytes(read.begin(), read.end()), serial);
}

void TestRadioLink::irKeyAndStorage_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<int>("model");
    // The request that restores the storage depends on model and road: 0x8A directly and for 1289,
    // 0xD3 for the API model 1231.
    QTest::addColumn<int>("restoreCode");
    QTest::newRow("direct") << int(Direct) << 621 << 0x8A;
    QTest::newRow("pass-through, 1289") << int(PassThrough) << 1289 << 0x8A;
    QTest::newRow("pass-through, API model 1231") << int(PassThrough) << 1231 << 0xD3;
}

void TestRadioLink::irKeyAndStorage()
{
    QFETCH(int, road);
    QFETCH(int, model);
    QFETCH(int, restoreCode);
    Bench bench(Road(road), model, 1);
    // The values the restore must bring back. They differ from the ones written below in both
    // content and length.
    bench.radio->factoryCells[0x159] = {1, 2};
    QVERIFY(bench.connect());

    QCOMPARE(bench.radioLink.sendIrKey(16), 0);
    QCOMPARE(bench.radio->irKeys, std::vector<uint8_t>{16});
    // The key is the last of seven payload bytes; 16 is sent as it is.
    QCOMPARE(bench.radioPayloads(0x20).front(), (Bytes{0xFF, 0, 0, 0, 0x08, 0, 16}));
    // A single lost answer is enough for the failure result 1, so the key is not sent a second
    // time.
    bench.device->addFault(fault(FaultKind::Silent, 0x20, 1));
    QCOMPARE(bench.radioLink.sendIrKey(8), 1);

    // The storage operations run on the road as it is (the upgrade
    // scripts switch the pass-through themselves).
    if (road == PassThrough)
        QCOMPARE(bench.commands.apiRadioPassthroughOn(), 0);
    const uint8_t data[3] = {9, 8, 7};
    // The return value is an error flag: false means that the cell was written, true that it was
    // not.
    QCOMPARE(bench.radioLink.kite_storage_set(0x0159, data, 3), false);
    QCOMPARE(bench.radio->cells[0x0159], (Bytes{9, 8, 7}));
    // Here the cell number goes out low byte first, 0x0159 as 0x59, 0x01. The register write in
    // repeatedWrite() has the opposite order.
    QCOMPARE(bench.radioPayloads(0x8B).front(), (Bytes{0x59, 0x01, 9, 8, 7}));
    uint8_t cell[64] = {};
    int length = 64;
    QCOMPARE(bench.radioLink.kite_storage_get(0x0159, cell, &length), 0);
    QCOMPARE(Bytes(cell, cell + length), (Bytes{9, 8, 7}));
    // The cell holds three bytes and the caller has room for two. The read still succeeds, cuts
    // the value off and reports 2.
    length = 2;
    QCOMPARE(bench.radioLink.kite_storage_get(0x0159, cell, &length), 0);
    QCOMPARE(length, 2);
    QCOMPARE(bench.radioLink.kite_storage_restore(), 0);
    QCOMPARE(bench.radioFrames(restoreCode), 1);
    // The cell goes back to the two factory bytes; the third byte written above must be gone as
    // well.
    QCOMPARE(bench.radio->cells[0x0159], (Bytes{1, 2}));
    const Bytes big(58, 1);
    QCOMPARE(bench.radioLink.kite_storage_set(0x0001, big.data(), 58), true);  // no room in the frame
}

// The radio restart: on its own port the radio re-enumerates and the link
// follows it; through the pass-through nothing is closed.
void TestRadioLink::restarts_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<bool>("longRestart");
    // When the emulated radio is back on its port, counted from the restart. The link finds it at
    // its next try, so the elapsed time is usually longer.
    QTest::addColumn<int>("backAfter");  // ms
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("elapsed");  // ms of the device clock
    // The tries come 2000 ms apart after the first 750. A radio that is back at 3000 is found at
    // the second try, at 4000. In the next row five tries use up 10000 without finding it.
    QTest::newRow("direct") << int(Direct) << false << 3000 << 0 << QStringList{"closed"} << 750 + 4000;
    QTest::newRow("direct, not back within five tries")
        << int(Direct) << false << 20000 << 1 << QStringList{"closed"} << 750 + 10000;
    // The long restart waits in steps of 5000: a radio back at 3000 is found at 5000, one back at
    // 40000 at 40000. It also outlasts the five tries of the short restart and reports
    // "restarting" and "back".
    QTest::newRow("direct, long") << int(Direct) << true << 3000 << 0 << QStringList{"restarting", "closed", "back"}
                                  << 750 + 5000;
    QTest::newRow("direct, long, back late") << int(Direct) << true << 40000 << 0
                                             << QStringList{"restarting", "closed", "back"} << 750 + 40000;
    // The controller stays on the bus, so there is nothing to close or find again. Only the 750 ms
    // remain, and backAfter plays no part.
    QTest::newRow("pass-through") << int(PassThrough) << false << 3000 << 0 << QStringList{} << 750;
}

void TestRadioLink::restarts()
{
    QFETCH(int, road);
    QFETCH(bool, longRestart);
    QFETCH(int, backAfter);
    QFETCH(int, result);
    QFETCH(QStringList, events);
    QFETCH(int, elapsed);

    Bench bench(Road(road), 1289, 1);
    bench.radio->restartBackMs = uint32_t(backAfter);
    QVERIFY(bench.connect());
    const int64_t start = kemu::nowMs();
    int rc;
    if (longRestart) {
        if (road == PassThrough)
            QCOMPARE(bench.commands.apiRadioPassthroughOn(), 0);
        rc = bench.radioLink.kite_amimon_system_restart_long();
    } else {
        rc = bench.radioLink.restart();
    }
    QCOMPARE(rc, result);
    QCOMPARE(bench.events.events, events);
    // One restart and no more, also where the link had to try several times to connect again.
    QCOMPARE(bench.radio->restarts, std::vector<uint8_t>{0xFF});
    QCOMPARE(bench.link.isConnected(), result == 0);
    // Compared exactly, not with a margin. A changed wait or a changed number of tries in the
    // restart has to be carried into the elapsed column.
    QCOMPARE(int(kemu::nowMs() - start), elapsed);
    // Being connected is not enough: a read must work again, on the new connection or through the
    // pass-through that stayed.
    if (result == 0) {
        int side = 0;
        QCOMPARE(bench.radioLink.readSide(&side), 0);
    }
}

// ------------------------------------------------------------ application writer

void TestRadioLink::applicationWriter_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("side");
    // Decides about the agent on the radio's own port: 2.0.5 and 1.0.0 get it first, 2.0.6 does
    // not. Through the pass-through it does not decide: 1289 gets the agent even with 2.1.0, and
    // the API model 1232 goes without it even with 1.0.0.
    QTest::addColumn<Bytes>("bootLoader");
    // Whether the radio reports the end of the erase together with the answer to the erase request
    // or later on its own. The writer must accept both, and with an agent it meets the case twice.
    QTest::addColumn<bool>("eraseDoneWithStart");
    QTest::addColumn<bool>("agent");
    QTest::addColumn<QByteArray>("eol");

    QTest::newRow("direct, boot loader 2.0.6") << int(Direct) << 621 << 1 << Bytes{2, 0, 6} << false << false
                                               << QByteArray("\n");
    QTest::newRow("direct, boot loader 2.0.5: the agent first")
        << int(Direct) << 621 << 1 << Bytes{2, 0, 5} << false << true << QByteArray("\n");
    // Also the row with CR LF line ends, which the reader of the image must accept like plain LF.
    QTest::newRow("direct receiver, boot loader 1.0.0: receiver agent")
        << int(Direct) << 622 << 2 << Bytes{1, 0, 0} << false << true << QByteArray("\r\n");
    QTest::newRow("erase done with the erase answer, twice")
        << int(Direct) << 621 << 1 << Bytes{2, 0, 5} << true << true << QByteArray("\n");
    QTest::newRow("pass-through, 1289, boot loader 2.1.0 still gets the agent")
        << int(PassThrough) << 1289 << 1 << Bytes{2, 1, 0} << false << true << QByteArray("\n");
    QTest::newRow("pass-through, API model 1232: no side, no agent")
        << int(PassThrough) << 1232 << 2 << Bytes{1, 0, 0} << true << false << QByteArray("\n");
}

void TestRadioLink::applicationWriter()
{
    QFETCH(int, road);
    QFETCH(int, model);
    QFETCH(int, side);
    QFETCH(Bytes, bootLoader);
    QFETCH(bool, eraseDoneWithStart);
    QFETCH(bool, agent);
    QFETCH(QByteArray, eol);

    Bench bench(Road(road), model, uint8_t(side));
    std::copy(bootLoader.begin(), bootLoader.end(), bench.radio->bootLoaderVersion.begin());
    bench.radio->eraseDoneWithStart = eraseDoneWithStart;
    QVERIFY(bench.connect());
    // The writer uses the road as it finds it, so the caller switches the pass-through on first.
    // upgradeMac() differs: it makes its own bracket.
    if (road == PassThrough)
        QCOMPARE(bench.commands.apiRadioPassthroughOn(), 0);
    // Drops the frames of the connect and the switch, so that the order of steps compared below
    // starts with the writer's own first request.
    bench.device->clearRecords();

    // 700 is not a multiple of 16 on purpose: 43 full lines carry 688 bytes and a short last line
    // carries the other 12.
    const Bytes data = pattern(700, 5);
    const QByteArray image = hexImage(0x08010000, data, eol.constData());
    Progress progress;
    QCOMPARE(bench.radioLink.kite_update_app_array(reinterpret_cast<const uint8_t *>(image.constData()),
                                                   image.size(), progress),
             0);

    // What the radio holds: the agent (when needed) and the application,
    // every byte at its address, every line acknowledged in order.
    const char *agentText = side == 2 ? NV_KITE_RX_BOOT_AGENT : NV_KITE_TX_BOOT_AGENT;
    // An agent is a complete image of its own: it is erased for, written and completed before the
    // application. That is why both the completed images and the erases count 2 with it and 1
    // without.
    QCOMPARE(int(bench.radio->completed.size()), agent ? 2 : 1);
    if (agent)
        QVERIFY(bench.radio->completed.front() == imageOf(QByteArray(agentText)));
    QVERIFY(bench.radio->completed.back() == imageOf(image));
    QVERIFY(bench.radio->lineErrors.empty());
    QCOMPARE(bench.radio->erases, agent ? 2 : 1);
    const std::vector<Bytes> lines = bench.radioPayloads(0x8E);
    int agentLines = 0;
    // Counts the data records of the agent. In Intel HEX the type stands at characters 7 and 8 of
    // a line, behind the colon, two digits of length and four of address. Without an agent the sum
    // stays 0.
    for (const QByteArray &line : QByteArray(agentText).split('\n'))
        agentLines += agent && line.startsWith(':') && line.mid(7, 2) == "00";
    // Rounded up to whole lines: (700 + 15) / 16 = 44 for the application.
    QCOMPARE(int(lines.size()), agentLines + int(data.size() + 15) / 16);
    const Bytes last = lines.back();
    // The last 12 bytes start at offset 688, which is 0x2B0. Their address 0x080102B0 goes out low
    // byte first, as B0 02 01 08, ahead of the data.
    QCOMPARE(last, (Bytes{3, 0, 0, 0, 0xB0, 0x02, 0x01, 0x08, data[688], data[689], data[690], data[691], data[692],
                          data[693], data[694], data[695], data[696], data[697], data[698], data[699]}));
    QCOMPARE(bench.radio->mode, kemu::KiteRadio::Mode::Application);

    // The order of the steps on the wire.
    std::vector<int> codes;
    // Reduces the traffic to its steps. Frames begin with 0xAA and have their code in the third
    // byte. The 0x8E lines are left out and repeats of one code are merged, except for 0x7A, where
    // each side read counts.
    for (const Bytes &f : bench.device->frames())
        if (f[0] == 0xAA && f[2] != 0x8E && (codes.empty() || codes.back() != f[2] || f[2] == 0x7A))
            codes.push_back(f[2]);
    std::vector<int> expected;
    // The API model 1232 starts with 0xD3 and gets by without the side read 0x7A and the boot
    // loader version 0x8D.
    if (model == 1232)
        expected = {0xD3, 0x03, 0x92, 0x8C};
    else
        expected = {0x03, 0x92, 0x7A, 0x8D, 0x8C};
    // The agent is completed with 0x8F. After 0xFF the side is read again and 0x8C comes a second
    // time, now for the application.
    if (agent)
        expected.insert(expected.end(), {0x8F, 0xFF, 0x7A, 0x8C});
    expected.insert(expected.end(), {0x8F, 0x90, 0xFF});
    QCOMPARE(codes, expected);

    // Progress counts the bytes of the HEX text, not the 700 data bytes. The agent must not change
    // the total or make the position go back, which monotonic() checks.
    QCOMPARE(progress.reports.first(), (QPair<qint64, qint64>(0, image.size())));
    QCOMPARE(progress.reports.last(), (QPair<qint64, qint64>(image.size(), image.size())));
    QVERIFY(monotonic(progress.reports));
    QCOMPARE(bench.log.lines.contains("EXEC_BOOTLOADER\n"), true);
    // The link is closed and opened again only on the radio's own port; the log and the events
    // must agree on that.
    QCOMPARE(bench.log.lines.contains("disconnectFromAmimon\n"), road == Direct);
    QCOMPARE(bench.events.events.contains("back"), road == Direct);
    QVERIFY(bench.link.isConnected());
}

void TestRadioLink::applicationWriterFaults_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<QByteArray>("image");  // empty: a good one
    // The radio code that stays unanswered, or -1 for no fault.
    QTest::addColumn<int>("faultCode");
    QTest::addColumn<int>("backAfter");
    // A position in the progress reports, thus in bytes of HEX text; -1 means that nothing is
    // cancelled.
    QTest::addColumn<int>("cancelAfter");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<bool>("nothingSent");

    const QByteArray good = hexImage(0x08010000, pattern(300, 9));
    QByteArray badSum = good;
    badSum[badSum.indexOf('\n', badSum.indexOf('\n') + 1) - 1] = badSum[badSum.indexOf('\n', badSum.indexOf('\n') + 1) - 1] == '0' ? '1' : '0';
    QTest::newRow("bad checksum: refused, nothing sent")
        << int(Direct) << badSum << -1 << 3000 << -1 << "Radio 1 image refused: line 2: bad checksum\n" << true;
    QTest::newRow("plain text") << int(PassThrough) << QByteArray("hello\n") << -1 << 3000 << -1
                                << "Radio 1 image refused: line 1: not a record\n" << true;
    QTest::newRow("only an end record") << int(Direct) << QByteArray(":00000001FF\n") << -1 << 3000 << -1
                                        << "Radio 1 image refused: line 1: no data record\n" << true;
    // Cuts the image at its last colon, so just the end record is lost. Since nothing may be sent,
    // the whole text has to be checked before the first transfer.
    QTest::newRow("no end record") << int(Direct) << good.left(good.lastIndexOf(':')) << -1 << 3000 << -1
                                   << "Radio 1 image refused: no end record\n" << true;
    QTest::newRow("missing acknowledgement") << int(PassThrough) << QByteArray() << 0x8E << 3000 << -1 << QString()
                                             << false;
    QTest::newRow("no boot loader version") << int(Direct) << QByteArray() << 0x8D << 3000 << -1
                                            << "APP UPGRADE FAILED TO RECV BOOTLOADER VERSION\n" << false;
    // 0x93 is the message with which the radio reports that the erase is done. The erase request
    // itself is still answered.
    QTest::newRow("no erase done") << int(PassThrough) << QByteArray() << 0x93 << 3000 << -1
                                   << "APP UPGRADE FAILED TO RECV NV_ZVRA_API_CMD_BL_ERASE_DONE\n" << false;
    // At 60000 ms the radio is far behind the five tries, which are over after 10000. The writer
    // gives up instead of waiting on.
    QTest::newRow("device gone during the boot loader wait")
        << int(Direct) << QByteArray() << -1 << 60000 << -1 << "connectingToAmimon\n" << false;
    QTest::newRow("cancel between lines") << int(Direct) << QByteArray() << -1 << 3000 << 600 << QString() << false;
}

void TestRadioLink::applicationWriterFaults()
{
    QFETCH(int, road);
    QFETCH(QByteArray, image);
    QFETCH(int, faultCode);
    QFETCH(int, backAfter);
    QFETCH(int, cancelAfter);
    QFETCH(QString, logLine);
    QFETCH(bool, nothingSent);

    Bench bench(Road(road), 1289, 1);
    bench.radio->restartBackMs = uint32_t(backAfter);
    QVERIFY(bench.connect());
    if (road == PassThrough)
        QCOMPARE(bench.commands.apiRadioPassthroughOn(), 0);
    // The switch of the pass-through is a transfer as well. Without this, the check that nothing
    // was sent would fail on that road.
    bench.device->clearRecords();
    if (faultCode >= 0)
        bench.device->addFault(fault(FaultKind::Silent, faultCode));
    if (image.isEmpty())
        image = hexImage(0x08010000, pattern(300, 9));
    Progress progress;
    progress.cancelAfter = cancelAfter;
    // All these failures give the same result 1; the log line is what tells them apart.
    QCOMPARE(bench.radioLink.kite_update_app_array(reinterpret_cast<const uint8_t *>(image.constData()), image.size(),
                                                   progress),
             1);
    if (!logLine.isEmpty())
        QVERIFY2(bench.log.lines.contains(logLine), qPrintable(bench.log.lines.join("")));
    if (nothingSent) {
        QVERIFY(bench.device->outTransfers().empty());
        // A refused image does not even report position 0, so a caller sees no progress that then
        // stops.
        QVERIFY(progress.reports.isEmpty());
    }
    // Never completed: the application area stays open for another try.
    QVERIFY(bench.radio->completed.empty() || nothingSent);
    // 0x8F would complete the image. None of the failures may send it, or the radio would take an
    // unfinished application for a whole one.
    QCOMPARE(bench.radioFrames(0x8F), 0);
    // A line without its acknowledgement is not sent again: the writer stops at the first one.
    if (faultCode == 0x8E)
        QCOMPARE(bench.radioFrames(0x8E), 1);
    if (cancelAfter >= 0) {
        // The line that was going out is acknowledged, then the writer stops.
        const int sent = bench.radioFrames(0x8E);
        // 300 / 16 is 18, the number of full lines. Fewer than that proves that the writer stopped
        // in the middle.
        QVERIFY(sent > 0 && sent < 300 / 16);
        // Holds because the short 12-byte line at the end was not reached, so each line sent put
        // 16 bytes into the radio.
        QCOMPARE(int(bench.radio->written.size()), sent * 16);
    }
    if (backAfter > 10000)
        QCOMPARE(bench.log.lines.count("connectingToAmimon\n"), 5);
}

// ------------------------------------------------------------ MAC writer

void TestRadioLink::macWriter_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("side");
    // Which of the two images in the container must arrive, and which descriptor must be
    // announced.
    QTest::addColumn<bool>("receiverImage");
    // The sizes of the blocks that the radio asks for. The writer has to follow them, including a
    // request for 0 bytes and a last request larger than what is left.
    QTest::addColumn<QList<int>>("daemonChunks");
    QTest::addColumn<QList<int>>("imageChunks");
    QTest::addColumn<int>("daemonSize");

    QTest::newRow("direct transmitter") << int(Direct) << 621 << 1 << false << QList<int>{500} << QList<int>{1000}
                                        << 1200;
    QTest::newRow("direct receiver, no daemon") << int(Direct) << 622 << 2 << true << QList<int>{500}
                                                << QList<int>{333} << 0;
    QTest::newRow("pass-through, full blocks and empty requests")
        << int(PassThrough) << 1289 << 1 << false << QList<int>{64, 0, 100} << QList<int>{128, 0, 7} << 700;
    // The radio says side 1 and the receiver image is still the right one: for the API models the
    // model number decides, not the side the radio reports.
    QTest::newRow("pass-through, API model 1232: the model's side") << int(PassThrough) << 1232 << 1 << true
                                                                     << QList<int>{256} << QList<int>{512} << 300;
}

void TestRadioLink::macWriter()
{
    QFETCH(int, road);
    QFETCH(int, model);
    QFETCH(int, side);
    QFETCH(bool, receiverImage);
    QFETCH(QList<int>, daemonChunks);
    QFETCH(QList<int>, imageChunks);
    QFETCH(int, daemonSize);

    Bench bench(Road(road), model, uint8_t(side));
    bench.radio->daemonChunks.assign(daemonChunks.begin(), daemonChunks.end());
    bench.radio->imageChunks.assign(imageChunks.begin(), imageChunks.end());
    QVERIFY(bench.connect());
    bench.device->clearRecords();
    // The transmitter image is 2500 bytes long and the receiver image 1900, so the wrong choice
    // would differ in length as well as in content.
    const Container container(2500, 1900, size_t(daemonSize));
    const QByteArray array = container.array();
    Progress progress;
    // The pass-through is not switched on here beforehand, since the upgrade makes its own
    // bracket.
    QCOMPARE(bench.radioLink.upgradeMac(&array, progress), 0);

    // The start message begins with 1 on the radio's own port and with 0 through the pass-through,
    // then a zero, then the descriptor of the chosen image as it stands in the container.
    Bytes start{uint8_t(road == Direct ? 1 : 0), 0};
    const Bytes descriptor = container.descriptor(receiverImage);
    start.insert(start.end(), descriptor.begin(), descriptor.end());
    QCOMPARE(bench.radio->macStart, start);
    QCOMPARE(bench.radio->daemonHeader, container.daemonHeader());
    QCOMPARE(bench.radio->daemon, container.daemon);
    QCOMPARE(bench.radio->macImage, receiverImage ? container.rx : container.tx);
    QVERIFY(bench.radio->macComplete);
    QCOMPARE(bench.radio->restarts, std::vector<uint8_t>{0xFF});
    // The total is the size of the whole container, although only one of its two images is sent.
    // The skipped parts must therefore be counted in, or the last report would fall short.
    QCOMPARE(progress.reports.first(), (QPair<qint64, qint64>(0, array.size())));
    QCOMPARE(progress.reports.last(), (QPair<qint64, qint64>(array.size(), array.size())));
    QVERIFY(monotonic(progress.reports));
    QVERIFY(bench.passThroughOff());
    QVERIFY(bench.link.isConnected());
    if (road == PassThrough) {
        // The connect's frames were cleared above, so nothing has to be skipped. One bracket spans
        // the whole upgrade.
        QCOMPARE(bench.apiCodes(), (QList<int>{0x31, 0x32}));
        // A raw block of exactly 64 bytes is followed by a zero-length packet.
        const auto out = bench.device->outTransfers();
        // Raw blocks are told from frames by their first byte, as a frame begins with 0xAA. The
        // zero-length packet marks the end of a transfer that fills its last USB packet
        // completely.
        for (size_t i = 0; i + 1 < out.size(); ++i)
            if (out[i].size() == 64 && out[i][0] != 0xAA)
                QVERIFY(out[i + 1].empty());
    }
}

void TestRadioLink::macWriterFaults_data()
{
    QTest::addColumn<int>("road");
    QTest::addColumn<int>("stretch");   // bytes added to the receiver's length field
    QTest::addColumn<int>("faultCode");
    QTest::addColumn<int>("faultTimes");
    QTest::addColumn<int>("cancelAfter");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("switchOns");

    // The stretched length, 1800 where 800 bytes are present, points behind the end of the
    // container. This is noticed before the pass-through is switched on, hence no 0x31.
    QTest::newRow("receiver length past the end: nothing sent") << int(PassThrough) << 1000 << -1 << 0 << -1 << 1
                                                                << 0;
    // 450 is more than the 400 bytes of the daemon, so what remains behind the stretched image is
    // too short for a daemon header.
    QTest::newRow("direct, daemon header cut") << int(Direct) << 450 << -1 << 0 << -1 << 1 << 0;
    QTest::newRow("cancel during the image") << int(Direct) << 0 << -1 << 0 << 500 << 1 << 0;
    QTest::newRow("no data request") << int(PassThrough) << 0 << 0xE3 << -1 << -1 << 1 << 1;
    QTest::newRow("boot loader never starts") << int(Direct) << 0 << 0xF5 << -1 << -1 << 1 << 0;
    // Three lost answers and a fourth try that works: the upgrade then runs as usual and returns
    // 0. The next row shows the limit, seven tries, after which the USB error is the result.
    QTest::newRow("pass-through on at the fourth try") << int(PassThrough) << 0 << 0x31 << 3 << -1 << 0 << 4;
    QTest::newRow("pass-through never on") << int(PassThrough) << 0 << 0x31 << -1 << -1 << int(LIBUSB_ERROR_TIMEOUT)
                                           << 7;
    // The upgrade itself went through, but as with a parameter read the failed switch-off becomes
    // the result.
    QTest::newRow("pass-through not switched off") << int(PassThrough) << 0 << 0x32 << 1 << -1
                                                   << int(LIBUSB_ERROR_TIMEOUT) << 1;
}

void TestRadioLink::macWriterFaults()
{
    QFETCH(int, road);
    QFETCH(int, stretch);
    QFETCH(int, faultCode);
    QFETCH(int, faultTimes);
    QFETCH(int, cancelAfter);
    QFETCH(int, result);
    QFETCH(int, switchOns);

    Bench bench(Road(road), 1289, 1);
    bench.radio->daemonChunks = {100};
    bench.radio->imageChunks = {100};
    QVERIFY(bench.connect());
    bench.device->clearRecords();
    Container container(1000, 800, 400);
    // The length field of the receiver image, low byte first, lies behind the 1000 bytes of the
    // transmitter image. 800 is stored as 0x20, 0x03, and a stretch of 1000 makes it 1800, stored
    // as 0x08, 0x07. With a stretch of 0 the same value is written back.
    container.bytes[33 + 1000 + 6 + 19] = uint8_t((800 + stretch) & 0xFF);
    container.bytes[33 + 1000 + 6 + 20] = uint8_t((800 + stretch) >> 8);
    if (faultCode >= 0)
        bench.device->addFault(fault(FaultKind::Silent, faultCode, faultTimes));
    const QByteArray array = container.array();
    Progress progress;
    progress.cancelAfter = cancelAfter;
    const int64_t start = kemu::nowMs();
    QCOMPARE(bench.radioLink.upgradeMac(&array, progress), result);
    // Counts the requests, not the successes: an unanswered 0x31 is in the number too.
    QCOMPARE(bench.apiCodes().count(0x31), switchOns);
    // Checked in all rows, including those where an answer to 0x31 or 0x32 was lost: no failure
    // may leave the controller in pass-through.
    QVERIFY(bench.passThroughOff());
    if (stretch > 0) {
        QVERIFY(bench.device->outTransfers().empty());
        QVERIFY(bench.log.lines.contains("Radio 2 image refused: container too short\n"));
    }
    if (cancelAfter >= 0) {
        QVERIFY(!bench.radio->macComplete);
        // Some of the image arrived but not all of it, so the cancel took effect during the image
        // and not before it or after its end.
        QVERIFY(!bench.radio->macImage.empty());
        QVERIFY(bench.radio->macImage.size() < container.tx.size());
    }
    if (faultCode == 0xF5) {
        // 300 s for the boot loader, after the drains of a second each.
        QVERIFY(kemu::nowMs() - start >= 300000);
        QVERIFY(kemu::nowMs() - start < 305000);
    }
}

// No application object is created, so the tests run without an event loop. As the class with
// Q_OBJECT is defined in this source file, the moc output has to be included below it.
QTEST_APPLESS_MAIN(TestRadioLink)
#include "tst_radiolink.moc"
