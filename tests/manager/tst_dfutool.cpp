// The controller flash through the external DFU tool, without a worker: a
// stand-in tool that records its arguments and exits with chosen codes, the
// missing tool, and the real dfu-programmer with no device attached.
#include "dfutool.h"
#include "logsink.h"

#include <QtTest>

#include <cstring>

namespace {

// Tests of the controller flash through an external tool and of the conversion that makes its
// input. For the flash, a shell script takes the tool's place in a temporary folder, writes down
// how it was called and exits with the code a test has left for it; the tests then compare those
// calls and the collected log lines with what is expected. For the conversion, images go through
// dfuToolInput, and the HEX that comes out is decoded by a separate reader here or compared as
// text. A new folder is made before each test, so calls and exit codes do not carry over.
class RecordedLog : public LogSink {
public:
    void log(const QString &text) override { lines << text; }
    QStringList lines;
};

// The values run from 0 to 240 and repeat only after 241 bytes, which fits neither 16-byte records
// nor 64 KiB blocks, so a record that is lost or misplaced shows up. With seed 7 the data starts
// 7, 20, 33.
QByteArray patterned(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 13 + seed) % 241);
    return data;
}

// The bytes a HEX text puts where, read independently of the product.
bool decodeHex(const QByteArray &text, QByteArray *out)
{
    // The upper 16 address bits, set by a type 4 record and valid for the data records after it
    // until the next one.
    uint32_t upper = 0;
    bool eof = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (line[0] != ':')
            return false;
        // The decoded record is the length, two address bytes with the high one first, the type,
        // the data and the checksum.
        const QByteArray bytes = QByteArray::fromHex(line.mid(1));
        uint8_t sum = 0;
        for (char b : bytes)
            sum = uint8_t(sum + uint8_t(b));
        // The checksum makes all the bytes of a record add up to 0 modulo 256: for 02 00 00 04 00
        // 00 FA the sum is 256.
        if (sum != 0)
            return false;
        const int length = uint8_t(bytes[0]);
        const uint32_t address = uint32_t(uint8_t(bytes[1])) << 8 | uint8_t(bytes[2]);
        const int type = uint8_t(bytes[3]);
        if (type == 0) {
            // With upper at 1 and a record address of 0x0010, the data goes to 0x10010.
            const uint32_t at = (upper << 16) + address;
            // The output grows to the end of the furthest record, so its size can be compared with
            // that of the image as well.
            if (out->size() < int(at + uint32_t(length)))
                out->resize(int(at + uint32_t(length)));
            std::memcpy(out->data() + at, bytes.constData() + 4, size_t(length));
        } else if (type == 4) {
            upper = uint32_t(uint8_t(bytes[4])) << 8 | uint8_t(bytes[5]);
        } else if (type == 1) {
            eof = true;
        }
    }
    // A text that breaks off before its end-of-file record counts as undecodable.
    return eof;
}

// An upper address of 0, the bytes 00 to 0F at address 0, and the end-of-file record. The data
// record's checksum is 78 because 0x10 plus 120 is 0x88. The rows below cut this text by length:
// the first line is 16 characters with its line feed, the last one 12.
const QByteArray Hex = ":020000040000FA\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";

}  // namespace

class TestDfuTool : public QObject {
    Q_OBJECT

private slots:
    void init();
    void standIn_data();
    void standIn();
    void missingTool();
    void realToolWithoutDevice();
    void binaryConverted_data();
    void binaryConverted();
    void hexText_data();
    void hexText();

private:
    // Replacing the pointer deletes the previous test's folder with its contents.
    QScopedPointer<QTemporaryDir> m_dir;
    // The space in the folder name checks that the tool's path is not split when it is started.
    QString utils() const { return m_dir->path() + QStringLiteral("/utils dir"); }
    void writeStandIn();
    QStringList calls() const;
};

void TestDfuTool::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(utils()));
}

void TestDfuTool::writeStandIn()
{
    QFile script(utils() + QStringLiteral("/dfu-programmer"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // Each run adds one line to calls.log with every argument in angle brackets, so an argument
    // that was split or joined is visible. The second argument is the step, and the number in a
    // file such as erase.code becomes the exit code; without that file it is 0.
    script.write("#!/bin/sh\n"
                 "d=\"$(dirname \"$0\")\"\n"
                 "for a in \"$@\"; do printf '<%s>' \"$a\" >> \"$d/calls.log\"; done\n"
                 "echo >> \"$d/calls.log\"\n"
                 "[ -f \"$d/$2.code\" ] && exit \"$(cat \"$d/$2.code\")\"\n"
                 "exit 0\n");
    script.close();
    // The file has to be executable, or it could not be started as a program.
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

QStringList TestDfuTool::calls() const
{
    QFile log(utils() + QStringLiteral("/calls.log"));
    // No log file means that the tool was never run, which is an empty list and not an error.
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

void TestDfuTool::standIn_data()
{
    QTest::addColumn<int>("eraseCode");
    QTest::addColumn<int>("flashCode");
    QTest::addColumn<int>("startCode");
    QTest::addColumn<int>("result");
    // How many of the three steps get started; the expected calls and log lines are cut to this
    // length.
    QTest::addColumn<int>("runs");

    QTest::newRow("all succeed") << 0 << 0 << 0 << 0 << 3;
    QTest::newRow("erase fails") << 1 << 0 << 0 << 1 << 1;
    // The tool's exit code is not passed on: it leaves with 2 and the flash returns 1.
    QTest::newRow("flash fails") << 0 << 2 << 0 << 1 << 2;
    // By then the image is written, so exit code 5 from the last step still gives 0.
    QTest::newRow("start failure is ignored") << 0 << 0 << 5 << 0 << 3;
}

void TestDfuTool::standIn()
{
    QFETCH(int, eraseCode);
    QFETCH(int, flashCode);
    QFETCH(int, startCode);
    QFETCH(int, result);
    QFETCH(int, runs);

    writeStandIn();
    const QList<QPair<QString, int>> codes = {{"erase", eraseCode}, {"flash", flashCode}, {"start", startCode}};
    for (const auto &code : codes) {
        QFile f(utils() + "/" + code.first + ".code");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(code.second));
    }

    RecordedLog log;
    DfuTool tool(log);
    tool.setUtilsDir(utils());
    // The space and the $(x) arrive unchanged only if the name is passed as one argument and no
    // shell expands it.
    const QString image = m_dir->path() + QStringLiteral("/controller image $(x).hex");
    QCOMPARE(tool.flashControllerWithDfuTool(image), result);

    const QStringList expectedCalls = {
        "<atxmega128a4u><erase>",
        "<atxmega128a4u><flash><--suppress-bootloader-mem><" + image + ">",
        "<atxmega128a4u><start>",
    };
    const QStringList expectedLog = {"Erasing Controller\n", "Flashing Controller\n", "Starting Controller\n"};
    QCOMPARE(calls(), expectedCalls.mid(0, runs));
    // A step is logged before its outcome is known: when the erase fails, its line is there all
    // the same.
    QCOMPARE(log.lines, expectedLog.mid(0, runs));
}

void TestDfuTool::missingTool()
{
    RecordedLog log;
    DfuTool tool(log);
    tool.setUtilsDir(utils());
    QCOMPARE(tool.flashControllerWithDfuTool(m_dir->path() + "/image.hex"), 1);
    const QString path = QDir::toNativeSeparators(utils() + "/dfu-programmer");
    // The message comes as three separate log calls, and the comparison holds them to exactly that
    // division.
    QCOMPARE(log.lines, (QStringList{"dfup_dir does not exist\ndfup_abs_filename=", path, "\n"}));
    QVERIFY(calls().isEmpty());
}

void TestDfuTool::realToolWithoutDevice()
{
    const QString real = QStandardPaths::findExecutable(QStringLiteral("dfu-programmer"));
    // A machine without the tool fails this test instead of skipping it.
    QVERIFY2(!real.isEmpty(), "dfu-programmer is not installed (tools/install-deps installs it)");
    // The link puts the real tool under the name and in the folder where DfuTool looks for it.
    QVERIFY(QFile::link(real, utils() + "/dfu-programmer"));

    QFile image(m_dir->path() + "/controller.hex");
    QVERIFY(image.open(QIODevice::WriteOnly));
    // The contents do not matter here, since the run ends at the erase step.
    image.write(":00000001FF\n");
    image.close();

    RecordedLog log;
    DfuTool tool(log);
    tool.setUtilsDir(utils());
    QCOMPARE(tool.flashControllerWithDfuTool(image.fileName()), 1);
    // No device: the erase run already fails, nothing else is started.
    QCOMPARE(log.lines, QStringList{"Erasing Controller\n"});
}

void TestDfuTool::binaryConverted_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::newRow("small") << patterned(100, 7);
    QTest::newRow("not a multiple of 16") << patterned(1001, 8);
    // 70000 bytes go 4464 past the first 64 KiB, so the HEX needs an upper address of 1 for the
    // last part.
    QTest::newRow("beyond 64 KiB") << patterned(70000, 9);
    // A leading colon alone does not make an image a HEX text; the bytes after it count too.
    QTest::newRow("colon first but binary") << (QByteArray(":") + patterned(50, 10));
    // 0x22000 bytes is the largest binary accepted; the last row of hexText_data is one byte
    // longer and is refused.
    QTest::newRow("the whole flash") << patterned(0x22000, 11);
}

void TestDfuTool::binaryConverted()
{
    QFETCH(QByteArray, image);
    const DfuToolInput input = dfuToolInput(image);
    QCOMPARE(input.error, QString());
    QByteArray decoded;
    QVERIFY(decodeHex(input.hex, &decoded));
    QCOMPARE(decoded, image);
    // What the tool gets is good HEX by the same rules.
    QCOMPARE(dfuToolInput(input.hex).hex, input.hex);
}

// Texts are never flashed as binary: the harmless variations of a HEX text
// are evened out, everything else is refused with its reason.
void TestDfuTool::hexText_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("hex");   // what the tool gets; empty when refused
    QTest::addColumn<QString>("error");

    QByteArray crlf = Hex;
    crlf.replace("\n", "\r\n");
    QByteArray cr = Hex;
    cr.replace("\n", "\r");
    QTest::newRow("as it is") << Hex << Hex << "";
    QTest::newRow("CR LF line ends") << crlf << Hex << "";
    QTest::newRow("CR line ends") << cr << Hex << "";
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") + Hex << Hex << "";
    QTest::newRow("trailing Ctrl-Z") << crlf + "\x1A" << Hex << "";
    QTest::newRow("blank lines and spaces") << QByteArray("\n  ") + Hex + "\n\n" << Hex << "";
    // The digits are passed on in the case they came in, not rewritten as capitals.
    QTest::newRow("lower-case digits") << Hex.toLower() << Hex.toLower() << "";
    QTest::newRow("record after the end-of-file record")
        << Hex + ":0100000000FF\n" << QByteArray() << "line 4: a record after the end-of-file record";
    QTest::newRow("Ctrl-Z inside") << QByteArray(":020000040000FA\n\x1A") + Hex.mid(16) << QByteArray()
                                   << "a Ctrl-Z before the end of the text";
    QTest::newRow("bad checksum") << QByteArray(Hex).replace("0F78", "0F79") << QByteArray()
                                  << "line 2: bad record checksum";
    // The changed length also spoils the checksum, so this row fixes the order: the byte count is
    // checked first.
    QTest::newRow("byte count wrong") << QByteArray(Hex).replace(":1000", ":1100") << QByteArray()
                                      << "line 2: the byte count does not match the record";
    QTest::newRow("no end-of-file record") << Hex.left(Hex.size() - 12) << QByteArray() << "no end-of-file record";
    QTest::newRow("only an end-of-file record") << QByteArray(":00000001FF\n") << QByteArray() << "no data records";
    QTest::newRow("plain text") << QByteArray("controller firmware 1.7\n") << QByteArray()
                                << "line 1: not an Intel HEX record";
    QTest::newRow("data beyond the flash") << QByteArray(":020000040003F7\n") + Hex.mid(16) << QByteArray()
                                           << "line 2: data beyond the controller's flash";
    // One byte at 0xFFFFFFFF: its end, 0x100000000, would wrap to 0 in 32 bits and look as if it
    // were inside the flash.
    QTest::newRow("data at the top of 4 GiB")
        << QByteArray(":02000004FFFFFC\n:01FFFF000001\n:00000001FF\n") << QByteArray()
        << "line 2: data beyond the controller's flash";
    QTest::newRow("empty") << QByteArray() << QByteArray() << "empty image";
    QTest::newRow("binary larger than the flash") << patterned(0x22001, 3) << QByteArray()
                                                  << "larger than the controller's flash";
}

void TestDfuTool::hexText()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, hex);
    QFETCH(QString, error);
    const DfuToolInput input = dfuToolInput(image);
    QCOMPARE(input.error, error);
    // A refused image must also leave the HEX empty, so nothing is there to be flashed by mistake.
    QCOMPARE(input.hex, hex);
}

QTEST_GUILESS_MAIN(TestDfuTool)
#include "tst_dfutool.moc"
