/*
 * Runs the kitelut command-line tool as a child process and checks its exit code, both output
 * streams and the files it writes. Packed and flashed results are compared with what loadLutFile
 * gives in this process, or read back through readLutPresets and LutPresetStore. initTestCase has
 * to run first, because it writes the sample LUTs that later tests take from the shared m_dir. The
 * environment names the tool, the default LUT folder and the library that is preloaded for the
 * signal tests.
 */
#include <QtTest>

#include "lutflash.h"
#include "lutpresetstore.h"
#include "lutreader.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>
#include <vector>

namespace {

struct Run
{
    // Stays -1 when the tool does not start or does not end in time, so zero or a positive code
    // comes from a normal exit.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Waits up to 60 seconds for the tool to end, then collects both streams. Death by a signal gives
// -2. On the early return out and err stay empty, and destroying p kills a process that is still
// running.
Run kitelut(const QStringList &args)
{
    QProcess p;
    p.start(qEnvironmentVariable("KITELUT_TOOL"), args);
    Run r;
    if (!p.waitForStarted() || !p.waitForFinished(60000))
        return r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Builds a .cube text in which red runs fastest and blue slowest. The gain scales red and green
// but not blue, so cube(17, 0.9) ends in "0.90000 0.90000 1.00000". n must be at least 2, since
// each coordinate is divided by n - 1.
QByteArray cube(int n, double gain)
{
    QByteArray s = "TITLE \"t\"\nLUT_3D_SIZE " + QByteArray::number(n) + "\n";
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r)
                s += QByteArray::number(gain * r / (n - 1), 'f', 5) + ' ' + QByteArray::number(gain * g / (n - 1), 'f', 5)
                     + ' ' + QByteArray::number(double(b) / (n - 1), 'f', 5) + '\n';
    return s;
}

// Builds a .3dl text in which blue runs fastest and red slowest, the reverse of cube(). n must be
// at least 2 here as well.
QByteArray threeDl(int n)
{
    QByteArray s;
    // The first line holds the n input points. The integer division drops fractions: 17 points
    // give 0, 63, 127 and so on up to 1023.
    for (int i = 0; i < n; ++i)
        s += QByteArray::number(i * 1023 / (n - 1)) + ' ';
    s += '\n';
    // Each channel has its own scale. With n = 17 red reaches 4095, green 1600 and blue 16, so the
    // channels stay distinguishable in the data.
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b)
                s += QByteArray::number(r * 4095 / (n - 1)) + ' ' + QByteArray::number(g * 100) + ' ' + QByteArray::number(b) + '\n';
    return s;
}

} // namespace

class TestKiteLut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void info_data();
    void info();
    void pack_data();
    void pack();
    void flashImage_data();
    void flashImage();
    void flashNamesWhatIsLeftOut();
    void errors_data();
    void errors();
    void defaultSet();
    void interrupted_data();
    void interrupted();

private:
    QString put(const QString &name, const QByteArray &data);
    // Shared by the tests and removed with the object. Files stay from one test or data row to the
    // next, so a name used twice is overwritten.
    QTemporaryDir m_dir;
};

// Creates parent folders as needed and replaces an existing file. A failure aborts through qFatal,
// because QVERIFY contains a plain return and cannot be used in a function that returns a value.
// The file is flushed and closed when f goes out of scope, before the caller starts the tool.
QString TestKiteLut::put(const QString &name, const QByteArray &data)
{
    const QString path = m_dir.filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(data);
    return path;
}

// A failed check here makes QtTest skip the other tests, so a missing tool is reported once and
// not by every row.
void TestKiteLut::initTestCase()
{
    QVERIFY2(QFileInfo(qEnvironmentVariable("KITELUT_TOOL")).isExecutable(), "KITELUT_TOOL not set");
    QVERIFY(kitelut({QStringLiteral("--help")}).code == 0);
    put(QStringLiteral("a33.cube"), cube(33, 1.0));
    put(QStringLiteral("b.3DL"), threeDl(17));
    // Eight entries make two points a side. Blue runs fastest: entry 1 is pure blue and entry 4
    // pure red.
    put(QStringLiteral("c.m3d"), "in 8\nout 256\nvalues r g b\n0 0 0 0\n1 0 0 255\n2 0 255 0\n3 0 255 255\n"
                                  "4 255 0 0\n5 255 0 255\n6 255 255 0\n7 255 255 255\n");
}

// The .cube sample alone carries a TITLE, so the other two outputs start with the format line. The
// m3d size is the cube root of its 8 entries.
void TestKiteLut::info_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("cube") << "a33.cube" << QByteArray("title: t\nformat: cube\nsize: 33\n");
    QTest::newRow("3dl") << "b.3DL" << QByteArray("format: 3dl\nsize: 17\n");
    QTest::newRow("m3d") << "c.m3d" << QByteArray("format: m3d\nsize: 2\n");
}

void TestKiteLut::info()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, output);
    const Run r = kitelut({QStringLiteral("info"), m_dir.filePath(file)});
    QVERIFY2(r.code == 0, r.err.constData());
    QCOMPARE(r.out, output);
}

// h is the grid size the output must have. Without --size it is 17 even for a 33-point source, and
// the rows use both spellings, "--size 9" and "--size=33".
void TestKiteLut::pack_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("sizeArgs");
    QTest::addColumn<int>("h");
    QTest::newRow("cube default size") << "a33.cube" << QStringList() << 17;
    QTest::newRow("cube size 9") << "a33.cube" << QStringList{"--size", "9"} << 9;
    QTest::newRow("3dl size 33") << "b.3DL" << QStringList{"--size=33"} << 33;
    QTest::newRow("m3d size 1") << "c.m3d" << QStringList{"--size", "1"} << 1;
}

// Packs a file with the tool and with loadLutFile, then requires the same bytes from both.
void TestKiteLut::pack()
{
    QFETCH(QString, file);
    QFETCH(QStringList, sizeArgs);
    QFETCH(int, h);
    const QString out = m_dir.filePath(QStringLiteral("out.words"));
    const Run r = kitelut(QStringList{QStringLiteral("pack"), m_dir.filePath(file), QStringLiteral("-o"), out} + sizeArgs);
    QVERIFY2(r.code == 0, r.err.constData());
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray words = f.readAll();
    // Room for the largest result; loadLutFile reports in bytes how much of it is used.
    std::vector<uint8_t> expected(kLutOutputCapacity);
    uint8_t n = 0;
    int bytes = 0;
    QVERIFY(loadLutFile(m_dir.filePath(file), uint8_t(h), n, bytes, expected.data(), [](const QString &) {}));
    // Four bytes for each grid point: size 17 gives 17 * 17 * 17 * 4 = 19652 bytes, size 1 gives
    // 4.
    QCOMPARE(words.size(), h * h * h * 4);
    QCOMPARE(words, QByteArray(reinterpret_cast<const char *>(expected.data()), bytes));
}

void TestKiteLut::flashImage_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<uint>("base");
    QTest::newRow("default size") << QStringList() << 0x320000u;
    // 4194305 is one byte more than 64 blocks of 64 KiB, so the data base moves up to block 65,
    // which is 0x410000.
    QTest::newRow("4 MiB video processor") << QStringList{"--fpga-size", "4194305"} << 0x410000u;
}

// Builds a flash image from a folder and decodes it with the reader used for a device. The files
// are written out of name order, so the slot checks also prove the sorting.
void TestKiteLut::flashImage()
{
    QFETCH(QStringList, extra);
    QFETCH(uint, base);
    const QString dir = m_dir.filePath(QStringLiteral("defaultLUTs"));
    put(QStringLiteral("defaultLUTs/2_Warm.look.cube"), cube(17, 0.9));
    put(QStringLiteral("defaultLUTs/1_Rec709.cube"), cube(33, 1.0));
    put(QStringLiteral("defaultLUTs/3_notes.txt"), "not a LUT");
    const QString out = m_dir.filePath(QStringLiteral("flash.bin"));
    const Run r = kitelut(QStringList{QStringLiteral("flash"), dir, QStringLiteral("-o"), out} + extra);
    QVERIFY2(r.code == 0, r.err.constData());
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    MemoryLutFlash flash;
    flash.contents = f.readAll();
    QCOMPARE(flash.contents.size(), int(kLutFlashSize));
    // Read back as the worker reads a device.
    LutPresetStore store;
    store.reset();
    QCOMPARE(readLutPresets(flash, store), 0);
    store.loadFromDevice();
    QCOMPARE(store.dataBase, base);
    QCOMPARE(store.presets.size(), 2);
    // The preset name ends at the first dot of the file name and is padded with zeros. Taking one
    // character more than the name shows that nothing follows it.
    QCOMPARE(store.presets[0].name.left(9), QStringLiteral("1_Rec709") + QChar(0));
    QCOMPARE(store.presets[1].name.left(7), QStringLiteral("2_Warm") + QChar(0));
    QCOMPARE(int(store.presets[0].sourceSize), 33);
    QCOMPARE(int(store.presets[1].deviceSize), 17);
    std::vector<uint8_t> expected(kLutOutputCapacity);
    uint8_t n = 0;
    int bytes = 0;
    QVERIFY(loadLutFile(dir + QStringLiteral("/2_Warm.look.cube"), 17, n, bytes, expected.data(), [](const QString &) {}));
    // The preset's buffer is longer than the packed LUT, so only the first bytes are compared.
    QCOMPARE(store.presets[1].data.left(bytes), QByteArray(reinterpret_cast<const char *>(expected.data()), bytes));
    // Nothing below the data base is touched.
    QCOMPARE(flash.contents.left(int(base)), QByteArray(int(base), char(0xFF)));
    QVERIFY(r.out.contains("slot 1: 2_Warm"));
    // What is left out is named with its reason, without -v.
    QCOMPARE(r.err, "kitelut: warning: leaving out " + QFile::encodeName(dir)
                        + "/3_notes.txt: Don't know how to decode " + QFile::encodeName(dir) + "/3_notes.txt\n");
}

// More files than the flash has presets: the tool says which it left out.
void TestKiteLut::flashNamesWhatIsLeftOut()
{
    // The two-digit numbers make name order equal to numeric order; without the zero, l10 would
    // sort before l2. l00 to l15 fill the slots, which leaves l16 and l17.
    const QString dir = m_dir.filePath(QStringLiteral("many"));
    for (int i = 0; i < 18; ++i)
        put(QStringLiteral("many/l%1.cube").arg(i, 2, 10, QLatin1Char('0')), cube(2, 1.0));
    const Run r = kitelut({QStringLiteral("flash"), dir, QStringLiteral("-o"), m_dir.filePath(QStringLiteral("many.bin"))});
    QVERIFY2(r.code == 0, r.err.constData());
    QCOMPARE(r.out.count("slot "), 16);
    QCOMPARE(r.err, "kitelut: warning: leaving out " + QFile::encodeName(dir)
                        + "/l16.cube: the flash holds 16 presets\nkitelut: warning: leaving out "
                        + QFile::encodeName(dir) + "/l17.cube: the flash holds 16 presets\n");
}

// This runs before the first call of errors(), so emptydir, zero.cube and short.cube are only
// paths here. errors() creates them.
void TestKiteLut::errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("unknown command") << QStringList{"show"} << QByteArray("unknown command");
    QTest::newRow("unknown option") << QStringList{"info", "x.cube", "--fast"} << QByteArray("unknown option");
    QTest::newRow("missing file") << QStringList{"info", "/nonexistent/x.cube"} << QByteArray("Can't open file");
    QTest::newRow("unknown format") << QStringList{"info", m_dir.filePath("c.m3d") + "x"} << QByteArray("Can't open file");
    QTest::newRow("pack without output") << QStringList{"pack", m_dir.filePath("a33.cube")} << QByteArray("-o OUT");
    QTest::newRow("pack size 50") << QStringList{"pack", m_dir.filePath("a33.cube"), "-o", m_dir.filePath("o"), "--size", "50"}
                                  << QByteArray("1 to 49");
    // Zero points a side would be an empty file.
    QTest::newRow("pack size 0") << QStringList{"pack", m_dir.filePath("a33.cube"), "-o", m_dir.filePath("o"), "--size", "0"}
                                 << QByteArray("--size takes 1 to 49");
    QTest::newRow("flash of a file") << QStringList{"flash", m_dir.filePath("a33.cube"), "-o", m_dir.filePath("o")}
                                     << QByteArray("not a folder");
    QTest::newRow("flash of an empty folder") << QStringList{"flash", m_dir.filePath("emptydir"), "-o", m_dir.filePath("o")}
                                              << QByteArray("no readable LUT");
    QTest::newRow("LUT file that is a device") << QStringList{"info", m_dir.filePath("zero.cube")}
                                               << QByteArray("zero.cube is not a regular file");
    QTest::newRow("LUT file cut short") << QStringList{"info", m_dir.filePath("short.cube")}
                                        << QByteArray("short.cube: ends at line 4 after 2 of the 8 entries LUT_3D_SIZE 2 declares");
    QTest::newRow("flash bad fpga size") << QStringList{"flash", m_dir.path(), "-o", m_dir.filePath("o"), "--fpga-size", "x"}
                                         << QByteArray("--fpga-size");
}

// Prepares the special inputs, runs the tool and checks that it fails with the expected message.
void TestKiteLut::errors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    QDir().mkpath(m_dir.filePath(QStringLiteral("emptydir")));
    // The body runs once for each row, and QFile::link fails when the link is already there.
    if (!QFileInfo::exists(m_dir.filePath(QStringLiteral("zero.cube"))))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), m_dir.filePath(QStringLiteral("zero.cube"))));
    put(QStringLiteral("short.cube"), cube(2, 1.0).left(cube(2, 1.0).indexOf("0.00000 1.00000")));
    const Run r = kitelut(args);
    // Above zero, not just non-zero: -1 and -2 stand for a tool that hung or crashed, which must
    // not pass as a reported error.
    QVERIFY(r.code > 0);
    QVERIFY2(r.err.contains(message), r.err.constData());
    // The rows that name an output all use this path, so a file here means a failed command left
    // something behind.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("o"))));
}

// The program's own set: every file shows its title and grid, and the whole
// folder makes the receiver's flash, in name order.
void TestKiteLut::defaultSet()
{
    const QString dir = qEnvironmentVariable("KITE_DEFAULT_LUTS");
    const QStringList files = QDir(dir).entryList(QDir::Files, QDir::Name);
    QVERIFY(!files.isEmpty());
    for (const QString &file : files) {
        const Run r = kitelut({QStringLiteral("info"), dir + QLatin1Char('/') + file});
        QVERIFY2(r.code == 0, r.err.constData());
        // The dot does not match a line break, so the pattern allows one title line, then format
        // and size, and nothing else.
        QVERIFY2(QRegularExpression(QStringLiteral("^title: .*Rec\\.709.*\nformat: cube\nsize: 33\n$"))
                     .match(QString::fromUtf8(r.out)).hasMatch(), r.out.constData());
    }
    const QString out = m_dir.filePath(QStringLiteral("default-flash.bin"));
    const Run r = kitelut({QStringLiteral("flash"), dir, QStringLiteral("-o"), out, QStringLiteral("--size"), QStringLiteral("33")});
    QVERIFY2(r.code == 0, r.err.constData());
    // An empty error stream means that no file was left out, which the preset count below
    // confirms.
    QCOMPARE(r.err, QByteArray());
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    MemoryLutFlash flash;
    flash.contents = f.readAll();
    LutPresetStore store;
    store.reset();
    QCOMPARE(readLutPresets(flash, store), 0);
    store.loadFromDevice();
    QCOMPARE(store.presets.size(), files.size());
    for (int i = 0; i < files.size(); ++i) {
        QCOMPARE(int(store.presets[i].slot), i);
        // Cutting at the first zero removes the padding. The part of a file name before its first
        // dot has to fit the name field, or this comparison fails.
        QCOMPARE(store.presets[i].name.section(QChar(0), 0, 0), files[i].section(QLatin1Char('.'), 0, 0));
    }
}

void TestKiteLut::interrupted_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("sig");
    for (const char *command : {"pack", "flash"}) {
        QTest::addRow("%s, SIGINT", command) << command << int(SIGINT);
        QTest::addRow("%s, SIGTERM", command) << command << int(SIGTERM);
        QTest::addRow("%s, SIGHUP", command) << command << int(SIGHUP);
    }
}

// A signal while the output is staged leaves neither the output nor the
// staged file behind.
void TestKiteLut::interrupted()
{
    QFETCH(QString, command);
    QFETCH(int, sig);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString outDir = work.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(outDir));
    const QString marker = work.filePath(QStringLiteral("staged"));
    const QString input = command == QLatin1String("pack") ? m_dir.filePath(QStringLiteral("a33.cube"))
                                                           : qEnvironmentVariable("KITE_DEFAULT_LUTS");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), qEnvironmentVariable("KITE_SLOW_FSYNC"));
    env.insert(QStringLiteral("KITE_SLOW_FSYNC_MARKER"), marker);
    // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, as
    // LD_PRELOAD causes. This switches that check off and keeps the options already set.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("KITELUT_TOOL"), {command, input, QStringLiteral("-o"), outDir + QStringLiteral("/out.bin")});
    QVERIFY(p.waitForStarted());
    // The marker file is the sign that the tool has reached fsync. A signal sent earlier could
    // arrive before there is a staged file to clean up.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 30000);
    // Staged and waiting in its fsync.
    QCOMPARE(QDir(outDir).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QVERIFY(::kill(pid_t(p.processId()), sig) == 0);
    QVERIFY(p.waitForFinished(10000));
    // QProcess reports CrashExit for a process ended by a signal. The tool must therefore die from
    // the signal after cleaning up, and not turn it into an ordinary exit code.
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(QDir(outDir).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
}

QTEST_GUILESS_MAIN(TestKiteLut)
#include "tst_kitelut.moc"
