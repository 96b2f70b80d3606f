// A recording made on the system's real libusb (the emulated units behind
// usbdevfs, a umockdev testbed) plays back through the emulator: kitectl
// info prints the same lines from the recording as from the unit.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "api_device.h"
#include "kite_device.h"
#include "realusb.h"

class TestRealUsbRecording : public QObject
{
    Q_OBJECT

    kemu::UsbdevfsBus *bus = nullptr;
    QTemporaryDir dir;

    ProgramRun kitectl(const QStringList &args, const QProcessEnvironment &env)
    {
        return runProgram(KITECTL_PATH, args, env, 30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        KITE_OPEN_REAL_BUS(bus);
        bus->removeAtExit(dir.path().toStdString());
    }
    void init() { bus->reset(); }
    void cleanup() { bus->reset(); }

    void infoReplays_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("second generation") << "api" << QStringList{"info", "--wait", "10"};
        QTest::newRow("first generation") << "kite" << QStringList{"info", "--wait", "10", "--model", "621"};
    }

    void infoReplays()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, args);
        auto device = kind == "api" ? std::shared_ptr<kemu::Device>(kemu::makeApiDevice(123200417, 2))
                                    : std::shared_ptr<kemu::Device>(kemu::makeKiteDevice(1));
        kemu::plug(device);
        QVERIFY(bus->settle());
        const QString file = dir.filePath(kind + ".jsonl");
        const ProgramRun live = kitectl(args + QStringList{"--record", file}, QProcessEnvironment::systemEnvironment());
        QVERIFY2(live.status == 0, live.err.constData());
        QVERIFY(live.out.contains("radio 1: 1.0.0\n"));

        // Not under umockdev: the emulator alone, on the real clock.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &key : env.keys())
            if (key.startsWith("UMOCKDEV"))
                env.remove(key);
        env.insert("LD_PRELOAD", KITE_EMU_PATH);
        // Under the sanitizers the preloaded emulator comes before their runtime.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        env.insert("KITE_EMU", "replay:" + file);
        const ProgramRun again = kitectl(args, env);
        QVERIFY2(again.status == 0, again.err.constData());
        QCOMPARE(again.out, live.out);
        QVERIFY2(!again.err.contains("never saw"), again.err.constData());
    }
};

KITE_REAL_USB_MAIN(TestRealUsbRecording, QCoreApplication)
#include "tst_realusb_recording.moc"
