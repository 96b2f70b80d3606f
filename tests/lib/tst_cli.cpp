// nvkite-info, the library's command-line client, against the emulator.
#include "callbacks.h"
#include "firmwarefiles.h"
#include "kitebench.h"
#include "nvkite_info.h"

#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// Calls the command-line client's entry function inside the test process and compares its exit
// status and its two output streams with exact text. The arguments go through Argv into a C-style
// vector, runCli gives the client two memory streams, and Run carries back what came out. The
// bench supplies an emulated device, which a test prepares before the run and can inspect after
// it. Status 0 stands for success, 1 for a failed device or file operation and 2 for refused
// arguments. The last test bypasses runCli, because the relative order of the two streams matters
// there.
struct Run {
    int status = -1;
    QByteArray out, err;
};

// Owns the argument strings and the pointer array over them. The pointers lead into store, so the
// object has to stay alive for the whole client call.
struct Argv {
    std::vector<QByteArray> store{"nvkite-info"};
    std::vector<char *> argv;
    explicit Argv(const QList<QByteArray> &args)
    {
        for (const QByteArray &a : args)
            store.push_back(a);
        // data() on a non-const QByteArray detaches it from the caller's copy, so the client gets
        // private, writable strings, as a C argv promises. The pointers are taken after store is
        // complete.
        for (QByteArray &a : store)
            argv.push_back(a.data());
        // C programs expect argv[argc] to be null. argc() leaves this entry out: with no arguments
        // the vector holds two pointers and argc is 1.
        argv.push_back(nullptr);
    }
    int argc() const { return int(argv.size() - 1); }
};

// Runs the client once with captured streams. The result holds copies of the output, so it does
// not depend on the stream buffers.
static Run runCli(const QList<QByteArray> &args)
{
    Argv argv(args);
    char *outBuf = nullptr, *errBuf = nullptr;
    size_t outLen = 0, errLen = 0;
    FILE *out = open_memstream(&outBuf, &outLen);
    FILE *err = open_memstream(&errBuf, &errLen);
    Run r;
    r.status = nvkite_info_run(argv.argc(), argv.argv.data(), out, err);
    // A memory stream settles its buffer pointer and length on flush or close, so both streams are
    // closed before the buffers are read.
    fclose(out);
    fclose(err);
    r.out = QByteArray(outBuf, int(outLen));
    r.err = QByteArray(errBuf, int(errLen));
    // open_memstream allocates the buffers with malloc and leaves freeing them to the caller,
    // after the close.
    free(outBuf);
    free(errBuf);
    return r;
}

class CliTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    // Qt Test runs this after every data row, also after a failed one, so no row inherits the
    // device or the faults of the one before.
    void cleanup()
    {
        bench.stop();
        KEMU_TEARDOWN();
    }
    void info_data();
    void info();
    void noDevice();
    void usage_data();
    void usage();
    void cells();
    void updates_data();
    void updates();
    void errorAfterProgress();

private:
    // Returns the full path in the file system's 8-bit encoding, ready to be an argument, or an
    // empty array if the file could not be opened or fully written. The content is on disk by
    // then, since the QFile closes as it goes out of scope.
    QByteArray writeFile(const QString &name, const QByteArray &content)
    {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return QByteArray();
        return QFile::encodeName(f.fileName());
    }
    KiteBench bench;
    QTemporaryDir dir;
};

void CliTest::info_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<QByteArray>("sideName");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<bool>("serialFails");
    QTest::addColumn<QByteArray>("serialLine");
    QTest::newRow("TX") << 1 << QByteArray("TX") << QByteArray("SN-100234") << false << QByteArray("SN-100234");
    // The literal is split because a hex escape takes as many hex digits as follow, so "\x017"
    // would be one character. The unprintable byte 0x01 is expected as a dot in the output.
    QTest::newRow("RX") << 2 << QByteArray("RX") << QByteArray("RX\x01" "7") << false << QByteArray("RX.7");
    // An absent serial and one of 64 bytes 0xFF, as erased memory reads, have to give the same
    // line.
    const QByteArray none = "none (the device has no board serial stored)";
    QTest::newRow("no serial stored") << 1 << QByteArray("TX") << QByteArray() << false << none;
    QTest::newRow("erased serial") << 2 << QByteArray("RX") << QByteArray(64, '\xff') << false << none;
    QTest::newRow("serial read fails") << 1 << QByteArray("TX") << QByteArray("SN-1") << true
                                       << QByteArray("not read (the device answered with another length)");
}

void CliTest::info()
{
    QFETCH(int, side);
    QFETCH(QByteArray, sideName);
    QFETCH(QByteArray, serial);
    QFETCH(bool, serialFails);
    QFETCH(QByteArray, serialLine);
    // With false the bench leaves connecting to the code under test; here the client opens the
    // device itself.
    QVERIFY(bench.start(uint8_t(side), false));
    if (serialFails)  // the 4-byte version read still works, the 64-byte serial read does not
        bench.fault(FaultKind::WrongLength, 0x1D, -1, 4);
    auto &radio = bench.dev->radio;
    radio.appVersion = {{4, 12, 250}};
    radio.macVersion = {{1, 0, 3, 77}};
    radio.signature = "NORVANE KITE";
    // The copy overwrites the start of the radio's serial in place, so a row must not give more
    // bytes than it holds. An empty serial copies nothing and leaves the emulator's initial
    // content.
    std::copy(serial.begin(), serial.end(), radio.serial.begin());

    const Run r = runCli({});
    QCOMPARE(r.status, 0);
    // A serial that cannot be read is reported within the normal output; it changes neither the
    // status nor the error stream.
    QVERIFY(r.err.isEmpty());
    QCOMPARE(r.out, "side: " + sideName + "\napplication: 4.12.250\nmac: 1.0.3.77\nserial: " + serialLine +
                        "\nsignature: NORVANE KITE\n");
}

void CliTest::noDevice()
{
    QVERIFY(bench.start(1, false));
    kemu::unplug(bench.dev);
    const Run r = runCli({});
    QCOMPARE(r.status, 1);
    QVERIFY(r.out.isEmpty());
    QCOMPARE(r.err, QByteArray("nvkite-info: Failed to connect to KITE device (code 2)\n"));
}

void CliTest::usage_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("unknown command") << QList<QByteArray>{"flash"} << QByteArray("unknown command 'flash'");
    QTest::newRow("get without a cell") << QList<QByteArray>{"get"}
                                        << QByteArray("get needs a CELL (a hex id of 0 to ffff)");
    QTest::newRow("cell not hex") << QList<QByteArray>{"get", "12z"}
                                  << QByteArray("CELL '12z' is not a hex id of 0 to ffff");
    // Hex 10000 is 65536, one more than the largest id ffff.
    QTest::newRow("cell too large") << QList<QByteArray>{"get", "10000"}
                                    << QByteArray("CELL '10000' is not a hex id of 0 to ffff");
    QTest::newRow("cell empty") << QList<QByteArray>{"get", ""} << QByteArray("CELL '' is not a hex id of 0 to ffff");
    // C's strtoul accepts a minus sign and wraps the value around, so the sign needs a case of its
    // own.
    QTest::newRow("cell signed") << QList<QByteArray>{"get", "-1"}
                                 << QByteArray("CELL '-1' is not a hex id of 0 to ffff");
    QTest::newRow("get with more") << QList<QByteArray>{"get", "1", "2"}
                                   << QByteArray("get takes one CELL; unexpected '2'");
    QTest::newRow("set without bytes") << QList<QByteArray>{"set", "1"}
                                       << QByteArray("set needs a CELL and BYTES (hex, e.g. 0a0b0c)");
    QTest::newRow("set, cell not hex") << QList<QByteArray>{"set", "x", "00"}
                                       << QByteArray("CELL 'x' is not a hex id of 0 to ffff");
    QTest::newRow("odd digits") << QList<QByteArray>{"set", "1", "abc"}
                                << QByteArray("BYTES 'abc' is not pairs of hex digits");
    QTest::newRow("not hex") << QList<QByteArray>{"set", "1", "0g"}
                             << QByteArray("BYTES '0g' is not pairs of hex digits");
    // 116 digits make 58 bytes, one over the limit of 57.
    QTest::newRow("58 bytes") << QList<QByteArray>{"set", "1", QByteArray(116, 'a')}
                              << QByteArray("BYTES: at most 57 bytes fit a cell write, not 58");
    QTest::newRow("set with more") << QList<QByteArray>{"set", "1", "00", "00"}
                                   << QByteArray("set takes one CELL and BYTES; unexpected '00'");
    QTest::newRow("update without a file") << QList<QByteArray>{"update-app"}
                                           << QByteArray("update-app needs a FILE");
    QTest::newRow("update with more") << QList<QByteArray>{"update-mac", "a.alf", "b.alf"}
                                      << QByteArray("update-mac takes one FILE; unexpected 'b.alf'");
}

void CliTest::usage()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QByteArray, why);
    // A working device is present, so the empty frame list at the end shows that the arguments
    // were refused and not that nothing could be reached.
    QVERIFY(bench.start(1, false));
    const Run r = runCli(args);
    QCOMPARE(r.status, 2);
    QVERIFY(r.out.isEmpty());
    // What was wrong first, then the usage.
    const int end = r.err.indexOf('\n');
    QCOMPARE(r.err.left(end), "nvkite-info: " + why);
    QVERIFY(r.err.mid(end + 1).startsWith("usage: nvkite-info"));
    QVERIFY(bench.dev->frames().empty());  // refused before connecting
}

void CliTest::cells()
{
    QVERIFY(bench.start(2, false));
    // The id may be short and the digits of either case, but the output shows four lower-case
    // digits: 159 becomes 0159. The six digits make three bytes.
    Run r = runCli({"set", "159", "0a0B0c"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, QByteArray("cell 0159: 3 bytes written\n"));
    QCOMPARE(bench.dev->radio.cells[0x0159], (Bytes{0x0A, 0x0B, 0x0C}));
    // Placed directly in the radio, so the read is tested independently of the write above.
    bench.dev->radio.cells[0xBEEF] = {0xFF, 0x00};
    r = runCli({"get", "beef"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, QByteArray("cell beef: ff 00\n"));
    // A cell read back with no bytes says so: read, and empty.
    bench.dev->radio.cells[0x001A] = {};
    r = runCli({"get", "1a"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, QByteArray("cell 001a: empty (the device answered with no bytes)\n"));
    QVERIFY(r.err.isEmpty());
    bench.fault(FaultKind::Silent, 0xD2);
    r = runCli({"get", "1"});
    QCOMPARE(r.status, 1);
    QCOMPARE(r.err, QByteArray("nvkite-info: Failed to receive STORAGE_GET command (code 255)\n"));
}

void CliTest::updates_data()
{
    QTest::addColumn<bool>("mac");
    QTest::addColumn<bool>("good");
    QTest::newRow("application") << false << true;
    QTest::newRow("MAC") << true << true;
    QTest::newRow("application, missing file") << false << false;
    QTest::newRow("MAC, bad container") << true << false;
}

void CliTest::updates()
{
    QFETCH(bool, mac);
    QFETCH(bool, good);
    const Container c = Container::make(900, 800, 700);
    const QByteArray hex = appHex(30);
    // The bad container is the first 100 bytes of a good one. The missing file is a path in the
    // temporary folder that is never written.
    QByteArray file = mac ? writeFile("c.alf", good ? c.bytes() : c.bytes().left(100))
                          : (good ? writeFile("a.hex", hex) : QFile::encodeName(dir.filePath("none.hex")));
    QVERIFY(bench.start(1, false));
    bench.dev->radio.daemonChunks = {64};
    bench.dev->radio.imageChunks = {64};

    const Run r = runCli({mac ? "update-mac" : "update-app", file});
    QCOMPARE(r.status, good ? 0 : 1);
    // One bar line per stage, redrawn in place; the last one is complete.
    const QList<QByteArray> lines = r.out.split('\n');
    QCOMPARE(lines.last(), QByteArray());
    // The output ends with a newline, so split() leaves an empty last element and the final bar
    // line comes just before it. Of that line, the text after the last carriage return is what
    // stays on a terminal; trimmed() drops the blanks that cover longer earlier text.
    const QByteArray last = lines[lines.size() - 2];
    const QByteArray final = last.mid(last.lastIndexOf('\r') + 1).trimmed();
    if (good) {
        QCOMPARE(final, "[" + QByteArray(40, '#') + "] 100% complete");
        QVERIFY(r.out.contains(mac ? "% writing firmware" : "% writing"));
        QVERIFY(!r.out.contains("% percent"));
        if (mac)
            QCOMPARE(bench.dev->radio.macImage, c.tx);
        else
            QVERIFY(bench.dev->radio.completed.back() == hexImage(hex));
    } else {
        QVERIFY(final.endsWith(mac ? "0% BAD FW IMAGE" : "0% ERROR - could not open file"));
        QCOMPARE(r.err, mac ? QByteArray("nvkite-info: Firmware image corrupted (code 1)\n")
                            : QByteArray("nvkite-info: Failed to open firmware file (code 1)\n"));
    }
}

// Output and errors on one file, the output buffered as on a pipe: the
// error starts on a line of its own, after the progress line.
void CliTest::errorAfterProgress()
{
    const QByteArray file = writeFile("e.hex", appHex(30));
    QVERIFY(bench.start(1, false));
    bench.dev->radio.bootLoaderVersion = {{2, 0, 6}};
    // The device stops answering command 0x8E, so the update fails while a progress line is still
    // open.
    bench.fault(FaultKind::Silent, 0x8E);
    QTemporaryFile log;
    QVERIFY(log.open());
    // Duplicated descriptors share one file offset, so both streams append to the log in the order
    // their writes happen. Two separate opens would overwrite each other from offset 0.
    FILE *out = fdopen(dup(log.handle()), "w");
    FILE *err = fdopen(dup(log.handle()), "w");
    QVERIFY(out && err);
    // The 64 KiB buffer holds progress back until something flushes it, while the unbuffered error
    // stream writes at once. If the client did not flush its output before reporting, the error
    // would land ahead of the progress line. setvbuf has to come before any other use of a stream.
    setvbuf(out, nullptr, _IOFBF, 1 << 16);
    setvbuf(err, nullptr, _IONBF, 0);
    Argv argv({"update-app", file});
    const int status = nvkite_info_run(argv.argc(), argv.argv.data(), out, err);
    fclose(out);
    fclose(err);
    QCOMPARE(status, 1);
    // The shared offset stands at the end after the client's writes, so the log is rewound before
    // reading.
    log.seek(0);
    const QByteArray all = log.readAll();
    QVERIFY2(all.endsWith("% writing" + QByteArray(35, ' ') +
                          "\nnvkite-info: Failed to receive firmware data block ack (code 9)\n"),
             all.right(200).constData());
}

// Runs the tests without an application object. The .moc include below is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(CliTest)
#include "tst_cli.moc"
