// The receiver's LUT presets after a video processor upgrade whose presets do
// not read back: the window rebuilds them from the default folder, or, when
// that folder gives nothing, leaves the device alone and says so.
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressDialog>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "emulatorteardown.h"
#include "api_device.h"
#include "colorworkflow.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "lutflash.h"
#include "lutpresetstore.h"
#include "lutreader.h"
#include "modalanswers.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "updatesdialog.h"
#include "upgradetab.h"
#include "versionedimage.h"
#include "windowprobe.h"

namespace {

// Upper limit for each polling check below. QTRY_VERIFY_WITH_TIMEOUT runs the event loop and
// returns as soon as its condition holds, so a passing test rarely spends it.
const int Wait = 20000;            // real ms; the device runs on virtual time
const quint32 LarkRx = 123200417;  // LARK HDMI RX, revision B

// A package with a video processor image 2.3.0 for the LARK HDMI RX.
QByteArray videoProcessorPackage()
{
    QJsonObject fpga;
    fpga.insert("version", "2.3.0");
    fpga.insert("filename", "fpga.bin");
    QJsonObject components;
    components.insert("fpga", fpga);
    QJsonObject revisions;
    // Revision B of the emulated receiver falls inside this range.
    revisions.insert("B-Z", components);
    QJsonObject root;
    root.insert("packagetype", "upgrade");
    root.insert("packageversion", "4.2.0");
    root.insert("1232", revisions);
    // The image carries the same version as the manifest entry above; 2.3.0 differs from the 2.2.1
    // the device reports before the upgrade.
    const QByteArray image = versionedImage(70000, 2, "2.3.0");
    PackageEntry manifest, video;
    manifest.name = "packageinfo.json";
    manifest.data = QJsonDocument(root).toJson();
    // Must equal the manifest's "filename", which refers to the image by this entry name.
    video.name = "fpga.bin";
    video.data = image;
    QByteArray file;
    // QVERIFY returns without a value, so it cannot be used in a function that returns a
    // QByteArray; a package that cannot be built ends the whole run instead.
    if (!buildPackage(defaultPackagePassphrase(), {manifest, video}, file, 1, 1))
        qFatal("cannot build a test package");
    return file;
}

QByteArray bytes(const kemu::Bytes &b)
{
    // This constructor makes a deep copy, so the result stays valid after the emulator's lock is
    // released and its buffer changes.
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

QString defaultSet()
{
    // An unset variable gives an empty path, which initTestCase() rejects before any test runs.
    return qEnvironmentVariable("KITE_DEFAULT_LUTS");
}

}  // namespace

// Each test gets a fresh window, box recorder and emulated device. init() makes the first two,
// upgradeVideoProcessor() plugs in the device and brings it to the point where the presets need
// restoring, and cleanup() takes everything down.
class TestColorWorkflow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<updatesdialog> w;
    std::unique_ptr<ModalAnswers> modal;
    std::shared_ptr<kemu::ApiDevice> device;

    QStringList boxes() const { return modal->boxTexts(); }
    QString log() const { return statusLog(w.get()); }
    // Any of the window's busy dialogs on screen.
    bool busyShown() const
    {
        // findChildren() also returns hidden dialogs, so existence alone proves nothing and
        // visibility is checked.
        for (const QProgressDialog *d : w->findChildren<QProgressDialog *>()) {
            if (d->isVisible())
                return true;
        }
        return false;
    }
    QTableWidget *table() const { return namedChild<QTableWidget>(w.get(), "tableWidget"); }

    // Upgrades the video processor of an emulated receiver whose LUT flash
    // is blank, so that its presets do not read back.
    void upgradeVideoProcessor(const QString &lutFolder)
    {
        // Set before the device is plugged in, so the restore that follows the upgrade already
        // finds this folder.
        w->colorWorkflow()->setLutDirectory(lutFolder);
        device = kemu::makeApiDevice(LarkRx, 2);
        kemu::plug(device);
        // The old version in the table shows that the window has read the device; only then is the
        // package loaded and row 1 ticked.
        QTRY_VERIFY_WITH_TIMEOUT(table()->item(1, 1)->text() == "2.2.1", Wait);
        QVERIFY(w->loadPackage(videoProcessorPackage()));
        table()->cellWidget(1, 3)->findChild<QCheckBox *>()->setChecked(true);
        w->upgradeTab()->startAdvancedUpgrade();
        // Returns once the firmware part is reported. The outcome for the presets comes in a later
        // box, which each test waits for itself.
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Upgrade Status: Firmware upgrade completed successfully."), Wait);
    }

private slots:
    void initTestCase()
    {
        // Redirects the standard paths to test locations, so a run does not touch the user's own
        // settings.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY2(QFileInfo(defaultSet()).isDir(), "KITE_DEFAULT_LUTS does not name the built set");
    }

    void init()
    {
        // Clears emulator state left by an earlier test before the new window can see it.
        kemu::reset();
        w = std::make_unique<updatesdialog>(nullptr);
        w->show();
        modal = std::make_unique<ModalAnswers>();
    }

    void cleanup()
    {
        w->commsThread()->clearUpgradeRequests();
        // Printed before the resets below, because boxes() and log() read from the recorder and
        // the window.
        if (QTest::currentTestFailed())
            qWarning("%s || %s", qPrintable(boxes().join(" | ")), qPrintable(log()));
        // The window goes first, while the recorder and the device still exist; the emulator
        // teardown comes after the test has dropped its own pointer.
        w.reset();
        modal.reset();
        device.reset();
        KEMU_TEARDOWN();
    }

    // Every file of the shipped set lands in the device's flash, in name
    // order, in slots 0, 1, 2, ...
    void defaultSetRestored()
    {
        QStringList labels;  // of the busy dialogs shown
        QTimer watch;
        // The busy dialog is gone by the time the checks run, so its text is sampled every
        // millisecond while the event loop turns. The timer is declared after the list it fills
        // and is therefore destroyed first.
        connect(&watch, &QTimer::timeout, this, [&] {
            for (const QProgressDialog *d : w->findChildren<QProgressDialog *>()) {
                if (d->isVisible() && !labels.contains(d->labelText()))
                    labels << d->labelText();
            }
        });
        watch.start(1);
        upgradeVideoProcessor(defaultSet());
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Flash Memory Status: Successfully written LUTs."), Wait);
        QVERIFY(log().contains("Flash Memory Status - LUTs writing completed successfully.\n"));
        // The success box may be recorded while the dialog is still up, hence a wait and not a
        // plain check.
        QTRY_VERIFY_WITH_TIMEOUT(!busyShown(), Wait);
        QVERIFY2(labels.contains("Unable to read LUTs.\nReinitializing..."), qPrintable(labels.join(" | ")));

        const QStringList files = QDir(defaultSet()).entryList(QDir::Files, QDir::Name);
        QVERIFY(!files.isEmpty());
        MemoryLutFlash flash;
        int deviceLutSize = 0;
        {
            // The lock covers only the copying of device state; the slow file comparison below
            // works on the copies.
            kemu::Lock lock;
            QCOMPARE(device->flashWrites, 1);
            flash.contents = bytes(device->lutFlash);
            deviceLutSize = device->lutSize;
        }
        // The flash bytes are decoded into a separate store, so the comparison is with what
        // reached the device and not with what the window holds in memory.
        LutPresetStore written;
        written.reset();
        QCOMPARE(readLutPresets(flash, written), 0);
        written.loadFromDevice();
        QCOMPARE(written.presets.size(), files.size());
        const int h = w->lutPresetStore()->lutSize;
        QCOMPARE(h, deviceLutSize);
        for (int i = 0; i < files.size(); ++i) {
            const Preset3DLUTStruct &p = written.presets[i];
            QCOMPARE(int(p.slot), i);
            // The stored name may be padded with NULs, so only the text before the first one
            // counts. "00_Rec709.cube" must be stored as "00_Rec709"; a file name is cut at its
            // first dot.
            QCOMPARE(p.name.section(QChar(0), 0, 0), files[i].section('.', 0, 0));
            QCOMPARE(int(p.deviceSize), h);
            std::vector<uint8_t> words(kLutOutputCapacity);
            uint8_t n = 0;
            int count = 0;
            // Each source file is converted again at the device's LUT size, giving the expected
            // bytes, their count and the source size.
            QVERIFY(loadLutFile(defaultSet() + '/' + files[i], uint8_t(h), n, count, words.data(), [](const QString &) {}));
            QCOMPARE(int(p.sourceSize), int(n));
            // Only the first count bytes are compared; anything the preset holds beyond them is
            // not checked.
            QVERIFY2(p.data.left(count) == QByteArray(reinterpret_cast<const char *>(words.data()), count), qPrintable(files[i]));
        }
    }

    void nothingToRestore_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        // The test replaces %1 with the folder's path.
        QTest::newRow("folder removed") << "missing" << "the folder %1 does not exist";
        QTest::newRow("empty folder") << "empty" << "the folder %1 holds no LUT file";
        QTest::newRow("no file reads") << "unreadable" << "none of the 2 files in %1 reads as a LUT";
    }

    // Nothing is written, the busy dialog closes, the warning and the log
    // name the folder and say the presets were left as they are.
    void nothingToRestore()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A subfolder that QTemporaryDir does not create, so the "missing" row needs no further
        // setup.
        const QString folder = dir.filePath("defaultLUTs");
        if (kind != "missing")
            QVERIFY(QDir().mkpath(folder));
        if (kind == "unreadable") {
            // cut.cube announces size 2, which calls for 2 x 2 x 2 = 8 rows, but holds one. Both
            // files are flushed and closed at the end of this block, before the upgrade reads the
            // folder.
            QFile notes(folder + "/notes.txt"), cut(folder + "/cut.cube");
            QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("not a LUT") > 0);
            QVERIFY(cut.open(QIODevice::WriteOnly) && cut.write("LUT_3D_SIZE 2\n0 0 0\n") > 0);
        }
        upgradeVideoProcessor(folder);
        const QString reason = why.arg(folder);
        const QString box = "Flash Memory Status: Error - Unable to restore the default LUTs: " + reason
                          + ".\nThe LUT presets on the device were left as they are.";
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains(box), Wait);
        for (const RecordedBox &b : modal->boxes) {
            if (b.title == "Flash Memory Status")
                QCOMPARE(b.icon, QMessageBox::Warning);
        }
        QVERIFY(log().contains("Flash Memory Status - Default LUTs not restored: " + reason
                               + "; the LUT presets on the device were left as they are.\n"));
        if (kind == "unreadable") {
            QVERIFY(log().contains("LUT file not read, left out: " + folder + "/cut.cube ("));
            QVERIFY(log().contains("LUT file not read, left out: " + folder + "/notes.txt (Don't know how to decode"));
        }
        // No wait here: the busy dialog must already be closed when the warning appears.
        QVERIFY(!busyShown());
        QVERIFY(!boxes().join('|').contains("Successfully written LUTs."));
        // Lets the event loop run a little longer, so that a write started late would still show
        // in the counts below.
        QTest::qWait(100);
        QCOMPARE(w->commsThread()->settingRequests(), 0u);
        kemu::Lock lock;
        QCOMPARE(device->flashWrites, 0);
        // Still blank (the emulator makes its flash on first use).
        const QByteArray flash = bytes(device->lutFlash);
        // Erased flash reads as 0xFF in every byte, so one changed byte fails the comparison.
        QVERIFY(flash.isEmpty() || flash == QByteArray(int(kemu::ApiDevice::FlashSize), char(0xFF)));
    }

    // A file that does not read is skipped and named; the others are written.
    void unreadableFileNamed()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QFile::copy(defaultSet() + "/00_Rec709.cube", dir.filePath("00_Rec709.cube")));
        QFile notes(dir.filePath("README.txt"));
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("notes") > 0);
        // Unlike the block in nothingToRestore(), this file stays in scope during the upgrade, so
        // it is closed by hand to get its text onto the disk.
        notes.close();
        upgradeVideoProcessor(dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Flash Memory Status: Successfully written LUTs."), Wait);
        QVERIFY(log().contains("LUT file not read, left out: " + dir.filePath("README.txt") + " (Don't know how to decode"));
        QVERIFY(log().contains("Flash Memory Status - Written without 1 of the default LUT files: README.txt (Don't know how to decode"));
        // Two files in the folder, one left out, so one preset remains.
        QCOMPARE(w->lutPresetStore()->presets.size(), 1);
        kemu::Lock lock;
        QCOMPARE(device->flashWrites, 1);
    }
};

// Supplies a main() with the application object that the window's widgets need.
QTEST_MAIN(TestColorWorkflow)
#include "tst_colorworkflow.moc"
