// The About tab's "Save Support Report...": the archive kitectl report
// makes, filled from what the window shows, written only where the
// operator said and only when the whole of it could be.
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "api_device.h"
#include "emulatorteardown.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "updatesdialog.h"
#include "windowprobe.h"
#include "zipentries.h"

namespace {
const int Wait = 30000;  // real ms; the unit runs on virtual time
}

class TestSupportReport : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<updatesdialog> w;
    std::unique_ptr<ModalAnswers> answers;
    QStringList dialogTitles;

    template <typename T>
    T *child(const char *name) const
    {
        return namedChild<T>(w.get(), name);
    }
    QString installed(int row) const { return child<QTableWidget>("tableWidget")->item(row, 1)->text(); }

    // The About tab's button; the file dialog answers `path` (or is
    // cancelled when `path` is empty).
    void pressSave(const QString &path)
    {
        answers->on("QFileDialog", [this, path](QDialog *d) {
            dialogTitles << d->windowTitle();
            if (path.isEmpty()) {
                d->reject();
                return;
            }
            static_cast<QFileDialog *>(d)->selectFile(path);
            d->done(QDialog::Accepted);
        });
        auto *tabs = child<QTabWidget>("kiteOptionsTabs");
        tabs->setCurrentWidget(child<QWidget>("aboutTab"));
        QTest::mouseClick(child<QPushButton>("saveSupportReportButton"), Qt::LeftButton);
    }

    QMap<QString, QByteArray> readArchive(const QString &path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QString error;
        QMap<QString, QByteArray> entries;
        for (const auto &entry : storedZipEntries(f.readAll(), &error))
            entries[entry.first] = entry.second;
        if (!error.isEmpty()) {
            qWarning("%s", qPrintable(error));
            return {};
        }
        return entries;
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void init()
    {
        kemu::reset();
        dialogTitles.clear();
        w = std::make_unique<updatesdialog>(nullptr);
        answers = std::make_unique<ModalAnswers>();
        w->show();
    }

    void cleanup()
    {
        answers.reset();
        w.reset();
        KEMU_TEARDOWN();
    }

    // A connected unit: what the window shows of it, its status log and
    // the program's version, with a README that names every entry and says
    // why the recording is not there.
    void connectedUnit()
    {
        kemu::plug(kemu::makeApiDevice(123200417, 2));
        KiteCommsThread *worker = w->commsThread();
        QVERIFY(QTest::qWaitFor([&] {
            return worker->isConnected() && worker->regionRetrieved()
                   && child<QLabel>("deviceTypeLabel")->text() == modelDisplayName(1232) && installed(4) == "2.1.3.4"
                   && installed(0) == "1.6";
        }, Wait));
        const QString path = dir.filePath("connected.zip");
        const QString logBefore = statusLog(w.get());
        pressSave(path);

        QCOMPARE(dialogTitles, QStringList{"Save Support Report"});
        const QMap<QString, QByteArray> entries = readArchive(path);
        QCOMPARE(entries.keys(), (QStringList{"README.txt", "info.txt", "session.log", "version.txt"}));
        QCOMPARE(QString::fromUtf8(entries["info.txt"]),
                 QString("connection: Connected\n"
                         "model: %1\n"
                         "serial: %2\n"
                         "controller: 1.6\n"
                         "video processor: 2.2.1\n"  // no USB driver row for this model
                         "radio 1: 1.0.0\n"
                         "radio 2: 2.1.3.4\n"
                         "side: RX\n"
                         "region: 1\n")
                     .arg(modelDisplayName(1232), child<QLabel>("serialNumLabel")->text()));
        QVERIFY(child<QLabel>("serialNumLabel")->text().contains("123200417"));
        // The log as it was when the report was made.
        QVERIFY(logBefore.contains("Connected"));
        QCOMPARE(QString::fromUtf8(entries["session.log"]), logBefore);
        QVERIFY(entries["version.txt"].startsWith("program: KiteManager " + updatesdialog::programVersion().toUtf8()
                                                  + "\nQt: "));
        const QByteArray readme = entries["README.txt"];
        for (const QString &name : entries.keys())
            if (name != "README.txt")
                QVERIFY2(readme.contains("  " + name.toUtf8() + " "), qPrintable(name));
        QVERIFY(readme.contains("identification.jsonl is not included"));
        QVERIFY(readme.contains("kitectl report"));
        QVERIFY(statusLog(w.get()).contains("Support report saved to " + QDir::toNativeSeparators(path) + "\n"));
        QVERIFY(answers->boxes.empty());
    }

    // Cancelled: nothing written, nothing said. A folder where the file
    // should go: a box says so, no file, no line claiming success.
    void nothingWritten()
    {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        const QString cancelled = empty.filePath("cancelled.zip");
        pressSave(QString());
        QVERIFY(!QFileInfo::exists(cancelled));
        QVERIFY(!statusLog(w.get()).contains("Support report saved"));

        const QString folder = empty.filePath("a-folder.zip");
        QVERIFY(QDir().mkpath(folder));
        pressSave(folder);
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(int(answers->boxes.size()), 1);
        QCOMPARE(answers->boxes.back().title, QString("Save Support Report"));
        QVERIFY2(answers->boxes.back().text.contains("is not a regular file"), qPrintable(answers->boxes.back().text));
        QVERIFY(!statusLog(w.get()).contains("Support report saved"));
        QCOMPARE(QDir(empty.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
};

QTEST_MAIN(TestSupportReport)
#include "tst_supportreport.moc"
