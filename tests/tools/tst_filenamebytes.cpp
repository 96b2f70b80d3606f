// Every program takes a file name as the bytes the user gave, also one that
// is not UTF-8 (a name written on a Latin-1 system, or plain bytes): it
// reads and writes exactly the file so named.  The names are made by the
// shell, so that this test's own conversions play no part.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Bytes that are not UTF-8: a Latin-1 e-acute and a lone 0xFF.
const QByteArray Bad = "-\xe9\xff";

QByteArray lut2()
{
    QByteArray s = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i)
        s += QByteArray::number(i & 1) + ' ' + QByteArray::number((i >> 1) & 1) + ' ' + QByteArray::number(i >> 2) + '\n';
    return s;
}

bool put(const QByteArray &path, const QByteArray &data)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    return ::close(fd) == 0 && ok;
}

QByteArray contents(const QByteArray &path)
{
    QByteArray data;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, int(n));
    ::close(fd);
    return data;
}

bool exists(const QByteArray &path)
{
    return ::access(path.constData(), F_OK) == 0;
}

}  // namespace

class TestFileNameBytes : public QObject
{
    Q_OBJECT

private slots:
    void programs_data();
    void programs();
};

void TestFileNameBytes::programs_data()
{
    // The command line, in sh: $D is the folder, $B the bytes above, $EMU
    // the emulator the programs that look for a device are given.
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("code");          // -1: runs until it is ended
    QTest::addColumn<QByteArray>("output");  // in stdout, or in the file made
    QTest::addColumn<QByteArray>("made");    // a file it must make, named with $B
    QTest::addColumn<QByteArray>("error");   // in stderr

    QTest::newRow("kitepkg list") << "\"$KITEPKG\" list \"$D/pkg$B.bin\"" << 0 << QByteArray("packageinfo.json")
                                  << QByteArray() << QByteArray();
    QTest::newRow("kitepkg extract") << "\"$KITEPKG\" extract \"$D/pkg$B.bin\" \"$D/out$B\"" << 0 << QByteArray("{")
                                     << QByteArray("out" + Bad + "/packageinfo.json") << QByteArray();
    QTest::newRow("kitelut info") << "\"$KITELUT\" info \"$D/lut$B.cube\"" << 0 << QByteArray("2") << QByteArray()
                                  << QByteArray();
    QTest::newRow("kitelut pack") << "\"$KITELUT\" pack \"$D/lut$B.cube\" -o \"$D/packed$B.bin\"" << 0 << QByteArray()
                                  << QByteArray("packed" + Bad + ".bin") << QByteArray();
    // The package is read before the device is looked for: no device here.
    QTest::newRow("kitectl upgrade") << "LD_PRELOAD=\"$EMU\" \"$KITECTL\" upgrade \"$D/pkg$B.bin\" --wait 1" << 1 << QByteArray()
                                     << QByteArray() << QByteArray("no device found");
    QTest::newRow("KiteManager --log-file") << "LD_PRELOAD=\"$EMU\" exec \"$KITEMANAGER\" --log-file \"$D/session$B.log\"" << -1
                                            << QByteArray("KiteManager") << QByteArray("session" + Bad + ".log")
                                            << QByteArray();
}

void TestFileNameBytes::programs()
{
    QFETCH(QString, command);
    QFETCH(int, code);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, made);
    QFETCH(QByteArray, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray d = QFile::encodeName(dir.path()) + '/';
    QFile demo(QStringLiteral(KITE_DEMO_PACKAGE));
    QVERIFY(demo.open(QIODevice::ReadOnly));
    QVERIFY(put(d + "pkg" + Bad + ".bin", demo.readAll()));
    QVERIFY(put(d + "lut" + Bad + ".cube", lut2()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("D", dir.path());
    env.insert("KITEPKG", KITEPKG_PATH);
    env.insert("KITELUT", KITELUT_PATH);
    env.insert("KITECTL", KITECTL_PATH);
    env.insert("KITEMANAGER", KITE_MANAGER_PATH);
    env.insert("KITE_EMU", "none");
    env.insert("EMU", KITE_EMU_PATH);
    // A sanitizer build wants its runtime first; the preload comes before it.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The shell makes the bytes: \351 and \377 in octal.
    const QString bad = QStringLiteral("B=-$(printf '\\351\\377'); ");
    QProcess shell;
    shell.setProcessEnvironment(env);
    shell.start("sh", {"-c", bad + "test -f \"$D/pkg$B.bin\""});
    QVERIFY(shell.waitForFinished(30000) && shell.exitCode() == 0);

    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    p.start("sh", {"-c", bad + command});
    QVERIFY(p.waitForStarted(30000));
    if (code < 0) {
        // It runs: wait for the file, then end it as a user would.
        QTRY_VERIFY_WITH_TIMEOUT(contents(d + made).contains(output), 30000);
        QCOMPARE(p.state(), QProcess::Running);
        p.terminate();
        QVERIFY(p.waitForFinished(30000));
        return;
    }
    QVERIFY(p.waitForFinished(60000));
    const QByteArray out = p.readAllStandardOutput(), err = p.readAllStandardError();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == code, (out + err).constData());
    if (!made.isEmpty()) {
        QVERIFY2(exists(d + made), made.constData());
        QVERIFY(contents(d + made).contains(output));
    } else {
        QVERIFY2(out.contains(output), out.constData());
    }
    QVERIFY2(err.contains(error), err.constData());
}

QTEST_GUILESS_MAIN(TestFileNameBytes)
#include "tst_filenamebytes.moc"
