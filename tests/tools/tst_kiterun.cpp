// tools/kite-run answers its own options and refuses bad ones before it
// installs, builds or starts anything.
#include <QtTest>

#include <QProcess>

// Runs the kite-run script through bash once per table row and compares its exit code, standard
// output and standard error with the row. Rows with code 0 ask for the help text and expect a
// silent standard error; rows with code 2 expect one exact complaint followed by the hint. Each
// row starts its own process, so no state passes from one row to the next.
class TestKiteRun : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
};

void TestKiteRun::arguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    // Compared as a prefix: the script may print more after this line, but has to begin with
    // exactly this text.
    const QByteArray usage = "Usage: tools/kite-run [--model ID | --device KIND | --units LIST] [--real-usb]";
    QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << QByteArray();
    // Help has to be answered even when it is the last argument, after an option that carries a
    // value.
    QTest::newRow("-h after other arguments") << QStringList{"--log-file", "x.log", "-h"} << 0 << usage << QByteArray();
    QTest::newRow("--model without a value") << QStringList{"--model"} << 2 << QByteArray()
                                             << QByteArray("kite-run: --model needs a value\n");
    QTest::newRow("--device without a value") << QStringList{"--device"} << 2 << QByteArray()
                                              << QByteArray("kite-run: --device needs a value\n");
    QTest::newRow("--model not a number") << QStringList{"--model", "12x"} << 2 << QByteArray()
                                          << QByteArray("kite-run: --model takes a model id of up to 5 digits, not '12x'\n");
    // Six digits, one more than the limit of five; the refusal quotes the value as given.
    QTest::newRow("--model too long") << QStringList{"--model", "123456"} << 2 << QByteArray()
                                      << QByteArray("kite-run: --model takes a model id of up to 5 digits, not '123456'\n");
    QTest::newRow("unknown device") << QStringList{"--device", "kite-xx"} << 2 << QByteArray()
                                    << QByteArray("kite-run: --device takes kite-tx, kite-rx, dfu or none, not 'kite-xx'\n");
    QTest::newRow("model and device") << QStringList{"--model", "1231", "--device", "dfu"} << 2 << QByteArray()
                                      << QByteArray("kite-run: --device and --model cannot both be given\n");
    // The empty item between the two commas spoils the list, and the message quotes the whole
    // argument, not just the bad item.
    QTest::newRow("--units not a list") << QStringList{"--units", "api:1232@1-4,,dfu"} << 2 << QByteArray()
                                        << QByteArray("kite-run: --units takes a list such as api:1232@1-4.2,kite-tx@1-5, "
                                                      "not 'api:1232@1-4,,dfu'\n");
    QTest::newRow("units and model") << QStringList{"--model", "1231", "--units", "dfu@1-6"} << 2 << QByteArray()
                                     << QByteArray("kite-run: --units and --model cannot both be given\n");
    QTest::newRow("--replay of a missing file") << QStringList{"--replay", "/nonexistent.jsonl"} << 2 << QByteArray()
                                                << QByteArray("kite-run: --replay takes a recording file, not '/nonexistent.jsonl'\n");
    // The conflict is what must be reported, whether or not a file named x exists.
    QTest::newRow("replay and model") << QStringList{"--model", "1231", "--replay", "x"} << 2 << QByteArray()
                                      << QByteArray("kite-run: --replay and --model cannot both be given\n");
}

void TestKiteRun::arguments()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QProcess p;
    p.start(QStringLiteral("bash"), QStringList{QStringLiteral(KITE_RUN)} + args);
    // Also false when bash could not be started, so no separate check for the start is needed.
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), code);
    const QByteArray stdoutText = p.readAllStandardOutput(), stderrText = p.readAllStandardError();
    // An empty prefix matches any output, so for the refused rows the exact comparison of standard
    // error below decides.
    QVERIFY2(stdoutText.startsWith(out), stdoutText.constData());
    if (code == 0) {
        QVERIFY(stdoutText.contains("--model ID"));
        QVERIFY(stderrText.isEmpty());
    } else {
        // Nothing was installed or built: the message and the hint only.
        QCOMPARE(stderrText, err + "Try 'tools/kite-run --help'.\n");
    }
}

QTEST_GUILESS_MAIN(TestKiteRun)
#include "tst_kiterun.moc"
