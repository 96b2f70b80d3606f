// The console's window side: the prompt and its remembered line, the words
// the window answers itself, the model override, and the lines it posts to
// the worker or refuses.
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "emulatorteardown.h"
#include "api_device.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "sessionlog.h"
#include "updatesdialog.h"
#include "upgradetab.h"
#include "windowprobe.h"

namespace {

// Upper limit in milliseconds for the polling checks below. They return as soon as their condition
// holds, so the full twenty seconds are spent only when a check fails.
const int Wait = 20000;

// Opening with WriteOnly truncates, so a second call on the same path replaces the old contents.
// An empty array still succeeds and leaves an empty file, because write() then returns 0 and the
// size is 0 too.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Snapshot of one input dialog, filled in member order by the handler in send(). The echo mode
// starts as Password, so a Normal found in a test must have been read from the dialog.
struct Prompt {
    QString title;
    QString label;
    QString prefilled;
    QLineEdit::EchoMode echo = QLineEdit::Password;
    Qt::WindowFlags flags;
};

}  // namespace

class TestWindowConsole : public QObject
{
    Q_OBJECT

private:
    // Holds the settings written during the run. It is a member, so the folder exists until the
    // test object goes, after the last cleanup().
    QTemporaryDir m_config;
    std::unique_ptr<updatesdialog> w;
    std::unique_ptr<ModalAnswers> answers;
    // Gets one entry per input dialog, in order, cancelled ones included, so an index here counts
    // calls of send() since init().
    QList<Prompt> prompts;

    template <typename T>
    T *child(const char *name) const
    {
        return namedChild<T>(w.get(), name);
    }
    QString log() const { return statusLog(w.get()); }
    KiteCommsThread *worker() const { return w->commsThread(); }
    // The busy dialog of the device requests.
    QProgressDialog *busy() const { return namedChild<QProgressDialog>(w.get(), "requestBusyDialog"); }
    bool screenControlsShown() const
    {
        auto *tabs = child<QTabWidget>("kiteOptionsTabs");
        return tabs->indexOf(child<QWidget>("screenControlsTab")) == 3;
    }

    // "Send Message..." answered with `line` (or cancelled when null).
    void send(const QString &line)
    {
        // The handler must be registered before the click: the dialog is answered while click() is
        // still running, and callers read the log and the recorded prompts as soon as send()
        // returns. The line is captured by value.
        answers->on("QInputDialog", [this, line](QDialog *d) {
            auto *input = qobject_cast<QInputDialog *>(d);
            // Recorded before the answer is typed in. After setTextValue() the text would be the
            // test's own line and not what the window had prefilled.
            prompts.append({input->windowTitle(), input->labelText(), input->textValue(), input->textEchoMode(),
                            input->windowFlags()});
            // Null and empty differ here: QString() cancels the dialog, while "" would be accepted
            // as an empty line.
            if (line.isNull()) {
                input->reject();
                return;
            }
            input->setTextValue(line);
            input->accept();
        });
        child<QPushButton>("sendMessageBtn")->click();
    }
    // What one local word appends to the log.
    QString sent(const QString &line)
    {
        // Relies on the log growing at its end: whatever follows the old length is the new text.
        // If nothing was appended the result is empty, which compares equal to QString().
        const QString before = log();
        send(line);
        return log().mid(before.size());
    }

    struct FileDialogSeen {
        QString title;
        QString directory;
        QStringList filters;
    };
    // The next file dialog picks `path` (whether it exists or not).
    QList<FileDialogSeen> fileDialogs;
    // Only arms the answer, so it has to come before the send() whose word opens the file dialog.
    // What the dialog showed is kept in fileDialogs for the test to compare.
    void pickFile(const QString &path)
    {
        answers->on("QFileDialog", [this, path](QDialog *d) {
            auto *dialog = qobject_cast<QFileDialog *>(d);
            // Read before selectFile(), because selecting an absolute path moves the dialog to
            // that file's folder and the folder the window had proposed would be lost.
            fileDialogs.append({dialog->windowTitle(), dialog->directory().absolutePath(), dialog->nameFilters()});
            dialog->selectFile(path);
            // QFileDialog::accept() would refuse a missing file, so done() is called directly.
            // QFileDialog declares its override of done() protected, hence the cast to the base
            // class; the virtual call still reaches the override.
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted);  // no existence check
        });
    }
    // The check box sits inside the widget placed in column 3, not in the cell itself, so it is
    // searched for among that widget's children. The row must already have its cell widget.
    QCheckBox *rowCheckBox(int row) const
    {
        return child<QTableWidget>("tableWidget")->cellWidget(row, 3)->findChild<QCheckBox *>();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // A default-constructed QSettings takes its location from these two names and the path set
        // below, so all three are in place before the first test creates a window or a settings
        // object.
        QCoreApplication::setOrganizationName("Norvane");
        QCoreApplication::setApplicationName("KiteManager");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config.path());
    }

    void init()
    {
        // The emulation is emptied before the window exists, so its worker starts with no device
        // plugged in. A new window per test also means a blank remembered line, both switches off
        // and no model override.
        kemu::reset();
        prompts.clear();
        w = std::make_unique<updatesdialog>(nullptr);
        answers = std::make_unique<ModalAnswers>();
    }

    void cleanup()
    {
        QSettings().clear();
        fileDialogs.clear();
        answers.reset();
        w.reset();
        KEMU_TEARDOWN();
    }

    void promptRemembersTheLine()
    {
        send("  SoftwareVersion \t");
        send(QString());  // cancelled: nothing runs, the line stays
        // This prompt is opened to see what it offers after the cancelled one. Its own word would
        // be prefilled at a fourth prompt, which is why all later expectations still name the
        // first line.
        send("selectfrequencies");
        QCOMPARE(prompts.size(), 3);
        for (const Prompt &p : prompts) {
            QCOMPARE(p.title, QString("Enter Message"));
            QCOMPARE(p.label, QString("Message:"));
            QCOMPARE(p.echo, QLineEdit::Normal);
            QVERIFY(p.flags & Qt::WindowCloseButtonHint);
            QVERIFY(p.flags & Qt::WindowTitleHint);
            QVERIFY(!(p.flags & Qt::WindowContextHelpButtonHint));
        }
        QCOMPARE(prompts.at(0).prefilled, QString());
        // The remembered line is trimmed but keeps its capitals: "  SoftwareVersion \t" comes back
        // as "SoftwareVersion", although the log quotes the word in lower case.
        QCOMPARE(prompts.at(1).prefilled, QString("SoftwareVersion"));
        QCOMPARE(prompts.at(2).prefilled, QString("SoftwareVersion"));
        // One occurrence shows that the cancelled prompt did not run the prefilled line a second
        // time.
        QCOMPARE(log().count("\"softwareversion\""), 1);
    }

    void softwareVersion()
    {
        QFile resource(":/myresources/VERSION");
        QVERIFY(resource.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(resource.readAll());
        // A precondition for the two comparisons below: without a CR LF in the resource, the
        // session log and the window would show the same text and the difference would go
        // untested.
        QVERIFY(text.endsWith("\r\n"));
        // The line as written, its CR LF included, reaches the session log;
        // the window shows the CR LF as a line break.
        QTemporaryDir dir;
        // Declared after the folder, so it is destroyed first and the log file is closed before
        // the folder is removed.
        SessionLog session;
        QString error;
        QVERIFY2(session.open(dir.filePath("session.log"), &error), qPrintable(error));
        w->setSessionLog(&session);
        QCOMPARE(sent("softwareversion"), "Send Message - \"softwareversion\": " + QString(text).replace("\r\n", "\n") + "\n");
        // The session log is local to this test while the window lives on until cleanup(), so the
        // window has to let go of the pointer here. The file is then read with the session still
        // open, so the line must already have been written out.
        w->setSessionLog(nullptr);
        QFile file(dir.filePath("session.log"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("Send Message - \"softwareversion\": " + text.toUtf8()));
        QVERIFY(answers->boxes.empty());
    }

    // Any letter case; every other time the switch turns back.
    void switches_data()
    {
        QTest::addColumn<QString>("word");
        QTest::newRow("frequenciesalwayscheckable") << "FrequenciesAlwaysCheckable";
        QTest::newRow("selectfrequencies") << "SELECTFREQUENCIES";
    }

    void switches()
    {
        QFETCH(QString, word);
        const QString quoted = "Send Message - \"" + word.toLower() + "\": ";
        // A receiver without its own frequency selection.
        worker()->setModelInfoOverride(ModelInfo{1232, 123200000, 0}, true);
        // Called directly so that the window lays itself out for model 1232 now, with no device or
        // worker report involved. The hidden button checked next is the starting point for both
        // words.
        w->deviceInfoChanged(KiteCommsThread::InfoModel);
        auto *freq = child<QPushButton>("selectFreqChannelsButton");
        // isHidden() looks at the widget's own flag. isVisible() would also be false whenever the
        // window itself is not on screen, and so would not tell the two states apart.
        QVERIFY(freq->isHidden());
        const bool select = word.toLower() == "selectfrequencies";

        QCOMPARE(sent(word), quoted + "Now turned on!\n");
        // Each word must move its own switch and leave the other alone. For "SELECTFREQUENCIES"
        // select is true, so the button is shown and frequenciesAlwaysCheckable() stays false; for
        // the other word both results are reversed.
        QCOMPARE(freq->isHidden(), !select);
        QCOMPARE(w->frequenciesAlwaysCheckable(), !select);
        QCOMPARE(sent(word), quoted + "Now turned off!\n");
        QVERIFY(freq->isHidden());
        QVERIFY(!w->frequenciesAlwaysCheckable());
        QVERIFY(answers->boxes.empty());
    }

    void screenControls()
    {
        QVERIFY(!screenControlsShown());
        // Unlike the other two switches, this word reports twice, in the log and in a message box.
        // The log sentence ends in a full stop and the box text in an exclamation mark.
        QCOMPARE(sent("ScreenControls"),
                 QString("Send Message - \"screencontrols\": Screen controls are now available.\n"));
        QVERIFY(screenControlsShown());
        QCOMPARE(sent("screencontrols"),
                 QString("Send Message - \"screencontrols\": Screen controls are no longer available.\n"));
        QVERIFY(!screenControlsShown());
        // The count is compared first, so the at() calls below have an entry to read.
        QCOMPARE(answers->boxes.size(), size_t(2));
        QCOMPARE(answers->boxes.at(0).title, QString("Manager Configuration"));
        QCOMPARE(answers->boxes.at(0).text, QString("Screen controls are now available!"));
        QCOMPARE(answers->boxes.at(0).icon, QMessageBox::Information);
        QCOMPARE(answers->boxes.at(1).title, QString("Manager Configuration"));
        QCOMPARE(answers->boxes.at(1).text, QString("Screen controls are no longer available!"));
    }

    void modelOverride_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<bool>("overridden");
        QTest::addColumn<int>("modelId");
        QTest::addColumn<int>("revision");
        // An accepted override is logged under the bare word, without its values. A refused line
        // is quoted whole, so those rows spell out their own beginning.
        const QString head = "Send Message - \"modelinfooverride\": ";
        const QString enabled = head + "Model info override enabled with Model=1291 and HW-Rev=2!\n";
        QTest::newRow("model and revision") << "modelinfooverride=1291,2" << enabled << true << 1291 << 2;
        QTest::newRow("spaces and capitals") << "ModelInfoOverride = 1291 , 2" << enabled << true << 1291 << 2;
        // Turning the override off clears the flag but leaves the record as it was, so the row
        // expects false together with the earlier model 1231 and revision 3.
        QTest::newRow("off, spaces around the equals sign")
            << "modelinfooverride = off" << head + "Model info override has been turned off!\n" << false << 1231 << 3;
        QTest::newRow("OFF in capitals") << "MODELINFOOVERRIDE=OFF" << head + "Model info override has been turned off!\n"
                                         << false << 1231 << 3;
        // Rows with this ending expect the earlier override untouched: still in force, still 1231
        // and 3. A line that is half right must not change one of the two values.
        const QString unrecognized = "\": Unrecognized request!\n";
        QTest::newRow("one number") << "modelinfooverride=1291"
                                    << "Send Message - \"modelinfooverride=1291" + unrecognized << true << 1231 << 3;
        QTest::newRow("a number that does not parse")
            << "modelinfooverride=12x,2" << "Send Message - \"modelinfooverride=12x,2" + unrecognized << true << 1231 << 3;
        QTest::newRow("three items") << "modelinfooverride=1291,2,3"
                                     << "Send Message - \"modelinfooverride=1291,2,3" + unrecognized << true << 1231 << 3;
        // The revision is kept in one byte, where 256 would wrap round to 0, so 255 is the largest
        // value that fits.
        QTest::newRow("revision beyond a byte")
            << "modelinfooverride=1291,256" << "Send Message - \"modelinfooverride=1291,256" + unrecognized << true
            << 1231 << 3;
        // The serial number is the model times 100000 in 32 bits. 50000 would give 5000000000,
        // above the limit of 4294967295; 42949 is the largest model that still fits.
        QTest::newRow("serial number would not fit")
            << "modelinfooverride=50000,1" << "Send Message - \"modelinfooverride=50000,1" + unrecognized << true
            << 1231 << 3;
        QTest::newRow("off with more") << "modelinfooverride=off,1"
                                       << "Send Message - \"modelinfooverride=off,1" + unrecognized << true << 1231 << 3;
    }

    void modelOverride()
    {
        QFETCH(QString, line);
        QFETCH(QString, logLine);
        QFETCH(bool, overridden);
        QFETCH(int, modelId);
        QFETCH(int, revision);
        // An override in place before: model 1231, revision 3.
        worker()->setModelInfoOverride(ModelInfo{1231, 123100000, 3}, true);
        QCOMPARE(sent(line), logLine);
        QCOMPARE(worker()->modelInfoOverridden(), overridden);
        const ModelInfo record = worker()->modelInfo();
        QCOMPARE(record.modelId, modelId);
        // The override carries no unit number, so the serial is the model followed by five zeros:
        // 1291 gives 129100000.
        QCOMPARE(record.serialNumber, quint32(modelId) * 100000u);
        QCOMPARE(int(record.hwRevision), revision);
        // The window deals with this word itself, accepted or refused, so no request may reach the
        // worker even though no device is needed.
        QCOMPARE(worker()->settingRequests(), 0u);
    }

    // The window lays itself out for an override at once.
    void overrideShowsTheModel()
    {
        send("modelinfooverride=1291,2");
        // Compared without polling: the label must have changed by the time send() returns, not
        // after a later report from the worker.
        QCOMPARE(child<QLabel>("deviceTypeLabel")->text(), modelDisplayName(1291));
    }

    // One component file into the Upgrade tab, in any letter case.
    void loadFile_data()
    {
        QTest::addColumn<QString>("word");
        // Used both as the table row and, by a cast in the test, as the FirmwareComponent value,
        // so the two orders have to stay the same.
        QTest::addColumn<int>("row");
        // Expected as the package entry's name and also as the planned version and file. The
        // message text has its own column because it can be spelled differently, as with "XMEGA"
        // and "XMega".
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("loaded");
        QTest::newRow("xmega") << "loadfilexmega" << 0 << "XMEGA" << "Xmega Files (*.bin)"
                               << "XMega File has loaded successfully!";
        QTest::newRow("fpga in capitals") << "LOADFILEFPGA" << 1 << "FPGA" << "FPGA Files (*.rpd)"
                                          << "FPGA File has loaded successfully!";
        QTest::newRow("fx3") << "loadfilefx3" << 2 << "FX3" << "FX3 Files (*.img)" << "FX3 File has loaded successfully!";
        QTest::newRow("app") << "LoadFileApp" << 3 << "APP" << "APP Files (*.hex)" << "APP File has loaded successfully!";
        QTest::newRow("mac") << "loadfilemac" << 4 << "MAC" << "MAC Files (*.alf)" << "MAC File has loaded successfully!";
        QTest::newRow("storage") << "loadfilestorage" << 5 << "STORAGE" << "Storage Files (*.ini)"
                                 << "STORAGE File has loaded successfully!";
    }

    void loadFile()
    {
        QFETCH(QString, word);
        QFETCH(int, row);
        QFETCH(QString, name);
        QFETCH(QString, filter);
        QFETCH(QString, loaded);
        // Two separate folders: the dialog must open in the remembered one, and the setting must
        // afterwards hold the folder of the picked file. With a single folder the second check
        // would pass without any change.
        QTemporaryDir remembered, dir;
        QSettings().setValue("Settings/PackageFileLocation", remembered.path());
        const QByteArray image = QByteArray("image of ") + name.toLatin1() + QByteArray(300, '\x5a');
        // The same .bin name serves every row, although most filters ask for another ending. The
        // component is decided by the word typed, not by the file's extension.
        const QString path = dir.filePath("component.bin");
        QVERIFY(writeFile(path, image));
        auto *table = child<QTableWidget>("tableWidget");
        QVERIFY(!rowCheckBox(row)->isEnabled());
        QVERIFY(!child<QPushButton>("upgradeBtn")->isEnabled());

        pickFile(path);
        // Success is told in the message box alone, so the log must not grow.
        QCOMPARE(sent(word), QString());
        QCOMPARE(fileDialogs.size(), 1);
        QCOMPARE(fileDialogs.at(0).title, QString("Open File"));
        QCOMPARE(fileDialogs.at(0).directory, QDir(remembered.path()).absolutePath());
        QCOMPARE(fileDialogs.at(0).filters, (QStringList{filter, "All Files (*.*)"}));
        QCOMPARE(QSettings().value("Settings/PackageFileLocation").toString(), QDir(dir.path()).absolutePath());
        QCOMPARE(answers->boxes.size(), size_t(1));
        QCOMPARE(answers->boxes.at(0).title, QString("Load Status"));
        QCOMPARE(answers->boxes.at(0).text, loaded);
        QCOMPARE(answers->boxes.at(0).icon, QMessageBox::Information);

        UpgradeTab *tab = w->upgradeTab();
        QVERIFY(tab->packageLoaded());
        // Points into the window's own package data. The entry is looked up again after the second
        // load, since this pointer need not survive the replacement.
        const PackageEntry *entry = tab->firmwareInfo().findPackageEntry(name);
        QVERIFY(entry);
        QCOMPARE(entry->data, image);
        const FirmwareComponent component = FirmwareComponent(row);
        QCOMPARE(tab->firmwareInfo().component(component).plannedVersion, name);
        QCOMPARE(tab->firmwareInfo().component(component).plannedFile, name);
        QCOMPARE(table->item(row, 2)->text(), name);
        QVERIFY(rowCheckBox(row)->isEnabled());
        QVERIFY(!table->isRowHidden(row));
        QVERIFY(child<QPushButton>("upgradeBtn")->isEnabled());

        // A second file for the same component replaces the first.
        QVERIFY(writeFile(path, "second"));
        pickFile(path);
        send(word);
        QCOMPARE(tab->firmwareInfo().findPackageEntry(name)->data, QByteArray("second"));
        // Looking up by name finds one entry and would not reveal a leftover, so the entries with
        // this name are counted. Two would mean the second file was added beside the first.
        int named = 0;
        for (const PackageEntry &e : tab->firmwareInfo().entries)
            named += e.name == name ? 1 : 0;
        QCOMPARE(named, 1);
    }

    void loadFileRefused_data()
    {
        QTest::addColumn<QString>("file");  // in a temporary folder; empty: a folder
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing") << "missing.rpd" << QByteArray() << "Error - File does not exist!";
        QTest::newRow("empty") << "empty.rpd" << QByteArray("") << "Error - File could not be loaded!";
        QTest::newRow("a folder") << "" << QByteArray() << "Error - File could not be loaded!";
    }

    void loadFileRefused()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, contents);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString path = file.isEmpty() ? dir.path() : dir.filePath(file);
        // A null array means that no file is written, which gives the missing case. QByteArray("")
        // is empty but not null, so that row creates a file of 0 bytes.
        if (!contents.isNull())
            QVERIFY(writeFile(path, contents));
        pickFile(path);
        send("loadfilefpga");
        QCOMPARE(answers->boxes.size(), size_t(1));
        QCOMPARE(answers->boxes.at(0).title, QString("File Load Status"));
        QCOMPARE(answers->boxes.at(0).text, text);
        QCOMPARE(answers->boxes.at(0).icon, QMessageBox::Warning);
        // A refused file must leave nothing behind: no package, no entry, and the check box in row
        // 1, the FPGA row, still disabled.
        QVERIFY(!w->upgradeTab()->packageLoaded());
        QVERIFY(!w->upgradeTab()->firmwareInfo().findPackageEntry("FPGA"));
        QVERIFY(!rowCheckBox(1)->isEnabled());
    }

    // The loaded file is what an upgrade of that component writes.
    void loadedFileIsWritten()
    {
        auto device = kemu::makeApiDevice(123200042, 2);
        kemu::plug(device);
        // The versions come from the worker and the label from the window. Waiting for both makes
        // sure the device's report has also been handled by the window before the file is loaded.
        QTRY_VERIFY_WITH_TIMEOUT(worker()->radioVersions().startsWith('\x01')
                                     && child<QLabel>("deviceTypeLabel")->text() == modelDisplayName(1232),
                                 Wait);
        QTemporaryDir dir;
        // The pattern repeats after 251 bytes, which does not line up with blocks of a power of
        // two, so a lost, repeated or swapped block would show in the final comparison. For
        // example, byte 36 is 252 % 251 = 1.
        QByteArray image(5000, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = char(i * 7 % 251);
        const QString path = dir.filePath("video.rpd");
        QVERIFY(writeFile(path, image));
        pickFile(path);
        send("loadfilefpga");
        QCOMPARE(answers->boxes.size(), size_t(1));
        // Drops the load message, so the check after the start covers only boxes raised by the
        // upgrade itself.
        answers->clear();
        rowCheckBox(1)->setChecked(true);
        w->upgradeTab()->startAdvancedUpgrade();
        QVERIFY(answers->boxes.empty());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Taken afresh for each poll and released before the macro waits again. Held
                // across the whole wait, it could keep the emulated device from finishing the
                // write being waited for.
                kemu::Lock lock;
                return device->videoProcessorWrite.ended;
            }(),
            Wait);
        kemu::Lock lock;
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(device->videoProcessorWrite.data.data()),
                            int(device->videoProcessorWrite.data.size())),
                 image);
    }

    // Lines for the device need a device whose radio answers.
    void refusedWithoutDevice_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("a device command") << "storage 5";
        QTest::newRow("an unknown word") << "hello";
        // An equals sign alone does not make a line local. Only the override word followed by its
        // sign is answered by the window, as this row and the next show from both sides.
        QTest::newRow("equals sign, not the override") << "model=1291,2";
        QTest::newRow("override without its equals sign") << "modelinfooverride";
    }

    void refusedWithoutDevice()
    {
        QFETCH(QString, line);
        // The refusal goes to the message box and leaves no trace in the log. The checks below add
        // that nothing was posted and that the busy dialog did not stay open.
        QCOMPARE(sent(line), QString());
        QCOMPARE(answers->boxes.size(), size_t(1));
        QCOMPARE(answers->boxes.at(0).title, QString("Lumetra Device Controls"));
        QCOMPARE(answers->boxes.at(0).text, QString("Error - Cannot communicate with device."));
        QCOMPARE(answers->boxes.at(0).icon, QMessageBox::Warning);
        QCOMPARE(worker()->settingRequests(), 0u);
        QVERIFY(!busy()->isVisible());
    }

    // A radio that does not answer (version 0) refuses the line as well.
    void refusedWhileRadioSilent()
    {
        auto device = kemu::makeApiDevice(123100042, 1);
        // Set before plugging in, so the first version read already finds zeros.
        device->radio->appVersion = {0, 0, 0};
        kemu::plug(device);
        // All seven version bytes have arrived and the connection is logged, so the refusal below
        // comes from the zero radio version and not from a device that is still being read.
        QTRY_VERIFY_WITH_TIMEOUT(worker()->isConnected() && worker()->radioVersions().size() == 7
                                     && log().contains("Connection Status - Connected"), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(worker()->modelInfo().modelId, 1231, Wait);
        device->clearRecords();
        send("storage 5");
        QCOMPARE(answers->boxes.size(), size_t(1));
        QCOMPARE(answers->boxes.at(0).text, QString("Error - Cannot communicate with device."));
        QCOMPARE(worker()->settingRequests(), 0u);
    }

    // The line goes to the worker as typed (trimmed); the busy dialog stays
    // until setFinished, and the answer is in the log.
    void postedToTheWorker()
    {
        auto device = kemu::makeApiDevice(123100042, 1);
        {
            kemu::Lock lock;
            // "storage 5" reads this cell, so these three values are the 7,8,9 expected in the
            // response.
            device->radio->cells[5] = {7, 8, 9};
        }
        kemu::plug(device);
        QTRY_VERIFY_WITH_TIMEOUT(worker()->radioVersions().size() == 7 && quint8(worker()->radioVersions().at(0)) == 1,
                                 Wait);
        send("  Storage  5 ");
        // The answer comes from the worker thread and is handled when the event loop next runs, so
        // straight after send() the dialog must still be up.
        QVERIFY(busy()->isVisible());
        QCOMPARE(busy()->windowTitle(), QString("Lumetra Device Send Message"));
        QCOMPARE(busy()->labelText(), QString("Sending message..."));
        QVERIFY(busy()->windowFlags() & Qt::WindowCloseButtonHint);
        QTRY_VERIFY_WITH_TIMEOUT(!busy()->isVisible(), Wait);
        // The logged line is lower case with single spaces, whereas the remembered one keeps its
        // capital and both inner spaces: "storage 5" here, "Storage  5" in the next prompt.
        QVERIFY(log().contains("Send Message - \"storage 5\": successful response = 7,8,9\n"));
        QVERIFY(answers->boxes.empty());
        QCOMPARE(prompts.size(), 1);
        // Opened and cancelled just to read the prefilled text; nothing more is posted.
        send(QString());
        QCOMPARE(prompts.at(1).prefilled, QString("Storage  5"));
    }
};

QTEST_MAIN(TestWindowConsole)
#include "tst_windowconsole.moc"
