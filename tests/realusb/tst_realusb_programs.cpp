// The programs as they are built, on the system's real libusb: KiteManager
// finds each identity of the product line behind usbdevfs, kitectl names
// the units by port and two kitectl processes upgrade two units at once,
// and nvkite-info reads a first-generation device and writes one of its
// storage cells through libnv_kite.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include "api_device.h"
#include "firmwarefiles.h"
#include "kite_device.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "realusb.h"

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A controller image of its own for each seed, naming its version for the
// emulated controller.
QByteArray controllerImage(int seed, const QByteArray &version)
{
    QByteArray data(3000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 13 + seed * 7) % 241);
    const QByteArray marker = kemu::VersionMarker + version + "\n";
    data.replace(16, marker.size(), marker);
    return data;
}

// A package for the LARK HDMI RX (1232) with just this controller image.
bool writeControllerPackage(const QString &path, const QByteArray &image, const QByteArray &version)
{
    QJsonObject xmega{{"version", QString::fromLatin1(version)}, {"filename", "xmega.img"}};
    QJsonObject root{{"packagetype", "upgrade"}, {"packageversion", "4.2.0"},
                     {"1232", QJsonObject{{"A-Z", QJsonObject{{"xmega", xmega}}}}}};
    PackageEntry manifest, entry;
    manifest.name = "packageinfo.json";
    manifest.data = QJsonDocument(root).toJson();
    entry.name = "xmega.img";
    entry.data = image;
    QByteArray file;
    QFile f(path);
    return buildPackage(defaultPackagePassphrase(), {manifest, entry}, file, 1, 1) && f.open(QIODevice::WriteOnly)
           && f.write(file) == file.size();
}

}  // namespace

class TestRealUsbPrograms : public QObject
{
    Q_OBJECT

private:
    kemu::UsbdevfsBus *bus = nullptr;
    QTemporaryDir dir;

    // The testbed and the preload reach the programs through the
    // environment; settings go to a folder of the test's own.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        return env;
    }

    ProgramRun nvkiteInfo(const QStringList &args) { return runProgram(NVKITE_INFO_PATH, args, environment()); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        KITE_OPEN_REAL_BUS(bus);
        bus->removeAtExit(dir.path().toStdString());
    }

    void init() { bus->reset(); }

    void cleanup()
    {
        QVERIFY2(kemu::misuses().empty(), joined(kemu::misuses()).c_str());
        bus->reset();
    }

    void kiteManagerFindsEachIdentity_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("interface");
        QTest::newRow("second generation") << "api" << QByteArray("Connection Status - Connected to Lumetra device.\n")
                                           << 1;
        QTest::newRow("second generation, kernel driver bound")
            << "api+driver" << QByteArray("Connection Status - Connected to Lumetra device.\n") << 1;
        QTest::newRow("first generation") << "kite"
                                          << QByteArray("Connection Status - Connected to Lumetra device via Radio 1.\n")
                                          << 0;
        QTest::newRow("controller bootloader")
            << "dfu" << QByteArray("Connection Status - Connected to Lumetra device via bootloader.\n") << -1;
    }

    void kiteManagerFindsEachIdentity()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, line);
        QFETCH(int, interface);
        std::shared_ptr<kemu::Device> device;
        if (kind.startsWith("api"))
            device = kemu::makeApiDevice(123200417, 2);
        else if (kind == "kite")
            device = kemu::makeKiteDevice(1);
        else
            device = kemu::makeDfuBootloader();
        if (kind.endsWith("+driver"))
            bus->bindKernelDriver(device, interface, "cdc_acm");
        kemu::plug(device);
        QVERIFY(bus->settle());

        const QString log = dir.filePath(kind + ".log");
        QProcess p;
        p.setProcessEnvironment(environment());
        // Its errors are passed on as they come, and kept: the terminate()
        // below leaves no exit code that could tell of a sanitizer report.
        p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        QByteArray errors;
        connect(&p, &QProcess::readyReadStandardError, &p, [&p, &errors] {
            const QByteArray more = p.readAllStandardError();
            std::fwrite(more.constData(), 1, size_t(more.size()), stderr);
            errors += more;
        });
        p.start(KITE_MANAGER_PATH, {"--log-file", log});
        QVERIFY(p.waitForStarted(RealUsbWait));
        QVERIFY2(waitUntil([&] { return fileBytes(log).contains(line); }), fileBytes(log).constData());
        QCOMPARE(p.state(), QProcess::Running);
        const auto requests = bus->requests(device);
        if (interface >= 0) {
            QVERIFY2(countOf(requests, "claim " + std::to_string(interface)) >= 1, joined(requests).c_str());
            QCOMPARE(countOf(requests, "claim " + std::to_string(1 - interface)), 0);
            QCOMPARE(bus->claimed(device), std::vector<int>{interface});
            // A bound kernel driver is detached before the claim.
            const std::string claim = "claim " + std::to_string(interface);
            const std::string detach = "detach " + std::to_string(interface);
            const auto firstClaim = std::find(requests.begin(), requests.end(), claim);
            if (kind.endsWith("+driver"))
                QVERIFY2(std::find(requests.begin(), firstClaim, detach) != firstClaim, joined(requests).c_str());
            else
                QCOMPARE(countOf(requests, detach), 0);
        } else {
            // It has the second-generation ids, so every pass tries it on
            // interface 1 (which it lacks), resets it and closes it again.
            QVERIFY2(countOf(requests, "claim 1: no such interface") >= 1, joined(requests).c_str());
            QCOMPARE(countOf(requests, "claim 1: no such interface"), countOf(requests, "reset"));
            QVERIFY(bus->claimed(device).empty());
        }
        p.terminate();
        QVERIFY(p.waitForFinished(RealUsbWait));
        QVERIFY2(!errors.contains("Sanitizer"), "the program's errors above carry a sanitizer report");
        QVERIFY(waitUntil([&] { return bus->openFiles(device) == 0; }));
    }

    // The real libusb reads each unit's port from the testbed, behind hubs
    // too (the port numbers come from the chain of parent devices): kitectl
    // list names them by port, and --device drives only the one chosen.
    void unitsByPort()
    {
        auto api = kemu::makeApiDevice(123200417, 2);
        auto other = kemu::makeApiDevice(123200418, 2);
        auto kite = kemu::makeKiteDevice(1);
        api->setPort("1-4.2");
        other->setPort("1-5");
        kite->setPort("1-6.1.3");
        for (const auto &d : {std::shared_ptr<kemu::Device>(api), std::shared_ptr<kemu::Device>(other),
                              std::shared_ptr<kemu::Device>(kite)})
            kemu::plug(d);
        QVERIFY(bus->settle());
        QProcessEnvironment env = environment();
        env.insert("XDG_RUNTIME_DIR", dir.path());
        const ProgramRun listed = runProgram(KITECTL_PATH, {"list"}, env);
        QCOMPARE(listed.status, 0);
        QCOMPARE(listed.out, QByteArray("1-4.2     generation 2  running  LARK HDMI RX (1232)  123200417B\n"
                                        "1-5       generation 2  running  LARK HDMI RX (1232)  123200418B\n"
                                        "1-6.1.3   generation 1  running  -  -\n"));
        QCOMPARE(runProgram(KITECTL_PATH, {"info"}, env).status, 2);
        bus->clearRequests(api);
        const ProgramRun info = runProgram(KITECTL_PATH, {"info", "--device", "1-5"}, env);
        QVERIFY2(info.status == 0, info.err.constData());
        QVERIFY(info.out.contains("serial: 123200418B\n"));
        QCOMPARE(countOf(bus->requests(api), "open"), 0);
        bus->clearRequests(other);
        const ProgramRun behindHub = runProgram(KITECTL_PATH, {"list", "--device", "1-4.2"}, env);
        QCOMPARE(behindHub.status, 0);
        QCOMPARE(behindHub.out, QByteArray("1-4.2     generation 2  running  LARK HDMI RX (1232)  123200417B\n"));
        QCOMPARE(countOf(bus->requests(other), "open"), 0);
        QCOMPARE(countOf(bus->requests(api), "reset"), 0);
        QCOMPARE(countOf(bus->requests(kite), "reset"), 0);

        // The hubs go with the last unit behind them: a unit can take the
        // hub's port itself.
        kemu::unplug(api);
        kemu::unplug(kite);
        QVERIFY(bus->settle());
        api->setPort("1-4");
        kemu::plug(api);
        QVERIFY(bus->settle());
        const ProgramRun again = runProgram(KITECTL_PATH, {"list"}, env);
        QCOMPARE(again.status, 0);
        QCOMPARE(again.out, QByteArray("1-4       generation 2  running  LARK HDMI RX (1232)  123200417B\n"
                                       "1-5       generation 2  running  LARK HDMI RX (1232)  123200418B\n"));
    }

    // Two kitectl processes, each with --device on its own unit, at once:
    // the second starts right after the first has stamped its restart and
    // is not held back by that stamp (a copy that would take any unit is),
    // each unit gets exactly its own image, and neither is reset.
    void twoUpgradesAtOnce()
    {
        const QString packageA = dir.filePath("a.bin"), packageB = dir.filePath("b.bin");
        const QByteArray imageA = controllerImage(1, "1.7"), imageB = controllerImage(2, "1.8");
        QVERIFY(writeControllerPackage(packageA, imageA, "1.7"));
        QVERIFY(writeControllerPackage(packageB, imageB, "1.8"));
        QProcessEnvironment env = environment();
        env.insert("XDG_RUNTIME_DIR", dir.path());
        // The restart stamp's segment is keyed by the temporary folder:
        // one of the test's own, shared by both processes.
        env.insert("TMPDIR", dir.path());
        // Two units at 1.6 that come back from a restart after 1 s.
        auto plugUnits = [this] {
            auto a = kemu::makeApiDevice(123200417, 2);
            auto b = kemu::makeApiDevice(123200418, 2);
            a->setPort("1-4.2");
            b->setPort("1-5");
            for (const auto &unit : {a, b}) {
                {
                    kemu::Lock lock;
                    unit->restartBackAfterMs = 1000;
                }
                kemu::plug(unit);
            }
            return std::make_pair(a, b);
        };
        // Generous: the machine may be busy with other tests.
        const int wait = 120000;
        auto upgrade = [&](const QString &package, const char *port) {
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(env);
            p->start(KITECTL_PATH, {"upgrade", package, "--device", port});
            return p;
        };

        // One alone, for the time it takes; the other unit is not opened.
        auto [a, b] = plugUnits();
        QVERIFY(bus->settle());
        QElapsedTimer timer;
        timer.start();
        auto alone = upgrade(packageA, "1-4.2");
        QVERIFY(waitUntil([&] { return alone->state() == QProcess::NotRunning; }, wait));
        const qint64 aloneMs = timer.elapsed();
        QVERIFY2(alone->exitCode() == 0, alone->readAllStandardError().constData());
        QCOMPARE(countOf(bus->requests(b), "open"), 0);
        kemu::unplug(a);
        kemu::unplug(b);
        QVERIFY(bus->settle());

        std::tie(a, b) = plugUnits();
        QVERIFY(bus->settle());
        timer.restart();
        auto first = upgrade(packageA, "1-4.2");
        // Its restart follows its stamp at once.
        QVERIFY(waitUntil([&] {
            kemu::Lock lock;
            return a->restarts > 0 || first->state() == QProcess::NotRunning;
        }, wait));
        QCOMPARE(first->state(), QProcess::Running);
        const qint64 secondStart = timer.elapsed();
        auto second = upgrade(packageB, "1-5");
        qint64 firstMs = -1, secondMs = -1;
        QVERIFY(waitUntil([&] {
            if (firstMs < 0 && first->state() == QProcess::NotRunning)
                firstMs = timer.elapsed();
            if (secondMs < 0 && second->state() == QProcess::NotRunning)
                secondMs = timer.elapsed() - secondStart;
            return firstMs >= 0 && secondMs >= 0;
        }, wait));
        const QByteArray firstOut = first->readAllStandardOutput(), secondOut = second->readAllStandardOutput();
        QVERIFY2(first->exitCode() == 0, (firstOut + first->readAllStandardError()).constData());
        QVERIFY2(second->exitCode() == 0, (secondOut + second->readAllStandardError()).constData());
        QVERIFY2(firstOut.contains("controller      1.6 -> 1.7  upgrade\n"), firstOut.constData());
        QVERIFY2(secondOut.contains("controller      1.6 -> 1.8  upgrade\n"), secondOut.constData());
        qInfo("one alone %lld ms; together: the first %lld ms, the second %lld ms (started %lld ms later)", aloneMs,
              firstMs, secondMs, secondStart);
        // Held back, the second would open its unit only once the stamp is
        // 13 s old: about twice one alone's time.  Side by side, each takes
        // about as long as one alone.
        QVERIFY2(secondMs < aloneMs * 3 / 2, qPrintable(QString("%1 ms, one alone %2 ms").arg(secondMs).arg(aloneMs)));
        QVERIFY2(firstMs < aloneMs * 3 / 2, qPrintable(QString("%1 ms, one alone %2 ms").arg(firstMs).arg(aloneMs)));

        kemu::Lock lock;
        for (const auto &[unit, image] : {std::make_pair(a, imageA), std::make_pair(b, imageB)}) {
            QCOMPARE(unit->controllerWrite.starts, 1);
            QVERIFY(unit->controllerWrite.ended);
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(unit->controllerWrite.data.data()),
                                int(unit->controllerWrite.data.size())),
                     image);
            QCOMPARE(unit->videoProcessorWrite.starts + unit->usbDriverWrite.starts, 0);
            QCOMPARE(unit->restarts, 1);
            QCOMPARE(countOf(bus->requests(unit), "reset"), 0);
        }
    }

    void nvkiteInfoIdentityAndCell()
    {
        auto device = kemu::makeKiteDevice(2);
        {
            kemu::Lock lock;
            device->radio.appVersion = {{4, 12, 250}};
            device->radio.macVersion = {{1, 0, 3, 77}};
            device->radio.signature = "NORVANE KITE";
            const QByteArray serial = "SN-100234";
            std::copy(serial.begin(), serial.end(), device->radio.serial.begin());
        }
        kemu::plug(device);
        QVERIFY(bus->settle());

        ProgramRun r = nvkiteInfo({});
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, QByteArray("side: RX\napplication: 4.12.250\nmac: 1.0.3.77\nserial: SN-100234\n"
                                   "signature: NORVANE KITE\n"));

        r = nvkiteInfo({"set", "beef", "ff00a5"});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, QByteArray("cell beef: 3 bytes written\n"));
        kemu::Lock lock;
        QVERIFY(device->radio.cells[0xBEEF] == (kemu::Bytes{0xFF, 0x00, 0xA5}));
        // Each run claimed interface 0 and gave it back before closing.
        std::vector<std::string> requests = bus->requests(device);
        // Timed-out reads (the library drains the pipe before each command).
        requests.erase(std::remove(requests.begin(), requests.end(), "discard"), requests.end());
        QCOMPARE(QString::fromStdString(joined(requests)),
                 QString("open; claim 0; release 0; close; open; claim 0; release 0; close"));
    }
};

KITE_REAL_USB_MAIN(TestRealUsbPrograms, QCoreApplication)
#include "tst_realusb_programs.moc"
