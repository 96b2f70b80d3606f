// The main window offscreen: form and tabs, the status log, the About tab,
// connection presentation and model selection, the session log file.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "emulatorteardown.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "selectkitemodeldialog.h"
#include "sessionlog.h"
#include "updatesdialog.h"

namespace {

// An unopenable resource and an empty one both come back as an empty array, so aboutTab has to
// compare with real content to notice a missing resource.
QByteArray resourceBytes(const QString &name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Titles come in the tab bar's present order, so indexOf on the result is the tab's own index, and
// -1 means the tab is not in the bar even if its page still exists.
QStringList tabTitles(QTabWidget *tabs)
{
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    return titles;
}

// n characters of filler ending in a line feed.
QString line(QChar c, int n)
{
    // The line feed counts toward n: line('z', 90) is 89 letters and one line feed. The length
    // sums in appendDebugOutput_data depend on that, and n must be at least 1.
    return QString(n - 1, c) + '\n';
}

}  // namespace

// Each test gets a fresh window on a reset emulator with nothing plugged in, so the worker stays
// in mode 0. The tests act on the window through its slots, through clicks, or by emitting the
// worker's signals themselves, and then read the outcome from child widgets found by object name.
class TestUpdatesDialog : public QObject
{
    Q_OBJECT

private:
    // Created in init and destroyed in cleanup, so no widget text, tab or model choice carries
    // over from one test or data row to the next.
    std::unique_ptr<updatesdialog> w;

    template <typename T>
    T *child(const char *name) const
    {
        // Callers use the result without a null check. The warning puts the missing name in the
        // test output before that happens, which tells a renamed widget from other failures.
        T *c = w->findChild<T *>(name);
        if (!c)
            qWarning("no child %s", name);
        return c;
    }
    QTabWidget *tabs() const { return child<QTabWidget>("kiteOptionsTabs"); }
    // This is the text the window still shows, which appendDebugOutput trims at the front. For the
    // complete record of a run see the file checked in sessionLog.
    QString log() const { return child<QTextBrowser>("debugOutputTextBrowser")->toPlainText(); }
    QString statusLabel() const { return child<QLabel>("connectionStatusLabel")->text(); }
    int pairingPage() const { return child<QStackedWidget>("pairingStackedWidget")->currentIndex(); }
    KiteCommsThread *worker() const { return w->commsThread(); }

    // Runs the model dialog modally and answers it from inside its loop.
    void answerModelDialog(int family, int side, bool accept)
    {
        SelectKiteModelDialog *d = w->selectModelDialog();
        // The answer has to be queued before the dialog is opened, because opening it blocks the
        // caller in a nested event loop. The zero timer fires inside that loop, and having the
        // dialog as context drops the answer if the dialog is gone.
        QTimer::singleShot(0, d, [d, family, side, accept] {
            auto *families = d->findChild<QComboBox *>("origKiteComboBox");
            families->setCurrentIndex(family);
            // Setting a combo box index from code does not emit activated, which Qt keeps for
            // choices by the user. The slot is therefore called by hand, before the side is
            // picked.
            d->on_origKiteComboBox_activated(family);
            // A side of -1 clears the selection, which is how the "no side chosen" row applies the
            // dialog with only a family picked.
            d->findChild<QComboBox *>("origKiteRxTxComboBox")->setCurrentIndex(side);
            QTest::mouseClick(d->findChild<QPushButton *>(accept ? "applyButton" : "closeButton"), Qt::LeftButton);
        });
    }

private slots:
    void init()
    {
        // The reset comes before the window is built, so the new window and its worker start on
        // the reset emulator and not on whatever the previous test had set up.
        kemu::reset();
        w = std::make_unique<updatesdialog>(nullptr);
    }

    void cleanup()
    {
        // The window is destroyed before the teardown macro runs, the reverse of the order in
        // init.
        w.reset();
        KEMU_TEARDOWN();
    }

    void frame()
    {
        QCOMPARE(w->windowTitle(), QString("Lumetra Manager"));
        // Equal minimum and maximum sizes are what keep the operator from resizing the window, so
        // both are checked against the same 650 by 609.
        QCOMPARE(w->minimumSize(), QSize(650, 609));
        QCOMPARE(w->maximumSize(), QSize(650, 609));
        QVERIFY(tabs()->documentMode());
        QVERIFY(!tabs()->tabsClosable());
        QVERIFY(!tabs()->isMovable());
        auto *update = child<QPushButton>("kiteManageUpdateBtn");
        // The window is not shown in this test, so isVisible would be false for any child.
        // isHidden tells whether the button itself was hidden explicitly.
        QVERIFY(update->isHidden());
        QCOMPARE(update->text(), QString("Update Available"));
        QCOMPARE(update->geometry(), QRect(501, 14, 131, 25));
        QVERIFY(update->styleSheet().contains("border-radius: 8px"));
        QVERIFY(update->styleSheet().contains("color: rgb(14, 118, 255)"));
        // The logo leaves the button's place free.
        QVERIFY(!child<QLabel>("kiteLogoLabel")->geometry().intersects(update->geometry()));
        QVERIFY(child<QLabel>("warningStatusLabel")->text().isEmpty());
        QCOMPARE(child<QPushButton>("closeBtn")->text(), QString("Close"));
        // Page 5 is the pairing page for no device. staleReportShowsLiveState expects the window
        // to come back to the same page after a disconnect.
        QCOMPARE(pairingPage(), 5);
        QVERIFY(child<QStackedWidget>("pairingStackedWidget")->count() >= 8);
        QCOMPARE(child<QStackedWidget>("upgradeStackedWidget")->currentIndex(), 1);
        QCOMPARE(child<QStackedWidget>("upgradeStackedWidget")->count(), 3);
        QCOMPARE(child<QTableWidget>("tableWidget")->rowCount(), 6);
        QCOMPARE(child<QTableWidget>("tableWidget")->columnCount(), 5);
        // The worker writes the window's own preset store to flash.
        QCOMPARE(worker()->lutStore(), w->lutPresetStore());
    }

    // The progress dialog is window-modal: popping up on its own would block
    // the window although nothing runs.
    void progressDialogStaysHidden()
    {
        w->show();
        // QProgressDialog shows itself once its minimum duration has passed, 4000 ms by default
        // and counted from construction. The wait has to be longer than that, or a dialog left
        // with its timer running would go unnoticed.
        QTest::qWait(4500);
        for (QProgressDialog *d : w->findChildren<QProgressDialog *>())
            QVERIFY(!d->isVisible());
    }

    void closeButtonClosesTheWindow()
    {
        w->show();
        // The finished signal covers both accept and reject, so the test fixes that the dialog
        // ends exactly once without fixing which result it ends with.
        QSignalSpy finished(w.get(), &QDialog::finished);
        QTest::mouseClick(child<QPushButton>("closeBtn"), Qt::LeftButton);
        QCOMPARE(finished.count(), 1);
        QVERIFY(!w->isVisible());
    }

    // With no device, four buttons that set something on a unit start hidden, while region and fan
    // mode are on offer from the beginning.
    void settingsButtonsAtStart_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("frequencies") << "selectFreqChannelsButton" << true;
        QTest::newRow("TX name") << "setTxNameButton" << true;
        QTest::newRow("audio phase") << "setAudioPhaseButton" << true;
        QTest::newRow("high quality") << "setHighQualityModeButton" << true;
        QTest::newRow("region") << "selectRegionButton" << false;
        QTest::newRow("fan") << "selectFanModeButton" << false;
    }

    void settingsButtonsAtStart()
    {
        QFETCH(QString, name);
        QFETCH(bool, hidden);
        auto *b = w->findChild<QPushButton *>(name);
        // A wrong object name in the table fails here as a test failure instead of crashing on the
        // next line.
        QVERIFY(b);
        QCOMPARE(b->isHidden(), hidden);
    }

    void tabsAfterConstruction()
    {
        // The titles and the page object names are checked separately, so a page put under another
        // page's title fails even when the titles are in the right order.
        QCOMPARE(tabTitles(tabs()), (QStringList{"Pairing", "Settings", "Upgrade", "Status", "About"}));
        const QStringList pages{"pairingTab", "settingsTab", "upgradeTab", "statusDebugTab", "aboutTab"};
        for (int i = 0; i < pages.size(); ++i)
            QCOMPARE(tabs()->widget(i)->objectName(), pages.at(i));
        // Colour processing is built by the form but never offered.
        QVERIFY(child<QWidget>("colorProcessingTab"));
        // The page is still a child of the window, so it can be found by name, but it is not in
        // the tab bar, for which indexOf gives -1.
        QCOMPARE(tabs()->indexOf(child<QWidget>("colorProcessingTab")), -1);
        QCOMPARE(tabs()->currentIndex(), 0);
    }

    // Sequences of showScreenControlsTab calls, with tabs optionally removed
    // first: where the tab ends up (-1 absent) and how many there are.
    void screenControlsTab_data()
    {
        QTest::addColumn<QString>("removeFirst");
        QTest::addColumn<QList<bool>>("calls");
        QTest::addColumn<int>("index");
        // Index 3 lies between Upgrade and Status in the full set of five tabs. Showing the tab a
        // second time must neither add another nor move it.
        QTest::newRow("shown") << QString() << QList<bool>{true} << 3;
        QTest::newRow("shown twice") << QString() << QList<bool>{true, true} << 3;
        QTest::newRow("hidden when absent") << QString() << QList<bool>{false} << -1;
        QTest::newRow("shown then hidden") << QString() << QList<bool>{true, false} << -1;
        QTest::newRow("hidden twice then shown") << QString() << QList<bool>{true, false, false, true} << 3;
        // The position is a fixed number and not relative to a neighbour. Without Settings the bar
        // holds Pairing, Upgrade, Status and About, so index 3 now falls between Status and About.
        QTest::newRow("index fixed after a removal") << QString("Settings") << QList<bool>{true} << 3;
    }

    void screenControlsTab()
    {
        QFETCH(QString, removeFirst);
        QFETCH(QList<bool>, calls);
        QFETCH(int, index);
        if (!removeFirst.isEmpty())
            tabs()->removeTab(tabTitles(tabs()).indexOf(removeFirst));
        // Counted after the optional removal and before the calls, so the final count must be this
        // number, plus one only when the tab is expected to be there.
        const int others = tabs()->count();
        for (bool shown : calls)
            w->showScreenControlsTab(shown);
        const QStringList titles = tabTitles(tabs());
        QCOMPARE(titles.count("Screen Controls"), index < 0 ? 0 : 1);
        QCOMPARE(titles.indexOf("Screen Controls"), index);
        QCOMPARE(tabs()->count(), others + (index < 0 ? 0 : 1));
        if (index >= 0)
            QCOMPARE(tabs()->widget(index), child<QWidget>("screenControlsTab"));
    }

    void appendDebugOutput_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QString lines99;  // 99 lines of 100 characters and one of 90: 9990
        for (int i = 0; i < 99; ++i)
            lines99 += line(QChar('a' + i % 26), 100);
        lines99 += line('z', 90);
        const QString add30 = line('N', 30);
        QTest::newRow("short") << QString("one\n") << QString("two\n") << QString("one\ntwo\n");
        // 10020 characters: the first 20 go, then the rest of that line.
        QTest::newRow("cut to a line boundary") << lines99 << add30 << lines99.mid(100) + add30;
        // 9995 letters and a line feed make 9996 characters. The four of "abc\n" bring the text to
        // exactly 10000, which is still kept whole.
        const QString exact = QString(9995, 'x') + '\n';
        QTest::newRow("exactly at the limit") << exact << QString("abc\n") << exact + "abc\n";
        // One letter more gives 9997 plus 4, or 10001. One character has to go, and the cut then
        // runs on to the end of that line, so only "abc\n" is left.
        const QString over = QString(9996, 'x') + '\n';
        QTest::newRow("one over the limit") << over << QString("abc\n") << QString("abc\n");
        // This text has 9997 characters, given as 9000 and then 997. It stays under the limit, so
        // joining the parts must lose nothing.
        const QString full = QString(9996, 'y') + "\n";
        QTest::newRow("10000 kept as they are") << full.left(9000) << full.mid(9000) << full;
        // With 12000 characters and no line feed there is no boundary to cut to, so exactly the
        // last 10000 stay: 4000 of the first letter and all 6000 of the second.
        const QString longNoBreak = QString(6000, 'p') + QString(6000, 'q');
        QTest::newRow("one text without a line feed") << QString() << longNoBreak << longNoBreak.right(10000);
        QTest::newRow("no line feed after the cut") << QString("old\n") << longNoBreak << longNoBreak.right(10000);
        // The newest line must survive even when it alone exceeds the limit.
        const QString longLine = QString(12000, 'r') + '\n';
        // The only line feed after the cut is the very last character. Cutting to that boundary
        // would empty the view, so the last 10000 characters are kept, 9999 letters and the line
        // feed.
        QTest::newRow("one line longer than the limit") << QString("old\n") << longLine << longLine.right(10000);
    }

    void appendDebugOutput()
    {
        QFETCH(QString, before);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        auto *browser = child<QTextBrowser>("debugOutputTextBrowser");
        browser->setPlainText(before);
        w->appendDebugOutput(text);
        // The lengths are compared first because a wrong length reads at a glance, while two
        // differing texts of 10000 characters do not.
        QCOMPARE(browser->toPlainText().length(), expected.length());
        QCOMPARE(browser->toPlainText(), expected);
        // characterCount includes the final paragraph mark, so one less is the last cursor
        // position. The cursor must be at the end for the view to follow the newest line.
        QCOMPARE(browser->textCursor().position(), browser->document()->characterCount() - 1);
    }

    void logGrowsLineByLine()
    {
        auto *browser = child<QTextBrowser>("debugOutputTextBrowser");
        browser->clear();
        QString all;
        // The lines are 28 to 30 characters long, so 700 of them make 20890, and trimming has to
        // happen many times over and not just once.
        for (int i = 0; i < 700; ++i) {
            const QString l = QString("Connection Status - line %1.\n").arg(i);
            all += l;
            w->appendDebugOutput(l);
        }
        const QString shown = browser->toPlainText();
        QVERIFY(shown.length() <= 10000);
        // A trim drops at most the rest of one line beyond the limit, and no line exceeds 30
        // characters, so a view shorter than 9960 would mean that too much was cut.
        QVERIFY(shown.length() > 10000 - 40);
        QVERIFY(all.endsWith(shown));
        QVERIFY(shown.startsWith("Connection Status - line "));
    }

    void versionLabelText_data()
    {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<QString>("label");
        // At most three dot-separated parts are kept and the line end is dropped. An empty part
        // still counts as one, so "1..5.0" becomes "1..5" and not "1.5.0".
        QTest::newRow("four parts") << QByteArray("1.0.6.0\r\n") << "1.0.6";
        QTest::newRow("three parts") << QByteArray("2.4.1\r\n") << "2.4.1";
        QTest::newRow("two parts") << QByteArray("3.7\r\n") << "3.7";
        QTest::newRow("one number") << QByteArray("12\r\n") << "12";
        QTest::newRow("no line end") << QByteArray("1.2.3.4.5") << "1.2.3";
        QTest::newRow("empty parts kept") << QByteArray("1..5.0\r\n") << "1..5";
        QTest::newRow("empty") << QByteArray() << "";
    }

    void versionLabelText()
    {
        QFETCH(QByteArray, resource);
        QFETCH(QString, label);
        QCOMPARE(updatesdialog::versionLabelText(resource), label);
    }

    void aboutTab()
    {
        // The resource has four parts and a line end while the label has three, so this pair of
        // checks ties versionLabelText to the text the About tab really shows.
        QCOMPARE(resourceBytes(":/myresources/VERSION"), QByteArray("1.0.6.0\r\n"));
        QCOMPARE(child<QLabel>("aboutVersionLabel")->text(), QString("1.0.6"));
        const QByteArray license = resourceBytes(":/myresources/LICENSE.TXT");
        QVERIFY(license.contains("LGPL"));
        // The licence is decoded as Latin-1, where each byte is one character, so no byte can be
        // lost or replaced by a decoding error.
        QCOMPARE(child<QTextBrowser>("licenseTextBrowser")->toPlainText(), QString::fromLatin1(license));
        QVERIFY(!child<QLabel>("aboutCopyrightLabel")->text().isEmpty());
        QVERIFY(!child<QLabel>("kiteLogoLabel")->pixmap(Qt::ReturnByValue).isNull());
    }

    // With nothing on the bus the worker is in mode 0, whatever a late
    // queued report claims.
    void staleReportShowsLiveState_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("mode");
        QTest::newRow("Radio 1 connected") << true << 2;
        QTest::newRow("API connected") << true << 1;
        QTest::newRow("bootloader") << true << 3;
        QTest::newRow("no device") << false << 0;
    }

    void staleReportShowsLiveState()
    {
        QFETCH(bool, connected);
        QFETCH(int, mode);
        QCOMPARE(worker()->usbCommsMode(), 0);
        // The tab, the warning and the pairing page are first put into a connected-looking state,
        // so the checks below prove that the report reset them and not that they were never
        // touched.
        w->showScreenControlsTab(true);
        child<QLabel>("warningStatusLabel")->setText("WARNING: x");
        child<QStackedWidget>("pairingStackedWidget")->setCurrentIndex(0);
        // No event loop runs between this emit and the checks, so the window must have finished
        // reacting by the time it returns.
        emit worker()->connectionChange(connected, mode);
        QCOMPARE(statusLabel(), QString("<font color='red'>...not connected...</font>"));
        QVERIFY(log().endsWith("Connection Status - Disconnected from Lumetra device.\n"));
        QCOMPARE(log().count("Connection Status"), 1);
        QCOMPARE(pairingPage(), 5);
        QVERIFY(child<QLabel>("warningStatusLabel")->text().isEmpty());
        QCOMPARE(tabTitles(tabs()).indexOf("Screen Controls"), -1);
        // A report of mode 3 would ask for the model if it were believed. The worker's live mode
        // is 0, so the model dialog must stay closed.
        QVERIFY(!w->selectModelDialog()->isVisible());
    }

    void videoPresenceReportChangesNothing_data()
    {
        QTest::addColumn<bool>("present");
        QTest::newRow("present") << true;
        QTest::newRow("gone") << false;
    }

    void videoPresenceReportChangesNothing()
    {
        QFETCH(bool, present);
        w->showScreenControlsTab(true);
        child<QLabel>("connectionStatusLabel")->setText("marker");
        child<QLabel>("warningStatusLabel")->setText("WARNING: y");
        const QString before = log();
        // Mode 4 only reports whether video is present. In either case it must leave label,
        // warning, log and tabs alone, unlike the reports in staleReportShowsLiveState.
        emit worker()->connectionChange(present, 4);
        QCOMPARE(statusLabel(), QString("marker"));
        QCOMPARE(child<QLabel>("warningStatusLabel")->text(), QString("WARNING: y"));
        QCOMPARE(log(), before);
        QCOMPARE(tabTitles(tabs()).indexOf("Screen Controls"), 3);
    }

    void selectModelOption()
    {
        auto *box = child<QGroupBox>("kiteInfoGroupBox");
        auto *list = child<QComboBox>("origKiteComboBox");
        const char *labels[] = {"deviceTypeLabel", "deviceTypeTitleLabel", "serialNumLabel", "serialNumTitleLabel"};
        QVERIFY(list->isHidden());
        QCOMPARE(list->count(), 23);
        for (int i = 0; i < list->count(); ++i)
            QCOMPARE(list->itemText(i), modelListText(i));

        // An entry is selected beforehand so that the -1 below shows the selection being cleared
        // whenever the choice is offered.
        list->setCurrentIndex(4);
        w->showSelectModelOption(true);
        QVERIFY(!list->isHidden());
        QCOMPARE(list->currentIndex(), -1);
        QCOMPARE(box->title(), QString("Select Lumetra Device Model Type:"));
        for (const char *l : labels)
            QVERIFY2(child<QLabel>(l)->isHidden(), l);

        w->showSelectModelOption(false);
        QVERIFY(list->isHidden());
        QCOMPARE(box->title(), QString("Lumetra Device Type:"));
        for (const char *l : labels)
            QVERIFY2(!child<QLabel>(l)->isHidden(), l);
    }

    void modelListOverride_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("modelId");
        QTest::newRow("Cirrus HDMI TX") << 0 << 611;
        QTest::newRow("EMBER SDI RX") << 11 << 915;
        QTest::newRow("LARK HDMI RX") << 13 << 1232;
        QTest::newRow("OPAL HDMI TX") << 15 << 1268;
        QTest::newRow("OPAL SDI TX") << 17 << 1263;
        QTest::newRow("NIMBUS2 SDI RX") << 21 << 1291;
        QTest::newRow("Other") << 22 << -1;
    }

    void modelListOverride()
    {
        QFETCH(int, index);
        QFETCH(int, modelId);
        w->showSelectModelOption(true);
        auto *list = child<QComboBox>("origKiteComboBox");
        list->setCurrentIndex(index);
        // setCurrentIndex alone does not emit activated, so the signal is raised through the meta
        // object to act as a choice by the operator.
        QVERIFY(QMetaObject::invokeMethod(list, "activated", Q_ARG(int, index)));

        const ModelInfo info = worker()->modelInfo();
        QCOMPARE(info.modelId, modelId);
        // The placeholder serial is the model number times 100000, so 611 gives 61100000. For
        // "Other" the product is -100000, which wraps to 4294867296 as an unsigned 32-bit number.
        QCOMPARE(info.serialNumber, quint32(qint64(modelId) * 100000));
        QCOMPARE(int(info.hwRevision), 0);
        // "Other" leaves the model unknown rather than pinned.
        QCOMPARE(worker()->modelInfoOverridden(), modelId > 0);
        QCOMPARE(w->selectModelDialog()->selectedModelIndex(), index);
        QCOMPARE(child<QLabel>("deviceTypeLabel")->text(), modelDisplayName(modelId));
        QCOMPARE(child<QLabel>("serialNumLabel")->text(), serialText(info.serialNumber, 0));
    }

    void modelDialog_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<int>("modelId");
        QTest::addColumn<int>("listIndex");
        QTest::newRow("Ember SDI RX") << 4 << 1 << true << 915 << 11;
        QTest::newRow("Opal HDMI TX") << 6 << 0 << true << 1268 << 15;
        QTest::newRow("Opal SDI TX") << 6 << 2 << true << 1263 << 17;
        // Applying with no side gives the unknown model -1 and list entry 22, "Other". Cancelling
        // instead leaves the model at 0 and the list without a selection.
        QTest::newRow("no side chosen") << 2 << -1 << true << -1 << 22;
        QTest::newRow("cancelled") << 4 << 1 << false << 0 << -1;
    }

    void modelDialog()
    {
        QFETCH(int, family);
        QFETCH(int, side);
        QFETCH(bool, accept);
        QFETCH(int, modelId);
        QFETCH(int, listIndex);
        auto *list = child<QComboBox>("origKiteComboBox");
        list->setCurrentIndex(-1);
        child<QLabel>("deviceTypeLabel")->setText("marker");
        // The answer is queued first, since the next call does not return until the dialog has
        // been closed.
        answerModelDialog(family, side, accept);
        w->showSelectModelDialog();

        const ModelInfo info = worker()->modelInfo();
        QCOMPARE(info.modelId, modelId);
        QCOMPARE(info.serialNumber, quint32(qint64(modelId) * 100000));
        QCOMPARE(list->currentIndex(), listIndex);
        // Accepted or not, the identity display is refreshed.
        QCOMPARE(child<QLabel>("deviceTypeLabel")->text(), modelDisplayName(modelId));
        QVERIFY(!w->selectModelDialog()->isVisible());
    }

    void modelDialogNotReopenedWhileOpen()
    {
        SelectKiteModelDialog *d = w->selectModelDialog();
        int nested = 0;
        QTimer::singleShot(0, d, [&] {
            // A second request while the dialog runs returns at once.
            w->showSelectModelDialog();
            // Reached only once the inner call has returned. Had that call opened a second modal
            // loop, the outer dialog would not get its reject below.
            ++nested;
            d->reject();
        });
        w->showSelectModelDialog();
        QCOMPARE(nested, 1);
    }

    void sessionLog()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("session.log");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Text from an earlier session is put in first, so the final comparison also proves
            // that opening the log appends and does not truncate.
            f.write("earlier session\n");
        }
        SessionLog file;
        QString error;
        QVERIFY(file.open(path, &error));
        // A clock that moves 1.5 s per line, in a zone two hours east of UTC.
        QDateTime now(QDate(2024, 3, 9), QTime(23, 59, 58, 250), Qt::OffsetFromUTC, 7200);
        // Each reading moves the clock, so the timestamps show how often it was read. begin takes
        // the first reading, 23:59:58.250 plus 1.5 s, which is 23:59:59.750.
        file.setClock([&] { return now = now.addMSecs(1500); });
        file.begin(QStringLiteral("1.0.6"));
        w->setSessionLog(&file);
        QString shown, written = "2024-03-09T23:59:59.750+02:00 KiteManager 1.0.6 started\n";
        for (int i = 0; i < 400; ++i) {
            const QString l = QString("Upgrade Status - step %1 \u00e9.\n").arg(i);
            shown += l;
            // The expected time is worked out without moving the clock. The append that follows
            // then makes the one real reading and must arrive at the same value.
            written += SessionLog::timestamp(now.addMSecs(1500)) + ' ' + l;
            w->appendDebugOutput(l);
        }
        // 400 appends at 1.5 s each are ten minutes. The total holds only if each append read the
        // clock exactly once, and it also carries the date past midnight.
        QCOMPARE(SessionLog::timestamp(now), QString("2024-03-10T00:09:59.750+02:00"));
        // Several lines in one text, and a line written in two parts.
        w->appendDebugOutput("Send Message - a\nSend Message - b\n");
        w->appendDebugOutput("Send Message - c, ");
        w->appendDebugOutput("continued\n");
        // Two lines in one text share a single reading. A line written in two parts keeps the time
        // of its first part, and the second part gets no stamp of its own.
        written += "2024-03-10T00:10:01.250+02:00 Send Message - a\n2024-03-10T00:10:01.250+02:00 Send Message - b\n"
                   "2024-03-10T00:10:02.750+02:00 Send Message - c, continued\n";
        // The window trims its view and shows no times; the file keeps
        // every line with its time.
        QVERIFY(log().length() < shown.length());
        QVERIFY(log().endsWith("Send Message - c, continued\n"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(f.readAll()), "earlier session\n" + written);
        // The log is a local object while the window lives on until cleanup, so the window has to
        // let go of it before this function returns.
        w->setSessionLog(nullptr);
    }

    void sessionLogOpenFails_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("missing folder") << "no/such/folder/x.log";
        // A path ending in "." names the temporary folder itself, which exists but cannot be
        // opened as a log file.
        QTest::newRow("a folder") << ".";
    }

    void sessionLogOpenFails()
    {
        QFETCH(QString, relative);
        QTemporaryDir dir;
        const QString path = dir.filePath(relative);
        SessionLog file;
        QString error;
        QVERIFY(!file.open(path, &error));
        QVERIFY(!file.isOpen());
        QVERIFY2(error.contains(path), qPrintable(error));
    }
};

// The test class is declared in this source file and not in a header, so its moc output has to be
// included below for the signals and slots to link.
QTEST_MAIN(TestUpdatesDialog)
#include "tst_updatesdialog.moc"
