// The window's service record against an emulated LARK HDMI RX: the rows an
// upgrade leaves when it succeeds and when the unit does not come back, a
// record that cannot be opened (said once, the upgrade still runs), and the
// Status tab's dialog showing only the connected unit's rows.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "api_device.h"
#include "colorworkflow.h"
#include "emulatorteardown.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "pgserver.h"
#include "servicerecord.h"
#include "servicerecorddialog.h"
#include "settingrules.h"
#include "updatesdialog.h"
#include "upgradetab.h"
#include "versionedimage.h"
#include "windowprobe.h"
#include "windowrecord.h"

namespace {

// A real updates dialog talks to an emulated device and writes its record where
// KITE_SERVICE_RECORD points, while rows() reads that record back through a connection of its own.
// init sets the location and the package file, so it must come before openWindow; plugging in the
// device and starting an upgrade or a setting follow. Rows arrive while the event loop runs, so
// the cases poll for them before comparing details. The global data runs each case once per
// backend, with a new folder, window and device every time.
const int Wait = 20000;             // real ms; the device side runs on virtual time
const quint32 LarkRx = 123200417;  // LARK HDMI RX, revision B
// boxes().contains() on a string list matches whole entries, so these must equal the message box
// texts to the last character.
const QString Done = "Upgrade Status: Firmware upgrade completed successfully.";
const QString NotBack =
    "Upgrade Status: Failed to reconnect during/following firmware upgrade. Please try again if necessary.";

// Controller 1.7 and video processor 2.3.0 for the LARK HDMI RX from revision B.
QByteArray larkPackage()
{
    QJsonObject components;
    // The package and the record use different names: xmega 1.7 turns up in the rows as
    // controller, fpga 2.3.0 as video-processor.
    components.insert("xmega", QJsonObject{{"version", "1.7"}, {"filename", "xmega.bin"}});
    components.insert("fpga", QJsonObject{{"version", "2.3.0"}, {"filename", "fpga.bin"}});
    // The range key has to cover the emulated unit: serial 123200417 is model 1232, and its
    // revision B lies within B-Z.
    const QJsonObject root{{"packagetype", "upgrade"},
                           {"packageversion", "4.2.0"},
                           {"packagedescription", "Demo"},
                           {"1231,1232", QJsonObject{{"B-Z", components}}}};
    QList<PackageEntry> entries;
    for (const auto &e : {std::make_pair(QString("packageinfo.json"), QJsonDocument(root).toJson()),
                          std::make_pair(QString("xmega.bin"), versionedImage(4000, 1, "1.7")),
                          std::make_pair(QString("fpga.bin"), versionedImage(30000, 2, "2.3.0"))}) {
        PackageEntry entry;
        entry.name = e.first;
        entry.data = e.second;
        entries << entry;
    }
    QByteArray file;
    // QVERIFY returns without a value and so cannot be used in a function that returns a
    // QByteArray; qFatal ends the program instead.
    if (!buildPackage(defaultPackagePassphrase(), entries, file, 1, 1))
        qFatal("cannot build a test package");
    return file;
}

// "event result" of each row, newest first.
QStringList eventsOf(const QList<RecordEntry> &rows)
{
    // Keeps the order of the rows it is given. An identification reads "identified identified",
    // since its event name and its result are the same word.
    QStringList out;
    for (const RecordEntry &e : rows)
        out << recordEventName(e.event) + " " + e.result;
    return out;
}

// The rows of the upgrade, without the LUT presets' restore: it ends when
// its flash write does, before or after the run's end.
QList<RecordEntry> withoutLuts(QList<RecordEntry> rows)
{
    // The list is a copy, so the caller's stays whole, and remove_if keeps the order of the rest,
    // on which the lookups by position in upgradeRows depend.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const RecordEntry &e) { return e.event == RecordEvent::LutPresetsRestored; }),
               rows.end());
    return rows;
}

// Compact, and with the keys sorted by QJsonObject, so equal objects give equal text that can be
// compared with a literal.
QString json(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

}  // namespace

class TestServiceRecordWindow : public QObject
{
    Q_OBJECT

private:
    // Held by pointer so that init can make these anew for each case and cleanup can destroy them
    // in a chosen order.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<updatesdialog> w;
    std::unique_ptr<ModalAnswers> modal;
    std::shared_ptr<kemu::ApiDevice> device;
    // recordPath is a file path for SQLite and the database from TestRecords for PostgreSQL;
    // ServiceRecord takes either.
    QString recordPath, packagePath;
    QByteArray packageBytes;
    TestRecords records;  // the PostgreSQL databases, one per case

    QString log() const { return statusLog(w.get()); }
    QTableWidget *componentTable() const { return namedChild<QTableWidget>(w.get(), "tableWidget"); }
    QString currentVersion(int row) const { return componentTable()->item(row, 1)->text(); }
    // Row 0 is the controller and row 1 the video processor; column 1 shows the current version
    // and the widget in column 3 holds the check box.
    void choose(int row) { componentTable()->cellWidget(row, 3)->findChild<QCheckBox *>()->setChecked(true); }
    QStringList boxes() const { return modal->boxTexts(); }

    // The record as another program reads it.
    QList<RecordEntry> rows(quint32 serial = LarkRx)
    {
        // Opened anew on each call, so the result is what has been stored, not what the window
        // holds in memory.
        ServiceRecord record(recordPath);
        // Only warns and goes on to the query; the caller's comparison decides whether the case
        // fails.
        if (!record.isOpen())
            qWarning("record: %s", qPrintable(record.errorText()));
        RecordFilter filter;
        filter.serial = serial;
        return record.events(filter);
    }

    void openWindow()
    {
        w = std::make_unique<updatesdialog>(nullptr);
        // The built default set: the presets are restored after the video processor.
        w->colorWorkflow()->setLutDirectory(qEnvironmentVariable("KITE_DEFAULT_LUTS"));
        w->show();
    }

    void plugLark()
    {
        device = kemu::makeApiDevice(LarkRx, 2);
        kemu::plug(device);
        // Both versions must be shown before anything is ticked or compared. On a timeout the
        // macro returns from this helper only: the calling case is marked as failed but runs on.
        QTRY_VERIFY_WITH_TIMEOUT(currentVersion(0) == "1.6" && currentVersion(1) == "2.2.1", Wait);
    }

    // The controller, and the video processor, from the package file.
    void startUpgrade(bool videoProcessor = true)
    {
        QVERIFY(w->upgradeTab()->loadPackageFile(packagePath));
        choose(0);
        if (videoProcessor)
            choose(1);
        w->upgradeTab()->startAdvancedUpgrade();
        // Checked right after the start, so that the long waits in the cases are not spent on a
        // run that never began.
        QVERIFY(w->upgradeTab()->run().active());
    }

private slots:
    // Every case on SQLite and on a PostgreSQL server the test starts.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    // Points QStandardPaths at test locations, so that the window does not touch the user's own
    // settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Stopped here and not in cleanup, because records serves all cases while each takes a fresh
    // database from it.
    void cleanupTestCase() { records.stop(); }

    void init()
    {
        kemu::reset();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QFETCH_GLOBAL(QString, backend);
        if (backend == QLatin1String("sqlite")) {
            recordPath = dir->filePath("record.sqlite");
        } else {
            // The macro declares the variable database, used on the next line.
            FRESH_RECORD(records, database);
            recordPath = database;
        }
        // Must be set before openWindow builds the window; cleanup removes it again.
        qputenv("KITE_SERVICE_RECORD", recordPath.toUtf8());
        packagePath = dir->filePath("lark-4.2.0.bin");
        // Kept as a member because upgradeRows hashes the same bytes to check packageSha256 in the
        // rows.
        packageBytes = larkPackage();
        QFile file(packagePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(packageBytes), packageBytes.size());
        // Closed so that the bytes are flushed to disk before the window loads the package.
        file.close();
        modal = std::make_unique<ModalAnswers>();
    }

    void cleanup()
    {
        // There is no window when a case is skipped or fails before openWindow, as unusableRecord
        // is on PostgreSQL.
        if (w)
            w->commsThread()->clearUpgradeRequests();
        // Has to run before the resets below, since both texts are read from the window and the
        // modal answers.
        if (QTest::currentTestFailed() && w)
            qWarning("%s", qPrintable(log() + " || " + boxes().join(" | ")));
        // The window goes first, while the modal answers, the device and the folder with its
        // record still exist.
        w.reset();
        modal.reset();
        device.reset();
        qunsetenv("KITE_SERVICE_RECORD");
        dir.reset();
        KEMU_TEARDOWN();
    }

    void upgradeRows_data()
    {
        QTest::addColumn<bool>("comesBack");
        QTest::addColumn<QStringList>("events");  // newest first, without the LUT presets' rows
        // Serves for two rows: the versions the started row aims at and those the ended row
        // reports. They agree because no step fails in either case.
        QTest::addColumn<QString>("endAfter");
        QTest::addColumn<QString>("endFailure");
        QTest::addColumn<QStringList>("luts");
        // Read from the end: identified when plugged in, started, one step for each of the two
        // components, ended, and identified again once the unit is back.
        QTest::newRow("succeeds")
            << true
            << QStringList{"identified identified", "upgrade ended done",   "step ended done",
                           "step ended done",       "upgrade started started", "identified identified"}
            << R"({"controller":"1.7","video-processor":"2.3.0"})" << "" << QStringList{"LUT presets restored done"};
        // The controller alone: no LUT presets to restore when the unit is gone.
        QTest::newRow("the unit does not come back")
            << false
            << QStringList{"upgrade ended not back", "step ended done", "upgrade started started",
                           "identified identified"}
            << R"({"controller":"1.7"})" << "the device did not come back" << QStringList();
    }

    void upgradeRows()
    {
        QFETCH(bool, comesBack);
        QFETCH(QStringList, events);
        QFETCH(QString, endAfter);
        QFETCH(QString, endFailure);
        QFETCH(QStringList, luts);
        openWindow();
        plugLark();
        // The first identification must be stored before the upgrade starts, or its place in the
        // expected order would not be certain.
        QTRY_COMPARE_WITH_TIMEOUT(eventsOf(rows()), QStringList{"identified identified"}, Wait);
        if (!comesBack) {
            w->upgradeTab()->setReturnWait(1500);
            // The device is already plugged in, so its field is changed under the lock, which is
            // released at the end of this block, before the upgrade starts.
            kemu::Lock lock;
            // Far beyond the return wait set above, so the window gives up first.
            device->restartBackAfterMs = 1000000000u;
        }
        startUpgrade(comesBack);
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains(comesBack ? Done : NotBack), Wait);
        if (comesBack)
            QTRY_COMPARE_WITH_TIMEOUT(currentVersion(1), QString("2.3.0"), Wait);
        // The presets' row has no fixed place, so the order is compared without it and only the
        // total with it: 6 + 1 = 7 rows on success, 4 + 0 = 4 when the unit stays away.
        QTRY_VERIFY2_WITH_TIMEOUT(eventsOf(withoutLuts(rows())) == events
                                      && eventsOf(rows()).size() == events.size() + luts.size(),
                                  qPrintable(eventsOf(rows()).join(" | ")), Wait);
        // Nothing comes late.
        QTest::qWait(300);
        const QList<RecordEntry> all = withoutLuts(rows());
        QCOMPARE(eventsOf(all), events);
        // Takes out one row for each expected event, so the two "step ended done" entries remove
        // two rows. What is left must be exactly the presets' rows.
        QStringList lutRows = eventsOf(rows());
        for (const QString &e : events)
            lutRows.removeOne(e);
        QCOMPARE(lutRows, luts);

        const QString sha = QCryptographicHash::hash(packageBytes, QCryptographicHash::Sha256).toHex();
        for (const RecordEntry &e : all) {
            QCOMPARE(e.serial, LarkRx);
            QCOMPARE(e.revision, 2);
            QCOMPARE(e.modelId, 1232);
            QVERIFY(!e.port.isEmpty());
            QCOMPARE(e.program, QString("KiteManager"));
            QCOMPARE(e.programVersion, updatesdialog::programVersion());
            // An identification belongs to no package, so its three package fields must be empty;
            // the other rows in this list all come from the upgrade.
            const bool upgradeRow = e.event != RecordEvent::Identified;
            QCOMPARE(e.packageFile, upgradeRow ? QString("lark-4.2.0.bin") : QString());
            QCOMPARE(e.packageVersion, upgradeRow ? QString("4.2.0") : QString());
            QCOMPARE(e.packageSha256, upgradeRow ? sha : QString());
        }
        const RecordEntry &first = all.last();
        QCOMPARE(first.after.value("controller").toString(), QString("1.6"));
        QCOMPARE(first.after.value("video-processor").toString(), QString("2.2.1"));
        // Counted from the oldest end, where both cases agree: last is the identification, size -
        // 2 the start, size - 3 the controller step.
        const RecordEntry &started = all.at(all.size() - 2);
        QCOMPARE(json(started.before),
                 QString(comesBack ? R"({"controller":"1.6","video-processor":"2.2.1"})" : R"({"controller":"1.6"})"));
        QCOMPARE(json(started.after), endAfter);
        // The steps in their fixed order: controller, then video processor.
        QCOMPARE(json(all.at(all.size() - 3).after), QString(R"({"controller":"1.7"})"));
        // With six rows, size - 4 is index 2, the video processor step. With four rows it would be
        // index 0, the ended row, hence the condition.
        if (comesBack)
            QCOMPARE(json(all.at(all.size() - 4).after), QString(R"({"video-processor":"2.3.0"})"));
        // On success the second identification lies above the ended row; otherwise the ended row
        // is the newest.
        const RecordEntry &ended = all.at(comesBack ? 1 : 0);
        QCOMPARE(recordEventName(ended.event), QString("upgrade ended"));
        QCOMPARE(json(ended.after), endAfter);
        QCOMPARE(ended.failure, endFailure);
        if (comesBack) {
            // Read again after the batch: the versions it wrote.
            QCOMPARE(all.first().after.value("controller").toString(), QString("1.7"));
            QCOMPARE(all.first().after.value("video-processor").toString(), QString("2.3.0"));
        }
        // The prefix with which the window reports an unusable record, as unusableRecord expects
        // it.
        QVERIFY(!log().contains("Service Record - "));
    }

    void unusableRecord_data()
    {
        QTest::addColumn<QByteArray>("content");  // of the file where the record should be
        QTest::addColumn<bool>("folder");         // the location is a folder
        // The length is given because the literal contains a NUL. These 16 bytes are the header
        // string of a SQLite file, and with 4080 bytes of filler they make 4096: a database by its
        // start only.
        QTest::newRow("corrupt database") << QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\x5a') << false;
        QTest::newRow("not a database") << QByteArray(4096, '\x13') << false;
        QTest::newRow("a folder") << QByteArray() << true;
    }

    // Said once in the status log; the upgrade runs as it would without.
    void unusableRecord()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, folder);
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("sqlite"))
            QSKIP("a file where the record should be is SQLite's case");
        if (folder) {
            QVERIFY(QDir().mkpath(recordPath));
        } else {
            QFile file(recordPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        openWindow();
        plugLark();
        // The message must be there before the upgrade starts; the count of 1 after the run then
        // shows that the upgrade did not repeat it.
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Service Record - "), Wait);
        startUpgrade();
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains(Done), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(currentVersion(1), QString("2.3.0"), Wait);
        QCOMPARE(log().count("Service Record - "), 1);
        const QString line = log().mid(log().indexOf("Service Record - ")).section('\n', 0, 0);
        QVERIFY2(line.startsWith("Service Record - The service record " + recordPath + " cannot be opened: "),
                 qPrintable(line));
        QVERIFY2(line.endsWith("; going on without a record."), qPrintable(line));
        QCOMPARE(w->serviceRecord()->watcher()->rowsWritten(), 0);
        // The file must keep its bytes: a failed open may not replace or repair what it found.
        if (!folder) {
            QFile file(recordPath);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), content);
        }
    }

    void settingRows_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("TX name applied") << "name" << false << "tx-name" << "KITE TX" << "CAM 2";
        // The 13 is the value put into the device's parameter 0x57 below; the 10 belongs to the
        // entry at index 0 of the region box.
        QTest::newRow("region applied") << "region" << false << "region" << recordtext::region(true, 13)
                                        << recordtext::region(true, 10);
        // The window has no fan mode to show before the dialog, so before reads "unknown". The
        // index 2 is the one chosen in the box.
        QTest::newRow("fan mode refused") << "fan" << true << "fan" << "unknown" << fanModeNames().at(2);
    }

    // Each setting result is one row, with the values the window showed
    // before its dialog and the one chosen in it.
    void settingRows()
    {
        QFETCH(QString, setting);
        QFETCH(bool, refused);
        QFETCH(QString, key);
        QFETCH(QString, before);
        QFETCH(QString, after);
        const quint32 larkTx = 123100042;
        device = kemu::makeApiDevice(larkTx, 1);
        device->radio->parameters[0x57] = {13};
        openWindow();
        kemu::plug(device);
        KiteCommsThread *worker = w->commsThread();
        // The before values are those the window shows, so name and region must have been read
        // first. The identification must also be stored, as the row count is later expected to go
        // from 1 to 2.
        QTRY_VERIFY_WITH_TIMEOUT(worker->txNameRetrieved() && worker->regionRetrieved()
                                     && eventsOf(rows(larkTx)) == QStringList{"identified identified"},
                                 Wait);
        if (refused) {
            // Added only now, so that the fault hits the setting and not the reads above.
            kemu::Lock lock;
            kemu::Fault fault;
            fault.kind = kemu::FaultKind::Silent;
            fault.code = 0x03;
            device->addFault(fault);
        }
        // Slots and dialogs are named by strings, so a rename still compiles and only shows when
        // the case runs.
        const char *slot = setting == "name" ? "on_setTxNameButton_clicked"
                           : setting == "region" ? "on_selectRegionButton_clicked"
                                                 : "on_selectFanModeButton_clicked";
        const char *dialog = setting == "name" ? "osdnamedialog" : setting == "region" ? "apiconfiguration"
                                                                                         : "FanControlDialog";
        // The lambda captures locals by reference, which holds because the dialog opens and is
        // answered inside invokeMethod below.
        modal->on(dialog, [&](QDialog *d) {
            if (setting == "name")
                d->findChild<QLineEdit *>("TxOsdNameLineEdit")->setText("CAM 2");
            else
                d->findChild<QComboBox *>(setting == "region" ? "apiCountryComboBox" : "fanCtrlComboBox")
                    ->setCurrentIndex(setting == "region" ? 0 : 2);
            d->findChild<QPushButton *>("applyButton")->click();
        });
        QMetaObject::invokeMethod(w.get(), slot);
        QCOMPARE(modal->opened, std::vector<std::string>{dialog});
        // The row is stored after the dialog has closed, once the device has answered or failed
        // to, so it is polled for.
        QTRY_COMPARE_WITH_TIMEOUT(rows(larkTx).size(), 2, Wait);
        const RecordEntry e = rows(larkTx).first();
        QCOMPARE(recordEventName(e.event), QString("setting changed"));
        QCOMPARE(json(e.before), json(QJsonObject{{key, before}}));
        QCOMPARE(json(e.after), json(QJsonObject{{key, after}}));
        QCOMPARE(e.result, refused ? QString("failed") : QString("applied"));
        QCOMPARE(e.failure, refused ? QString("Failed to apply setting") : QString());
        QCOMPARE(e.modelId, 1231);
    }

    // The Status tab's button: the connected unit's rows only, newest
    // first, and the CSV of exactly those.
    void dialogShowsTheUnit()
    {
        {
            // Closed again at the end of the block, before the window opens the same record.
            ServiceRecord record(recordPath);
            QVERIFY(record.isOpen());
            RecordEntry other;
            other.serial = 123100999;
            other.revision = 3;
            other.modelId = 1231;
            other.event = RecordEvent::Identified;
            other.result = "identified";
            QVERIFY(record.write(other));
        }
        openWindow();
        plugLark();
        // One row, although the record now holds two: rows() filters by the LARK's serial.
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 1, Wait);
        startUpgrade();
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains(Done), Wait);
        // Every row of the run, the presets' restore included (it may end
        // after the unit is identified again), before the dialog reads them.
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 7, Wait);
        // Makes sure that the seven rows include a presets' row, so the dialog is compared with
        // that event too.
        QVERIFY(rows().size() > withoutLuts(rows()).size());

        QStringList shown;
        QString unit;
        QString csvPath = dir->filePath("export.csv");
        modal->on("ServiceRecordDialog", [&](QDialog *d) {
            // The answer is registered under this class name, which is what makes the static_cast
            // valid.
            auto *dialog = static_cast<ServiceRecordDialog *>(d);
            auto *table = dialog->findChild<QTableWidget *>("eventTable");
            for (int row = 0; row < table->rowCount(); ++row)
                shown << table->item(row, ServiceRecordDialog::EventColumn)->text() + " "
                        + table->item(row, ServiceRecordDialog::ResultColumn)->text();
            unit = dialog->findChild<QLabel *>("unitLabel")->text();
            QString error;
            QVERIFY(dialog->exportCsv(csvPath, &error));
            dialog->accept();
        });
        QTest::mouseClick(namedChild<QPushButton>(w.get(), "serviceRecordBtn"), Qt::LeftButton);
        QCOMPARE(modal->opened, std::vector<std::string>{"ServiceRecordDialog"});
        // The table is compared with a separate read of the record, so the other unit's row would
        // show up here as an extra entry.
        QCOMPARE(shown, eventsOf(rows()));
        QVERIFY2(unit.startsWith(modelDisplayName(1232) + " 123200417B (port "), qPrintable(unit));
        QVERIFY(unit.endsWith(": 7 events, newest first."));
        QFile csv(csvPath);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QCOMPARE(csv.readAll(), recordCsv(rows()));
    }
};

QTEST_MAIN(TestServiceRecordWindow)
#include "tst_servicerecordwindow.moc"
