// The Service Record dialog alone, over rows of a real SQLite record: what
// each column shows, newest first, and the CSV export read back field by
// field (quoted fields, a header row), written whole or not at all.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "csvparse.h"
#include "servicerecord.h"
#include "servicerecorddialog.h"

namespace {

// Five rows go through ServiceRecord once, before the cases, and one unit's four come back into
// the member lark, which the display and export cases take as their input. A case that needs a
// dialog builds its own, so only lark and the temporary folder are shared. Shown text is compared
// with literals, while the exported file is compared with recordCsv byte for byte and then parsed
// back into the entry's fields. The before and after text is checked separately, through
// changeText and a data table.
const quint32 Lark = 123200417;

// Fills only what all rows have in common; package fields, before, after and failure keep their
// defaults until the caller sets them.
RecordEntry row(quint32 serial, const char *time, RecordEvent event, const QString &result)
{
    RecordEntry e;
    e.serial = serial;
    e.revision = 2;
    // The model is the serial without its last five digits: 123200417 / 100000 = 1232, and
    // 123100999 gives 1231.
    e.modelId = int(serial / 100000);
    e.port = "1-4";
    e.program = "KiteManager";
    e.programVersion = "1.0.6";
    e.host = "bench-2";
    e.time = QDateTime::fromString(time, Qt::ISODateWithMs);
    e.event = event;
    e.result = result;
    return e;
}

}  // namespace

class TestServiceRecordDialog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QList<RecordEntry> lark;  // the LARK's rows as the record gives them

    // Looked up by object name, so renaming the widget compiles but gives null here, and cell()
    // would then dereference it.
    QTableWidget *table(ServiceRecordDialog &d) { return d.findChild<QTableWidget *>("eventTable"); }
    // The item is dereferenced unchecked, so each cell read this way must have one, even where its
    // text is empty.
    QString cell(ServiceRecordDialog &d, int r, int c) { return table(d)->item(r, c)->text(); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        ServiceRecord record(dir.filePath("record.sqlite"));
        QVERIFY2(record.isOpen(), qPrintable(record.errorText()));

        QList<RecordEntry> rows;
        RecordEntry e = row(Lark, "2026-12-30T09:00:00.000Z", RecordEvent::Identified, "identified");
        e.after = QJsonObject{{"controller", "1.6"}, {"video-processor", "2.2.1"}};
        rows << e;
        e = row(Lark, "2026-12-30T09:01:00.000Z", RecordEvent::UpgradeStarted, "started");
        e.packageFile = "lark, \"spring\" 4.2.0.bin";
        e.packageVersion = "4.2.0";
        e.packageSha256 = QString(64, 'a');
        e.before = QJsonObject{{"controller", "1.6"}};
        e.after = QJsonObject{{"controller", "1.7"}};
        rows << e;
        // Still the started row's entry: package file, version, hash and before carry over to the
        // ended row, and only the fields set from here on change. The 250 ms are there to tell the
        // shown time from the exported one.
        e.time = QDateTime::fromString("2026-12-30T09:02:30.250Z", Qt::ISODateWithMs);
        e.event = RecordEvent::UpgradeEnded;
        // Emptied because the failed step leaves no version that is known afterwards.
        e.after = QJsonObject();
        e.result = "failed";
        e.failure = "controller: failed,\nthe unit said \"no\"";
        rows << e;
        e = row(Lark, "2026-12-31T10:00:00.000Z", RecordEvent::SettingChanged, "applied");
        e.before = QJsonObject{{"tx-name", "CAM A"}};
        e.after = QJsonObject{{"tx-name", "CAM, B"}};
        rows << e;
        // Another unit's row between the LARK's.
        rows << row(123100999, "2026-12-30T12:00:00.000Z", RecordEvent::Identified, "identified");
        for (RecordEntry &r : rows)
            QVERIFY2(record.write(&r), qPrintable(record.errorText()));

        RecordFilter filter;
        // Five rows are written but four expected: the filter has to leave out the row of
        // 123100999, which lies between the LARK's in time.
        filter.serial = Lark;
        bool ok = false;
        lark = record.events(filter, &ok);
        QVERIFY(ok);
        QCOMPARE(lark.size(), 4);
    }

    void columns()
    {
        ServiceRecordDialog d;
        d.showEvents("LARK HDMI RX 123200417B", lark, "/data/record.sqlite");
        QCOMPARE(table(d)->rowCount(), 4);
        QCOMPARE(table(d)->columnCount(), int(ServiceRecordDialog::ColumnCount));
        QStringList headers;
        for (int c = 0; c < table(d)->columnCount(); ++c)
            headers << table(d)->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"Time (UTC)", "Event", "Package", "Before \u2192 After", "Result", "Failure"}));
        QStringList times, events;
        // The rows come out in the reverse of the order they were written, so row 0 is the setting
        // change, row 1 the failed end and row 3 the first identification.
        for (int r = 0; r < 4; ++r) {
            times << cell(d, r, ServiceRecordDialog::TimeColumn);
            events << cell(d, r, ServiceRecordDialog::EventColumn);
        }
        // Seconds are the finest unit shown: 09:02:30.250 appears as 09:02:30.
        QCOMPARE(times, (QStringList{"2026-12-31 10:00:00", "2026-12-30 09:02:30", "2026-12-30 09:01:00",
                                     "2026-12-30 09:00:00"}));
        QCOMPARE(events, (QStringList{"setting changed", "upgrade ended", "upgrade started", "identified"}));
        QCOMPARE(cell(d, 1, ServiceRecordDialog::PackageColumn), QString("lark, \"spring\" 4.2.0.bin (4.2.0)"));
        // The cell has room for file name and version only; the hash is found in the tooltip.
        QCOMPARE(table(d)->item(1, ServiceRecordDialog::PackageColumn)->toolTip(), "SHA-256 " + QString(64, 'a'));
        QCOMPARE(cell(d, 3, ServiceRecordDialog::PackageColumn), QString());
        QCOMPARE(cell(d, 1, ServiceRecordDialog::ResultColumn), QString("failed"));
        QCOMPARE(cell(d, 1, ServiceRecordDialog::FailureColumn), QString("controller: failed,\nthe unit said \"no\""));
        QCOMPARE(d.findChild<QLabel *>("unitLabel")->text(), QString("LARK HDMI RX 123200417B: 4 events, newest first."));
        QCOMPARE(d.findChild<QLabel *>("locationLabel")->text(), QString("/data/record.sqlite"));
        QVERIFY(d.findChild<QPushButton *>("exportCsvButton")->isEnabled());

        // Called on the dialog that still holds four rows, so this also checks that the old rows
        // go and the export button is switched off again.
        d.showNothing("No unit has been identified yet.", "/data/record.sqlite");
        QCOMPARE(table(d)->rowCount(), 0);
        QCOMPARE(d.findChild<QLabel *>("unitLabel")->text(), QString("No unit has been identified yet."));
        QVERIFY(!d.findChild<QPushButton *>("exportCsvButton")->isEnabled());
    }

    void change_data()
    {
        QTest::addColumn<QJsonObject>("before");
        QTest::addColumn<QJsonObject>("after");
        QTest::addColumn<QString>("shown");
        // QJsonObject keeps its keys sorted, so controller comes first although radio1 is listed
        // first. With nothing before, the value stands alone, without an arrow.
        QTest::newRow("versions read") << QJsonObject() << QJsonObject{{"radio1", "1.0.4"}, {"controller", "1.6"}}
                                       << "controller: 1.6\nradio1: 1.0.4";
        QTest::newRow("written") << QJsonObject{{"controller", "1.6"}} << QJsonObject{{"controller", "1.7"}}
                                 << "controller: 1.6 \u2192 1.7";
        QTest::newRow("failed step") << QJsonObject{{"video-processor", "2.2.1"}} << QJsonObject()
                                     << "video-processor: 2.2.1 \u2192 not known";
        // Lines are made for the keys of both sides: controller has a new value, while radio1 is
        // missing from after and so reads "not known".
        QTest::newRow("a part written") << QJsonObject{{"controller", "1.6"}, {"radio1", "1.0.3"}}
                                        << QJsonObject{{"controller", "1.7"}}
                                        << "controller: 1.6 \u2192 1.7\nradio1: 1.0.3 \u2192 not known";
        QTest::newRow("nothing") << QJsonObject() << QJsonObject() << "";
    }

    void change()
    {
        QFETCH(QJsonObject, before);
        QFETCH(QJsonObject, after);
        QFETCH(QString, shown);
        RecordEntry e;
        e.before = before;
        e.after = after;
        // changeText is static and needs only the entry, so no dialog is built.
        QCOMPARE(ServiceRecordDialog::changeText(e), shown);
    }

    // What is shown is what is exported, as the record's CSV has it.
    void exportReadsBack()
    {
        ServiceRecordDialog d;
        d.showEvents("LARK", lark, QString());
        const QString path = dir.filePath("lark.csv");
        {
            // An older, longer export is replaced whole.
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // Far longer than the CSV of four rows: writing over it without truncating would leave
            // x's behind the last row, and the byte comparison would fail.
            old.write(QByteArray(100000, 'x'));
        }
        QString error;
        QVERIFY2(d.exportCsv(path, &error), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes, recordCsv(lark));

        bool ok = false;
        const QList<QStringList> records = parseCsv(bytes, &ok);
        QVERIFY(ok);
        // One header and four rows make 5, although a failure text contains a line break;
        // splitting at line ends instead of parsing the quotes would give more.
        QCOMPARE(records.size(), 1 + lark.size());
        const QStringList header = records.first();
        QCOMPARE(header, recordCsvHeader());
        for (int i = 0; i < lark.size(); ++i) {
            const QStringList &fields = records.at(i + 1);
            QCOMPARE(fields.size(), header.size());
            const RecordEntry &e = lark.at(i);
            // Fields are found by column name, not position. A name missing from the header gives
            // index -1, which at() does not allow, so these names must follow any renamed column.
            auto field = [&](const char *name) { return fields.at(header.indexOf(name)); };
            // Compared as times, not text, so the export must keep the milliseconds that the table
            // drops.
            QCOMPARE(recordTimeFromText(field("time")), e.time);
            // The CSV puts the revision letter behind the serial: revision 2 is B.
            QCOMPARE(field("serial"), QString("123200417B"));
            QCOMPARE(field("event"), recordEventName(e.event));
            QCOMPARE(field("package"), e.packageFile);
            QCOMPARE(field("packageSha256"), e.packageSha256);
            // Compared as objects, so spacing does not matter, and an empty field and an empty
            // object count as the same.
            QCOMPARE(QJsonDocument::fromJson(field("before").toUtf8()).object(), e.before);
            QCOMPARE(QJsonDocument::fromJson(field("after").toUtf8()).object(), e.after);
            QCOMPARE(field("result"), e.result);
            QCOMPARE(field("failure"), e.failure);
            QCOMPARE(field("host"), QString("bench-2"));
        }
        // The newest row once more as raw text: compact JSON whose own quotes and comma must
        // survive the CSV quoting.
        QCOMPARE(records.at(1).at(header.indexOf("after")), QString(R"({"tx-name":"CAM, B"})"));
    }

    void exportRefused_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error");
        QTest::newRow("a folder") << "folder" << "is not a regular file";
        QTest::newRow("a missing folder") << "missing/lark.csv" << "cannot write";
    }

    // The shared folder may already hold lark.csv from exportReadsBack, so the last check allows
    // that one file and nothing else whose name starts the same way.
    void exportRefused()
    {
        QFETCH(QString, target);
        QFETCH(QString, error);
        // mkpath also succeeds when the folder is already there, so both data rows can run it.
        QVERIFY(QDir(dir.path()).mkpath("folder"));
        ServiceRecordDialog d;
        d.showEvents("LARK", lark, QString());
        const QString path = dir.filePath(target);
        QString why;
        QVERIFY(!d.exportCsv(path, &why));
        QVERIFY2(why.contains(error), qPrintable(why));
        // A refused export must leave the target as it was: the folder still a folder, the missing
        // path still missing.
        QVERIFY(QFileInfo(path).isDir() || !QFileInfo::exists(path));
        // No temporary file is left beside it.
        QCOMPARE(QDir(dir.path()).entryList({"lark.csv*"}, QDir::Files).size(),
                 QFileInfo::exists(dir.filePath("lark.csv")) ? 1 : 0);
    }
};

QTEST_MAIN(TestServiceRecordDialog)
#include "tst_servicerecorddialog.moc"
