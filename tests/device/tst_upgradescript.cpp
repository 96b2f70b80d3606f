// The Radio 1 loader and Storage scripts: how a text reads, and the scripts
// run on the emulated radio on both roads, with the cells, restarts, log
// lines, progress and results they leave.
#include "emulatorteardown.h"
#include "radiobench.h"
#include "upgradescript.h"

#include <QtTest>

Q_DECLARE_METATYPE(Road)

namespace {

QString describe(const ScriptLine &line)
{
    auto list = [](const QVector<uint16_t> &ids) {
        QStringList parts;
        for (uint16_t id : ids)
            parts << QString::number(id);
        return parts.join(',');
    };
    switch (line.kind) {
    case ScriptLine::Restore:
        return "restore";
    case ScriptLine::Restart:
        return "restart";
    case ScriptLine::Read:
        return "read " + list(line.ids);
    case ScriptLine::WriteBack:
        return "writeback " + list(line.ids);
    case ScriptLine::UpgradeApp:
        return "app";
    case ScriptLine::Cell: {
        QStringList bytes;
        for (char b : line.bytes)
            bytes << QString::number(uint8_t(b));
        return QString("cell %1: %2").arg(line.cell).arg(bytes.join(','));
    }
    default:
        return "-";
    }
}

// Positions of the radio requests with these codes among all radio requests.
QList<int> positions(const Bench &bench, std::initializer_list<int> codes)
{
    QList<int> at;
    int i = 0;
    for (const Bytes &f : bench.device->frames()) {
        if (f[0] != 0xAA)
            continue;
        if (std::find(codes.begin(), codes.end(), f[2]) != codes.end())
            at << i;
        ++i;
    }
    return at;
}

const int StorageSet = 0x8B, StorageGet = 0xD2, UpgradeCompleted = 0x8F;

const QByteArray StorageScript = "[storage]\r\n"
                                 "; keep the calibration\r\n"
                                 "StorageRead = 10 , 11 ,x\r\n"
                                 "amimonrestore=\r\n"
                                 "300=1,2,256\r\n"
                                 "storagewriteback=11,12\r\n"
                                 "amimonrestart=\r\n";

// The two roads a script takes, each as a data row.
void bothRoads()
{
    QTest::addColumn<Road>("road");
    QTest::newRow("first generation") << Direct;
    QTest::newRow("through the pass-through") << PassThrough;
}

// A receiver on that road: a first-generation one, or a controller with the
// radio behind its pass-through.
Bench receiverOn(Road road)
{
    return Bench(road, road == Direct ? 624 : 1232, 2);
}

}  // namespace

class TestUpgradeScript : public QObject {
    Q_OBJECT

private slots:
    void init() { kemu::reset(); }
    void cleanup() { KEMU_TEARDOWN(); }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("ids in mixed case with spaces and a word")
            << QByteArray("StorageRead = 10 , 11 ,x") << QStringList{"read 10,11"};
        QTest::newRow("cell bytes truncated to 8 bits") << QByteArray("300=1,2,256") << QStringList{"cell 300: 1,2,0"};
        QTest::newRow("cell ids truncated to 16 bits") << QByteArray("storagewriteback=65537,7")
                                                       << QStringList{"writeback 1,7"};
        QTest::newRow("headers, comments and bare directives do nothing")
            << QByteArray("[Storage]=1\n;amimonrestore=\namimonrestart\n=5") << QStringList{"-", "-", "-", "-"};
        QTest::newRow("every line end") << QByteArray("amimonrestore=\r\namimonrestart=\n\rupgradeapp=\r7=1\n8=2")
                                        << QStringList{"restore", "restart", "app", "cell 7: 1", "cell 8: 2"};
        QTest::newRow("keys without regard to case, values beyond the second field ignored")
            << QByteArray("UPGRADEAPP=1=2\nAmimonRestore=") << QStringList{"app", "restore"};
        QTest::newRow("a cell beyond 65535 is no cell") << QByteArray("70000=1") << QStringList{"-"};
        QTest::newRow("a cell line without a byte") << QByteArray("12=x,y") << QStringList{"cell 12: "};
        QTest::newRow("the text ends at the first NUL")
            << QByteArray("amimonrestore=\n\0upgradeapp=", 27) << QStringList{"restore", "-"};
        QTest::newRow("empty") << QByteArray() << QStringList{};
    }

    void parse()
    {
        QFETCH(QByteArray, script);
        QFETCH(QStringList, lines);
        QStringList got;
        for (const ScriptLine &line : parseUpgradeScript(script))
            got << describe(line);
        QCOMPARE(got, lines);
    }

    void storageScript_data()
    {
        bothRoads();
    }

    // Saved cells, the factory restore, a cell line and a write-back of a
    // saved and an unsaved cell, then the radio restarted.
    void storageScript()
    {
        QFETCH(Road, road);
        Bench bench = receiverOn(road);
        {
            kemu::Lock lock;
            bench.radio->cells = {{10, {0xA1}}, {11, {0xB1, 0xB2}}, {12, {0xC1}}};
            bench.radio->factoryCells = {{10, {0xF0}}};
        }
        QVERIFY(bench.connect());
        Progress progress;
        UpgradeScriptRunner runner(bench.link, bench.commands, bench.radioLink, bench.log);
        QCOMPARE(runner.upgradeStorage(&StorageScript, progress), 0);

        kemu::Lock lock;
        using Cells = std::map<uint16_t, Bytes>;
        QVERIFY(bench.radio->cells == (Cells{{10, {0xF0}}, {11, {0xB1, 0xB2}}, {300, {1, 2, 0}}}));
        QCOMPARE(bench.radio->restarts, std::vector<uint8_t>{0xFF});
        QCOMPARE(bench.log.lines.filter("failed"), QStringList{});
        const qint64 length = StorageScript.size();
        QCOMPARE(progress.reports.first(), qMakePair(qint64(0), length));
        QCOMPARE(progress.reports.last(), qMakePair(length, length));
        QCOMPARE(progress.reports.size(), 2 + 8);  // eight lines, the last one empty
        QVERIFY(bench.passThroughOff());
        QVERIFY(bench.link.isConnected());
    }

    void storageFailures_data()
    {
        QTest::addColumn<Road>("road");
        QTest::addColumn<int>("result");
        QTest::newRow("first generation: the last action's failure") << Direct << 1;
        QTest::newRow("through the pass-through: the same") << PassThrough << 1;
    }

    void storageFailures()
    {
        QFETCH(Road, road);
        QFETCH(int, result);
        Bench bench = receiverOn(road);
        bench.device->addFault(fault(FaultKind::Nak, StorageSet));
        QVERIFY(bench.connect());
        Progress progress;
        UpgradeScriptRunner runner(bench.link, bench.commands, bench.radioLink, bench.log);
        const QByteArray script = "storageread=5\n300=1\n301=2\n";
        const int rc = runner.upgradeStorage(&script, progress);
        QCOMPARE(rc != 0, result != 0);
        // Each failing write logged, tried again and logged again; the
        // read that found nothing is no failure.
        QCOMPARE(bench.log.lines.filter("failed"),
                 (QStringList{"Storage Upgrade Status - \"kite_storage_set(300)\": failed\n",
                              "Storage Upgrade Status - \"kite_storage_set(300)\": failed\n",
                              "Storage Upgrade Status - \"kite_storage_set(301)\": failed\n",
                              "Storage Upgrade Status - \"kite_storage_set(301)\": failed\n"}));
        QCOMPARE(bench.radioFrames(StorageSet), 4);
        QVERIFY(bench.passThroughOff());
    }

    void storageCancel_data()
    {
        bothRoads();
    }

    // A cancel stops the script after the current line and fails the step
    // on both roads.
    void storageCancel()
    {
        QFETCH(Road, road);
        Bench bench = receiverOn(road);
        QVERIFY(bench.connect());
        Progress progress;
        progress.cancel = true;
        UpgradeScriptRunner runner(bench.link, bench.commands, bench.radioLink, bench.log);
        const QByteArray script = "300=1\n301=2\n302=3\n";
        QVERIFY(runner.upgradeStorage(&script, progress) != 0);
        QCOMPARE(bench.radioFrames(StorageSet), 1);
        QVERIFY(bench.passThroughOff());
    }

    void radio1Script_data()
    {
        QTest::addColumn<Road>("road");
        QTest::addColumn<QByteArray>("loader");
        QTest::addColumn<QList<int>>("order");  // positions of get, set and completed among the radio requests
        QTest::addColumn<QList<int>>("completedAfter");  // which of them come after the image
        for (Road road : {Direct, PassThrough}) {
            const char *name = road == Direct ? "first generation" : "through the pass-through";
            QTest::newRow(QByteArray(name) + ", no loader") << road << QByteArray() << QList<int>{} << QList<int>{};
            QTest::newRow(QByteArray(name) + ", no upgradeapp line: the image after the script")
                << road << QByteArray("storageread=10\nstoragewriteback=10\n") << QList<int>{StorageGet, StorageSet}
                << QList<int>{};
            QTest::newRow(QByteArray(name) + ", the image where the script says")
                << road << QByteArray("storageread=10\nupgradeapp=\nstoragewriteback=10\n")
                << QList<int>{StorageGet, StorageSet} << QList<int>{StorageSet};
        }
    }

    // The application image goes where the loader script puts it, whole,
    // with the saved cell written back around it.
    void radio1Script()
    {
        QFETCH(Road, road);
        QFETCH(QByteArray, loader);
        QFETCH(QList<int>, order);
        QFETCH(QList<int>, completedAfter);
        Bench bench = receiverOn(road);
        {
            kemu::Lock lock;
            bench.radio->cells = {{10, {0x42}}};
        }
        QVERIFY(bench.connect());
        const QByteArray image = hexImage(0x08010000, pattern(300, 9));
        Progress progress;
        UpgradeScriptRunner runner(bench.link, bench.commands, bench.radioLink, bench.log);
        QCOMPARE(runner.upgradeApplication(&image, loader.isEmpty() ? nullptr : &loader, progress), 0);

        kemu::Lock lock;
        QCOMPARE(int(bench.radio->completed.size()), 1);
        QVERIFY(bench.radio->completed.back() == imageOf(image));
        QCOMPARE(bench.log.lines.filter("failed"), QStringList{});
        const QList<int> done = positions(bench, {UpgradeCompleted});
        for (int code : order) {
            const QList<int> at = positions(bench, {code});
            QCOMPARE(at.size(), 1);
            QCOMPARE(at.first() > done.first(), completedAfter.contains(code));
        }
        // The second generation's image write restores the factory storage:
        // only a cell written back after it is there.
        const bool kept = road == Direct || completedAfter.contains(StorageSet);
        const auto cell = bench.radio->cells.find(10);
        QCOMPARE(cell != bench.radio->cells.end() && cell->second == Bytes{0x42}, kept);
        if (road == PassThrough) {
            // Off, the radio restarted, on again before the image; off at the end.
            const QList<int> codes = bench.apiCodes();
            const int restart = codes.indexOf(0x35);
            QVERIFY(restart > 0);
            QCOMPARE(codes.at(restart - 1), 0x32);
            QCOMPARE(codes.at(restart + 1), 0x31);
            QCOMPARE(codes.last(), 0x32);
            QVERIFY(bench.passThroughOff());
        }
    }

    void radio1BadImage_data()
    {
        bothRoads();
    }

    // An image that cannot be written fails the step before the script has
    // restored, restarted or written anything.
    void radio1BadImage()
    {
        QFETCH(Road, road);
        Bench bench = receiverOn(road);
        QVERIFY(bench.connect());
        bench.device->clearRecords();
        const QByteArray image = ":10000000 not hex\n";
        const QByteArray loader = "amimonrestore=\namimonrestart=\n300=1\n";
        Progress progress;
        UpgradeScriptRunner runner(bench.link, bench.commands, bench.radioLink, bench.log);
        QVERIFY(runner.upgradeApplication(&image, &loader, progress) != 0);
        QVERIFY(bench.device->frames().empty());
        QVERIFY(!bench.log.lines.filter("Radio 1 image refused").isEmpty());
    }

    // Through the pass-through, a switch that stays off sends no image.
    void radio1PassThroughStaysOff()
    {
        Bench bench(PassThrough, 1232, 2);
        QVERIFY(bench.connect());
        bench.device->addFault(fault(FaultKind::Silent, 0x31));
        const QByteArray image = hexImage(0x08010000, pattern(64, 3));
        Progress progress;
        UpgradeScriptRunner runner(bench.link, bench.commands, bench.radioLink, bench.log);
        QVERIFY(runner.upgradeApplication(&image, nullptr, progress) != 0);
        kemu::Lock lock;
        QVERIFY(bench.radio->completed.empty());
        QCOMPARE(bench.radioFrames(0x8E), 0);
        QVERIFY(bench.passThroughOff());
    }
};

QTEST_GUILESS_MAIN(TestUpgradeScript)
#include "tst_upgradescript.moc"
