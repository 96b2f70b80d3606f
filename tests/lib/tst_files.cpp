// The controller's files: firmware version marker and EEPROM settings image.
#include "nv_kite.h"

#include "fifoguard.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Checks three library calls that work on plain files: extracting a version string from a firmware
// image, and reading and writing the settings image. Data rows supply file contents or a settings
// value, and the tests put the files in one temporary directory shared by the whole object. They
// then compare the return code together with what the caller's buffer or struct holds, so that a
// failed read is also shown to leave the struct alone. The constant is the offset at which the
// rows place the FW marker.
static const qint64 markerOffset = 0x1DE00;

class FilesTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each data row, but the directory is created once with the object, so files from
    // earlier rows are still there.
    void init() { QVERIFY(dir.isValid()); }
    void xmegaVersion_data();
    void xmegaVersion();
    void readSettings_data();
    void readSettings();
    void writeSettings_data();
    void writeSettings();
    void writeSettingsFailures();
    void fifo_data();
    void fifo();

private:
    QString write(const QString &name, const QByteArray &content);
    QTemporaryDir dir;
};

// Returns the full path, or an empty string if the file could not be opened or written in full.
// The QFile closes when the function returns, so the bytes are flushed before a caller hands the
// path to the library.
QString FilesTest::write(const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return QString();
    return path;
}

void FilesTest::xmegaVersion_data()
{
    QTest::addColumn<QByteArray>("tail");  // bytes from the marker offset on
    QTest::addColumn<int>("verLen");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("version");
    // The literal is split after \xff because a hex escape would otherwise swallow the 9 that
    // follows.
    QTest::newRow("ends at 0xFF") << QByteArray("FW1.2.3\xff" "9.9") << 16 << 0 << QByteArray("1.2.3");
    // The NUL is appended by size, since a QByteArray built from a plain literal stops at the
    // first NUL.
    QTest::newRow("ends at NUL") << QByteArray("FW2.10", 6) + QByteArray(1, 0) + "x" << 16 << 0 << QByteArray("2.10");
    QTest::newRow("ends with the file") << QByteArray("FW3.4") << 16 << 0 << QByteArray("3.4");
    // ver_len counts characters without the terminator: 3 turns "1.2.3" into "1.2".
    QTest::newRow("cut to ver_len") << QByteArray("FW1.2.3\xff") << 3 << 0 << QByteArray("1.2");
    QTest::newRow("ver_len 0") << QByteArray("FW1.2.3\xff") << 0 << 0 << QByteArray("");
    QTest::newRow("empty version") << QByteArray("FW\xff") << 16 << 0 << QByteArray("");
    QTest::newRow("no marker") << QByteArray("XW1.2.3\xff") << 16 << 1 << QByteArray();
    QTest::newRow("half a marker") << QByteArray("F") << 16 << 1 << QByteArray();
    QTest::newRow("file ends before the marker") << QByteArray() << 16 << 1 << QByteArray();
}

void FilesTest::xmegaVersion()
{
    QFETCH(QByteArray, tail);
    QFETCH(int, verLen);
    QFETCH(int, result);
    QFETCH(QByteArray, version);

    // An empty tail gives a file of 0x1000 bytes, which ends well before the marker offset. Any
    // other tail begins exactly at that offset.
    QByteArray image(tail.isEmpty() ? 0x1000 : markerOffset, '\x5a');
    const QString path = write(QStringLiteral("xmega.bin"), image + tail);
    QVERIFY(!path.isEmpty());

    // A canary after the caller's ver_len + 1 bytes must survive.
    QByteArray out(verLen + 1 + 8, '\x7e');
    QCOMPARE(nv_kite_xmega_version(QFile::encodeName(path).constData(), out.data(), verLen), result);
    // With ver_len 16 the call may use bytes 0 to 16, and bytes 17 to 24 must still be 0x7e. This
    // is checked for failing rows too.
    QCOMPARE(out.mid(verLen + 1), QByteArray(8, '\x7e'));
    // The buffer is read as a C string, so a missing terminator would let 0x7e filler into the
    // comparison. On failure the content is left unchecked.
    if (result == 0)
        QCOMPARE(QByteArray(out.constData()), version);
}

void FilesTest::readSettings_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("fan");
    // Only the low four bits of the second byte are the fan mode: 0x13 reads as 3, and 0x21 below
    // reads as 1.
    QTest::newRow("full image") << QByteArray("\x55\x13") + QByteArray(2046, '\xff') << 0 << 3;
    QTest::newRow("two bytes") << QByteArray("\x55\x0f") << 0 << 15;
    QTest::newRow("longer than an image") << QByteArray("\x55\x21") + QByteArray(4000, '\0') << 0 << 1;
    QTest::newRow("one byte") << QByteArray("\x55") << -1 << -1;
    QTest::newRow("empty") << QByteArray() << -1 << -1;
    QTest::newRow("wrong magic") << QByteArray("\x54\x03") << -1 << -1;
}

void FilesTest::readSettings()
{
    QFETCH(QByteArray, content);
    QFETCH(int, result);
    QFETCH(int, fan);
    const QString path = write(QStringLiteral("eeprom.bin"), content);
    QVERIFY(!path.isEmpty());
    // 0xAA cannot result from a four-bit mode, so it shows whether the call stored anything.
    eeprom_settings s = {0xAA};
    QCOMPARE(nv_kite_read_eeprom_settings(QFile::encodeName(path).constData(), &s), result);
    QCOMPARE(int(s.fan_ctrl_mode), result == 0 ? fan : 0xAA);
}

void FilesTest::writeSettings_data()
{
    QTest::addColumn<int>("fan");
    // -1 means that no file exists beforehand.
    QTest::addColumn<int>("previousSize");
    QTest::newRow("new file") << 3 << -1;
    QTest::newRow("high bits dropped") << 0x1F << -1;
    QTest::newRow("longer file truncated") << 9 << 5000;
}

void FilesTest::writeSettings()
{
    QFETCH(int, fan);
    QFETCH(int, previousSize);
    const QString path = dir.filePath(QStringLiteral("settings.bin"));
    // An earlier row leaves this file behind. The result is ignored because there is nothing to
    // remove the first time.
    QFile::remove(path);
    if (previousSize >= 0)
        QVERIFY(!write(QStringLiteral("settings.bin"), QByteArray(previousSize, 'x')).isEmpty());

    const eeprom_settings in = {uint8_t(fan)};
    const QByteArray name = QFile::encodeName(path);
    QCOMPARE(nv_kite_write_eeprom_settings(name.constData(), &in), 0);

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray image = f.readAll();
    // One magic byte, one mode byte and 2046 filler bytes make 2048, even where 5000 bytes stood
    // before.
    QCOMPARE(image.size(), 2048);
    QCOMPARE(uint8_t(image[0]), uint8_t(0x55));
    QCOMPARE(uint8_t(image[1]), uint8_t(fan & 0x0F));
    QCOMPARE(image.mid(2), QByteArray(2046, '\xff'));

    struct stat st;
    QCOMPARE(stat(name.constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0111), 0);  // a data file is never executable

    eeprom_settings out = {0};
    QCOMPARE(nv_kite_read_eeprom_settings(name.constData(), &out), 0);
    QCOMPARE(int(out.fan_ctrl_mode), fan & 0x0F);
}

// Neither a path below a missing directory nor a directory itself can be written. The failed read
// must leave the 7 in place.
void FilesTest::writeSettingsFailures()
{
    const eeprom_settings in = {1};
    const QByteArray missingDir = QFile::encodeName(dir.filePath(QStringLiteral("no/such/dir/e.bin")));
    QCOMPARE(nv_kite_write_eeprom_settings(missingDir.constData(), &in), -1);
    const QByteArray isDir = QFile::encodeName(dir.path());
    QCOMPARE(nv_kite_write_eeprom_settings(isDir.constData(), &in), -1);
    eeprom_settings out = {7};
    QCOMPARE(nv_kite_read_eeprom_settings(missingDir.constData(), &out), -1);
    QCOMPARE(int(out.fan_ctrl_mode), 7);
}

void FilesTest::fifo_data()
{
    QTest::addColumn<int>("call");  // 0 version marker, 1 settings read, 2 settings write
    QTest::addColumn<int>("result");
    // The version call reports failure as 1, the two settings calls as -1.
    QTest::newRow("version marker") << 0 << 1;
    QTest::newRow("settings read") << 1 << -1;
    QTest::newRow("settings write") << 2 << -1;
}

// A FIFO is no file: refused at once, never waited on.
void FilesTest::fifo()
{
    QFETCH(int, call);
    QFETCH(int, result);
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("fifo%1").arg(call)));
    FifoGuard guard(path);
    QVERIFY(guard.made());
    // Sixteen characters plus the terminator.
    char version[17] = {0};
    eeprom_settings s = {0xAA};
    int r = 0;
    if (call == 0)
        r = nv_kite_xmega_version(path.constData(), version, 16);
    else if (call == 1)
        r = nv_kite_read_eeprom_settings(path.constData(), &s);
    else
        r = nv_kite_write_eeprom_settings(path.constData(), &s);
    QVERIFY(!guard.released());
    QCOMPARE(r, result);
    // Holds for all three calls: the version call never gets the struct, the failed read must not
    // change it, and the write takes it as input.
    QCOMPARE(int(s.fan_ctrl_mode), 0xAA);
}

QTEST_APPLESS_MAIN(FilesTest)
#include "tst_files.moc"
