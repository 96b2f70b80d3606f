// The Upgrade tab offscreen against emulated devices: loading packages, the
// component table and the wizard summary, the checks before an upgrade
// starts, a whole upgrade with its progress, cancelling, and the
// controller flash on the bootloader link.
#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QScopeGuard>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QSemaphore>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <thread>

#include "emulatorteardown.h"
#include "api_device.h"
#include "apiprotocol.h"
#include "colorworkflow.h"
#include "firmwareinfo.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "lutdirectory.h"
#include "lutflash.h"
#include "lutpresetstore.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "radioimages.h"
#include "selectkitemodeldialog.h"
#include "threadsignallog.h"
#include "updatesdialog.h"
#include "upgradetab.h"
#include "versionedimage.h"
#include "windowprobe.h"

namespace {

const int Wait = 20000;  // real ms; the device side runs on virtual time
const quint32 LarkRx = 123200417;  // LARK HDMI RX, revision B

using Entries = QList<PackageEntry>;

PackageEntry entry(const QString &name, const QByteArray &data)
{
    PackageEntry e;
    e.name = name;
    e.data = data;
    return e;
}

// A package that cannot be built aborts the whole program. The helper is also called from data
// functions, where the failure would otherwise pass as an odd test row.
QByteArray package(const Entries &entries)
{
    QByteArray file;
    if (!buildPackage(defaultPackagePassphrase(), entries, file, 1, 1))
        qFatal("cannot build a test package");
    return file;
}

// One component's record in the manifest. The file name has to match the name of an entry in the
// same package for the component to have data to write.
QJsonObject component(const QString &version, const QString &file)
{
    QJsonObject o;
    o.insert("version", version);
    o.insert("filename", file);
    return o;
}

// A manifest for one model key and revision key.
QByteArray manifest(const QString &models, const QString &revisions, const QJsonObject &components,
                     const QString &type = "upgrade")
{
    // The nesting is model key, then revision key, then components. With "1231,1232" and "B-Z" one
    // component list serves two models from revision B upward.
    QJsonObject revision;
    revision.insert(revisions, components);
    QJsonObject root;
    root.insert("packagetype", type);
    root.insert("packageversion", "4.2.0");
    // The description carries markup on purpose: loadedWithoutDevice expects "Demo release" as
    // plain text, which shows that the notes are rendered and not printed with their tags.
    root.insert("packagedescription", "<b>Demo</b> release");
    root.insert(models, revision);
    return QJsonDocument(root).toJson();
}

// A .cube file of edge `size` whose output is the input scaled by `gain`.
QByteArray cube(int size, double gain)
{
    // Red runs fastest and blue slowest, the order .cube files use. The size must be at least 2
    // because of the division by size - 1. Size 17 gives 4913 lines, and a gain of 0.9 makes the
    // largest output 0.9.
    QByteArray text = "LUT_3D_SIZE " + QByteArray::number(size) + "\n";
    for (int b = 0; b < size; ++b)
        for (int g = 0; g < size; ++g)
            for (int r = 0; r < size; ++r)
                text += QByteArray::number(gain * r / (size - 1)) + " " + QByteArray::number(gain * g / (size - 1)) + " "
                    + QByteArray::number(gain * b / (size - 1)) + "\n";
    return text;
}

// Makes a copy that QCOMPARE can set against a package entry. The callers hold kemu::Lock while it
// runs, since the emulated device can still change its buffers.
QByteArray bytes(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

}  // namespace

// A typical test plugs an emulated device, waits until the window shows its versions, loads a
// package built in memory, checks component rows and starts the upgrade. ModalAnswers closes the
// boxes and records them, and the end of a run is recognised by its box or log line. What reached
// the device is then read from the emulator under its lock.
class TestUpgradeTab : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<updatesdialog> w;
    // Answers modal dialogs so that no test stands still at one, and keeps the texts of the
    // message boxes, which lastBox and boxes read back.
    std::unique_ptr<ModalAnswers> modal;
    // Context object for the tests' signal connections. Destroying it cuts them all at once,
    // including those made by holdWorkerAfter.
    std::unique_ptr<QObject> recorder;
    // Not compared with anything: the list is printed when a test fails or a wait runs out, to
    // show how far the worker got.
    QStringList events;  // what the worker reported, in order
    // Stays null in tests that plug nothing or keep their own device in a local variable, so use
    // it only after it has been set.
    std::shared_ptr<kemu::ApiDevice> device;
    // Built once in initTestCase and only read afterwards. Tests that need other contents make
    // their own image.
    QByteArray controllerImage, videoImage;

    template <typename T>
    T *child(const char *name) const
    {
        return namedChild<T>(w.get(), name);
    }
    // "Title: text" of every message box so far, and of the last one.
    QStringList boxes() const { return modal->boxTexts(); }
    // With no box so far the index is -1, for which value returns an empty string, so the
    // comparison fails readably instead of reading out of range.
    QString lastBox() const { return boxes().value(boxes().size() - 1); }
    QTableWidget *table() const { return child<QTableWidget>("tableWidget"); }
    // Rows are controller, video processor, USB driver, radio 1, radio 2 and storage, numbered
    // from 0. Column 1 holds the device's version, column 2 the package's, column 3 the check box
    // and column 4 the progress bar.
    QString cell(int row, int column) const { return table()->item(row, column)->text(); }
    // The cell holds a container widget with the check box inside it, so the box has to be
    // searched for within the cell.
    QCheckBox *check(int row) const { return table()->cellWidget(row, 3)->findChild<QCheckBox *>(); }
    QProgressBar *bar(int row) const { return table()->cellWidget(row, 4)->findChild<QProgressBar *>(); }
    QString log() const { return statusLog(w.get()); }
    // Found whether it is shown or not, which is why the tests ask isVisible to learn whether a
    // run is still on the screen.
    QProgressDialog *progress() const { return w->findChild<QProgressDialog *>(); }
    KiteCommsThread *worker() const { return w->commsThread(); }

    // Controller and video processor for the LARK HDMI RX; the video image
    // ends in blank blocks that are never sent.
    Entries larkEntries(bool withStorage = true, const QByteArray &video = QByteArray())
    {
        QJsonObject components;
        components.insert("xmega", component("1.7", "xmega.bin"));
        components.insert("fpga", component("2.3.0", "fpga.bin"));
        // Without storage the manifest leaves the script out, although the entry itself is still
        // in the package. The entry alone must not make storage a planned step.
        if (withStorage)
            components.insert("amimonstorage", component("1", "storage.txt"));
        // The order matters: advancedStartRefused removes the entry at index 2 to take away the
        // video processor's file.
        return {entry("packageinfo.json", manifest("1231,1232", "B-Z", components)),
                entry("xmega.bin", controllerImage), entry("fpga.bin", video.isEmpty() ? videoImage : video),
                entry("storage.txt", "[storage]\n300=1,2,3\n")};
    }

    // The worker, having reported step `fileId` done, waits for `go`.
    void holdWorkerAfter(int fileId, QSemaphore &held, QSemaphore &go)
    {
        // The direct connection runs the lambda in the thread that emits, so it is the worker that
        // stops at go and not the window. The window can meanwhile handle its own copy of the
        // report. A test using this must release go, or the worker never continues.
        connect(worker(), &KiteCommsThread::upgradeFinished, recorder.get(), [&held, &go, fileId](bool ok, int id) {
            if (ok && id == fileId) {
                held.release();
                go.acquire();
            }
        }, Qt::DirectConnection);
    }

    void plugLark()
    {
        // Revision 2 is shown as B. Plugging only puts the device on the bus and the worker finds
        // it later, so tests wait for larkShown before they rely on it.
        device = kemu::makeApiDevice(LarkRx, 2);
        kemu::plug(device);
    }
    bool larkShown() const
    {
        // The name and the two versions may reach the window at different moments, so all three
        // are required. 1.6 and 2.2.1 are older than the 1.7 and 2.3.0 of larkEntries, which makes
        // both components due for an update.
        return child<QLabel>("deviceTypeLabel")->text() == modelDisplayName(1232) && cell(0, 1) == "1.6"
            && cell(1, 1) == "2.2.1";
    }

private slots:
    void initTestCase()
    {
        // Test mode sends the standard locations to separate folders, so what the window stores
        // during a run does not end up among the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        controllerImage = versionedImage(5000, 1, "1.7");
        // The 1024 bytes of 0xFF are the blank tail. Tests subtract the same 1024 wherever they
        // expect a byte total or the data that arrived at the device.
        videoImage = versionedImage(70000, 2, "2.3.0") + QByteArray(1024, char(0xFF));
    }

    void init()
    {
        kemu::reset();
        w = std::make_unique<updatesdialog>(nullptr);
        w->show();
        modal = std::make_unique<ModalAnswers>();
        events.clear();
        recorder = std::make_unique<QObject>();
        // The recorder belongs to the test's thread, so signals from the worker's thread are
        // queued to it. The event list is thus filled by one thread only, and only while the event
        // loop runs.
        connect(worker(), &KiteCommsThread::connectionChange, recorder.get(),
                [this](bool on, int mode) { events << QString("conn %1 %2").arg(on).arg(mode); });
        connect(worker(), &KiteCommsThread::upgradeFinished, recorder.get(),
                [this](bool ok, int id) { events << QString("upg %1 %2").arg(ok).arg(id, 0, 16); });
        connect(worker(), &KiteCommsThread::deviceInfoChanged, recorder.get(),
                [this](int mask) { events << QString("info %1").arg(uint(mask), 0, 16); });
        connect(worker(), &KiteCommsThread::setFinished, recorder.get(),
                [this](bool ok, int id) { events << QString("set %1 %2").arg(ok).arg(uint(id), 0, 16); });
        connect(worker(), &KiteCommsThread::sendDebugOutput, recorder.get(), [this](const QString &t) { events << t.trimmed(); });
    }

    void cleanup()
    {
        // A test that failed halfway may leave steps requested. They are dropped first, so the
        // worker does not begin another one while the window is being taken down.
        worker()->clearUpgradeRequests();
        if (QTest::currentTestFailed())
            qWarning("%s", qPrintable(events.join(" | ") + " || " + boxes().join(" | ")));
        // The recorder goes before the window, so its lambdas are disconnected before the objects
        // they report on disappear.
        recorder.reset();
        w.reset();
        modal.reset();
        device.reset();
        KEMU_TEARDOWN();
    }

    void refusedPackage_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("logLine");
        // Two kinds of refusal are told apart: the container cannot be unpacked, or it unpacks but
        // holds no usable manifest. Each has its own box and its own log line.
        const QString extract = "Firmware File Load Status: Error - failed to extract firmware file!";
        const QString extractLog = "Firmware File Load Status - Failed to extract firmware file.\n";
        const QString info = "Firmware File Load Status: Error - failed to get info on extracted firmware file!";
        const QString infoLog = "Firmware File Load Status - Failed to get info on extracted firmware file.\n";
        QTest::newRow("not a package") << QByteArray("NVFP\x01\x01garbage") << extract << extractLog;
        QTest::newRow("empty file") << QByteArray() << extract << extractLog;
        QTest::newRow("no manifest") << package({entry("fpga.bin", "x")}) << info << infoLog;
        // The manifest differs from an accepted one in its type, "update" instead of "upgrade",
        // and has no components, so being valid JSON is not enough.
        QTest::newRow("manifest of another type")
            << package({entry("packageinfo.json", manifest("1232", "A-Z", {}, "update"))}) << info << infoLog;
        QTest::newRow("manifest not JSON") << package({entry("packageinfo.json", "{ nope")}) << info << infoLog;
    }

    // A refused package leaves the tab as if nothing was loaded, also after
    // a good one.
    void refusedPackage()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, box);
        QFETCH(QString, logLine);
        // A good package is loaded first, so that anything the refused one fails to clear shows up
        // below as a leftover version, button, tree item or entry.
        QVERIFY(w->loadPackage(package(larkEntries())));
        QCOMPARE(lastBox(), QString("Firmware File Load Status: Successfully loaded firmware file."));

        QVERIFY(!w->loadPackage(file));
        QCOMPARE(lastBox(), box);
        QVERIFY(log().endsWith(logLine));
        QVERIFY(!w->upgradeTab()->packageLoaded());
        QCOMPARE(child<QLabel>("fwVerLabel")->text(), QString("...not loaded..."));
        QCOMPARE(child<QLabel>("s1_fwVerLabel")->text(), QString("...not loaded..."));
        QVERIFY(!child<QPushButton>("upgradeBtn")->isEnabled());
        QVERIFY(child<QPushButton>("s1_nextBtn")->isHidden());
        QVERIFY(child<QTextBrowser>("s1_releaseNotesTextBrowser")->isHidden());
        QCOMPARE(child<QTreeWidget>("fwpackageTreeWidget")->topLevelItemCount(), 0);
        for (int row = 0; row < 6; ++row) {
            QCOMPARE(cell(row, 2), QString("...not loaded..."));
            QVERIFY(!check(row)->isEnabled());
        }
        QVERIFY(w->firmwareInfo().findPackageEntry("fpga.bin") == nullptr);
        // No device is plugged in here, so the wizard's summary asks for one and says nothing
        // about the package.
        QCOMPARE(child<QLabel>("s2_kiteDeviceFwInfoLabel")->text(),
                 QString("Lumetra device is not connected...<br>Please connect your device."));
    }

    // Files as the operator picks them: a package, one that is gone, and
    // things that are no regular file.
    void packageFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("box");
        QTest::newRow("a package") << "package" << "Firmware File Load Status: Successfully loaded firmware file.";
        QTest::newRow("gone") << "gone" << "File Load Status: Error - Firmware file does not exist!";
        QTest::newRow("a folder") << "folder" << "Firmware File Load Status: Error - failed to extract firmware file!";
        QTest::newRow("a FIFO") << "fifo" << "Firmware File Load Status: Error - failed to extract firmware file!";
    }

    void packageFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, box);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // All four cases use the same path. For "gone" nothing is created there, and the other
        // cases put a file, a folder or a FIFO in its place.
        QString path = dir.filePath("firmware.bin");
        if (kind == "package") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(package(larkEntries()));
        } else if (kind == "folder") {
            QVERIFY(QDir(dir.path()).mkdir("firmware.bin"));
        } else if (kind == "fifo") {
            // Opening a FIFO for reading normally blocks until somebody opens it for writing. A
            // loader that simply opened the path would stop the window's thread right here.
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        }
        // A FIFO nobody writes to must not hang the window.
        QCOMPARE(w->upgradeTab()->loadPackageFile(path), kind == "package");
        // Only the missing file has a box of its own. A folder and a FIFO exist, so they are
        // reported as files that could not be extracted.
        QCOMPARE(lastBox(), box);
        QCOMPARE(w->upgradeTab()->packageLoaded(), kind == "package");
    }

    void loadedWithoutDevice()
    {
        QVERIFY(w->loadPackage(package(larkEntries())));
        QCOMPARE(child<QLabel>("fwVerLabel")->text(), QString("4.2.0"));
        QCOMPARE(child<QLabel>("s1_fwVerLabel")->text(), QString("4.2.0"));
        QVERIFY(child<QTextBrowser>("s1_releaseNotesTextBrowser")->toPlainText().contains("Demo release"));
        QVERIFY(!child<QPushButton>("s1_nextBtn")->isHidden());
        QVERIFY(child<QPushButton>("upgradeBtn")->isEnabled());
        QVERIFY(log().endsWith("Firmware File Load Status - Successfully loaded firmware file.\n"));
        // Nothing connected: no verdict on compatibility.
        QCOMPARE(child<QLabel>("deviceCompatibleLabel")->text(), QString());

        auto *tree = child<QTreeWidget>("fwpackageTreeWidget");
        QCOMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem *top = tree->topLevelItem(0);
        QCOMPARE(top->text(0), QString("Supported Device Models:"));
        QVERIFY(top->isExpanded());
        // The single manifest key "1231,1232" is split into one tree item per model, and "B-Z" is
        // put into words as "revs B and above".
        QCOMPARE(top->childCount(), 2);
        QCOMPARE(top->child(0)->text(0), modelDisplayName(1231) + " [ revs B and above ]");
        QCOMPARE(top->child(1)->text(0), modelDisplayName(1232) + " [ revs B and above ]");
        QStringList components;
        for (int i = 0; i < top->child(1)->childCount(); ++i)
            components << top->child(1)->child(i)->text(0);
        // The manifest names xmega, fpga and amimonstorage appear under the operator's names
        // Controller, Video Processor and Storage, in the order of the table rows.
        QCOMPARE(components,
                 (QStringList{"( Controller: 1.7 )", "( Video Processor: 2.3.0 )", "( Storage: 1 )"}));
    }

    void tableFollowsTheDevice_data()
    {
        // Revisions are numbered from 1 for A. The package covers B to Z, so 2 is inside the range
        // and 1 falls just below it.
        QTest::addColumn<int>("revision");
        QTest::addColumn<bool>("supported");
        QTest::newRow("revision B is served") << 2 << true;
        QTest::newRow("revision A is not") << 1 << false;
    }

    void tableFollowsTheDevice()
    {
        QFETCH(int, revision);
        QFETCH(bool, supported);
        device = kemu::makeApiDevice(123200417, uint8_t(revision));
        kemu::plug(device);
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries())));

        const QString compatible = supported ? "( supports current device )" : "( does not support current device )";
        QCOMPARE(child<QLabel>("deviceCompatibleLabel")->text(), compatible);
        QCOMPARE(child<QLabel>("s1_deviceCompatibleLabel")->text(), compatible);
        // The USB driver row exists on no model.
        QVERIFY(table()->isRowHidden(2));
        QCOMPARE(cell(2, 1), QString("N/A"));
        QCOMPARE(cell(0, 2), supported ? QString("1.7") : QString("...not supported..."));
        QCOMPARE(cell(1, 2), supported ? QString("2.3.0") : QString("...not supported..."));
        // Radio 2 is missing from this package. On a supported device that reads "Not Included",
        // and its check box stays disabled below, so a component without a file cannot be chosen.
        QCOMPARE(cell(4, 2), supported ? QString("Not Included") : QString("...not supported..."));
        QCOMPARE(check(0)->isEnabled(), supported);
        QCOMPARE(check(1)->isEnabled(), supported);
        QVERIFY(!check(4)->isEnabled());
        // A planned storage script shows its row at once.
        QCOMPARE(table()->isRowHidden(5), !supported);
        QCOMPARE(cell(5, 1), QString("N/A"));

        w->upgradeTab()->showPage(UpgradeTab::WizardOptionsPage);
        const QString summary = child<QLabel>("s2_kiteDeviceFwInfoLabel")->text();
        // For an unsupported revision the summary is a single sentence with no component table, so
        // the rest of the test does not apply.
        if (!supported) {
            QCOMPARE(summary, QString("( Firmware upgrade file does not support current device )<br>"));
            return;
        }
        // The expected markup is rebuilt from one row template. Only three rows appear because
        // components that are not in the package get no line.
        const QString row = "<tr><td width=\"25%\"></td><td width=\"25%\">%1</td><td width=\"50%\"><i>%2</i></td></tr>";
        QCOMPARE(summary, "<table width=\"100%\">" + row.arg("- Controller:", "Scheduled for update")
                              + row.arg("- Video Processor:", "Scheduled for update")
                              + row.arg("- Storage:", "Scheduled for update") + "</table>"
                              + "<br><br><br>There are device components that are scheduled for updates..."
                              + "<br>A firmware upgrade is recommended.<br>");
    }

    void upToDateSummary()
    {
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QJsonObject components;
        // Both versions equal what the device reports. The one-byte images below are enough,
        // because nothing may be sent.
        components.insert("xmega", component("1.6", "xmega.bin"));
        components.insert("fpga", component("2.2.1", "fpga.bin"));
        QVERIFY(w->loadPackage(package({entry("packageinfo.json", manifest("1232", "A-Z", components)),
                                        entry("xmega.bin", "x"), entry("fpga.bin", "y")})));
        const QString text = child<QLabel>("s2_kiteDeviceFwInfoLabel")->text();
        QVERIFY(text.contains("- Controller:</td><td width=\"50%\"><i>Up-to-date</i>"));
        QVERIFY(text.endsWith("<br><br><br>Lumetra device firmware is already up-to-date...<br>No firmware upgrade is necessary.<br>"));
        // The wizard leaves the controller and the video processor alone.
        QTest::mouseClick(child<QPushButton>("s2_upgradeBtn"), Qt::LeftButton);
        QCOMPARE(lastBox(), QString("Upgrade Status: There are no component upgrades available!"));
        // The click must leave neither a queued step nor a busy dialog behind, only the box that
        // says there is nothing to upgrade.
        QCOMPARE(worker()->upgradeRequests(), 0u);
        QVERIFY(!progress()->isVisible());
    }

    void versionPlaceholders_data()
    {
        QTest::addColumn<QString>("video");
        QTest::addColumn<QString>("radio1");
        QTest::addColumn<QString>("radio2");
        QTest::addColumn<QStringList>("shown");  // video, radio 1, radio 2
        // All zeros mean blank. With a blank video processor the radios read "Unknown", because
        // their zeros prove nothing. Once the video processor has a version, the same zeros are
        // shown as "Not programmed".
        QTest::newRow("blank video processor") << "0.0.0" << "0.0.0" << "0.0.0.0"
                                               << QStringList{"Not programmed", "Unknown", "Unknown"};
        QTest::newRow("programmed video processor") << "2.2.1" << "0.0.0" << "0.0.0.0"
                                                    << QStringList{"2.2.1", "Not programmed", "Not programmed"};
        QTest::newRow("all programmed") << "2.2.1" << "1.0.4" << "2.1.3.4"
                                        << QStringList{"2.2.1", "1.0.4", "2.1.3.4"};
    }

    void versionPlaceholders()
    {
        QFETCH(QString, video);
        QFETCH(QString, radio1);
        QFETCH(QString, radio2);
        QFETCH(QStringList, shown);
        UpgradeTab *tab = w->upgradeTab();
        // The texts are set directly with no device plugged in. The placeholders are checked after
        // refreshVersionTexts, when all three values are known, since the radio rows depend on the
        // video processor's.
        tab->setCurrentVersionText(FirmwareComponent::VideoProcessor, video);
        tab->setCurrentVersionText(FirmwareComponent::Radio1, radio1);
        tab->setCurrentVersionText(FirmwareComponent::Radio2, radio2);
        tab->refreshVersionTexts();
        QCOMPARE((QStringList{cell(1, 1), cell(3, 1), cell(4, 1)}), shown);
    }

    // Every refused start leaves the worker untouched.
    void advancedStartRefused_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("box");
        QTest::newRow("no device") << "no device" << "Upgrade Status: Error - Lumetra device is not connected!";
        QTest::newRow("no package") << "no package" << "Upgrade Status: Error - The firmware file is not loaded!";
        QTest::newRow("versions not read yet")
            << "retrieving" << "Upgrade Status: Error - Please wait for Lumetra firmware info to be retrieved!";
        QTest::newRow("nothing checked") << "nothing checked" << "Upgrade Status: Error - No upgrades have been checked!";
        QTest::newRow("storage before a blank video processor")
            << "video first"
            << "Upgrade Warning: Error - Please upgrade the Video Processor component before the USB Driver, Radio 1, "
               "Radio 2, or Storage components!";
        QTest::newRow("storage before a blank radio 1")
            << "radio first" << "Upgrade Warning: Error - Please upgrade the Radio-1 component before the Radio-2 or Storage components!";
        QTest::newRow("planned file gone") << "file gone"
                                           << "Upgrade Fault: Error - There is no upgrade file for the Video Processor!";
    }

    void advancedStartRefused()
    {
        QFETCH(QString, situation);
        QFETCH(QString, box);
        // Each situation leaves out or spoils one condition and meets the others, so the box shows
        // which check refused the start. Here the missing piece is the device.
        if (situation != "no device") {
            plugLark();
            QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        }
        if (situation != "no package")
            QVERIFY(w->loadPackage(package(larkEntries())));
        UpgradeTab *tab = w->upgradeTab();
        // Puts placeholder text where the versions belong, the state in which the device is
        // connected but has not been read yet.
        if (situation == "retrieving")
            tab->setDevicePlaceholders("...retrieving...");
        if (situation == "video first") {
            tab->setCurrentVersionText(FirmwareComponent::VideoProcessor, "0.0.0");
            // Row 5 is storage, which comes late in the required order. Choosing it alone while an
            // earlier component is blank must be refused.
            check(5)->setChecked(true);
        } else if (situation == "radio first") {
            tab->setCurrentVersionText(FirmwareComponent::Radio1, "0.0.0");
            check(5)->setChecked(true);
        } else if (situation == "file gone") {
            check(0)->setChecked(true);
            check(1)->setChecked(true);
            // The controller's file is looked up first and is there: nothing
            // may be requested before the missing one is found.
            w->firmwareInfo().entries.removeAt(2);
        } else if (situation != "nothing checked") {
            // Having no device, no package or no versions yet is tested with a row checked, so the
            // refusal cannot come from an empty selection.
            check(0)->setChecked(true);
        }
        w->upgradeTab()->startAdvancedUpgrade();
        QCOMPARE(lastBox(), box);
        // Whatever the reason, a refused start must have queued no step at all, not even for
        // components whose files were found.
        QCOMPARE(worker()->upgradeRequests(), 0u);
        QVERIFY(!progress()->isVisible());
    }

    // Controller and video processor from the advanced page: the images
    // arrive whole, the device restarts and shows its new versions.
    void advancedUpgrade()
    {
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        // Leaving storage out keeps the batch to two steps, both of which the test can compare
        // byte by byte.
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        w->upgradeTab()->showPage(UpgradeTab::AdvancedPage);
        check(0)->setChecked(true);
        check(1)->setChecked(true);
        QTest::mouseClick(child<QPushButton>("upgradeBtn"), Qt::LeftButton);
        QVERIFY(log().endsWith("Upgrade Status - upgrade process has started.\n"));
        QVERIFY(progress()->isVisible());
        QCOMPARE(progress()->labelText(), QString("Initializing firmware upgrade process..."));
        QCOMPARE(progress()->windowTitle(), QString("Firmware Upgrade Status"));
        // The total counts the bytes that will be sent, so the 1024 blank bytes at the end of the
        // video image are taken off. With them the progress could never reach 100 percent.
        QCOMPARE(w->upgradeTab()->bytesTotal(), qint64(controllerImage.size() + videoImage.size() - 1024));

        QTRY_VERIFY2_WITH_TIMEOUT(boxes().contains("Upgrade Status: Firmware upgrade completed successfully."),
                                  qPrintable(events.join("|") + progress()->labelText()), Wait);
        // The box is counted and not just looked for, because a second success message for the
        // same run would be a mistake too.
        QCOMPARE(boxes().count("Upgrade Status: Firmware upgrade completed successfully."), 1);
        QVERIFY(!progress()->isVisible());
        QVERIFY(log().contains("Upgrade Status - Controler firmware upgrade completed successfully.\n"));
        QVERIFY(log().contains("Upgrade Status - Video Processor firmware upgrade completed successfully.\n"));
        QCOMPARE(bar(0)->value(), 100);
        QCOMPARE(bar(1)->value(), 100);
        QCOMPARE(bar(1)->maximum(), 100);
        {
            // The lock is limited to this block. The checks after it wait for the device to
            // restart and be read again, and the emulator must be free to run for that.
            kemu::Lock lock;
            QCOMPARE(bytes(device->controllerWrite.data), controllerImage);
            QCOMPARE(bytes(device->videoProcessorWrite.data), videoImage.left(videoImage.size() - 1024));
        }
        // The video processor's trimmed size places the LUT data.
        QCOMPARE(LutPresetStore::readVideoProcessorSize(), videoImage.size() - 1024);
        // After the restart at the end the new versions are read back.
        QTRY_COMPARE_WITH_TIMEOUT(cell(0, 1), QString("1.7"), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(cell(1, 1), QString("2.3.0"), Wait);
    }

    // The demo package from the advanced page: every component the device
    // has, written whole, and the versions read back afterwards.
    void wholeBatch_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QStringList>("versions");  // current-version cells afterwards, in row order
        // The rows listed are both those that must be visible and those that get checked. The
        // expected versions follow the same order, and storage has no version to read, so it stays
        // "N/A".
        QTest::newRow("LARK HDMI RX") << "api" << QList<int>{0, 1, 3, 4, 5}
                                      << QStringList{"1.7", "2.3.0", "1.0.4", "2.2.0.1", "N/A"};
        QTest::newRow("first-generation Cirrus-X SDI RX") << "kite-rx" << QList<int>{3, 4, 5}
                                                          << QStringList{"1.0.4", "2.2.0", "N/A"};
    }

    void wholeBatch()
    {
        QFETCH(QString, device);
        QFETCH(QList<int>, rows);
        QFETCH(QStringList, versions);
        std::shared_ptr<kemu::ApiDevice> api;
        std::shared_ptr<kemu::KiteDevice> kite;
        // Points into whichever device is made below. The shared pointers above keep that device
        // alive until the test ends.
        kemu::KiteRadio *radio = nullptr;
        if (device == "api") {
            api = kemu::makeApiDevice(LarkRx, 2);
            radio = api->radio.get();
            kemu::plug(api);
            QTRY_VERIFY_WITH_TIMEOUT(cell(4, 1) == "2.1.3.4" && cell(1, 1) == "2.2.1", Wait);
        } else {
            kite = kemu::makeKiteDevice(2);
            radio = &kite->radio;
            // The answer is registered before the device is plugged in, since the question can
            // come as soon as the device is found. Family 2 with side 2 makes it model 624, which
            // is awaited below.
            modal->on("SelectKiteModelDialog", [](QDialog *d) {
                d->findChild<QComboBox *>("origKiteComboBox")->setCurrentIndex(2);
                static_cast<SelectKiteModelDialog *>(d)->on_origKiteComboBox_activated(2);
                d->findChild<QComboBox *>("origKiteRxTxComboBox")->setCurrentIndex(2);
                QTest::mouseClick(d->findChild<QPushButton *>("applyButton"), Qt::LeftButton);
            });
            kemu::plug(kite);
            QTRY_COMPARE_WITH_TIMEOUT(worker()->modelInfo().modelId, 624, Wait);
            QTRY_VERIFY_WITH_TIMEOUT(cell(4, 1) == "2.1.3", Wait);
        }
        QFile file(KITE_DEMO_PACKAGE);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(w->loadPackage(file.readAll()));
        // Checked in both directions: each listed row must be visible and each other row hidden,
        // so a component the device does not have is not offered.
        for (int row = 0; row < 6; ++row)
            QCOMPARE(!table()->isRowHidden(row), rows.contains(row));
        for (int row : rows)
            check(row)->setChecked(true);
        w->upgradeTab()->startAdvancedUpgrade();
        QTRY_VERIFY2_WITH_TIMEOUT(boxes().contains("Upgrade Status: Firmware upgrade completed successfully."),
                                  qPrintable(events.join(" | ")), Wait);
        QStringList after;
        // The cells are refilled one after another following the restart, so all of them are
        // collected on each try and compared together. The list lives outside the lambda so that
        // the failure message can show the last values seen.
        QTRY_VERIFY2_WITH_TIMEOUT(([&] {
                                      after.clear();
                                      for (int row : rows)
                                          after << cell(row, 1);
                                      return after == versions;
                                  }()),
                                  qPrintable(after.join(" ")), Wait);

        const FirmwareInfo &info = w->firmwareInfo();
        auto entry = [&info](const char *name) { return info.findPackageEntry(name)->data; };
        kemu::Lock lock;
        // Only the API device takes a controller and a video processor image. The other one has
        // just the radio checks below.
        if (api) {
            QCOMPARE(bytes(api->controllerWrite.data), entry("controller.bin"));
            const QByteArray video = entry("videoprocessor.bin");
            // The demo package's video image ends in 4096 blank bytes which are not sent, unlike
            // the 1024 of the image built in initTestCase.
            QCOMPARE(bytes(api->videoProcessorWrite.data), video.left(video.size() - 4096));
        }
        QVERIFY(radio->completed.back() == imageOf(entry("radio1.hex")));
        QCOMPARE(int(radio->cells.count(300)), 1);
        QVERIFY(!radio->macImage.empty());
    }

    // Every step written, but the device does not come back from the
    // restart that ends the batch: no success is told.
    void notBackAfterTheBatch()
    {
        // Shortens the time the window waits for the device's return, so the failure is reported
        // well within the limit of the checks below.
        w->upgradeTab()->setReturnWait(1500);
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        {
            kemu::Lock lock;
            // A billion milliseconds is more than eleven days of emulated time, so the device
            // stays away for the whole test. It is set before the upgrade because the restart
            // comes at the end of the batch.
            device->restartBackAfterMs = 1000000000u;
        }
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        check(0)->setChecked(true);
        w->upgradeTab()->startAdvancedUpgrade();
        // The step itself succeeds and is logged as such. Only the run as a whole fails, and it
        // must do so without the closing success line.
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Upgrade Status - Controler firmware upgrade completed successfully.\n"),
                                 Wait);
        QTRY_COMPARE_WITH_TIMEOUT(lastBox(), QString("Upgrade Status: Failed to reconnect during/following firmware "
                                                     "upgrade. Please try again if necessary."),
                                  Wait);
        QVERIFY(!boxes().contains("Upgrade Status: Firmware upgrade completed successfully."));
        QVERIFY(!log().contains("Upgrade Status - Firmware upgrade completed successfully.\n"));
        QVERIFY(!progress()->isVisible());
    }

    // The upgraded unit never comes back while another one appears: that
    // one is not "back" and is left alone while the run lasts (identity
    // reads at most); once the run has ended the window drives it as it
    // would any unit.
    void anotherUnitIsNotBack()
    {
        w->upgradeTab()->setReturnWait(3000);
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        // The other unit is the same model and already has version 1.7, the one being installed.
        // Only its serial number and port differ, so a match on model and version would wrongly
        // take it for the upgraded unit.
        auto other = kemu::makeApiDevice(123200499, 2);
        other->controllerVersion = {1, 7};
        other->setPort("1-9");
        {
            kemu::Lock lock;
            device->restartBackAfterMs = 1000000000u;
        }
        // The second unit appears 500 emulated milliseconds after the first one leaves the bus,
        // which is while the window is waiting. The callback only schedules the plug and does not
        // change the bus itself.
        const int watcher = kemu::watchBus([&](const kemu::BusChange &change) {
            if (change.device == device && !change.arrived)
                kemu::at(500, [other] { kemu::plug(other); });
        });
        // Byte 2 of a frame is its command. Only 0x32 and 0x02 are allowed, the reads that
        // identify a unit, and there must be no write, restart or switch to upgrade mode.
        auto untouched = [&other] {
            kemu::Lock lock;
            for (const Bytes &frame : other->frames()) {
                if (frame[2] != 0x32 && frame[2] != 0x02)
                    return false;
            }
            return other->controllerWrite.starts == 0 && other->restarts == 0 && other->upgradeModes == 0;
        };
        const QString notBack("Failed to reconnect during/following firmware upgrade. Please try again if necessary.");
        bool untouchedAtTheEnd = false;
        modal->onBox([&](QMessageBox *box) {
            // The state is recorded at the moment the failure is told, because after the run the
            // window is free to talk to the unit. Checking that it is plugged in rules out a pass
            // merely because it never appeared.
            if (box->text() == notBack)
                untouchedAtTheEnd = untouched() && other->plugged();
            // This handler takes over the boxes, so it has to record and close each one itself.
            // Otherwise lastBox would not see them and the box would stay open.
            modal->boxes.push_back({box->windowTitle(), box->text(), box->icon()});
            box->done(0);
        });
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        check(0)->setChecked(true);
        w->upgradeTab()->startAdvancedUpgrade();
        QTRY_COMPARE_WITH_TIMEOUT(lastBox(), "Upgrade Status: " + notBack, Wait);
        // The watcher's lambda refers to local variables of this test, so it is removed as soon as
        // it has done its work.
        kemu::unwatchBus(watcher);
        QVERIFY(untouchedAtTheEnd);
        QVERIFY(!boxes().contains("Upgrade Status: Firmware upgrade completed successfully."));
        QVERIFY(!log().contains("Upgrade Status - Firmware upgrade completed successfully.\n"));
        // The run must not leave a unit chosen, which is what lets the window move on to the other
        // unit in the next check.
        QVERIFY(!worker()->unitChoice().chosen());
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("serialNumLabel")->text(), serialText(123200499, 2), Wait);
        kemu::Lock lock;
        QCOMPARE(other->controllerWrite.starts, 0);
        QCOMPARE(other->restarts, 0);
    }

    // A failing step hides the dialog and logs, without a box; the steps
    // after it are not run.
    void failedStep()
    {
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        {
            // The fault is added only after the window has read the versions, so it meets the
            // upgrade and not the identification before it.
            kemu::Lock lock;
            kemu::Fault silent;
            silent.kind = kemu::FaultKind::Silent;
            silent.code = 0x12;
            device->addFault(silent);
        }
        check(0)->setChecked(true);
        check(1)->setChecked(true);
        // Loading the package has already produced a box, so only boxes added after this count are
        // of interest.
        const int before = boxes().size();
        w->upgradeTab()->startAdvancedUpgrade();
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Upgrade Status - Controller firmware upgrade appears to have failed.\n"), Wait);
        QVERIFY(!progress()->isVisible());
        // The box would come after the log line, if at all. The short wait gives a wrongly opened
        // one time to appear before the count is compared.
        QTest::qWait(100);
        QCOMPARE(boxes().size(), before);
        kemu::Lock lock;
        QVERIFY(!device->videoProcessorWrite.started);
    }

    // Reports are counted against the batch: only the last one completes it,
    // and a controller flashed through the bootloader is not part of the
    // total.
    void completionBookkeeping_data()
    {
        // The sign carries the result: 0x2 is a finished video processor step and -0x80 a failed
        // reconnect. The test splits it into a flag and a positive id.
        QTest::addColumn<QList<int>>("reports");  // fileId, negative: failed
        QTest::addColumn<QStringList>("expectedBoxes");
        QTest::addColumn<bool>("dialogShown");
        const QString done = "Upgrade Status: Firmware upgrade completed successfully.";
        QTest::newRow("controller only") << QList<int>{0x1} << QStringList{} << true;
        // Told only once the device is back from the batch's restart.
        QTest::newRow("both steps") << QList<int>{0x1, 0x2} << QStringList{} << true;
        QTest::newRow("bootloader flash does not count toward the total")
            << QList<int>{0x40, 0x2} << QStringList{} << true;
        QTest::newRow("reconnect failure") << QList<int>{0x1, -0x80}
                                           << QStringList{"Upgrade Status: Failed to reconnect during/following "
                                                          "firmware upgrade. Please try again if necessary."}
                                           << false;
        // Losing the device hides the dialog without a box, whereas the failed reconnect above it
        // also hides the dialog but is told in a box.
        QTest::newRow("lost device") << QList<int>{-0x3} << QStringList{} << false;
    }

    void completionBookkeeping()
    {
        // Five minutes is far longer than the test runs, so the wait for the device's return
        // cannot end by itself and add a box.
        w->upgradeTab()->setReturnWait(300000);
        QFETCH(QList<int>, reports);
        QFETCH(QStringList, expectedBoxes);
        QFETCH(bool, dialogShown);
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        check(0)->setChecked(true);
        check(1)->setChecked(true);
        const int before = boxes().size();
        {
            // The worker stays at its next USB call while the window is fed.
            kemu::Lock lock;
            w->upgradeTab()->startAdvancedUpgrade();
            for (int id : reports)
                w->upgradeFinished(id > 0, std::abs(id));
            QTest::qWait(20);
            // The requests are cleared while the lock is still held. Otherwise the worker would go
            // on with the real upgrade as soon as it was released.
            worker()->clearUpgradeRequests();
        }
        QCOMPARE(boxes().mid(before), expectedBoxes);
        QCOMPARE(progress()->isVisible(), dialogShown);
    }

    // Cancel from the progress dialog: the running write stops after its
    // chunk, and the dialog waits for that report.
    void cancelDuringWrite()
    {
        // The image is large enough that plenty remains after the first progress report, so a
        // stopped write can be told from a complete one.
        const QByteArray video = versionedImage(400000, 5, "2.3.0");
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries(false, video))));
        check(1)->setChecked(true);
        // The worker waits after its first data progress until the operator
        // has pressed Cancel.
        QSemaphore held, go;
        // An ordinary flag is enough, because the direct connection runs the lambda in the
        // emitting thread and nothing else reads it.
        bool once = false;
        connect(worker(), &KiteCommsThread::upgradeProgess, this, [&](qlonglong read) {
            if (read > 0 && !once) {
                once = true;
                held.release();
                go.acquire();
            }
        }, Qt::DirectConnection);
        w->upgradeTab()->startAdvancedUpgrade();
        // Blocks the window's thread until the worker stands still in the middle of a write, so
        // the click below cannot come too early or too late.
        QVERIFY(held.tryAcquire(1, Wait));
        auto *cancel = progress()->findChild<QPushButton *>();
        QVERIFY(cancel);
        QTest::mouseClick(cancel, Qt::LeftButton);
        // The click is handled before mouseClick returns, so the new text is already there. The
        // dialog stays, because the running chunk has not been reported yet.
        QCOMPARE(progress()->labelText(), QString("Canceling upgrade...\nPlease wait..."));
        QVERIFY(progress()->isVisible());
        QCOMPARE(worker()->upgradeRequests(), 0u);
        go.release();
        QTest::qWait(10);
        // Once cancelling has begun the button must be gone or hidden, so that cancel cannot be
        // asked for twice.
        auto *gone = progress()->findChild<QPushButton *>();
        QVERIFY(!gone || gone->isHidden());
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains("Upgrade Status - Video Processor firmware upgrade appears to have failed.\n"),
                                  qPrintable(log()), Wait);
        QVERIFY(!progress()->isVisible());
        kemu::Lock lock;
        // A cancelled write shows in two ways: fewer bytes than the image has, and no end of the
        // write, so the device never saw a complete image.
        QVERIFY(device->videoProcessorWrite.data.size() < size_t(video.size()));
        QVERIFY(!device->videoProcessorWrite.ended);
    }

    // A cancel between two steps: nothing reports the step that never
    // starts, and the dialog still goes away once the worker is idle.
    void cancelBetweenSteps()
    {
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        check(0)->setChecked(true);
        check(1)->setChecked(true);
        QSemaphore held, go;
        // Holds the worker when the controller is done and the video processor has not begun, the
        // gap in which no running step could report the cancel.
        holdWorkerAfter(KiteCommsThread::FileControllerApi, held, go);
        w->upgradeTab()->startAdvancedUpgrade();
        QVERIFY(held.tryAcquire(1, Wait));
        w->cancelUpgrade();
        QCOMPARE(progress()->labelText(), QString("Canceling upgrade...\nPlease wait..."));
        go.release();
        // No further step report comes to close the dialog, so the window has to notice by itself
        // that the worker has become idle.
        QTRY_VERIFY_WITH_TIMEOUT(!progress()->isVisible(), Wait);
        QVERIFY(log().endsWith("Upgrade Status - Firmware upgrade canceled.\n"));
        QVERIFY(log().contains("Upgrade Status - Controler firmware upgrade completed successfully.\n"));
        QVERIFY(!boxes().contains("Upgrade Status: Firmware upgrade completed successfully."));
        kemu::Lock lock;
        QVERIFY(!device->videoProcessorWrite.started);
    }

    // The erase of the video processor says nothing for seconds: the
    // window's timer shows progress in steps of 1/375 of the image.
    void timerDrivenErase()
    {
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        check(1)->setChecked(true);
        {
            kemu::Lock lock;
            kemu::Fault late;
            late.kind = kemu::FaultKind::Late;
            late.code = 0x21;
            // The answer to command 0x21 comes 3000 emulated milliseconds late, which keeps the
            // erase running while the window's timer is at work.
            late.delayMs = 3000;
            device->addFault(late);
        }
        QStringList labels;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            // The label is sampled each millisecond and stored only when it changes, so the list
            // is the sequence of texts the operator would have seen.
            if (labels.isEmpty() || labels.last() != progress()->labelText())
                labels << progress()->labelText();
        });
        watch.start(1);
        ThreadSignalLog timer(worker(), &KiteCommsThread::upgradeProgressByTimer);
        // The lambda below runs in the worker's thread. The exchange makes sure that only the
        // first switch-on schedules the delay.
        std::atomic<bool> slowed{false};
        // The erase holds the worker for 2.5 real seconds.
        connect(worker(), &KiteCommsThread::upgradeProgressByTimer, this, [&](bool on) {
            if (on && !slowed.exchange(true)) {
                kemu::Lock lock;
                // The window's timer runs on real time and the device on emulated time, which
                // would pass in an instant. Sleeping for real inside the emulator gives the timer
                // time to tick.
                kemu::at(10, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); });
            }
        }, Qt::DirectConnection);
        w->upgradeTab()->startAdvancedUpgrade();
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Upgrade Status: Firmware upgrade completed successfully."), Wait);
        const int trimmed = videoImage.size() - 1024;
        // A whole-number division: a trimmed size of 70000 would give steps of 186 bytes, shown as
        // 0.3 percent.
        const int step = trimmed / 375;
        QVERIFY2(labels.contains(QString("Upgrading Video Processor component (%1 / %2)\n(Total upgrade progress: %3%)")
                                     .arg(step).arg(trimmed).arg(QString::asprintf("%0.1f", step * 100.0 / trimmed))),
                 qPrintable(labels.join(" | ")));
        // One signal switches the timer-driven progress on and one switches it off. A third would
        // mean it had started again after the erase.
        QCOMPARE(timer.count(), 2);
    }

    // A video processor upgrade whose presets cannot be read back: the
    // default LUT files are rebuilt into presets and written to the device.
    void lutsRebuiltAfterVideoProcessor()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto put = [&dir](const QString &name, const QByteArray &body) {
            QFile f(dir.filePath(name));
            return f.open(QIODevice::WriteOnly) && f.write(body) == body.size();
        };
        // The files are written out of order and one of them is no LUT. The checks below expect
        // the presets sorted by name, with the text file left out.
        QVERIFY(put("2_Warm.look.cube", cube(17, 0.9)));
        QVERIFY(put("1_Rec709.cube", cube(9, 1.0)));
        QVERIFY(put("3_notes.txt", "not a LUT"));
        w->colorWorkflow()->setLutDirectory(dir.path());

        plugLark();  // a blank LUT flash: the read-back finds no header
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        check(1)->setChecked(true);
        w->upgradeTab()->startAdvancedUpgrade();
        // The presets are written while the completion box is still open.
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Flash Memory Status: Successfully written LUTs."), Wait);
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Upgrade Status: Firmware upgrade completed successfully."), Wait);
        QVERIFY(log().contains(QString("Applying default LUT files from directory: %1\n").arg(dir.path())));
        // Three files are in the folder and two must be read, so the notes file may not be counted
        // as a LUT.
        QCOMPARE(log().count("LUT file read correctly!\n"), 2);
        QVERIFY(log().contains("Flash Memory Status - LUTs writing completed successfully.\n"));
        QVERIFY(!progress()->isVisible());

        // The same files made into a store the same way, written to a flash
        // image independently of the device.
        const LutPresetStore *store = w->lutPresetStore();
        QCOMPARE(store->presets.size(), 2);
        QCOMPARE(store->presets[0].name, QString("1_Rec709"));
        // Slots count from 0, so the second file in name order takes slot 1.
        QCOMPARE(int(store->presets[1].slot), 1);
        LutPresetStore reference;
        // The size is copied before reset is called, so the reference is laid out for the same LUT
        // size as the window's store.
        reference.lutSize = store->lutSize;
        reference.reset();
        // The LUT data is placed according to the trimmed video processor size. With a different
        // size here the two flash images could not match.
        reference.setVideoProcessorSize(videoImage.size() - 1024);
        QCOMPARE(loadLutDirectory(reference, dir.path()), 2);
        reference.serialise();
        MemoryLutFlash flash;
        QCOMPARE(writeLutPresets(flash, reference), 0);
        kemu::Lock lock;
        // Exactly one write is allowed: none would mean the presets were not restored, and a
        // second would be needless wear on the flash.
        QCOMPARE(device->flashWrites, 1);
        QVERIFY(bytes(device->lutFlash) == flash.contents);
    }

    void oldVideoProcessorKeepsItsFlash()
    {
        // Set before the plug: the worker may read the version at once.
        device = kemu::makeApiDevice(LarkRx, 2);
        device->videoProcessorVersion = {2, 1, 9};
        kemu::plug(device);
        QTRY_COMPARE_WITH_TIMEOUT(cell(1, 1), QString("2.1.9"), Wait);
        // The failed read-back is reported to the window by hand. In
        // lutsRebuiltAfterVideoProcessor such a failure leads to a rebuild, but with version 2.1.9
        // it must end in advice to update.
        w->setFinished(false, KiteCommsThread::InfoLutReread);
        QCOMPARE(lastBox(), QString("Flash Memory Status: Please update to the latest Video Processor version."));
        QVERIFY(log().endsWith("Flash Memory Status - Video Processor needs to be updated to the latest version.\n"));
        QCOMPARE(worker()->settingRequests(), 0u);
        // Gives the worker time to carry out a write that was queued by mistake before the flash
        // is checked.
        QTest::qWait(50);
        kemu::Lock lock;
        QCOMPARE(device->flashWrites, 0);
    }

    // On the bootloader link the controller goes through the DFU tool; the
    // image reaches the tool as it is in the package.  The unit that comes
    // back is the one on the bootloader's port, not another one plugged in
    // meanwhile.
    void bootloaderFlash()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString utils = dir.path() + "/utils";
        QVERIFY(QDir().mkpath(utils));
        QFile tool(utils + "/dfu-programmer");
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.write("#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$2\" >> \"$d/calls.log\"\n"
                   "[ \"$2\" = flash ] && cp \"$4\" \"$d/flashed.hex\"\nexit 0\n");
        // Closing writes out what is still buffered, so the script is complete before anything can
        // run it.
        tool.close();
        tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        worker()->setUtilsDir(utils);

        // The operator names the model: EMBER SDI RX.
        modal->on("SelectKiteModelDialog", [](QDialog *d) {
            d->findChild<QComboBox *>("origKiteComboBox")->setCurrentIndex(4);
            static_cast<SelectKiteModelDialog *>(d)->on_origKiteComboBox_activated(4);
            d->findChild<QComboBox *>("origKiteRxTxComboBox")->setCurrentIndex(1);
            QTest::mouseClick(d->findChild<QPushButton *>("applyButton"), Qt::LeftButton);
        });
        auto bootloader = kemu::makeDfuBootloader();
        bootloader->setPort("1-3");
        kemu::plug(bootloader);
        QTRY_COMPARE_WITH_TIMEOUT(worker()->modelInfo().modelId, 915, Wait);

        // Kept as raw text, because the final comparison is byte for byte: the file handed to the
        // tool must not be reformatted on the way.
        const QByteArray hex = ":020000040000FA\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
        QJsonObject components;
        components.insert("xmega", component("2.0", "xmega.hex"));
        // A radio image is included although it cannot be written over the bootloader link, to
        // show that its row stays hidden and the summary leaves it out.
        components.insert("amimonapp", component("9.9.9", "app.hex"));
        QVERIFY(w->loadPackage(package({entry("packageinfo.json", manifest("915", "@-Z", components)),
                                        entry("xmega.hex", hex), entry("app.hex", ":00000001FF\n")})));
        QVERIFY(!table()->isRowHidden(0));
        QVERIFY(table()->isRowHidden(3));
        // The wizard summary names the controller only.
        const QString summary = child<QLabel>("s2_kiteDeviceFwInfoLabel")->text();
        QVERIFY(summary.contains("- Controller:"));
        QVERIFY(!summary.contains("- Radio 1:"));

        check(0)->setChecked(true);
        // After the flash the controller starts as the device it is, on the
        // bootloader's port; another unit, at the package's version, is
        // plugged in first.
        auto started = kemu::makeApiDevice(91500042, 1);
        started->setPort("1-3");
        started->controllerVersion = {2, 0};
        auto other = kemu::makeApiDevice(91500043, 1);
        other->setPort("1-4");
        other->controllerVersion = {2, 0};
        // The direct connection runs this in the worker's thread, so the wrong unit is on the bus
        // before the worker goes on. The right one replaces the bootloader 3000 emulated
        // milliseconds later.
        connect(worker(), &KiteCommsThread::upgradeFinished, recorder.get(), [bootloader, started, other](bool ok, int id) {
            if (ok && id == KiteCommsThread::FileControllerDfu) {
                kemu::plug(other);
                kemu::at(3000, [bootloader, started] {
                    kemu::unplug(bootloader);
                    kemu::plug(started);
                });
            }
        }, Qt::DirectConnection);
        w->upgradeTab()->startAdvancedUpgrade();
        // The bootloader flash does not count toward the byte total, and it is the only step here,
        // so the total must be 0 and must not be relied on as a divisor.
        QCOMPARE(w->upgradeTab()->bytesTotal(), qint64(0));
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Upgrade Status: Firmware upgrade completed successfully."), Wait);
        QCOMPARE(child<QLabel>("serialNumLabel")->text(), serialText(91500042, 1));
        {
            // The chooser's listing may identify it; nothing more.
            kemu::Lock lock;
            for (const Bytes &frame : other->frames())
                QVERIFY2(frame[2] == 0x32 || frame[2] == 0x02, qPrintable(QString::number(frame[2], 16)));
        }
        QVERIFY(log().contains("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"));
        QFile calls(utils + "/calls.log");
        QVERIFY(calls.open(QIODevice::ReadOnly));
        // The order is part of the check: the chip is erased before it is flashed, and the new
        // program is started last.
        QCOMPARE(calls.readAll(), QByteArray("erase\nflash\nstart\n"));
        QFile flashed(utils + "/flashed.hex");
        QVERIFY(flashed.open(QIODevice::ReadOnly));
        QCOMPARE(flashed.readAll(), hex);
    }
    // One outcome per run, told once, and the busy dialog stays until it:
    // whatever happens while the device's return is awaited.
    void oneOutcome_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("expectedBoxes");
        QTest::addColumn<QString>("logLine");  // the run's one closing line, or none
        const QString done = "Upgrade Status: Firmware upgrade completed successfully.";
        QTest::newRow("a failure report") << "failure"
                                          << QStringList{"Upgrade Status: Failed to reconnect during/following "
                                                         "firmware upgrade. Please try again if necessary."}
                                          << "";
        // Cancelling closes the run with a log line only. No box is shown, and the device coming
        // back later must not add a success message.
        QTest::newRow("cancel") << "cancel" << QStringList{} << "Upgrade Status - Firmware upgrade canceled.\n";
        // Escape normally closes a dialog. Here it must be ignored, so the run goes on and ends
        // like an undisturbed one.
        QTest::newRow("escape") << "escape" << QStringList{done}
                                << "Upgrade Status - Firmware upgrade completed successfully.\n";
        QTest::newRow("load another package")
            << "load"
            << QStringList{"Firmware File Load Status: Error - Please wait for the firmware upgrade to end before "
                           "loading another firmware file!",
                           done}
            << "Upgrade Status - Firmware upgrade completed successfully.\n";
    }

    void oneOutcome()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, expectedBoxes);
        QFETCH(QString, logLine);
        // Long enough for the test to act while the return is awaited, yet shorter than the 4500
        // ms wait near the end, which has to outlast it.
        w->upgradeTab()->setReturnWait(4000);
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QVERIFY(w->loadPackage(package(larkEntries(false))));
        check(0)->setChecked(true);
        // The worker waits after its last step's report until the test has acted.
        QSemaphore held, go;
        holdWorkerAfter(KiteCommsThread::FileControllerApi, held, go);
        const int before = boxes().size();
        w->upgradeTab()->startAdvancedUpgrade();
        QVERIFY(held.tryAcquire(1, Wait));
        // A failing check returns from this function at once. The guard then still frees the
        // worker, which would otherwise stay blocked while cleanup takes the window down.
        auto release = qScopeGuard([&go] { go.release(); });
        // Every step written: the return is awaited.
        QTRY_VERIFY_WITH_TIMEOUT(progress()->labelText().endsWith("(Total upgrade progress: 100.0%)"), Wait);
        QVERIFY(progress()->isVisible());
        if (action == "failure") {
            w->upgradeFinished(false, KiteCommsThread::FileDeviceNotBack);
        } else if (action == "cancel") {
            w->cancelUpgrade();
        } else if (action == "escape") {
            // The key goes straight to the dialog and is handled before the call returns, so the
            // visibility check below already sees its effect.
            QTest::keyClick(progress(), Qt::Key_Escape);
            QVERIFY(progress()->isVisible());
        } else {
            QVERIFY(!w->loadPackage(package(larkEntries(false))));
            QVERIFY(log().endsWith("Firmware File Load Status - Not loaded: a firmware upgrade is still running.\n"));
        }
        // The guard is dismissed before the release by hand, so the semaphore is released once and
        // not again at the end of the function.
        release.dismiss();
        go.release();
        // The device comes back with the new controller either way.
        QTRY_COMPARE_WITH_TIMEOUT(cell(0, 1), QString("1.7"), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(boxes().mid(before), expectedBoxes, Wait);
        // Waits past the point where an unanswered return would be reported, to catch a second
        // outcome that arrives late.
        QTest::qWait(4500);  // past the return wait: nothing more is told
        QCOMPARE(boxes().mid(before), expectedBoxes);
        QVERIFY(!progress()->isVisible());
        // Both possible closing lines are counted: the expected one must appear exactly once and
        // the other not at all. In the failure case neither may appear.
        for (const QString &closing : {QString("Upgrade Status - Firmware upgrade completed successfully.\n"),
                                       QString("Upgrade Status - Firmware upgrade canceled.\n")})
            QCOMPARE(log().count(closing), closing == logLine ? 1 : 0);
    }

    // Older versions are written only when the operator says so, having
    // been told each component and both versions.
    void downgradeConfirmation_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("declined") << false;
        QTest::newRow("confirmed") << true;
    }

    void downgradeConfirmation()
    {
        QFETCH(bool, yes);
        plugLark();
        QTRY_VERIFY_WITH_TIMEOUT(larkShown(), Wait);
        QJsonObject components;
        // 1.5 is older than the 1.6 on the device, while 2.3.0 is newer than its 2.2.1. Only the
        // controller may therefore be named in the question.
        components.insert("xmega", component("1.5", "xmega.bin"));
        components.insert("fpga", component("2.3.0", "fpga.bin"));
        QVERIFY(w->loadPackage(package({entry("packageinfo.json", manifest("1232", "A-Z", components)),
                                        entry("xmega.bin", versionedImage(5000, 1, "1.5")), entry("fpga.bin", videoImage)})));
        check(0)->setChecked(true);
        check(1)->setChecked(true);
        QStringList questions;
        modal->onBox([&](QMessageBox *box) {
            // Questions are answered by clicking a real button, so the code under test gets its
            // normal result. Other boxes are recorded and closed here, since this handler takes
            // over all of them.
            if (box->icon() == QMessageBox::Question) {
                questions << box->windowTitle() + ": " + box->text();
                box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
                return;
            }
            modal->boxes.push_back({box->windowTitle(), box->text(), box->icon()});
            box->done(0);
        });
        // The question is asked and answered inside this call, so the list can be checked right
        // after it returns.
        w->upgradeTab()->startAdvancedUpgrade();
        QCOMPARE(questions, QStringList{"Upgrade Warning: The firmware file holds older versions than the Lumetra "
                                        "device has:\n\n- Controller: 1.6 on the device, 1.5 in the file\n\nDo you "
                                        "want to downgrade these components?"});
        if (!yes) {
            // Declining drops the whole run, including the video processor step that would have
            // been an ordinary update.
            QCOMPARE(worker()->upgradeRequests(), 0u);
            QVERIFY(!progress()->isVisible());
            QVERIFY(log().endsWith("Upgrade Status - Downgrade declined; nothing was written.\n"));
            QTest::qWait(100);
            kemu::Lock lock;
            QVERIFY(!device->controllerWrite.started);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(boxes().contains("Upgrade Status: Firmware upgrade completed successfully."), Wait);
        // The version is read back from the restarted device, so this shows that the older
        // controller really was installed.
        QTRY_COMPARE_WITH_TIMEOUT(cell(0, 1), QString("1.5"), Wait);
    }
};

QTEST_MAIN(TestUpgradeTab)
#include "tst_upgradetab.moc"
