// kitectl in this process against the emulated devices, on virtual time: the
// device's information, a whole upgrade of a second-generation device, of a
// first-generation one and of a controller found in its bootloader, byte for
// byte on the device and with the versions read back; and the exits for bad
// usage, a package that does not fit, a device that does not come back and
// one that reports other versions.
#include "api_device.h"
#include "emulatedprocess.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitectl.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "radioimages.h"
#include "unitclaim.h"
#include "versionedimage.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Checks a command line tool by its exit code, its two output streams and what actually reached an
// emulated unit. A test makes a device, sets its faults, port or restart time and plugs it, has
// writePackage() put a package into the shared temporary folder, and calls run(), which hands back
// code and text as a Result. The device's state is then compared, mostly under kemu::Lock. Tests
// of --json pass the output through jsonLines() and eventKinds() first. A few tests start the
// built program through runEmulated() instead. The emulated bus is reset before and after each
// test, so a test plugs whatever it needs.
const uint32_t LarkRx = 123200417;  // LARK HDMI RX, revision B

QByteArray bytesOf(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

// Writes the marker, the version and a newline over the pattern from byte 4 on. std::copy does not
// grow the vector, so n must be at least 4 plus the length of that text.
Bytes withMarker(size_t n, int seed, const char *version)
{
    Bytes b = pattern(n, seed);
    const std::string marker = std::string(kemu::VersionMarker) + version + "\n";
    std::copy(marker.begin(), marker.end(), b.begin() + 4);
    return b;
}

struct Result {
    int code;
    QString out, err;
};

// The first line on stderr once kitectl has started to look for a unit; tests that compare stderr
// exactly put it before the error they expect. It is absent where kitectl stops earlier, as
// choosing() shows for a malformed --device and for several units with none chosen.
const QString Waiting = "waiting for the device...\n";

// Debug lines (qDebug) that reach the process's own output while kitectl runs.
QStringList g_debugLines;
// qInstallMessageHandler takes a plain function, so the lines go to a global list and not to a
// member. Messages of other types are dropped while this handler is installed.
void recordDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        g_debugLines << message;
}

// Every line of a JSON Lines output as an object; each carries the fields
// every event has.  Empty on a line that is not one.
QList<QJsonObject> jsonLines(const QString &out, QString *problem)
{
    // The first bad line ends the parsing, and the caller gets an empty list with the reason in
    // problem. On success problem is left as it was, so callers pass a fresh string and check that
    // it is still empty before they index into the events.
    QList<QJsonObject> events;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        const QJsonObject o = doc.object();
        // A line must parse as an object with a text "event" and a "time" in ISO format. "port"
        // and "serial" need only be present: they are null in a result that concerns no particular
        // unit, as upgradeJsonErrors() expects.
        if (error.error != QJsonParseError::NoError || !doc.isObject() || !o["event"].isString()
            || !QDateTime::fromString(o["time"].toString(), Qt::ISODateWithMs).isValid() || !o.contains("port")
            || !o.contains("serial")) {
            *problem = "not an event: " + line;
            return {};
        }
        events << o;
    }
    return events;
}

// The kinds of events in order, runs of progress as one.
QStringList eventKinds(const QList<QJsonObject> &events)
{
    QStringList kinds;
    for (const QJsonObject &o : events) {
        const QString kind = o["event"].toString();
        // Only a repeated step-progress is folded: step-start, step-progress, step-progress,
        // step-end gives three kinds. Two neighbouring events of another kind would both stay and
        // make the comparison with the expected list fail, which is wanted.
        if (kinds.isEmpty() || kinds.last() != kind || kind != "step-progress")
            kinds << kind;
    }
    return kinds;
}

}  // namespace

// Qt Test runs the private slots as tests, with a slot named X_data() supplying the rows for X();
// the helpers above them are no slots and are not run by themselves. The images are built once
// with the object and no test changes them. The temporary folder also lasts for the whole class,
// so the packages gather in it until the end.
class TestKitectl : public QObject {
    Q_OBJECT

private:
    // The version is written into the image itself. The emulated unit reports that one after the
    // restart, whatever the package's manifest says, so the two must agree wherever an upgrade is
    // to succeed.
    QByteArray controller = versionedImage(5000, 1, "1.7");
    // The 512 bytes of 0xFF at the end are padding that must not be sent: the tests expect the
    // device to have received video.left(video.size() - 512), which is the first 70000 bytes.
    QByteArray video = versionedImage(70000, 2, "2.3.0") + QByteArray(512, char(0xFF));
    Bytes radioData = withMarker(640, 3, "1.0.4");
    // Built from radioData, so it has to stay declared after it: members are initialized in the
    // order of their declaration.
    QByteArray radio1 = hexImage(0x08010000, radioData);
    // A container carries an image for each side of the link. The tests expect a receiver to take
    // the rx part of macSecond and a transmitter the tx part of macFirst.
    Container macSecond{900, 700, 500, "2.1.3.5"};
    Container macFirst{900, 700, 500, "2.2.0.1"};
    // The 256 is there on purpose: a cell holds bytes, so 300=1,2,256 must end up on the radio as
    // {1, 2, 0}, since 256 has a low byte of 0.
    QByteArray storage = "storageread=10\namimonrestore=\nstoragewriteback=10\n300=1,2,256\n";
    QByteArray loader = "storageread=11\nupgradeapp=\nstoragewriteback=11\n";
    QTemporaryDir dir;

    // A package for one model key; components: key -> {version, file, data}.
    QString writePackage(const QString &models, const QString &revisions,
                         const QList<std::tuple<QString, QString, QByteArray>> &components)
    {
        // Builds the manifest and the entries side by side. Each component's data is stored as its
        // key plus ".img", and the manifest refers to it by that name, so a key may appear only
        // once in the list. The strings for models and revisions, such as "1231,1232" and "B-Z",
        // become the two nested keys under which the components stand.
        QList<PackageEntry> entries;
        QJsonObject revision;
        for (const auto &c : components) {
            QJsonObject o;
            o.insert("version", std::get<1>(c));
            o.insert("filename", std::get<0>(c) + ".img");
            revision.insert(std::get<0>(c), o);
            PackageEntry e;
            e.name = std::get<0>(c) + ".img";
            e.data = std::get<2>(c);
            entries << e;
        }
        QJsonObject model;
        model.insert(revisions, revision);
        QJsonObject root;
        root.insert("packagetype", "upgrade");
        root.insert("packageversion", "4.2.0");
        root.insert(models, model);
        PackageEntry manifest;
        manifest.name = "packageinfo.json";
        manifest.data = QJsonDocument(root).toJson();
        // The manifest can be finished only after the loop has named all components, yet it is put
        // in front, so packageinfo.json is the package's first entry.
        entries.prepend(manifest);
        QByteArray file;
        // An empty path is returned when the package cannot be built, opened or written in full.
        if (!buildPackage(defaultPackagePassphrase(), entries, file, 1, 1))
            return QString();
        // The folder is shared by all tests, so a running number gives each package its own file:
        // package-1.bin, package-2.bin and so on.
        const QString path = dir.filePath(QString("package-%1.bin").arg(++m_packages));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(file) != file.size())
            return QString();
        return path;
    }

    // `interruptWhen`: Ctrl-C as soon as the output holds that text.
    Result run(const QStringList &args, const QString &interruptWhen = QString())
    {
        // Calls kitectlMain() on the test's own thread with both streams going to strings. The
        // streams refer to out and err, which therefore have to be declared first and outlive
        // them.
        QString out, err;
        QTextStream o(&out), e(&err);
        // The timer lives on this thread, so it fires only while kitectlMain() turns the event
        // loop. Being local, it is gone before the strings its lambda refers to.
        QTimer watch;
        if (!interruptWhen.isEmpty()) {
            connect(&watch, &QTimer::timeout, this, [&] {
                // QTextStream holds text back in its buffer, so without this flush the awaited
                // text could already be printed and still not be seen in out.
                o.flush();
                if (out.contains(interruptWhen)) {
                    // Stopped before the interrupt, so that one run gets a single Ctrl-C although
                    // the text stays in the output.
                    watch.stop();
                    kitectlInterrupt();
                }
            });
            watch.start(5);
        }
        KitectlOptions options;
        options.defaultUtilsDir = dir.filePath("utils");
        // Both waits are in milliseconds, 20 seconds each. Tests that expect a unit to stay away
        // pass --wait or --return-wait with a few seconds, so as not to sit through them.
        options.deviceWaitMs = 20000;
        options.returnWaitMs = 20000;
        const int code = kitectlMain(args, o, e, options);
        // Whatever is still buffered must reach the strings before they are copied into the
        // Result.
        o.flush();
        e.flush();
        return {code, out, err};
    }

    int m_packages = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The same folder is given to kitectl as defaultUtilsDir in run(), which is how the tool
        // written below is found.
        QVERIFY(QDir(dir.path()).mkpath("utils"));
        // A stand-in DFU tool that keeps what it was asked to flash.
        QFile tool(dir.filePath("utils/dfu-programmer"));
        QVERIFY(tool.open(QIODevice::WriteOnly));
        // The script finds its own folder through $0 and appends one line per call: the command to
        // calls.log and the target to targets.log. For a flash it also copies the file given as
        // fourth argument. The closing exit 0 is needed because the test for "flash" fails for the
        // other commands and would otherwise become the script's exit code.
        tool.write("#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$2\" >> \"$d/calls.log\"\n"
                   "echo \"$1\" >> \"$d/targets.log\"\n"
                   "[ \"$2\" = flash ] && cp \"$4\" \"$d/flashed.hex\"\nexit 0\n");
        // Closed before anyone runs it: Linux does not execute a file that is still open for
        // writing.
        tool.close();
        tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }

    void init()
    {
        kemu::reset();
        // The script only appends, and the bootloader tests take the word "start" in calls.log as
        // the sign that flashing is over. A log left by an earlier test would bring the device up
        // at once, and targets.log would have too many lines.
        QFile::remove(dir.filePath("utils/calls.log"));
        QFile::remove(dir.filePath("utils/targets.log"));
    }

    void cleanup() { kemu::reset(); }

    void usage_data()
    {
        // None of these rows plugs a device: each command line has to be refused with exit 2 for
        // what it says, not for what is on the bus.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << QStringList{} << "kitectl: no command";
        QTest::newRow("unknown command") << QStringList{"flash"} << "kitectl: unknown command flash";
        QTest::newRow("upgrade without a package") << QStringList{"upgrade"} << "kitectl: upgrade takes one package";
        QTest::newRow("unknown component") << QStringList{"upgrade", "p.bin", "--only", "radio3"}
                                           << "kitectl: unknown component radio3";
        QTest::newRow("--only without a value") << QStringList{"upgrade", "p.bin", "--only"}
                                                << "kitectl: --only needs a value";
        QTest::newRow("model not of the line") << QStringList{"info", "--model", "9999"}
                                               << "kitectl: --model takes a model id of the product line";
        QTest::newRow("package that is not there") << QStringList{"upgrade", "/nonexistent/p.bin"}
                                                   << "kitectl: cannot read /nonexistent/p.bin";
    }

    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const Result r = run(args);
        QCOMPARE(r.code, 2);
        // Only the beginning is compared, because kitectl may print more after the error, such as
        // the line that points to --help.
        QVERIFY2(r.err.startsWith(error), qPrintable(r.err));
    }

    void info()
    {
        // In the serials used here the digits before the last five are the model: 123200417 is
        // model 1232 and 91500042 is model 915. The second argument is the revision, and 2 is
        // printed as the B behind the serial.
        kemu::plug(kemu::makeApiDevice(LarkRx, 2));
        const Result r = run({"info"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QString("connection: second generation\nmodel: LARK HDMI RX (1232)\nserial: 123200417B\n"
                                "controller: 1.6\nvideo processor: 2.2.1\nusb driver: N/A\nradio 1: 1.0.0\n"
                                "radio 2: 2.1.3.4\nside: RX\nregion: 1\n"));
    }

    void noDevice()
    {
        const Result r = run({"info", "--wait", "1"});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err, Waiting + "kitectl: no device found\n");
    }

    // Every component the LARK HDMI RX has, in one batch.
    void secondGeneration()
    {
        auto device = kemu::makeApiDevice(LarkRx, 2);
        kemu::KiteRadio *radio = device->radio.get();
        // Two cells with known values: the storage script names cell 10 and the loader script
        // names cell 11, so what becomes of them can be told afterwards.
        radio->cells = {{10, {0x42}}, {11, {0x43}}};
        kemu::plug(device);
        // Six entries but five lines in the plan below: amimonappupgradestorage is the loader
        // script that belongs to radio1, has an empty version and is not listed as a component of
        // its own.
        const QString package = writePackage(
            "1231,1232", "B-Z",
            {{"xmega", "1.7", controller}, {"fpga", "2.3.0", video}, {"amimonapp", "1.0.4", radio1},
             {"amimonappupgradestorage", "", loader}, {"amimonmac", "2.1.3.5", macSecond.array()},
             {"amimonstorage", "1", storage}});
        const Result r = run({"upgrade", package});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out.right(600)));
        // Compared from the first character, so the plan has to be the first output and its
        // components have to stand in this order.
        QVERIFY(r.out.startsWith("package 4.2.0 for LARK HDMI RX rev B (second generation)\n"
                                 "  controller      1.6 -> 1.7  upgrade\n"
                                 "  video-processor 2.2.1 -> 2.3.0  upgrade\n"
                                 "  radio1          1.0.0 -> 1.0.4  upgrade\n"
                                 "  radio2          2.1.3.4 -> 2.1.3.5  upgrade\n"
                                 "  storage         N/A -> 1  upgrade\n"));
        // These lines may come in any order here. The storage has a "done" line but no version
        // line after it: the unit gives no version for it, which the plan shows as N/A.
        for (const char *line : {"controller: done\n", "video-processor: done\n", "radio1: done\n", "radio2: done\n",
                                 "storage: done\n", "controller: 1.7\n", "video-processor: 2.3.0\n",
                                 "radio1: 1.0.4\n", "radio2: 2.1.3.5\n"})
            QVERIFY2(r.out.contains(line), line);
        QVERIFY(r.out.endsWith("upgrade complete\n"));

        // From here on the device's state is read directly, so the emulator is held off until the
        // end of the test.
        kemu::Lock lock;
        QCOMPARE(bytesOf(device->controllerWrite.data), controller);
        QCOMPARE(bytesOf(device->videoProcessorWrite.data), video.left(video.size() - 512));
        // radio1 is the image in hex form, while the radio keeps the decoded bytes, so the
        // comparison goes through imageOf(). The last completed image is the one that counts.
        QVERIFY(radio->completed.back() == imageOf(radio1));
        QVERIFY(radio->macImage == macSecond.rx);
        // The storage script restored the factory cells and wrote its own.
        QVERIFY(radio->cells == (std::map<uint16_t, Bytes>{{300, {1, 2, 0}}}));
        // The loader saved cell 11 before the image and wrote it back after.
        const auto frames = device->frames();
        // Looks for the frame that wrote cell 11 back. The cell number takes two bytes with the
        // low one first, so 11 is f[4] == 11 and f[5] == 0, and f[6] is the 0x43 seeded above. The
        // size is tested first, so that no shorter frame is indexed beyond its end.
        QVERIFY(std::any_of(frames.begin(), frames.end(), [](const Bytes &f) {
            return f.size() > 7 && f[0] == 0xAA && f[2] == 0x8B && f[4] == 11 && f[5] == 0 && f[6] == 0x43;
        }));
        // The unit took its version from the marker inside the flashed image, 1.7, which shows
        // that it restarted on the new firmware.
        QVERIFY(device->controllerVersion == (Bytes{1, 7}));
    }

    // A first-generation transmitter names no model: given as KiteManager's
    // model list gives it.
    void firstGeneration()
    {
        // The argument 1 makes a transmitter, which is why the tx half of the container is
        // expected below.
        auto device = kemu::makeKiteDevice(1);
        kemu::plug(device);
        const QString package =
            writePackage("621", "@-Z",
                         {{"amimonapp", "1.0.4", radio1}, {"amimonmac", "2.2.0.1", macFirst.array()},
                          {"amimonstorage", "1", storage}});
        const Result r = run({"upgrade", package, "--model", "621"});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out.right(600)));
        QVERIFY(r.out.contains("  radio2          2.1.3 -> 2.2.0.1  upgrade\n"));
        QVERIFY(r.out.contains("radio1: 1.0.4\n"));
        QVERIFY(r.out.contains("radio2: 2.2.0\n"));
        kemu::Lock lock;
        QVERIFY(device->radio.completed.back() == imageOf(radio1));
        QVERIFY(device->radio.macImage == macFirst.tx);
        QVERIFY(device->radio.cells == (std::map<uint16_t, Bytes>{{300, {1, 2, 0}}}));
    }

    // The controller in its bootloader: flashed through the tool, then it
    // starts as the device it is.
    void bootloader()
    {
        // Two emulated devices stand for one unit: the bootloader that is on the bus now and the
        // running device that takes its place after the flash. Both serial and --model belong to
        // model 915.
        auto bootloader = kemu::makeDfuBootloader();
        auto device = kemu::makeApiDevice(91500042, 1);
        kemu::plug(bootloader);
        // When the tool has started the controller, the device comes up
        // with the flashed firmware.
        const QString calls = dir.filePath("utils/calls.log");
        // Looks into the tool's log every 200 ms of the device's time and schedules itself again
        // until "start" is there. It captures itself by reference, so the variable has to live
        // until the last call, which is why it is declared outside run().
        std::function<void()> watch = [&]() {
            QFile log(calls);
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains("start")) {
                // Set by hand, because the script flashes nothing: this is the version the package
                // claims for the controller, and kitectl will read it back.
                device->controllerVersion = {2, 0};
                kemu::unplug(bootloader);
                kemu::plug(device);
                return;
            }
            kemu::at(200, watch);
        };
        {
            // The test takes the lock to schedule the first call. The callback schedules the later
            // ones without it, so it must not be moved inside.
            kemu::Lock lock;
            kemu::at(200, watch);
        }
        // One data record of 16 bytes and the end record, in Intel HEX. The checksum holds: the
        // length 0x10 plus the bytes 0 to 15, which add up to 0x78, gives 0x88, and 0x100 less
        // 0x88 is the closing 78.
        const QByteArray hex = ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
        // The video processor's image cannot be written through a bootloader. Its version 9.9.9 is
        // newer than anything, yet the component must be left out as "not on this link" without
        // failing the upgrade.
        const QString package = writePackage("915", "@-Z", {{"xmega", "2.0", hex}, {"fpga", "9.9.9", video}});
        const Result r = run({"upgrade", package, "--model", "915"});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out.right(600)));
        // A controller in its bootloader cannot tell its version, so the plan shows Unknown and
        // the upgrade goes ahead all the same.
        QVERIFY(r.out.contains("  controller      Unknown -> 2.0  upgrade\n"));
        QVERIFY(r.out.contains("  video-processor not read -> 9.9.9  not on this link\n"));
        QVERIFY(r.out.contains("controller: 2.0\n"));
        QFile flashed(dir.filePath("utils/flashed.hex"));
        QVERIFY(flashed.open(QIODevice::ReadOnly));
        // The tool must be handed the package's data unchanged, down to the line ends.
        QCOMPARE(flashed.readAll(), hex);
    }

    // The package the build makes for the emulated devices does what the
    // README promises on each of them.
    void demoPackage_data()
    {
        // The extra arguments carry the model for the device that does not name its own, and the
        // versions are the lines expected after the upgrade. They differ for radio2: four parts on
        // the second generation, three on the first.
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("versions");
        QTest::newRow("LARK HDMI RX") << "api" << QStringList{}
                                      << QStringList{"controller: 1.7", "video-processor: 2.3.0", "radio1: 1.0.4",
                                                     "radio2: 2.2.0.1"};
        QTest::newRow("first-generation transmitter") << "kite-tx" << QStringList{"--model", "621"}
                                                      << QStringList{"radio1: 1.0.4", "radio2: 2.2.0"};
    }

    void demoPackage()
    {
        QFETCH(QString, device);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, versions);
        if (device == "api")
            kemu::plug(kemu::makeApiDevice(123200042, 2));
        else
            kemu::plug(kemu::makeKiteDevice(1));
        const Result r = run(QStringList{"upgrade", KITE_DEMO_PACKAGE} + extra);
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out.right(600)));
        for (const QString &line : versions)
            QVERIFY2(r.out.contains(line + "\n"), qPrintable(line));
    }

    // The program itself, with the emulator preloaded as tools/kite-run does
    // for KiteManager (the device then runs on the real clock).
    void program_data()
    {
        // An empty line column means that only the exit code is checked. The emulated column
        // describes the bus given to the preloaded emulator, with "none" for an empty one.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("emulated");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line");
        QTest::newRow("help") << QStringList{"--help"} << "none" << 0 << "Usage: kitectl COMMAND [OPTIONS]";
        QTest::newRow("no command") << QStringList{} << "none" << 2 << "";
        QTest::newRow("empty bus") << QStringList{"info", "--wait", "3"} << "none" << 1 << "";
        QTest::newRow("information of the emulated device") << QStringList{"info"} << "api:1232" << 0
                                                            << "model: LARK HDMI RX (1232)";
    }

    void program()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, emulated);
        QFETCH(int, code);
        QFETCH(QString, line);
        // The limit is one minute of real time; a program that is still running then counts as not
        // finished.
        const EmulatedRun r = runEmulated(KITECTL_PATH, args, emulated, KITE_EMU_PATH, 60000);
        QVERIFY(r.finished);
        QCOMPARE(r.code, code);
        // Compares whole lines, so a longer line that merely contains the expected text does not
        // pass.
        if (!line.isEmpty())
            QVERIFY(r.out.split('\n').contains(line));
    }

    void outcomes_data()
    {
        // The situation is a key that outcomes() compares again and again to set up the device,
        // the package and the arguments. A row with a new name gets the default: a plain upgrade
        // of the controller from 1.6 to 1.7.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("package for another model") << "other model" << 2
                                                   << "kitectl: package 4.2.0 does not serve LARK HDMI RX rev B\n";
        QTest::newRow("component the package lacks") << "only missing" << 2
                                                     << "kitectl: the package has no radio2 for LARK HDMI RX rev B on "
                                                        "this link\n";
        QTest::newRow("everything up to date") << "up to date" << 0 << "";
        QTest::newRow("not back after the restart") << "not back" << 1 << "kitectl: the device did not come back\n";
        QTest::newRow("older in the package") << "older" << 2
                                              << "kitectl: controller would go down from 1.6 to 1.5\n"
                                                 "kitectl: the package holds older versions than the device; give "
                                                 "--allow-downgrade to write them; nothing was written\n";
        QTest::newRow("older, allowed") << "older allowed" << 0 << "";
        QTest::newRow("another version read back")
            << "old version" << 1 << "kitectl: the device reports other versions than the package installs\n";
        QTest::newRow("a step fails") << "step fails" << 1 << "kitectl: the upgrade failed\n";
    }

    void outcomes()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        QFETCH(QString, error);
        auto device = kemu::makeApiDevice(LarkRx, 2);
        // 1000000000 ms is more than eleven days of the device's time, so the unit does not return
        // within the two real seconds that --return-wait allows below.
        if (situation == "not back")
            device->restartBackAfterMs = 1000000000u;
        if (situation == "step fails") {
            // The unit leaves command 0x12 unanswered. The check on controllerWrite.started at the
            // end shows that the write had begun by then, so this is a failure in the middle of a
            // step and not a refusal.
            kemu::Fault f;
            f.kind = kemu::FaultKind::Silent;
            f.code = 0x12;
            device->addFault(f);
        }
        kemu::plug(device);
        const bool older = situation.startsWith("older");
        // For "old version" the manifest says 1.7 while the image names 1.6. The write itself
        // succeeds, and only the version read back gives the mismatch away. For the "older" rows
        // manifest and image agree on 1.5.
        const QByteArray image = situation == "old version" ? versionedImage(5000, 9, "1.6")
            : older                                         ? versionedImage(5000, 9, "1.5")
                                                            : controller;
        const QString models = situation == "other model" ? "1234" : "1232";
        // The device has controller 1.6, so this one value decides the plan: 1.6 has nothing to
        // do, 1.5 is a downgrade and 1.7 an upgrade.
        const QString version = situation == "up to date" ? "1.6" : older ? "1.5" : "1.7";
        const QString package = writePackage(models, "A-Z", {{"xmega", version, image}});
        QStringList args{"upgrade", package};
        if (situation == "only missing")
            args << "--only" << "radio2";
        if (situation == "not back")
            args << "--return-wait" << "2";  // real seconds: many minutes of the device's time
        if (situation == "older allowed")
            args << "--allow-downgrade";
        const Result r = run(args);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        // Compared in full: a success leaves only the waiting line on stderr, since the error
        // column is empty there.
        QCOMPARE(r.err, Waiting + error);
        if (older)
            QVERIFY(r.out.contains("  controller      1.6 -> 1.5  downgrade\n"));
        kemu::Lock lock;
        // The rows that are refused or have nothing to do must not even start a write. In the
        // others, including the failing ones, the write has to have started.
        QCOMPARE(device->controllerWrite.started, situation != "older" && situation != "up to date"
                                                      && situation != "other model" && situation != "only missing");
        if (situation == "older allowed")
            QCOMPARE(device->controllerVersion, (Bytes{1, 5}));
        if (situation == "up to date")
            QVERIFY(r.out.endsWith("nothing to upgrade\n"));
        if (situation == "old version")
            QVERIFY(r.out.contains("controller: 1.6, not 1.7 as the package has\n"));
    }
    // Nothing is planned or written on what was not read: a version the
    // device does not give is a failure that says so, not "up to date".
    void unreadBeforePlanning_data()
    {
        QTest::addColumn<QString>("command");
        // The code is the API command the fault applies to. In these rows 0x10 asks for the
        // controller's version and 0x02 for the identity.
        QTest::addColumn<int>("faultCode");  // API command left unanswered or answered empty
        QTest::addColumn<bool>("empty");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty controller version, upgrade")
            << "upgrade" << 0x10 << true << 1
            << "kitectl: the device's controller version could not be read within 3 s; nothing was written\n";
        QTest::newRow("empty controller version, info")
            << "info" << 0x10 << true << 1
            << "kitectl: the device's information was not read completely (not read: controller version)\n";
        // A second-generation device names its model: no --model advice.
        QTest::newRow("identity unanswered")
            << "upgrade" << 0x02 << false << 1
            << "kitectl: the device's identity could not be read within 3 s; nothing was written\n";
    }

    void unreadBeforePlanning()
    {
        QFETCH(QString, command);
        QFETCH(int, faultCode);
        QFETCH(bool, empty);
        QFETCH(int, code);
        QFETCH(QString, error);
        auto device = kemu::makeApiDevice(LarkRx, 2);
        kemu::Fault f;
        // A wrong length of 0 makes an answer that arrives but holds nothing, while Silent gives
        // no answer at all. Both must be treated as not read, and the length matters only for the
        // first.
        f.kind = empty ? kemu::FaultKind::WrongLength : kemu::FaultKind::Silent;
        f.code = faultCode;
        f.length = 0;
        device->addFault(f);
        kemu::plug(device);
        QStringList args{command, "--wait", "3"};
        // The package goes to index 1, right behind the command, which gives: upgrade PACKAGE
        // --wait 3. For info the list stays as it is.
        if (command == "upgrade")
            args.insert(1, writePackage("1232", "A-Z", {{"xmega", "1.7", controller}, {"fpga", "2.3.0", video}}));
        const Result r = run(args);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        QCOMPARE(r.err, Waiting + error);
        // This text would belong to a plan line, as bootloader() shows for a component that is not
        // on the link. Its absence means that no plan was made from the missing value.
        QVERIFY(!r.out.contains("not read ->"));
        QVERIFY(!r.err.contains("--model"));
        kemu::Lock lock;
        QVERIFY(!device->controllerWrite.started);
        QVERIFY(!device->videoProcessorWrite.started);
    }

    // --only: what it leaves out is "not chosen", whatever its version.
    void onlyLeavesOut()
    {
        auto device = kemu::makeApiDevice(LarkRx, 2);
        kemu::plug(device);
        // The video processor in the package has the version the device already has, so there are
        // two reasons to leave it out. The plan must name the user's choice and not say that it is
        // up to date.
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}, {"fpga", "2.2.1", video}});
        const Result r = run({"upgrade", package, "--only", "controller"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(r.out.contains("  controller      1.6 -> 1.7  upgrade\n"));
        QVERIFY(r.out.contains("  video-processor 2.2.1 -> 2.2.1  not chosen\n"));
        kemu::Lock lock;
        QVERIFY(!device->videoProcessorWrite.started);
    }

    // --model is refused when the device contradicts its side or generation.
    void modelContradicted_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("error");
        QTest::newRow("receiver given for a first-generation transmitter")
            << "kite-tx" << "612"
            << "kitectl: --model 612 (Cirrus HDMI RX) is a receiver, but the device reports itself a transmitter\n";
        QTest::newRow("transmitter given for a receiver with a controller")
            << "api" << "1231"
            << "kitectl: --model 1231 (LARK HDMI TX) is a transmitter, but the device is a receiver (LARK HDMI RX)\n";
        QTest::newRow("first generation given for a controller")
            << "api" << "624"
            << "kitectl: --model 624 (Cirrus-X SDI RX) is a first-generation model, but the device has a "
               "controller\n";
    }

    void modelContradicted()
    {
        QFETCH(QString, device);
        QFETCH(QString, model);
        QFETCH(QString, error);
        // Just one of the two pointers gets set below, and the last check uses that to pick the
        // right device.
        std::shared_ptr<kemu::ApiDevice> api;
        std::shared_ptr<kemu::KiteDevice> kite;
        if (device == "api")
            kemu::plug(api = kemu::makeApiDevice(LarkRx, 2));
        else
            kemu::plug(kite = kemu::makeKiteDevice(1));
        // The package serves every model named in the rows, and all revisions that occur, so a
        // refusal can come only from --model contradicting the device.
        const QString package = writePackage("612,621,624,1231,1232", "@-Z", {{"amimonapp", "1.0.4", radio1}});
        const Result r = run({"upgrade", package, "--model", model});
        QVERIFY2(r.code == 2, qPrintable(r.out + r.err));
        QCOMPARE(r.err, Waiting + error);
        kemu::Lock lock;
        // No radio image was completed on whichever device was plugged in.
        QVERIFY((api ? api->radio->completed : kite->radio.completed).empty());
    }

    // Ctrl-C: the running step ends, then what was written and what was
    // not, the versions read back when the device is there, exit 130.  A
    // step that has begun writes its image to the end: when it was the
    // last, nothing was left to cancel and the upgrade is complete.
    void interrupted_data()
    {
        // The text after which run() sends Ctrl-C. An empty one stands for the moment the first
        // write ends, which the output does not show precisely enough; the device's own clock is
        // watched for it instead.
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("comesBack");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("lines");
        // The last step had begun, so nothing was left to cancel: exit 0 and both versions read
        // back, although Ctrl-C was pressed.
        QTest::newRow("as the last step begins")
            << "" << true << 0
            << QStringList{"video-processor: done", "controller: 1.7", "video-processor: 2.3.0"};
        QTest::newRow("while the device is awaited")
            << "waiting for the device to come back...\n" << false << 130
            << QStringList{"written: controller, video-processor", "not written: nothing",
                           "versions not read back: the device is not there"};
    }

    void interrupted()
    {
        QFETCH(QString, when);
        QFETCH(bool, comesBack);
        QFETCH(int, code);
        QFETCH(QStringList, lines);
        auto device = kemu::makeApiDevice(LarkRx, 2);
        // The second row needs a wait that lasts until the interrupt, so its unit must stay away.
        if (!comesBack)
            device->restartBackAfterMs = 1000000000u;
        kemu::plug(device);
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}, {"fpga", "2.3.0", video}});
        // The first step's end, seen by the device once its clock moves (the
        // next step's start is answered late): Ctrl-C, and the worker held
        // long enough for kitectl to cancel before that step writes.
        if (when.isEmpty()) {
            // The answer to command 0x21 is held back for 50 ms of the device's time. This leaves
            // a gap between the end of the first write and the data of the second in which the
            // watch below can act.
            kemu::Fault late;
            late.kind = kemu::FaultKind::Late;
            late.code = 0x21;
            late.delayMs = 50;
            device->addFault(late);
        }
        // Polls every millisecond of the device's time until the controller's write has ended,
        // then interrupts once and does not schedule itself again. The 300 ms sleep is in real
        // time and blocks the emulator, so kitectl's own thread gets to see the interrupt while
        // the worker is stuck.
        std::function<void()> watch = [&]() {
            if (device->controllerWrite.ended) {
                kitectlInterrupt();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return;
            }
            kemu::at(1, watch);
        };
        if (when.isEmpty()) {
            kemu::Lock lock;
            // Started only for the row without a text, because the other one is interrupted by
            // run() and must not get a second Ctrl-C.
            kemu::at(1, watch);
        }
        const Result r = run({"upgrade", package}, when);
        QVERIFY2(r.code == code, qPrintable(QString::number(r.code) + "\n" + r.out.right(400) + r.err));
        for (const QString &line : lines)
            QVERIFY2(r.out.split('\n').contains(line), qPrintable(line + " in\n" + r.out));
        // 130 is the usual exit for a program ended by Ctrl-C: 128 plus 2, the number of SIGINT.
        if (code == 130)
            QVERIFY2(r.err.endsWith("kitectl: cancelled\n"), qPrintable(r.err));
        // A wait given up by the user is no failed return, so neither stream may say that the
        // device did not come back.
        QVERIFY(!r.err.contains("did not come back"));
        QVERIFY(!r.out.contains("did not come back"));
        kemu::Lock lock;
        // In both rows both images are complete on the device: an interrupt never leaves a
        // component half written.
        QCOMPARE(bytesOf(device->controllerWrite.data), controller);
        QCOMPARE(bytesOf(device->videoProcessorWrite.data), video.left(video.size() - 512));
    }

    // The worker's debug lines stay out of kitectl's output but for -v.
    // Ctrl-C while the unit is awaited, as JSON Lines.
    void interruptedJson()
    {
        auto device = kemu::makeApiDevice(LarkRx, 2);
        device->restartBackAfterMs = 1000000000u;
        kemu::plug(device);
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}, {"fpga", "2.3.0", video}});
        // The event itself serves as the signal to interrupt. The text is searched for as it
        // stands, so it depends on the JSON being written without spaces.
        const Result r = run({"upgrade", package, "--json"}, "\"event\":\"return-wait\"");
        QCOMPARE(r.code, 130);
        QString problem;
        const QList<QJsonObject> events = jsonLines(r.out, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Two components give two groups of step events. The wait is then cut short: "cancelling"
        // comes first, then the unit is given up, and the result closes the stream.
        QCOMPARE(eventKinds(events), (QStringList{"plan", "step-start", "step-progress", "step-end", "step-start",
                                                  "step-progress", "step-end", "return-wait", "cancelling",
                                                  "unit-not-back", "result"}));
        // Counted from the end, the third last event is "cancelling" and the second last
        // "unit-not-back". The interrupt came in the wait, after the last write, hence false.
        QCOMPARE(events[events.size() - 3]["duringWrite"].toBool(), false);
        QCOMPARE(events[events.size() - 2]["reason"].toString(), QString("cancelled"));
        const QJsonObject result = events.last();
        QCOMPARE(result["outcome"].toString(), QString("cancelled"));
        QCOMPARE(result["written"].toArray(), (QJsonArray{"controller", "video-processor"}));
        QCOMPARE(result["notWritten"].toArray(), QJsonArray());
        QCOMPARE(result["message"].toString(), QString("cancelled"));
    }

    void debugLines_data()
    {
        QTest::addColumn<bool>("verbose");
        QTest::newRow("plain") << false;
        QTest::newRow("-v") << true;
    }

    void debugLines()
    {
        QFETCH(bool, verbose);
        auto device = kemu::makeKiteDevice(1);
        kemu::plug(device);
        const QString package = writePackage("621", "@-Z", {{"amimonapp", "1.0.4", radio1}});
        QStringList args{"upgrade", package, "--model", "621"};
        if (verbose)
            args << "-v";
        // The list is global and would otherwise still hold the lines of the row before.
        g_debugLines.clear();
        // The handler is put back before the first check: a failing check returns from the
        // function at once and would leave this handler installed for the remaining tests.
        const QtMessageHandler previous = qInstallMessageHandler(recordDebug);
        const Result r = run(args);
        qInstallMessageHandler(previous);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // The worker's debug lines must not get as far as the process's message handler in either
        // row. Kitectl has to catch them itself and print them only with -v.
        QVERIFY2(g_debugLines.isEmpty(), qPrintable(g_debugLines.join('|')));
        QVERIFY(!r.err.contains("kite_debug_set"));
        QCOMPARE(r.out.contains("debug: KiteCommsThread::kite_debug_set"), verbose);
        // Finds lines in which no space comes before kite_debug_set. "debug:
        // KiteCommsThread::kite_debug_set" has one after the colon and does not match, so only a
        // raw line without the prefix would be found.
        QCOMPARE(r.out.split('\n').filter(QRegularExpression("^[^ ]*kite_debug_set")).isEmpty(), true);
    }

    // ------------------------------------------------------------ several units

    // `list` reads identities only; a unit another program holds is listed
    // busy and never reset or sent anything.
    void list_data()
    {
        QTest::addColumn<QStringList>("args");
        // The error decides the wording: LIBUSB_ERROR_BUSY is listed as busy, another failure such
        // as LIBUSB_ERROR_IO as not answering.
        QTest::addColumn<int>("claimError");  // of the unit on 1-7
        QTest::addColumn<QString>("out");
        QTest::newRow("text") << QStringList{"list"} << int(LIBUSB_ERROR_BUSY)
                              << "1-4.2     generation 2  running  LARK HDMI RX (1232)  123200418B\n"
                                 "1-5       generation 1  running  -  -\n"
                                 "1-6       generation 2  controller bootloader  -  -\n"
                                 "1-7       generation 2  busy  -  -\n";
        // A claim that fails otherwise is no reason to reset a unit only listed.
        QTest::newRow("a claim failing otherwise") << QStringList{"list", "--device", "1-7"} << int(LIBUSB_ERROR_IO)
                                                   << "1-7       generation 2  not answering  -  -\n";
        QTest::newRow("one port") << QStringList{"list", "--device", "1-5"} << int(LIBUSB_ERROR_BUSY)
                                  << "1-5       generation 1  running  -  -\n";
        // A serial without its revision letter matches the unit with any revision. With a letter
        // it must be the right one, so 123200418C lists nothing for a unit of revision B, and that
        // is still exit 0.
        QTest::newRow("one serial") << QStringList{"list", "--device", "123200418"} << int(LIBUSB_ERROR_BUSY)
                                    << "1-4.2     generation 2  running  LARK HDMI RX (1232)  123200418B\n";
        QTest::newRow("serial of another revision") << QStringList{"list", "--device", "123200418C"}
                                                    << int(LIBUSB_ERROR_BUSY) << "";
    }

    void list()
    {
        QFETCH(QStringList, args);
        QFETCH(int, claimError);
        QFETCH(QString, out);
        auto api = kemu::makeApiDevice(123200418, 2);
        auto busy = kemu::makeApiDevice(123200419, 2);
        auto kite = kemu::makeKiteDevice(1);
        auto dfu = kemu::makeDfuBootloader();
        api->setPort("1-4.2");
        kite->setPort("1-5");
        dfu->setPort("1-6");
        busy->setPort("1-7");
        busy->refuseClaims(true, claimError);
        // A kernel driver is detached for the look and given back after it.
        api->bindKernelDriver(1);
        // The first-generation unit has its driver on interface 0, the second-generation ones on
        // interface 1, and the checks after the run ask for the same numbers.
        kite->bindKernelDriver(0);
        busy->bindKernelDriver(1);
        // The elements of a braced list must have one type, so the pointers are converted to the
        // base class here.
        for (const auto &d : {std::shared_ptr<kemu::Device>(api), std::shared_ptr<kemu::Device>(kite), dfu,
                              std::shared_ptr<kemu::Device>(busy)})
            kemu::plug(d);
        const Result r = run(args);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, out);
        QVERIFY(api->kernelDriverBound(1));
        QVERIFY(kite->kernelDriverBound(0));
        QVERIFY(busy->kernelDriverBound(1));  // given back after the refused claim too
        // Identities only: leave pass-through and the identity, nothing else.
        for (const Bytes &frame : api->frames())
            QVERIFY2(frame[2] == 0x32 || frame[2] == 0x02, qPrintable(QString::number(frame[2], 16)));
        // Nothing may have been sent to the unit whose claim was refused, nor to the
        // first-generation one, which is listed without asking it anything.
        QVERIFY(busy->frames().empty());
        QVERIFY(kite->frames().empty());
        for (const kemu::UsbCall &call : kemu::calls())
            QVERIFY(call.function != "libusb_reset_device");
        // Every handle opened for the listing must be closed again, also that of the unit that
        // could not be claimed.
        QCOMPARE(kemu::openHandles(), 0);
    }

    // --all: the two units the package fits at once, each line led by its
    // port, the third skipped; on the real clock through the preloaded
    // emulator, as a user runs it.
    void upgradeAll()
    {
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}});
        QElapsedTimer timer;
        timer.start();
        // Each unit is described as kind, model and, if given, serial, with its port behind the @.
        // The third one names no serial and shows up with 123100044B in the output. It is a 1231
        // while the package serves only 1232.
        const EmulatedRun r = runEmulated(KITECTL_PATH, {"upgrade", package, "--all"},
                                          "api:1232:123200417@1-1,api:1232:123200418@1-2,api:1231@1-3",
                                          KITE_EMU_PATH, 120000);
        QVERIFY(r.finished);
        const QString &out = r.out;
        // Skipping a unit that the package does not serve is no failure, as long as the others
        // were upgraded.
        QVERIFY2(r.code == 0, qPrintable(r.err + out));
        for (const char *port : {"1-1", "1-2"}) {
            QVERIFY2(out.contains(QString("%1: controller: done\n").arg(port)), qPrintable(out));
            QVERIFY2(out.contains(QString("%1: upgrade complete\n").arg(port)), qPrintable(out));
        }
        QVERIFY2(out.contains("1-1       123200417B   upgraded   controller 1.6 -> 1.7\n"), qPrintable(out));
        QVERIFY2(out.contains("1-2       123200418B   upgraded   controller 1.6 -> 1.7\n"), qPrintable(out));
        QVERIFY2(out.contains("1-3       123100044B   skipped"), qPrintable(out));
        // The time is printed for information only and no limit is checked.
        qInfo("--all with two units took %lld ms", timer.elapsed());
    }

    // --all with every unit held by another process: none is touched, and
    // it is no package that fits none of them.
    void upgradeAllBusy()
    {
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}});
        auto a = kemu::makeApiDevice(LarkRx, 2);
        auto b = kemu::makeApiDevice(LarkRx + 1, 2);
        a->setPort("1-1");
        b->setPort("1-2");
        kemu::plug(a);
        kemu::plug(b);
        // Claims taken through a second UnitClaims object, in this same process, stand for the
        // other program. They must be in place before run(), as kitectl asks for its own at the
        // start.
        UnitClaims other;
        QVERIFY(other.take(UnitClaims::portKey("1-1"), "1-1", "", nullptr));
        QVERIFY(other.take(UnitClaims::portKey("1-2"), "1-2", "", nullptr));
        const Result r = run({"upgrade", package, "--all"});
        // Exit 1 and not 2: the request was in order, but no unit could be upgraded.
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("kitectl: no unit was upgraded (1-1 busy, 1-2 busy)\n"), qPrintable(r.err));
        QVERIFY2(!r.err.contains("fits none"), qPrintable(r.err));
        QVERIFY(a->frames().empty());
        QVERIFY(b->frames().empty());
        other.releaseAll();
    }

    // --all with a package that cannot be read: said once, before any unit
    // is driven, and never as a package that fits none of them.
    void upgradeAllUnreadablePackage_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("text") << false;
        QTest::newRow("json") << true;
    }

    void upgradeAllUnreadablePackage()
    {
        QFETCH(bool, json);
        // No test writes a file of this name into the folder, so reading it fails.
        QStringList args{"upgrade", dir.filePath("missing.bin"), "--all"};
        if (json)
            args << "--json";
        const EmulatedRun r =
            runEmulated(KITECTL_PATH, args, "api:1232:123200417@1-1,api:1232:123200418@1-2", KITE_EMU_PATH, 60000);
        QVERIFY(r.finished);
        const QString &out = r.out, &err = r.err;
        QCOMPARE(r.code, 2);
        // Two units are plugged in, so a message for each unit would be counted twice.
        QCOMPARE(err.count("kitectl: cannot read"), 1);
        QVERIFY2(!err.contains("fits none"), qPrintable(err));
        if (!json) {
            // In text mode stdout stays empty, and the remaining checks need the JSON events.
            QCOMPARE(out, QString());
            return;
        }
        QString problem;
        const QList<QJsonObject> events = jsonLines(out, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0]["event"].toString(), QString("result"));
        QCOMPARE(events[0]["outcome"].toString(), QString("refused"));
        QCOMPARE(events[0]["exitCode"].toInt(), 2);
        QVERIFY(events[0]["message"].toString().startsWith("cannot read"));
        // The error concerns the package and no unit, so the port is null.
        QVERIFY(events[0]["port"].isNull());
    }


    // --json: one event per line, the same run as the text reports.
    void upgradeJson_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QString>("outcome");
        // The package has one component, so one group of step events appears. Runs of progress are
        // folded by eventKinds(), which keeps the list independent of how often progress was
        // reported.
        QTest::newRow("upgraded") << "upgraded" << 0
                                  << QStringList{"plan", "step-start", "step-progress", "step-end", "return-wait",
                                                 "unit-back", "result"}
                                  << "upgraded";
        QTest::newRow("never back") << "not back" << 1
                                    << QStringList{"plan", "step-start", "step-progress", "step-end", "return-wait",
                                                   "unit-not-back", "result"}
                                    << "not back";
        QTest::newRow("other version read back") << "old version" << 1
                                                 << QStringList{"plan", "step-start", "step-progress", "step-end",
                                                                "return-wait", "unit-back", "result"}
                                                 << "other versions";
        QTest::newRow("upgraded, -v") << "verbose" << 0
                                      << QStringList{"plan", "step-start", "step-progress", "step-end", "return-wait",
                                                     "unit-back", "result"}
                                      << "upgraded";
        QTest::newRow("up to date") << "up to date" << 0 << QStringList{"plan", "result"} << "up to date";
        // A refusal comes before the plan, so the result is the only event.
        QTest::newRow("does not fit") << "other model" << 2 << QStringList{"result"} << "refused";
    }

    void upgradeJson()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        QFETCH(QStringList, kinds);
        QFETCH(QString, outcome);
        auto device = kemu::makeApiDevice(LarkRx, 2);
        device->setPort("1-4.2");
        if (situation == "not back")
            device->restartBackAfterMs = 1000000000u;
        kemu::plug(device);
        // Three values depend on the row: the model key, which must not be 1232 for the refusal;
        // the manifest's version, which equals the device's 1.6 for "up to date"; and the image,
        // which names 1.6 under a manifest of 1.7 for "old version".
        const QString package = writePackage(situation == "other model" ? "1234" : "1232", "A-Z",
                                             {{"xmega", situation == "up to date" ? "1.6" : "1.7",
                                               situation == "old version" ? versionedImage(5000, 9, "1.6") : controller}});
        QStringList args{"upgrade", package, "--json"};
        if (situation == "not back")
            args << "--return-wait" << "2";
        if (situation == "verbose")
            args << "-v";
        const Result r = run(args);
        QCOMPARE(r.code, code);
        // -v: the log between nothing of the JSON, and not in the result's message.
        if (situation == "verbose")
            QVERIFY2(r.err.contains("\nlog: "), qPrintable(r.err.left(500)));
        QString problem;
        const QList<QJsonObject> events = jsonLines(r.out, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(eventKinds(events), kinds);
        // Every event names the unit, including the result of a refusal, since the unit was
        // identified before the package was found not to fit.
        for (const QJsonObject &o : events) {
            QCOMPARE(o["port"].toString(), QString("1-4.2"));
            QCOMPARE(o["serial"].toString(), QString("123200417B"));
        }
        const QJsonObject result = events.last();
        QCOMPARE(result["outcome"].toString(), outcome);
        QCOMPARE(result["exitCode"].toInt(), code);
        // The message is what stderr told people, the stream JSON-free.
        if (code != 0)
            QVERIFY2(r.err.contains("kitectl: " + result["message"].toString()), qPrintable(r.err));
        else
            QCOMPARE(result["message"].toString(), QString());
        // All rows but the refusal begin with a plan. It lists the component even when there is
        // nothing to do and then has "runs" set to false.
        if (kinds.first() == "plan") {
            const QJsonArray steps = events.first()["steps"].toArray();
            QCOMPARE(steps.size(), 1);
            QCOMPARE(steps[0].toObject()["component"].toString(), QString("controller"));
            QCOMPARE(steps[0].toObject()["current"].toString(), QString("1.6"));
            QCOMPARE(steps[0].toObject()["runs"].toBool(), situation != "up to date");
            QCOMPARE(events.first()["model"].toInt(), 1232);
        }
        if (kinds.contains("step-end")) {
            QCOMPARE(result["written"].toArray(), QJsonArray{"controller"});
            QCOMPARE(result["notWritten"].toArray(), QJsonArray());
            // Progress rises to the image's size.
            qint64 last = -1;
            // Starting from -1 lets a first progress of 0 pass. Equal values are allowed but no
            // step back, and the last value must be 5000, the size of the controller's image.
            for (const QJsonObject &o : events) {
                if (o["event"] != "step-progress")
                    continue;
                QVERIFY(o["done"].toDouble() >= last);
                last = qint64(o["done"].toDouble());
            }
            QCOMPARE(last, qint64(5000));
        }
        if (situation == "upgraded") {
            QCOMPARE(result["versions"].toObject()["controller"].toString(), QString("1.7"));
            // The event before the result is "unit-back". It must say that the same unit returned,
            // and under which serial.
            const QJsonObject back = events[events.size() - 2];
            QVERIFY(back["sameUnit"].toBool());
            QCOMPARE(back["backSerial"].toString(), QString("123200417B"));
        }
        if (situation == "old version")
            QCOMPARE(events[events.size() - 2]["matches"].toObject()["controller"].toBool(), false);
    }

    // Errors before any unit is driven: one result line, the same exit.
    void upgradeJsonErrors_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("bad package") << "bad package" << 2 << "cannot read /nonexistent/p.bin";
        QTest::newRow("bad usage") << "bad usage" << 2 << "upgrade takes one package";
        QTest::newRow("no unit") << "no unit" << 1 << "no device found";
        QTest::newRow("no unit on the port asked for") << "no unit there" << 1 << "no unit matches --device 1-9";
        QTest::newRow("several units") << "several" << 2 << "2 units are plugged in:";
    }

    void upgradeJsonErrors()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        QFETCH(QString, message);
        if (situation == "several") {
            // Only the second unit is given a port, 1-5, and the last check looks for it in the
            // message. The first keeps the port it gets when it is plugged in.
            auto a = kemu::makeApiDevice(123200418, 2), b = kemu::makeApiDevice(123200419, 2);
            b->setPort("1-5");
            kemu::plug(a);
            kemu::plug(b);
        }
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}});
        QStringList args{"upgrade", situation == "bad package" ? "/nonexistent/p.bin" : package, "--json"};
        // A second package on the command line is the usage error here.
        if (situation == "bad usage")
            args << "second.bin";
        if (situation == "no unit")
            args << "--wait" << "1";
        if (situation == "no unit there")
            args << "--device" << "1-9" << "--wait" << "1";
        const Result r = run(args);
        QCOMPARE(r.code, code);
        QString problem;
        const QList<QJsonObject> events = jsonLines(r.out, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0]["event"].toString(), QString("result"));
        QCOMPARE(events[0]["exitCode"].toInt(), code);
        // The outcome follows the exit code: 2 means the request was turned down, 1 that it was
        // accepted but could not be done.
        QCOMPARE(events[0]["outcome"].toString(), QString(code == 2 ? "refused" : "failed"));
        QVERIFY2(events[0]["message"].toString().startsWith(message), qPrintable(events[0]["message"].toString()));
        QVERIFY(events[0]["port"].isNull());
        QVERIFY(events[0]["serial"].isNull());
        if (situation == "several")
            QVERIFY2(events[0]["message"].toString().contains("1-5"), qPrintable(events[0]["message"].toString()));
    }

    // --all --json: each unit's events carry its port and serial, one
    // summary last; on the real clock through the preloaded emulator.
    void upgradeAllJson()
    {
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}});
        // The same three units as in upgradeAll(): two that the package serves and one of another
        // model.
        const EmulatedRun r = runEmulated(KITECTL_PATH, {"upgrade", package, "--all", "--json"},
                                          "api:1232:123200417@1-1,api:1232:123200418@1-2,api:1231@1-3",
                                          KITE_EMU_PATH, 120000);
        QVERIFY(r.finished);
        const QString &out = r.out, &err = r.err;
        QVERIFY2(r.code == 0, qPrintable(err + out));
        QString problem;
        const QList<QJsonObject> events = jsonLines(out, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(!events.isEmpty());
        const QMap<QString, QString> serials{{"1-1", "123200417B"}, {"1-2", "123200418B"}, {"1-3", "123100044B"}};
        for (const QString &port : serials.keys()) {
            // Two units are upgraded at the same time and their lines may be mixed. Only the order
            // within one unit is fixed, so the events are sorted out by port before the kinds are
            // compared.
            QList<QJsonObject> own;
            for (const QJsonObject &o : events) {
                if (o["port"].toString() == port)
                    own << o;
            }
            for (const QJsonObject &o : own)
                QCOMPARE(o["serial"].toString(), serials[port]);
            const QStringList kinds = eventKinds(own);
            // The unit that does not fit gets a single event with the outcome "refused", while the
            // summary at the end calls it "skipped".
            if (port == "1-3") {
                QCOMPARE(kinds, QStringList{"result"});
                QCOMPARE(own.last()["outcome"].toString(), QString("refused"));
            } else {
                QCOMPARE(kinds, (QStringList{"plan", "step-start", "step-progress", "step-end", "return-wait",
                                             "unit-back", "result"}));
                QCOMPARE(own.last()["outcome"].toString(), QString("upgraded"));
            }
        }
        const QJsonObject summary = events.last();
        QCOMPARE(summary["event"].toString(), QString("summary"));
        QCOMPARE(summary["exitCode"].toInt(), 0);
        // The rows of the summary stand in the order of the ports, so index 0 is 1-1, index 1 is
        // 1-2 and index 2 is the skipped 1-3.
        const QJsonArray units = summary["units"].toArray();
        QCOMPARE(units.size(), 3);
        QCOMPARE(units[0].toObject()["result"].toString(), QString("upgraded"));
        QCOMPARE(units[1].toObject()["serial"].toString(), QString("123200418B"));
        const QJsonObject row = units[1].toObject()["components"].toArray()[0].toObject();
        QCOMPARE(row["old"].toString(), QString("1.6"));
        QCOMPARE(row["new"].toString(), QString("1.7"));
        QCOMPARE(units[2].toObject()["result"].toString(), QString("skipped"));
    }

    void infoJson()
    {
        auto a = kemu::makeApiDevice(LarkRx, 2);
        a->setPort("1-4.2");
        kemu::plug(a);
        const Result r = run({"info", "--json"});
        QCOMPARE(r.code, 0);
        // info prints one JSON object and no events, so the whole output is parsed at once and not
        // through jsonLines().
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
        QCOMPARE(o["port"].toString(), QString("1-4.2"));
        QCOMPARE(o["model"].toInt(), 1232);
        QCOMPARE(o["name"].toString(), QString("LARK HDMI RX"));
        QCOMPARE(o["serial"].toString(), QString("123200417B"));
        const QJsonObject v = o["versions"].toObject();
        QCOMPARE(v["controller"].toString(), QString("1.6"));
        QCOMPARE(v["videoProcessor"].toString(), QString("2.2.1"));
        QCOMPARE(v["radio2"].toString(), QString("2.1.3.4"));
        QCOMPARE(o["side"].toString(), QString("RX"));
        QCOMPARE(o["region"].toInt(), 1);
        QVERIFY(o["complete"].toBool());
        QCOMPARE(run({"upgrade", "p.bin", "--json"}).code, 2);
    }

    void listJson()
    {
        auto api = kemu::makeApiDevice(123200418, 2);
        api->setPort("1-4.2");
        kemu::plug(api);
        kemu::plug(kemu::makeKiteDevice(2));
        const Result r = run({"list", "--json"});
        QCOMPARE(r.code, 0);
        const QJsonArray units = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(units.size(), 2);
        // By port: the first-generation unit took 1-1.
        const QJsonObject first = units[1].toObject(), second = units[0].toObject();
        QCOMPARE(first["port"].toString(), QString("1-4.2"));
        QCOMPARE(first["generation"].toInt(), 2);
        QCOMPARE(first["state"].toString(), QString("running"));
        QCOMPARE(first["model"].toInt(), 1232);
        QCOMPARE(first["name"].toString(), QString("LARK HDMI RX"));
        QCOMPARE(first["serial"].toString(), QString("123200418B"));
        QCOMPARE(second["port"].toString(), QString("1-1"));
        QCOMPARE(second["generation"].toInt(), 1);
        // A first-generation unit does not name its model, and the listing gives null and no
        // guess.
        QVERIFY(second["model"].isNull());
        // Nothing there is no failure.
        kemu::reset();
        // On the emptied bus the answer is an empty array with exit 0, so a script can parse it
        // without a special case.
        const Result empty = run({"list", "--json"});
        QCOMPARE(empty.code, 0);
        QCOMPARE(QJsonDocument::fromJson(empty.out.toUtf8()).array().size(), 0);
    }

    // Several units: without --device nothing is done to any; with it only
    // the chosen one is driven (by port the others are not even opened).
    void choosing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        // Empty where no unit is shown; choosing() then skips the check of the serial.
        QTest::addColumn<QString>("serial");  // of the unit `info` shows
        QTest::addColumn<QString>("error");
        QTest::newRow("none chosen") << QStringList{"info"} << 2 << ""
                                     << "kitectl: 2 units are plugged in:\n"
                                        "  1-4.2     generation 2  running  LARK HDMI RX (1232)  123200418B\n"
                                        "  1-5       generation 2  running  LARK HDMI RX (1232)  123200419B\n"
                                        "kitectl: choose one with --device PORT or --device SERIAL (as kitectl "
                                        "list prints them)\n";
        QTest::newRow("by port") << QStringList{"info", "--device", "1-5"} << 0 << "123200419B" << "";
        QTest::newRow("by serial") << QStringList{"info", "--device", "123200419"} << 0 << "123200419B" << "";
        QTest::newRow("by serial and revision") << QStringList{"info", "--device", "123200419B"} << 0 << "123200419B"
                                                << "";
        QTest::newRow("no such port") << QStringList{"info", "--device", "1-9", "--wait", "2"} << 1 << ""
                                      << "kitectl: no unit matches --device 1-9\n";
        QTest::newRow("no such serial") << QStringList{"info", "--device", "123200420", "--wait", "2"} << 1 << ""
                                        << "kitectl: no unit matches --device 123200420\n";
        QTest::newRow("not a unit") << QStringList{"info", "--device", "1-4.x"} << 2 << ""
                                    << "kitectl: --device takes a port such as 1-4.2 or a serial number, not 1-4.x\n"
                                       "Try 'kitectl --help'.\n";
    }

    void choosing()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, serial);
        QFETCH(QString, error);
        auto a = kemu::makeApiDevice(123200418, 2);
        auto b = kemu::makeApiDevice(123200419, 2);
        a->setPort("1-4.2");
        b->setPort("1-5");
        kemu::plug(a);
        kemu::plug(b);
        const Result r = run(args);
        QCOMPARE(r.code, code);
        // Three forms of stderr: on success only the waiting line, after a search without a match
        // that line and the error, and on exit 2 the error alone.
        QCOMPARE(r.err, code == 0 ? Waiting : code == 1 ? Waiting + error : error);
        if (!serial.isEmpty())
            QVERIFY2(r.out.contains("serial: " + serial + "\n"), qPrintable(r.out));
        // The unit not chosen: by port never opened, else identified at most.
        for (const Bytes &frame : a->frames())
            QVERIFY2(frame[2] == 0x32 || frame[2] == 0x02, qPrintable(QString::number(frame[2], 16)));
        // The list is searched for a whole argument, so this holds only for the row that chooses
        // port 1-5. There the other unit must not have received even the question for its
        // identity.
        if (args.contains("1-5"))
            QVERIFY(a->frames().empty());
        // When no unit was chosen or found, the second one too may have been asked for its
        // identity at most.
        if (code != 0) {
            for (const Bytes &frame : b->frames())
                QVERIFY(frame[2] == 0x32 || frame[2] == 0x02);
        }
    }

    // The upgraded unit never comes back while another one appears: that
    // one is not "back", and it is left alone.
    void anotherUnitIsNotBack()
    {
        auto a = kemu::makeApiDevice(LarkRx, 2);
        a->restartBackAfterMs = 1000000000u;
        kemu::plug(a);
        auto b = kemu::makeApiDevice(123200499, 2);
        // This unit already has the version the package installs. If it were taken for the
        // upgraded one, the check of versions would pass and the run would be reported as
        // complete.
        b->controllerVersion = {1, 7};
        b->setPort("1-5");
        // The second unit is plugged in 500 ms after the first has left the bus, which is in the
        // middle of the wait for its return. The inner lambda holds its own copy of the pointer,
        // as it runs later.
        const int watcher = kemu::watchBus([&](const kemu::BusChange &change) {
            if (change.device == a && !change.arrived)
                kemu::at(500, [b] { kemu::plug(b); });
        });
        const QString package = writePackage("1232", "A-Z", {{"xmega", "1.7", controller}});
        const Result r = run({"upgrade", package, "--return-wait", "3"});
        // The watcher refers to local variables and must be removed before they go.
        kemu::unwatchBus(watcher);
        // Without this the test could pass although the second unit never appeared.
        QVERIFY(b->plugged());
        QCOMPARE(r.code, 1);
        QVERIFY2(!r.out.contains("upgrade complete"), qPrintable(r.out));
        kemu::Lock lock;
        // No write, no restart and no change into upgrade mode: at most it was asked who it is.
        QCOMPARE(b->controllerWrite.starts, 0);
        QCOMPARE(b->restarts, 0);
        QCOMPARE(b->upgradeModes, 0);
        for (const Bytes &frame : b->frames())
            QVERIFY2(frame[2] == 0x32 || frame[2] == 0x02, qPrintable(QString::number(frame[2], 16)));
    }

    // The tool is given the bootloader on the unit's port, also when
    // another one is on the bus; the unit comes back on that port, also
    // when no port was chosen and another unit is plugged in meanwhile.
    void bootloaderOfTheUnit_data()
    {
        QTest::addColumn<bool>("another");
        QTest::addColumn<bool>("chosen");
        QTest::newRow("alone") << false << true;
        QTest::newRow("beside another bootloader") << true << true;
        QTest::newRow("not chosen, another unit plugged in during the flash") << false << false;
    }

    void bootloaderOfTheUnit()
    {
        QFETCH(bool, another);
        QFETCH(bool, chosen);
        auto bootloader = kemu::makeDfuBootloader();
        bootloader->setPort("2-3");
        kemu::plug(bootloader);
        auto other = kemu::makeDfuBootloader();
        if (another)
            kemu::plug(other);
        auto device = kemu::makeApiDevice(91500042, 1);
        // Already at the package's version: taken for the unit, it would pass.
        auto intruder = kemu::makeApiDevice(91500043, 1);
        intruder->controllerVersion = {1, 7};
        intruder->setPort("2-4");
        const QString calls = dir.filePath("utils/calls.log");
        std::function<void()> watch = [&]() {
            QFile log(calls);
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains("start")) {
                device->controllerVersion = {1, 7};
                if (!chosen)
                    kemu::plug(intruder);
                // The unit returns on the bootloader's port. Without a chosen port it takes 4000
                // ms, so the intruder, plugged in just before, is on the bus first and alone for a
                // while.
                kemu::comeBackAs(bootloader, device, chosen ? 100 : 4000);
                return;
            }
            kemu::at(200, watch);
        };
        {
            kemu::Lock lock;
            kemu::at(200, watch);
        }
        const QByteArray hex = ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
        const QString package = writePackage("915", "@-Z", {{"xmega", "1.7", hex}});
        QStringList args{"upgrade", package, "--model", "915"};
        if (chosen)
            args << "--device" << "2-3";
        const Result r = run(args);
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out.right(600)));
        QCOMPARE(device->port(), std::string("2-3"));
        QVERIFY(intruder->frames().empty());
        QFile targets(dir.filePath("utils/targets.log"));
        QVERIFY(targets.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = targets.readAll().split('\n');
        // The script writes one line for each of its three calls, and the split adds an empty
        // piece behind the last line end, which makes four.
        QCOMPARE(lines.size(), 4);  // erase, flash, start
        // The target names the chip and behind it the bus and the address, and the 2 is the bus of
        // port 2-3. The address itself is not checked, but the next two lines require that all
        // three calls went to the same one.
        QVERIFY2(lines[0].startsWith("atxmega128a4u:2,"), lines[0].constData());
        QCOMPARE(lines[1], lines[0]);
        QCOMPARE(lines[2], lines[0]);
        // The second bootloader must stay untouched; in the rows that do not plug it in this holds
        // anyway.
        QVERIFY(other->frames().empty());
    }

    // A unit claimed by another process is not driven, and it says so.
    void unitInUse()
    {
        auto a = kemu::makeApiDevice(LarkRx, 2);
        a->setPort("1-4.2");
        kemu::plug(a);
        UnitClaims other;
        // The claim is made in this process, so the message has to name this process's own number.
        // The serial in the message comes from the claim, as the unit itself is not asked.
        QVERIFY(other.take(UnitClaims::portKey("1-4.2"), "1-4.2", "123200417B", nullptr));
        for (const QStringList &args : {QStringList{"info"}, QStringList{"info", "--device", "1-4.2"}}) {
            const Result r = run(args);
            QCOMPARE(r.code, 1);
            QCOMPARE(r.err, Waiting + QString("kitectl: unit 1-4.2 (serial 123200417B) is in use by process %1\n")
                                          .arg(QCoreApplication::applicationPid()));
            QVERIFY(a->frames().empty());
        }
        const Result listed = run({"list"});
        // The listing shows the serial from the claim too, but no model, since the claim does not
        // hold one.
        QCOMPARE(listed.out, QString("1-4.2     generation 2  busy  -  123200417B\n"));
        other.releaseAll();
        {
            // A lock on the unit's file that names no process: another program's.
            const QDir claims(QString::fromStdString(UnitClaims::directory()));
            // The file is still there after the claims were released; only the lock on it is gone.
            const QStringList files = claims.entryList({"*port*1-4.2*"}, QDir::Files);
            QCOMPARE(files.size(), 1);
            const QByteArray path = QFile::encodeName(claims.filePath(files.first()));
            // O_TRUNC empties the file, so nothing in it tells who holds the unit.
            const int fd = ::open(path.constData(), O_RDWR | O_TRUNC);
            // A flock belongs to the open file and not to the process, so this lock also keeps out
            // kitectl, which opens the same file again within this process.
            QVERIFY(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0);
            const Result r = run({"info", "--device", "1-4.2"});
            ::close(fd);
            // The lock ended with the close above, before the first check, so a failing check
            // cannot leave the unit locked.
            QCOMPARE(r.code, 1);
            QCOMPARE(r.err, Waiting + "kitectl: unit 1-4.2 is held by another program\n");
            QVERIFY(a->frames().empty());
        }
        // Once nobody holds the lock the unit can be used again, although the file remains.
        QCOMPARE(run({"info", "--device", "1-4.2"}).code, 0);
    }
};

QTEST_GUILESS_MAIN(TestKitectl)
#include "tst_kitectl.moc"
