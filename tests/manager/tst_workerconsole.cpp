// The diagnostic console on the worker, in its own thread against the
// emulated devices of both generations: for each line, the frames that
// reach the device and the lines written to the log.
#include "api_device.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "emulatorteardown.h"
#include "workerrig.h"

#include <QtTest>

#include <mutex>

using kemu::Bytes;
using Frames = QList<Bytes>;
// QFETCH and addColumn carry these types through QVariant, which needs them declared as
// meta-types. The macro has to stand at global scope, so the two aliases are kept outside the
// unnamed namespace as well.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Frames)

namespace {

// Turns space-separated hex pairs into bytes: "05 00" gives {5, 0}. Doubled spaces leave empty
// pieces, which are skipped, and a pair that does not parse becomes 0, because toUInt returns 0 on
// failure.
Bytes hex(const char *text)
{
    Bytes out;
    for (const QByteArray &pair : QByteArray(text).split(' '))
        if (!pair.isEmpty())
            out.push_back(uint8_t(pair.toUInt(nullptr, 16)));
    return out;
}

// The left operand is taken by value and extended, so neither argument of the caller changes. The
// rows use it to put a fixed header in front of a padded text.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The result has exactly size bytes whatever the length of the text: "LARK TX" with 10 gives seven
// letters and three zeros, and a longer text is cut.
Bytes text(const char *s, size_t size)
{
    Bytes b(size, 0);
    for (size_t i = 0; s[i] && i < size; ++i)
        b[i] = uint8_t(s[i]);
    return b;
}

// Expected frames are built by the emulated device's own frame function, so a row names only the
// code and the payload.
Bytes api(uint8_t cmd, const Bytes &payload = {})
{
    return kemu::ApiDevice::requestFrame(cmd, payload);
}

Bytes radio(uint8_t cmd, const Bytes &payload = {})
{
    return kemu::KiteRadio::requestFrame(cmd, payload);
}

// One radio operation through the pass-through.
Frames bracket(const Frames &inner)
{
    // API code 0x31 switches the pass-through on and 0x32 switches it off. Radio frames sent
    // together share one pair; separate operations are written as bracket({a}) + bracket({b}),
    // which expects 31, a, 32, 31, b, 32.
    return Frames{api(0x31)} + inner + Frames{api(0x32)};
}

Frames times(const Bytes &frame, int n)
{
    Frames out;
    for (int i = 0; i < n; ++i)
        out << frame;
    return out;
}

// Developer output the console writes (qDebug), and nothing else of it:
// the thousand repeat announcements of a trace switch stay out of the run.
std::mutex g_debugMutex;
// Filled from whichever thread calls qDebug, here also the worker's, and read by the test thread,
// so each access holds g_debugMutex.
QStringList g_debug;

// Message handler for the whole run. Warnings and worse go to stderr at once, debug lines that
// begin with "trace" are kept for lines() to compare, and other debug lines are dropped.
void captureDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg) {
        fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    if (message.startsWith("trace")) {
        std::lock_guard<std::mutex> lock(g_debugMutex);
        g_debug << message;
    }
}

// The first three are devices with an API and a radio behind the pass-through, the last two a
// radio on its own. connectDevice() tests for the Kite pair first and gives an unlisted value the
// 1289 number, so a new entry needs a branch there.
enum Device { Lark1231Tx, Lark1232Rx, Hawk1289Tx, KiteTx, KiteRx };

}  // namespace

// Device must be complete before it can be declared, and the macro cannot be used inside the
// unnamed namespace, hence its place here.
Q_DECLARE_METATYPE(Device)

class TestWorkerConsole : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(captureDebug); }
    // A null handler brings Qt's default one back, so later messages no longer reach captureDebug.
    void cleanupTestCase() { qInstallMessageHandler(nullptr); }
    void init();
    void cleanup();

    void lines_data();
    void lines();
    void requestAlwaysSucceeds();

private:
    QScopedPointer<Rig> m_rig;
    std::shared_ptr<kemu::Device> m_device;
    // Points into the object that m_device owns. It is valid only from connectDevice() until
    // cleanup() releases the device.
    kemu::KiteRadio *m_radio = nullptr;
    kemu::ApiDevice *m_api = nullptr;

    // What the worker did for one request, cut at its setFinished.
    std::mutex m_cutMutex;
    // Written in the worker's thread when it emits setFinished and read by run() in the test
    // thread, both under m_cutMutex.
    std::vector<Bytes> m_cutFrames;
    // Has no lock: the lambdas that fill it have the recorder as their context object, so they run
    // in the recorder's thread while run() waits, not in the worker's.
    QStringList m_stream;  // "log <text>" and "set <ok> <bit>", in order

    void connectDevice(Device kind);
    // Posts the line; false when no result came.
    bool run(const QString &line, Frames *frames, QStringList *log);
};

// Gives each row a fresh emulator and a fresh rig. The emulator is reset before the rig is built,
// so nothing from the previous row can be seen by the new worker.
void TestWorkerConsole::init()
{
    kemu::reset();
    m_rig.reset(new Rig);
    m_stream.clear();
    std::lock_guard<std::mutex> lock(g_debugMutex);
    g_debug.clear();
}

void TestWorkerConsole::cleanup()
{
    m_rig.reset();
    m_device.reset();
    m_radio = nullptr;
    m_api = nullptr;
    KEMU_TEARDOWN();
}

// Builds the device, fills it with the values the rows expect, plugs it in, starts the worker and
// returns once its first reading is over. Frames recorded after that belong to the line under test
// or to the idle loop.
void TestWorkerConsole::connectDevice(Device kind)
{
    if (kind == KiteTx || kind == KiteRx) {
        auto device = kemu::makeKiteDevice(kind == KiteTx ? 1 : 2);
        m_radio = &device->radio;
        m_device = device;
    } else {
        // The model id is the number divided by 100000: 123100042 gives 1231. The same division on
        // the next line finds the side for the emulated device.
        const uint32_t number = kind == Lark1231Tx ? 123100042u : kind == Lark1232Rx ? 123200042u : 128900042u;
        auto device = kemu::makeApiDevice(number, 1, uint8_t(modelSide(int(number / 100000))));
        m_radio = device->radio.get();
        m_api = device.get();
        m_device = device;
        // What "storagerx2tx 5" must return, 11,12. It differs from the radio's own cell 5, so a
        // read of the wrong store would show in the log.
        device->linkedTxCells[5] = {11, 12};
    }
    // The rows rely on these cells: 5 reads as 1,2,3 and 6 as 200. Cell 7 is left out on purpose
    // of the row that expects a successful answer without a value.
    m_radio->cells[5] = {1, 2, 3};
    m_radio->cells[6] = {200};
    m_radio->cells[1] = {9};
    // Every setting the worker reads, so that no read is left to retry.
    m_radio->parameters = {{0x01, {2}},          {0x57, {10}},         {0x58, {4}},          {0x5D, {0}},
                           {0x16B, {36, 40}},    {0x7F, Bytes(28, 1)}, {0x76, Bytes(28, 1)}, {0x7C, {0}}};
    // The name is stored in two places with different texts. An "osdname" answer of LARK TX shows
    // that parameter 0x15A was read, HAWK that the name register was.
    m_radio->parameters[0x15A] = text("LARK TX", 10);
    m_radio->setRegisterBytes(kemu::KiteRadio::NameRegister, text("HAWK", 30));
    // Plugged in only after all values are set and before the worker starts, so the first pass
    // cannot read a half-filled device.
    kemu::plug(m_device);

    KiteCommsThread *worker = m_rig->worker;
    // The connections are made before start(), so no report of the worker can be missed. Log lines
    // and results go into one list, which keeps their order relative to each other.
    QObject::connect(worker, &KiteCommsThread::sendDebugOutput, &m_rig->recorder,
                     [this](const QString &line) { m_stream << "log " + line; });
    // The bit is formatted as an unsigned hex number, the same form in which run() builds the text
    // it looks for.
    QObject::connect(worker, &KiteCommsThread::setFinished, &m_rig->recorder,
                     [this](bool ok, int bit) { m_stream << QString("set %1 %2").arg(int(ok)).arg(uint(bit), 0, 16); });
    // In the worker's thread, at the emission: the frames of the request
    // and nothing of the passes after it.
    QObject::connect(
        worker, &KiteCommsThread::setFinished, worker,
        [this](bool, int) {
            // This lambda runs in the worker's thread because of the direct connection, so the
            // loop cannot send another frame before the copy is taken. A queued slot could find
            // pings and reads of later passes in the record.
            std::lock_guard<std::mutex> lock(m_cutMutex);
            m_cutFrames = m_device->frames();
        },
        Qt::DirectConnection);
    m_rig->start();
    // Everything read once: the radio 2 version is the last item.
    QVERIFY(waitFor([this] { return m_rig->recorder.infoMasks() & KiteCommsThread::InfoRadio2Version; }));
    // Two more seconds on the emulator's clock let the passes settle, so that no late first read
    // lands among the frames of the line.
    const int64_t until = kemu::nowMs() + 2000;
    QVERIFY(waitFor([until] { return kemu::nowMs() >= until; }));
}

// Clears the records, posts the line and waits for the first result. It returns true only if that
// result is a success for the console bit. Both output lists are appended to, so a caller that
// uses them twice has to clear them itself.
bool TestWorkerConsole::run(const QString &line, Frames *frames, QStringList *log)
{
    // Cleared before the request is posted; afterwards the worker might already have sent the
    // first frames of the line.
    m_device->clearRecords();
    m_stream.clear();
    m_rig->worker->requestConsoleCommand(line);
    const QString done = QString("set 1 %1").arg(KiteCommsThread::InfoConsoleCommand, 0, 16);
    // Index of the first "set" entry, or -1 while there is none. The wait polls it, and the same
    // index then marks where the log of this request ends.
    const auto result = [this] {
        for (int i = 0; i < m_stream.size(); ++i)
            if (m_stream.at(i).startsWith("set "))
                return i;
        return -1;
    };
    // The limit has to cover the slowest lines, the trace switches, with a thousand frames before
    // their result.
    if (!waitFor([&result] { return result() >= 0; }, 60000))
        return false;
    const int end = result();
    // A result with "set 0" or for another bit ends the run as a failure, so every row also checks
    // that the request itself succeeded, even where the device stayed silent.
    if (m_stream.at(end) != done)
        return false;
    // The entries before the first result are all log lines, and mid(4) takes off their "log "
    // prefix.
    for (int i = 0; i < end; ++i)
        *log << m_stream.at(i).mid(4);
    std::lock_guard<std::mutex> lock(m_cutMutex);
    // The idle loop goes on pinging around the request, at moments no row can predict. API frames
    // with code 0x00 are therefore left out, and everything else is compared in order.
    for (const Bytes &f : m_cutFrames)
        if (!(f.size() > 2 && f[0] == 0x12 && f[2] == 0x00))  // the loop's pings
            *frames << f;
    return true;
}

// Each row names a device, a line to type, a code to silence, and then the exact frames and log
// lines. An empty log list means the line must end without a word, which differs from the
// "Unrecognized request!" answer.
void TestWorkerConsole::lines_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("silent");  // radio or API code that gets no answer, -1 none
    QTest::addColumn<Frames>("frames");
    QTest::addColumn<QStringList>("log");

    // The tails begin with the closing quote, because the lambda below puts the opening one before
    // the command. line("storage 5", ok) gives: Send Message - "storage 5": successful response.
    const QString ok = "\": successful response\n";
    const QString failed = "\": failed to respond!\n";
    const QString unknown = "\": Unrecognized request!\n";
    const auto line = [](const QString &l, const QString &tail) { return QStringList{"Send Message - \"" + l + tail}; };
    const Frames none;
    // A cell number travels as two bytes, low byte first, so cell 5 is 05 00.
    const Bytes get5 = radio(0xD2, hex("05 00"));
    const Bytes get6 = radio(0xD2, hex("06 00"));
    const Bytes sideRead = radio(0x7A);
    // The last two bytes are the length, low byte first: 1E 00 is 30, the size of the name
    // connectDevice() stores in the register.
    const Bytes nameRead = radio(0x1D, hex("50 30 1E 00"));
    // A parameter frame starts with 01 for a write or 02 for a read, followed by the parameter
    // number, low byte first: 69 01 is 0x169. The value follows; 01 00 switches the trace off and
    // 00 00 switches it on.
    const Bytes traceOff = radio(0x03, hex("01 69 01 01 00"));
    const Bytes traceOn = radio(0x03, hex("01 69 01 00 00"));

    // The side: API models from the model id, the others from the radio.
    QTest::newRow("amimonside, API transmitter") << Lark1231Tx << "amimonside" << -1 << none
                                                 << line("amimonside", "\": successful response = TX\n");
    // The word is accepted in mixed case, and the log shows it in lower case rather than as typed.
    QTest::newRow("AmimonSide, API receiver") << Lark1232Rx << "AmimonSide" << -1 << none
                                              << line("amimonside", "\": successful response = RX\n");
    QTest::newRow("amimonside, other model, over the radio")
        << Hawk1289Tx << "amimonside" << -1 << bracket({sideRead}) << line("amimonside", "\": successful response = TX\n");
    // Five attempts, all inside one bracket: the pass-through is not switched off and on again
    // between the retries.
    QTest::newRow("amimonside, the radio does not answer")
        << Hawk1289Tx << "amimonside" << 0x7A << bracket(times(sideRead, 5)) << line("amimonside", failed);
    QTest::newRow("amimonside, first generation") << KiteRx << "amimonside" << -1 << Frames{sideRead}
                                                  << line("amimonside", "\": successful response = RX\n");

    // Restore, restart, trace.
    QTest::newRow("storagerestore, API model") << Lark1232Rx << "storagerestore" << -1 << bracket({radio(0xD3)})
                                               << line("storagerestore", ok);
    // The restore is sent once and not repeated when no answer comes, unlike the side read above.
    QTest::newRow("storagerestore fails") << Lark1232Rx << "StorageRestore" << 0xD3 << bracket({radio(0xD3)})
                                          << line("storagerestore", failed);
    // The first generation has its own restore code, 0x8A instead of 0xD3, and no bracket around
    // it.
    QTest::newRow("storagerestore, first generation") << KiteTx << "storagerestore" << -1 << Frames{radio(0x8A)}
                                                      << line("storagerestore", ok);
    QTest::newRow("amimonrestart") << Lark1231Tx << "amimonrestart" << -1 << bracket({radio(0xFF)})
                                   << line("amimonrestart", ok);
    QTest::newRow("amimonrestart, first generation") << KiteTx << "amimonrestart" << -1 << Frames{radio(0xFF)}
                                                     << line("amimonrestart", ok);
    // All thousand frames go through a single bracket, and the log gets one line for the lot.
    QTest::newRow("traceoff: a thousand sends") << Lark1231Tx << "traceoff" << -1 << bracket(times(traceOff, 1000))
                                                << line("traceoff", ok);
    QTest::newRow("traceon") << Lark1232Rx << "traceon" << -1 << bracket(times(traceOn, 1000)) << line("traceon", ok);
    QTest::newRow("traceon, first generation") << KiteTx << "traceon" << -1 << none << line("traceon", unknown);
    // A refused line is echoed as it was typed, upper case included.
    QTest::newRow("traceoff, first generation") << KiteRx << "TRACEOFF" << -1 << none << line("TRACEOFF", unknown);

    // Ranges.
    const QStringList range56 = {"Send Message - \"storagereadrange x = 5, 6\": starting...\n\n", " - Cell 5 = 1,2,3\n",
                                 " - Cell 6 = 200\n", "\nSend Message - \"storagereadrange x = 5, 6\": finished!\n"};
    QTest::newRow("storagereadrange") << Lark1231Tx << "storagereadrange x = 5, 6" << -1
                                      << bracket({get5}) + bracket({get6}) << range56;
    QTest::newRow("storagereadrange, first generation")
        << KiteRx << "storagereadrange x = 5, 6" << -1 << Frames{get5, get6} << range56;
    // With the first cell above the last no cell is read, yet the start and finish lines are still
    // written.
    QTest::newRow("storagereadrange, first above last")
        << Lark1231Tx << "storagereadrange =6,5" << -1 << none
        << QStringList{"Send Message - \"storagereadrange =6,5\": starting...\n\n",
                       "\nSend Message - \"storagereadrange =6,5\": finished!\n"};
    // A cell without an answer is tried once, gets its own failure line and does not stop the
    // range from finishing.
    QTest::newRow("storagereadrange, a cell that does not answer")
        << KiteTx << "storagereadrange =5,5" << 0xD2 << Frames{get5}
        << QStringList{"Send Message - \"storagereadrange =5,5\": starting...\n\n", " - Cell 5 = failed to read\n",
                       "\nSend Message - \"storagereadrange =5,5\": finished!\n"};
    // The command word ends at a space. Without one, "storagereadrange=5,5" is taken as one
    // unknown word, while the malformed ranges below are known commands that end without any
    // output.
    QTest::newRow("storagereadrange glued to its equals sign") << KiteTx << "storagereadrange=5,5" << -1 << none
                                                               << line("storagereadrange=5,5", unknown);
    QTest::newRow("storagereadrange, no equals sign") << Lark1231Tx << "storagereadrange 5,6" << -1 << none
                                                      << QStringList{};
    QTest::newRow("storagereadrange, one number") << Lark1231Tx << "storagereadrange =5" << -1 << none << QStringList{};
    QTest::newRow("storagereadrange, a number that does not parse")
        << KiteTx << "storagereadrange =x,6" << -1 << none << QStringList{};
    QTest::newRow("storagereadrange, nothing") << KiteTx << "storagereadrange" << -1 << none << QStringList{};

    // Cell lists.
    QTest::newRow("storage, one cell") << Lark1231Tx << "storage 5" << -1 << bracket({get5})
                                       << line("storage 5", "\": successful response = 1,2,3\n");
    // The log is rebuilt for each cell, "storage 5" and then "storage 6", instead of echoing the
    // typed list. The x is skipped and the cells after it are still read.
    QTest::newRow("storage, extra spaces, a number that does not parse")
        << Lark1232Rx << "storage   5 , x,6" << -1 << bracket({get5}) + bracket({get6})
        << line("storage 5", "\": successful response = 1,2,3\n") + line("storage 6", "\": successful response = 200\n");
    // An empty cell counts as a success, and the " = " part is missing from the line.
    QTest::newRow("storage, an empty cell") << KiteTx << "storage 7" << -1 << Frames{radio(0xD2, hex("07 00"))}
                                            << line("storage 7", "\": successful response\n");
    QTest::newRow("storage, first generation") << KiteRx << "storage 5" << -1 << Frames{get5}
                                               << line("storage 5", "\": successful response = 1,2,3\n");
    QTest::newRow("storage, the cell does not answer") << Hawk1289Tx << "storage 5" << 0xD2 << bracket({get5})
                                                       << line("storage 5", failed);
    QTest::newRow("storage, empty list") << Lark1231Tx << "storage" << -1 << none << QStringList{};
    QTest::newRow("storage, only commas") << KiteTx << "storage , ," << -1 << none << QStringList{};
    QTest::newRow("storage, glued to its number") << Lark1231Tx << "storage5" << -1 << none << line("storage5", unknown);

    // Cell writes.
    QTest::newRow("storage write, spaces around") << Lark1232Rx << "storage 5 = 1 , 2" << -1
                                                  << bracket({radio(0x8B, hex("05 00 01 02"))})
                                                  << line("storage 5 = 1 , 2", ok);
    // Code 08 goes to the API itself, so it is expected after the bracket has closed. The rows
    // below narrow it down: also for cell 127, but not on a receiver, after a failed write or on
    // the first generation.
    QTest::newRow("storage write of cell 1 on a transmitter: code 08 follows")
        << Lark1231Tx << "storage 1=4" << -1 << bracket({radio(0x8B, hex("01 00 04"))}) + Frames{api(0x08, hex("08 00"))}
        << line("storage 1=4", ok);
    QTest::newRow("storage write of cell 127 on a transmitter: code 08 follows")
        << Lark1231Tx << "storage 127=4" << -1
        << bracket({radio(0x8B, hex("7F 00 04"))}) + Frames{api(0x08, hex("08 00"))} << line("storage 127=4", ok);
    QTest::newRow("storage write of cell 1 on a receiver") << Lark1232Rx << "storage 1=4" << -1
                                                           << bracket({radio(0x8B, hex("01 00 04"))})
                                                           << line("storage 1=4", ok);
    QTest::newRow("storage write that fails: nothing follows")
        << Lark1231Tx << "storage 1=4" << 0x8B << bracket({radio(0x8B, hex("01 00 04"))}) << line("storage 1=4", failed);
    // 300 does not fit into a byte and is dropped, not cut down; the 7 moves up and becomes the
    // first value.
    QTest::newRow("storage write, a value beyond a byte skipped")
        << KiteTx << "storage 5=300,7" << -1 << Frames{radio(0x8B, hex("05 00 07"))} << line("storage 5=300,7", ok);
    QTest::newRow("storage write, first generation: no code 08")
        << KiteTx << "storage 1 = 4" << -1 << Frames{radio(0x8B, hex("01 00 04"))} << line("storage 1 = 4", ok);
    // A cell write without values is refused and sends nothing, whereas "apicmd 100=" further down
    // does send a write with no data.
    QTest::newRow("storage write without values") << Lark1231Tx << "storage 5=" << -1 << none
                                                  << line("storage 5=", unknown);
    QTest::newRow("storage write, no cell") << KiteTx << "storage x=1" << -1 << none << line("storage x=1", unknown);

    // The linked transmitter's cells.
    QTest::newRow("storagerx2tx read") << Lark1232Rx << "storagerx2tx 5" << -1 << Frames{api(0x06, hex("02 00 05 01 00"))}
                                       << line("storagerx2tx 5", "\": successful response = 11,12\n");
    // These requests are API frames of their own, code 0x06, without a bracket. In the write
    // payload 05 is the cell, 02 the number of values and 01 02 the values; the next row has one
    // value and so a count of 01.
    QTest::newRow("storagerx2tx write") << Lark1232Rx << "storagerx2tx 5 = 1, 2" << -1
                                        << Frames{api(0x06, hex("01 01 05 02 01 02"))}
                                        << line("storagerx2tx 5 = 1, 2", ok);
    QTest::newRow("storagerx2tx write, no answer") << Lark1232Rx << "storagerx2tx 5=1" << 0x06
                                                   << Frames{api(0x06, hex("01 01 05 01 01"))}
                                                   << line("storagerx2tx 5=1", failed);
    // The cell has a single byte in this frame, so 300 cannot be sent, and the line ends without a
    // frame or a log entry.
    QTest::newRow("storagerx2tx, a cell beyond a byte") << Lark1232Rx << "storagerx2tx 300" << -1 << none
                                                        << QStringList{};
    QTest::newRow("storagerx2tx, first generation") << KiteRx << "storagerx2tx 5" << -1 << none
                                                    << line("storagerx2tx 5", unknown);

    // Parameters ("registers").
    QTest::newRow("apicmd read") << Lark1231Tx << "apicmd 88" << -1 << bracket({radio(0x03, hex("02 58 00"))})
                                 << line("apicmd 88", "\": successful response = 4\n");
    QTest::newRow("apicmd write of 88: settings changed follows")
        << Lark1231Tx << "apicmd 88 = 3" << -1 << bracket({radio(0x03, hex("01 58 00 03"))}) + Frames{api(0x27)}
        << line("apicmd 88 = 3", ok);
    QTest::newRow("apicmd write of 359 (0x167)") << Lark1232Rx << "apicmd 359=1,2" << -1
                                                 << bracket({radio(0x03, hex("01 67 01 01 02"))}) + Frames{api(0x27)}
                                                 << line("apicmd 359=1,2", ok);
    // 100 is 0x64. The write goes out with no data behind the number, and code 0x27 does not
    // follow it as it does after the writes of 88 and 359.
    QTest::newRow("apicmd write of no bytes") << Lark1231Tx << "apicmd 100=" << -1
                                              << bracket({radio(0x03, hex("01 64 00"))}) << line("apicmd 100=", ok);
    // A failed write has its own text, "failed to apply!", while the read in the next row uses the
    // common one. Both are tried twice within one bracket.
    QTest::newRow("apicmd write that fails: tried twice, nothing follows")
        << Lark1231Tx << "apicmd 88=3" << 0x03 << bracket(times(radio(0x03, hex("01 58 00 03")), 2))
        << line("apicmd 88=3", "\": failed to apply!\n");
    QTest::newRow("apicmd read that fails") << Lark1231Tx << "apicmd 88" << 0x03
                                            << bracket(times(radio(0x03, hex("02 58 00")), 2))
                                            << line("apicmd 88", failed);
    QTest::newRow("apicmd, first generation") << KiteTx << "apicmd 88" << -1 << none << line("apicmd 88", unknown);

    // The on-screen name.
    QTest::newRow("osdname read, API transmitter") << Lark1231Tx << "osdname" << -1
                                                   << bracket({radio(0x03, hex("02 5A 01"))})
                                                   << line("osdname", "\": successful response = LARK TX\n");
    // The value is sent without its space, as Cam2, but the log shows the line as typed. The write
    // goes to 0x159, while the read above asks 0x15A.
    QTest::newRow("osdname write, API transmitter: spaces dropped, case kept")
        << Lark1231Tx << "osdname = Cam 2" << -1 << bracket({radio(0x03, hex("01 59 01") + text("Cam2", 10))})
        << line("osdname = Cam 2", ok);
    QTest::newRow("osdname write, at most 10 bytes")
        << Lark1231Tx << "osdname =ABCDEFGHIJKL" << -1
        << bracket({radio(0x03, hex("01 59 01") + text("ABCDEFGHIJ", 10))}) << line("osdname =ABCDEFGHIJKL", ok);
    // An empty name is a valid write: ten zero bytes, which clear the field.
    QTest::newRow("osdname write of an empty name") << Lark1231Tx << "osdname =" << -1
                                                    << bracket({radio(0x03, hex("01 59 01") + Bytes(10, 0))})
                                                    << line("osdname =", ok);
    QTest::newRow("osdname read, other transmitter: the name register")
        << Hawk1289Tx << "osdname" << -1 << bracket({nameRead}) << line("osdname", "\": successful response = HAWK\n");
    QTest::newRow("osdname read, first generation") << KiteTx << "OsdName" << -1 << Frames{nameRead}
                                                    << line("OsdName", "\": successful response = HAWK\n");
    // Through the register the name is padded to 30 bytes, against 10 in the parameter of the API
    // transmitter.
    QTest::newRow("osdname write, first generation")
        << KiteTx << "osdname = CAM" << -1 << Frames{radio(0x1C, hex("50 30 1E 00") + text("CAM", 30))}
        << line("osdname = CAM", ok);
    QTest::newRow("osdname glued to its equals sign") << KiteTx << "osdname=CAM" << -1 << none
                                                      << line("osdname=CAM", unknown);
    QTest::newRow("osdname read fails") << KiteTx << "osdname" << 0x1D << times(nameRead, 1)
                                        << line("osdname", failed);
    QTest::newRow("osdname on a receiver") << Lark1232Rx << "osdname" << -1 << none << line("osdname", unknown);
    QTest::newRow("osdname on a first-generation receiver") << KiteRx << "osdname = X" << -1 << none
                                                            << line("osdname = X", unknown);

    QTest::newRow("unknown word") << Lark1231Tx << "hello world" << -1 << none << line("hello world", unknown);
    QTest::newRow("unknown word, first generation") << KiteRx << "hello" << -1 << none << line("hello", unknown);
}

// Runs one row: connect, silence a code if the row asks for it, send the line, then compare the
// log, the frames and the developer output.
void TestWorkerConsole::lines()
{
    QFETCH(Device, device);
    QFETCH(QString, line);
    QFETCH(int, silent);
    QFETCH(Frames, frames);
    QFETCH(QStringList, log);

    connectDevice(device);
    // The fault is added after the first reading is complete, so it can touch only what the line
    // sends. It holds for repeated tries as well, as the five side reads need.
    if (silent >= 0) {
        kemu::Fault f;
        f.kind = kemu::FaultKind::Silent;
        f.code = silent;
        m_device->addFault(f);
    }
    Frames sent;
    QStringList written;
    QVERIFY(run(line, &sent, &written));
    // The log is compared first because its text explains a failure best. The frame counts come
    // next, so that the loop below can index both lists.
    QCOMPARE(written, log);
    QCOMPARE(sent.size(), frames.size());
    for (int i = 0; i < sent.size(); ++i)
        QVERIFY2(sent.at(i) == frames.at(i), qPrintable(QString("frame %1").arg(i)));

    // The worker is still running here and may print at any time, so the lock is held for the
    // whole comparison.
    std::lock_guard<std::mutex> lock(g_debugMutex);
    const QString word = line.toLower();
    if (word == "traceon" || word == "traceoff") {
        // An accepted switch prints two lines in lower case, "traceon start" and "traceon end" for
        // instance.
        if (!log.first().endsWith(" Unrecognized request!\n"))
            QCOMPARE(g_debug, (QStringList{word + " start", word + " end"}));
    } else {
        QVERIFY(g_debug.isEmpty());
    }
}

// Device failures are in the log only: the request itself succeeds, and
// the next request is served as well.
void TestWorkerConsole::requestAlwaysSucceeds()
{
    connectDevice(Lark1231Tx);
    kemu::Fault f;
    f.kind = kemu::FaultKind::Silent;
    f.code = 0xD2;
    // Only one read stays without an answer, so the second "storage 5" reaches a device that
    // responds again.
    f.times = 1;
    m_device->addFault(f);
    Frames frames;
    QStringList log;
    QVERIFY(run("storage 5", &frames, &log));
    QCOMPARE(log, QStringList{"Send Message - \"storage 5\": failed to respond!\n"});
    // run() appends to the list, and the next comparison expects a single entry.
    log.clear();
    QVERIFY(run("storage 5", &frames, &log));
    QCOMPARE(log, QStringList{"Send Message - \"storage 5\": successful response = 1,2,3\n"});
    // No request bit may stay set, or the worker would still have something left to serve.
    QCOMPARE(m_rig->worker->settingRequests(), 0u);
}

QTEST_MAIN(TestWorkerConsole)
#include "tst_workerconsole.moc"
