// The window's online update against a scripted server on 127.0.0.1: the
// start-up check of the program's version, the firmware check that
// downloads and loads the newest package, its failures and cancel, the
// progress texts, and signed packages.
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextBrowser>
#include <QtTest>

#include <memory>

#include "emulatorteardown.h"
#include "httptestserver.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "packagecontainer.h"
#include "packagesettings.h"
#include "packagesignature.h"
#include "updatesdialog.h"

namespace {

// Milliseconds. An upper bound: the waits that use it return as soon as their condition holds, so
// a passing run does not spend this time.
const int kWait = 8000;

// Gives an empty array when the file cannot be opened. As a public key, an empty array means "no
// key", so a missing file would turn a signature row into one that loads anything.
QByteArray keyFile(const char *name)
{
    // KITE_TEST_KEYS has to be a string literal set by the build, because it is joined to "/" at
    // compile time.
    QFile f(QStringLiteral(KITE_TEST_KEYS "/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A package for LARK HDMI RX (1232), all revisions: Radio 1 5.1.2.
QList<PackageEntry> packageEntries()
{
    // The order matters to other tests: packageWithoutManifest() drops the first entry to lose the
    // manifest, and signedPackages_data() changes a byte of the entry at index 1, which is
    // app.bin.
    PackageEntry manifest, app;
    manifest.name = "packageinfo.json";
    manifest.data = "{\"packagetype\": \"upgrade\", \"packageversion\": \"7.2.0\", \"packagedescription\": \"notes\","
                    " \"1232\": {\"A-Z\": {\"amimonapp\": {\"version\": \"5.1.2\", \"filename\": \"app.bin\"}}}}";
    app.name = "app.bin";
    // Has to stay longer than 100 bytes and filled with something other than 0x12, or the tampered
    // package in signedPackages_data() would no longer differ from the signed one.
    app.data = QByteArray(20000, '\x11');
    return {manifest, app};
}

// A build failure is only a warning here, because QVERIFY cannot be used in a function that
// returns a value. The test that uses the result then fails at its own load check.
QByteArray packageFile(const QList<PackageEntry> &entries = packageEntries())
{
    QByteArray file;
    if (!buildPackage(defaultPackagePassphrase(), entries, file, 1, 1))
        qWarning("cannot build the test package");
    return file;
}

// The list is taken by value, so signing works on a copy and the caller's list stays unsigned. As
// in packageFile(), a failure is only a warning and the entries still come back.
QList<PackageEntry> signedEntries(const char *key, QList<PackageEntry> entries = packageEntries())
{
    QString error;
    if (!signPackageEntries(entries, keyFile(key), &error))
        qWarning("cannot sign: %s", qPrintable(error));
    return entries;
}

// The default manager version is one that startupCheck() expects not to count as newer. Both
// values go into one arg() call, so a "%2" inside a URL would not be replaced a second time. The
// manager's own URL points at port 1, and the update button is expected to open the downloads page
// instead of it.
QByteArray serviceAnswer(const QString &firmwareUrl, const QString &managerVersion = "1.0.6")
{
    return QStringLiteral("{\"lumetra\": {\"firmware\": {\"latest\": {\"version\": \"7.2.0\", \"url\": \"%1\"}},"
                          " \"lumetra-manager-win\": {\"latest\": {\"version\": \"%2\","
                          " \"url\": \"http://127.0.0.1:1/ignored.exe\"}}}}")
        .arg(firmwareUrl, managerVersion)
        .toUtf8();
}

} // namespace

// Each test function, and each data row, gets a fresh server, window and box recorder from init().
// A test sets its answers and calls useService(), starts a check, lets the event loop run until
// the check ends, and then looks at the boxes, the log, the dialog and the server's request list.
// Only the URL handler and the saved TLS configuration last for the whole run.
class TestOnlineUpdate : public QObject
{
    Q_OBJECT

public slots:
    // Called by QDesktopServices by name, so it has to stay a slot with this spelling and a single
    // QUrl argument. It records the address in place of starting a browser.
    void openUrl(const QUrl &url) { m_opened << url; }

private:
    std::unique_ptr<updatesdialog> w;
    std::unique_ptr<HttpTestServer> server;
    std::unique_ptr<ModalAnswers> m_answers;
    QList<QUrl> m_opened;
    // The default TLS configuration as it was before any test. trustTestCertificate() builds on it
    // and cleanup() puts it back.
    QSslConfiguration m_savedTls;

    QString log() const { return w->findChild<QTextBrowser *>("debugOutputTextBrowser")->toPlainText(); }
    // Null when the window has no such dialog. bar() goes through this result unchecked, so it may
    // be used only where the dialog exists.
    QProgressDialog *progress() const { return w->findChild<QProgressDialog *>("downloadBusyDialog"); }
    QProgressBar *bar() const { return progress()->findChild<QProgressBar *>(); }
    // Refers into m_answers, which init() replaces, so the reference must not be kept from one
    // test to the next.
    std::vector<RecordedBox> &boxes() { return m_answers->boxes; }
    QPushButton *updateButton() const { return w->findChild<QPushButton *>("kiteManageUpdateBtn"); }

    // Call it after any change of server and before the check: the address is taken from the
    // server that is current now. Paths without a scripted answer get a 404, which some tests use
    // as their failure.
    void useService()
    {
        w->firmwareInfo().updateServiceUrl = server->url("/json/?v=2");
        w->firmwareInfo().downloadsPageUrl = "https://downloads.example/downloads/";
    }

    // Starts from the saved configuration, so repeated calls do not pile up certificates. The
    // default configuration is process-wide and applies to connections made later, so this must
    // come before the check starts.
    void trustTestCertificate()
    {
        QSslConfiguration c = m_savedTls;
        c.addCaCertificates(QSslCertificate::fromPath(HttpTestServer::certificatePath()));
        QSslConfiguration::setDefaultConfiguration(c);
    }

    // Runs a firmware check and waits until it has ended in a box.
    bool firmwareCheck()
    {
        // Counted before the click, so that a box opened while the click is still being handled is
        // not missed, and so that the function also works when earlier boxes are already recorded.
        const size_t before = boxes().size();
        QTest::mouseClick(w->findChild<QPushButton *>("checkUpdatesBtn"), Qt::LeftButton);
        QDeadlineTimer deadline(kWait);
        // qWait() runs the event loop, without which neither the download nor the window would get
        // any further. On a timeout the loop ends and the function returns false.
        while (boxes().size() == before && !deadline.hasExpired())
            QTest::qWait(5);
        return boxes().size() > before;
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy and queued connections can copy arguments of these types only once they are
        // registered under these names.
        qRegisterMetaType<DM_STATUS>("DM_STATUS");
        qRegisterMetaType<DM_PACKAGE>("DM_PACKAGE");
        m_savedTls = QSslConfiguration::defaultConfiguration();
        // The handler is process-wide and keeps a pointer to this object, so cleanupTestCase() has
        // to remove it again. From here on, https addresses opened through QDesktopServices end up
        // in m_opened.
        QDesktopServices::setUrlHandler("https", this, "openUrl");
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("https"); }

    // The window is built without a service address, and each test that wants one sets it
    // afterwards. The server has to be listening before useService() asks it for its address.
    void init()
    {
        kemu::reset();
        server = std::make_unique<HttpTestServer>();
        QVERIFY(server->start());
        w = std::make_unique<updatesdialog>(nullptr);
        m_opened.clear();
        m_answers = std::make_unique<ModalAnswers>();
    }

    // Runs after a failed test too. The window goes before the server, so a download left stalled
    // by a test is not reported to a living window as a lost connection. The TLS configuration
    // must be restored because httpsNotTrusted() runs after rows that trusted the certificate.
    void cleanup()
    {
        m_answers.reset();
        w.reset();
        server.reset();
        QSslConfiguration::setDefaultConfiguration(m_savedTls);
        KEMU_TEARDOWN();
    }

    // A build without an update service asks nobody; the firmware check
    // says why it cannot run.
    void noServiceConfigured()
    {
        // A precondition: with an address built in, the click below would send a request to it.
        QVERIFY(w->firmwareInfo().updateServiceUrl.isEmpty());
        QCOMPARE(w->downloadManager()->status(), DM_IDLE);
        QVERIFY(firmwareCheck());
        QCOMPARE(boxes().back().title, QString("Download Status"));
        QCOMPARE(boxes().back().text, QString("Error - No update service is configured for this program."));
        QVERIFY(!progress()->isVisible());
        // Still idle and not failed: the check is turned down before the download manager starts
        // anything.
        QCOMPARE(w->downloadManager()->status(), DM_IDLE);
    }

    // The program's own version against the newest one, by number.
    void startupCheck_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("downloadsPage");
        QTest::addColumn<bool>("shown");
        const QString pkg = "http://127.0.0.1:1/fw.bin";
        QTest::newRow("1.0.7") << serviceAnswer(pkg, "1.0.7") << true << true;
        QTest::newRow("1.1") << serviceAnswer(pkg, "1.1") << true << true;
        QTest::newRow("1.0.6.1") << serviceAnswer(pkg, "1.0.6.1") << true << true;
        QTest::newRow("1.0.10") << serviceAnswer(pkg, "1.0.10") << true << true;
        QTest::newRow("1.0.6") << serviceAnswer(pkg, "1.0.6") << true << false;
        QTest::newRow("1.0.5") << serviceAnswer(pkg, "1.0.5") << true << false;
        // This row and the next two are complete downloads without a usable version.
        // startupCheck() still expects DM_SUCCESS for them, since that status is about the
        // transfer; the missing version only keeps the button hidden.
        QTest::newRow("not JSON") << QByteArray("<html>") << true << false;
        QTest::newRow("no lumetra") << QByteArray("{\"x\": 1}") << true << false;
        QTest::newRow("empty latest") << QByteArray("{\"lumetra\": {\"lumetra-manager-win\": {\"latest\": {}}}}") << true
                                      << false;
        // Without a downloads page the button would have nothing to open, so it stays hidden even
        // for a newer version.
        QTest::newRow("newer, no downloads page") << serviceAnswer(pkg, "1.0.7") << false << false;
    }

    void startupCheck()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, downloadsPage);
        QFETCH(bool, shown);
        server->answer("/json/?v=2", HttpAnswer::ok(answer));
        useService();
        if (!downloadsPage)
            w->firmwareInfo().downloadsPageUrl.clear();
        const QString logBefore = log();
        // Has to exist before the check starts. wait() counts signals that arrive while it runs,
        // which works because the answer comes through the event loop and not during the call that
        // starts the check.
        QSignalSpy finished(w->downloadManager(), &DownloadManager::signalDownloadFinished);
        w->checkUpdatesFunction(DM_MANAGER_WIN);
        QVERIFY(finished.wait(kWait));
        QCOMPARE(w->downloadManager()->status(), DM_SUCCESS);
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests[0].target, QByteArray("/json/?v=2"));
        QCOMPARE(server->requests[0].headers.value("user-agent"), QByteArray("KiteManager"));
        // The window is never shown in this test, so isVisible() would be false for any button.
        // isVisibleTo() tells whether the button would appear together with the window.
        QCOMPARE(updateButton()->isVisibleTo(w.get()), shown);
        // Quietly: no dialog, no box, no log line.
        QVERIFY(!progress()->isVisible());
        QCOMPARE(log(), logBefore);
        // Gives a box that is opened with a delay time to show up before the list is checked.
        QTest::qWait(20);
        QVERIFY(boxes().empty());
        if (shown) {
            QTest::mouseClick(updateButton(), Qt::LeftButton);
            // The address is the one set by useService(), not the manager URL in the service's
            // answer.
            QCOMPARE(m_opened, QList<QUrl>{QUrl("https://downloads.example/downloads/")});
            // Once shown it stays, whatever a later check finds.
            server->answer("/json/?v=2", HttpAnswer::ok(serviceAnswer("http://127.0.0.1:1/fw.bin", "1.0.5")));
            w->checkUpdatesFunction(DM_MANAGER_WIN);
            QVERIFY(finished.wait(kWait));
            QVERIFY(updateButton()->isVisibleTo(w.get()));
        }
    }

    // A check that fails ends only its own dialog: another operation's busy
    // dialog stays up until that operation ends.
    void failedCheckLeavesOtherOperations_data()
    {
        QTest::addColumn<int>("package");
        QTest::newRow("start-up check") << int(DM_MANAGER_WIN);
        QTest::newRow("firmware check") << int(DM_FIRMWARE);
    }

    void failedCheckLeavesOtherOperations()
    {
        QFETCH(int, package);
        useService();  // the server answers 404
        w->show();
        QList<QProgressDialog *> others;
        // The window's other progress dialogs are shown by hand to play the part of running
        // operations. The download dialog is left out because the check is allowed to close that
        // one.
        for (QProgressDialog *d : w->findChildren<QProgressDialog *>()) {
            if (d->objectName() == QLatin1String("downloadBusyDialog"))
                continue;
            d->show();
            others << d;
        }
        // Without this, a window with no other dialogs would pass the loop below with nothing
        // checked.
        QVERIFY(!others.isEmpty());
        QSignalSpy finished(w->downloadManager(), &DownloadManager::signalDownloadFinished);
        w->checkUpdatesFunction(DM_PACKAGE(package));
        QVERIFY(finished.wait(kWait));
        QCOMPARE(w->downloadManager()->status(), DM_FAILED);
        QTest::qWait(20);
        for (QProgressDialog *d : others)
            QVERIFY2(d->isVisible(), qPrintable(d->objectName()));
        if (progress())
            QVERIFY(!progress()->isVisible());
        for (QProgressDialog *d : others)
            d->hide();
    }

    // An offline start-up is no reason for a box.
    void startupCheckFailsQuietly()
    {
        // No answer is scripted, so the 404 stands in for being offline. Unlike a successful
        // check, a failed one leaves lines in the log.
        useService();
        QSignalSpy finished(w->downloadManager(), &DownloadManager::signalDownloadFinished);
        w->checkUpdatesFunction(DM_MANAGER_WIN);
        QVERIFY(finished.wait(kWait));
        QCOMPARE(w->downloadManager()->status(), DM_FAILED);
        QVERIFY(log().contains("Download Status - Failed to check for a newer version of this program.\n"));
        // Only the start of the line is compared, since the reason itself depends on the network
        // error.
        QVERIFY(log().contains("Download Status - Reason: "));
        QVERIFY(updateButton()->isHidden());
        QTest::qWait(20);
        QVERIFY(boxes().empty());
    }

    // The newest package is downloaded, loaded and planned for the device.
    void firmwareDownloaded_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("redirected");
        QTest::addColumn<bool>("signedPackage");
        QTest::newRow("http") << false << false << false;
        QTest::newRow("http, redirects") << false << true << false;
        QTest::newRow("https") << true << false << false;
        QTest::newRow("https, redirects, signed") << true << true << true;
    }

    void firmwareDownloaded()
    {
        QFETCH(bool, tls);
        QFETCH(bool, redirected);
        QFETCH(bool, signedPackage);
        // The plain server from init() is replaced before useService() and server->url() are used,
        // because the addresses depend on the server.
        if (tls) {
            trustTestCertificate();
            server = std::make_unique<HttpTestServer>(true);
            QVERIFY(server->start());
        }
        useService();
        if (signedPackage)
            w->firmwareInfo().packagePublicKey = keyFile("sign-pub.pem");
        const QByteArray file = packageFile(signedPackage ? signedEntries("sign-key.pem") : packageEntries());
        // With redirects the service names /latest and the file lies elsewhere. latestPackageUrl
        // is later expected to hold the address the service gave, not the one the redirect ended
        // at.
        const QString packageUrl = server->url(redirected ? "/latest" : "/files/fw.bin");
        if (redirected) {
            // The service answer through a relative redirect, the package
            // through an absolute one.
            server->answer("/json/?v=2", HttpAnswer::redirect("302 Found", "/v2/answer.json"));
            server->answer("/v2/answer.json", HttpAnswer::ok(serviceAnswer(packageUrl)));
            server->answer("/latest", HttpAnswer::redirect("301 Moved Permanently", server->url("/files/fw.bin").toUtf8()));
        } else {
            server->answer("/json/?v=2", HttpAnswer::ok(serviceAnswer(packageUrl)));
        }
        server->answer("/files/fw.bin", HttpAnswer::ok(file));
        // Takes the place of a connected device. The model number has to match the "1232" key of
        // the manifest, or there would be nothing to plan for Radio 1.
        ModelInfo lark;
        lark.modelId = 1232;
        lark.serialNumber = 123200042;
        lark.hwRevision = 2;
        w->commsThread()->setModelInfoOverride(lark, true);
        w->show();

        // Clicked directly and not through firmwareCheck(), because the dialog's first texts have
        // to be read before the event loop lets an answer arrive. This is also a different button
        // from the one firmwareCheck() uses.
        QTest::mouseClick(w->findChild<QPushButton *>("s1_checkUpdatesBtn"), Qt::LeftButton);
        QVERIFY(progress()->isVisible());
        QCOMPARE(progress()->windowTitle(), QString("Status"));
        QCOMPARE(progress()->labelText(), QString("Checking for latest available firmware file..."));
        QCOMPARE(bar()->format(), QString("0.0%"));
        QTRY_VERIFY_WITH_TIMEOUT(!boxes().empty(), kWait);

        QCOMPARE(int(boxes().size()), 1);
        QCOMPARE(boxes()[0].title, QString("Firmware File Load Status"));
        QCOMPARE(boxes()[0].text, QString("Successfully loaded firmware file."));
        QVERIFY(!progress()->isVisible());
        // The hidden dialog keeps its last text, which shows that it moved on from the check to
        // the download.
        QCOMPARE(progress()->labelText(), QString("Downloading the latest firmware file..."));
        QVERIFY(w->packageLoaded());
        QCOMPARE(w->firmwareInfo().latestPackageVersion, QString("7.2.0"));
        QCOMPARE(w->firmwareInfo().latestPackageUrl, packageUrl);
        QCOMPARE(w->firmwareInfo().packageVersion, QString("7.2.0"));
        // Both values come from the "amimonapp" entry of the manifest, so the plan was made from
        // the downloaded package.
        QCOMPARE(w->firmwareInfo().component(FirmwareComponent::Radio1).plannedVersion, QString("5.1.2"));
        QCOMPARE(w->firmwareInfo().component(FirmwareComponent::Radio1).plannedFile, QString("app.bin"));
        // Two requests without redirects: the service and the package. With redirects each of them
        // takes two: /json/?v=2, /v2/answer.json, /latest and /files/fw.bin.
        QCOMPARE(server->requests.size(), redirected ? 4 : 2);
        QCOMPARE(server->requests.last().target, QByteArray("/files/fw.bin"));
        // The first request of each download names the program; the
        // requests that follow a redirect are plain (Qt's HTTP layer puts
        // its own default agent into a request that names none).
        for (const HttpRequestSeen &r : server->requests) {
            // With redirects, /json/?v=2 and /latest must carry the program's name, and
            // /v2/answer.json and /files/fw.bin must not. Without redirects /files/fw.bin is
            // itself a first request, which is why the path alone does not decide.
            const bool followUp = redirected && (r.target == "/v2/answer.json" || r.target == "/files/fw.bin");
            QCOMPARE(r.headers.value("user-agent") == "KiteManager", !followUp);
        }
        const QString l = log();
        const int attempt = l.indexOf("Download Status - Attempting to load latest firmware file from the Internet.\n");
        const int loaded = l.indexOf("Firmware File Load Status - Successfully loaded firmware file.\n");
        QVERIFY(attempt >= 0 && loaded > attempt);
        QVERIFY(!l.contains("Failed"));
    }

    // Every way the firmware check can fail ends in one box, the dialog
    // gone and no package loaded.
    void firmwareFails_data()
    {
        // The first two columns are keywords that firmwareFails() turns into server answers; "ok"
        // leaves that side working, so each row has a single cause of failure.
        QTest::addColumn<QString>("service"); // what /json/?v=2 does
        QTest::addColumn<QString>("package"); // what /fw.bin does
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logLine");
        const QString dl = "Download Status", dlText = "Failed to download firmware file",
                      dlLine = "Download Status - Failed to download firmware file from the Internet.\n";
        QTest::newRow("service 404") << "404" << "ok" << dl << dlText << dlLine;
        QTest::newRow("package 404") << "ok" << "404" << dl << dlText << dlLine;
        QTest::newRow("package closed mid-body") << "ok" << "cut" << dl << dlText << dlLine;
        QTest::newRow("package over the size limit") << "ok" << "huge" << dl << dlText << dlLine;
        QTest::newRow("answer not JSON") << "notjson" << "ok" << dl << dlText << dlLine;
        QTest::newRow("answer points off the web") << "file" << "ok" << dl << dlText << dlLine;
        QTest::newRow("too many redirects") << "loop" << "ok" << dl << dlText << dlLine;
        // The only row where the download succeeds. The failure comes from loading the file, so
        // the title, the text and the log line are those of the load.
        QTest::newRow("not a package") << "ok" << "garbage" << "Firmware File Load Status"
                                       << "Error - failed to extract firmware file!"
                                       << "Firmware File Load Status - Failed to extract firmware file.\n";
    }

    void firmwareFails()
    {
        QFETCH(QString, service);
        QFETCH(QString, package);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, logLine);
        useService();
        // Names a local file, to show that the service's answer cannot make the program fetch
        // anything but a web address.
        const QString packageUrl = service == "file" ? "file:///etc/hostname" : server->url("/fw.bin");
        HttpAnswer s = HttpAnswer::ok(service == "notjson" ? QByteArray("<html>") : serviceAnswer(packageUrl));
        // Only the status changes and the body stays a valid answer, so the row passes only if the
        // status is respected. The package 404 below works the same way.
        if (service == "404")
            s.status = "404 Not Found";
        // The path redirects to itself, so nothing but a limit on redirects can end the check.
        if (service == "loop")
            s = HttpAnswer::redirect("302 Found", "/json/?v=2");
        server->answer("/json/?v=2", s);
        const QByteArray file = packageFile();
        HttpAnswer p = HttpAnswer::ok(file);
        // "cut" sends half of the file, announces its full size and closes. "huge" announces one
        // byte more than the limit, sends the small file and then stalls, so the check can end in
        // time only if the announced size is enough to refuse it.
        if (package == "404")
            p.status = "404 Not Found";
        else if (package == "cut")
            p = HttpAnswer::ok(file.left(file.size() / 2), HttpAnswer::CutShort, file.size());
        else if (package == "huge")
            p = HttpAnswer::ok(file, HttpAnswer::Stall, DownloadManager::DefaultSizeLimit + 1);
        else if (package == "garbage")
            p = HttpAnswer::ok(QByteArray(5000, 'g'));
        server->answer("/fw.bin", p);

        QVERIFY(firmwareCheck());
        QCOMPARE(int(boxes().size()), 1);
        QCOMPARE(boxes()[0].title, title);
        QCOMPARE(boxes()[0].text, text);
        QVERIFY2(log().contains(logLine), qPrintable(log()));
        QVERIFY(!progress()->isVisible());
        QVERIFY(!w->packageLoaded());
        QVERIFY(w->firmwareInfo().entries.isEmpty());
        // Not compared with DM_FAILED, because in the "not a package" row the download itself went
        // through.
        QVERIFY(w->downloadManager()->status() != DM_BUSY);
    }

    void httpsNotTrusted()
    {
        server = std::make_unique<HttpTestServer>(true);
        QVERIFY(server->start());
        useService();
        // A good answer is scripted, so the certificate is the only thing left that can make the
        // check fail.
        server->answer("/json/?v=2", HttpAnswer::ok(serviceAnswer(server->url("/fw.bin"))));
        QVERIFY(firmwareCheck());
        QCOMPARE(boxes().back().text, QString("Failed to download firmware file"));
        // The TLS handshake comes before any HTTP, so a refused certificate means that the server
        // never sees a request.
        QVERIFY(server->requests.isEmpty());
    }

    // Cancel of a stalled download, by its button or by Escape: the dialog
    // goes, no failure box; the next check runs.
    void cancelStalledDownload_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Escape") << true;
    }

    void cancelStalledDownload()
    {
        QFETCH(bool, escape);
        useService();
        server->answer("/json/?v=2", HttpAnswer::ok(serviceAnswer(server->url("/fw.bin"))));
        // 3000 of 100000 announced bytes bring the bar to at most 3.0%. Then the server stalls, so
        // the download cannot end by itself before the cancel.
        server->answer("/fw.bin", HttpAnswer::ok(QByteArray(3000, 'p'), HttpAnswer::Stall, 100000));
        w->show();
        QTest::mouseClick(w->findChild<QPushButton *>("checkUpdatesBtn"), Qt::LeftButton);
        // Waits for the first counted bytes, so that the cancel hits a download that is really
        // running.
        QTRY_VERIFY_WITH_TIMEOUT(bar()->format() != "0.0%", kWait);
        QCOMPARE(progress()->labelText(), QString("Downloading the latest firmware file..."));
        QVERIFY(bar()->value() >= 0 && bar()->value() < 100);
        QPushButton *cancel = progress()->findChild<QPushButton *>();
        QVERIFY(cancel && cancel->text() == "Cancel");
        if (escape)
            QTest::keyClick(progress(), Qt::Key_Escape);
        else
            QTest::mouseClick(cancel, Qt::LeftButton);
        // Checked without running the event loop in between: the cancel has to take full effect
        // within the click or the key press.
        QVERIFY(!progress()->isVisible());
        QCOMPARE(w->downloadManager()->status(), DM_FAILED);
        QVERIFY(log().endsWith("Download Status - Download canceled.\n"));
        // Leaves time for the aborted request to report its end, which must not open a failure
        // box.
        QTest::qWait(30);
        QVERIFY(boxes().empty());
        QVERIFY(!w->packageLoaded());

        // Replaces the stalled answer. The same window and download manager have to complete a
        // check after the cancel, so no canceled state may be left behind.
        server->answer("/fw.bin", HttpAnswer::ok(packageFile()));
        QVERIFY(firmwareCheck());
        QCOMPARE(boxes().back().text, QString("Successfully loaded firmware file."));
    }

    // Closing the window while a download runs ends it without a box.
    void closeDuringDownload()
    {
        useService();
        server->answer("/json/?v=2", HttpAnswer::ok(QByteArray(200, ' '), HttpAnswer::Stall, 100000));
        w->show();
        QTest::mouseClick(w->findChild<QPushButton *>("checkUpdatesBtn"), Qt::LeftButton);
        // The close has to come while the request is under way, so it waits until the server has
        // seen it. The answer stalls after 200 of 100000 bytes and keeps the download open.
        QTRY_VERIFY_WITH_TIMEOUT(!server->requests.isEmpty(), kWait);
        QTest::mouseClick(w->findChild<QPushButton *>("closeBtn"), Qt::LeftButton);
        QCOMPARE(w->downloadManager()->status(), DM_FAILED);
        QTest::qWait(30);
        QVERIFY(boxes().empty());
    }

    // A firmware check while the start-up check is still out is refused
    // openly; the request in flight goes on.
    void checkWhileBusyIsRefused()
    {
        useService();
        // The stall keeps the start-up check in flight through the whole test.
        server->answer("/json/?v=2", HttpAnswer::ok(QByteArray(200, ' '), HttpAnswer::Stall, 100000));
        w->show();
        w->checkUpdatesFunction(DM_MANAGER_WIN);
        QCOMPARE(w->downloadManager()->status(), DM_BUSY);
        QVERIFY(firmwareCheck());
        QCOMPARE(boxes().back().title, QString("Download Status"));
        QCOMPARE(boxes().back().text, QString("Error - Another download is in progress. Please try again in a moment."));
        QVERIFY(log().endsWith("Download Status - Firmware check refused: another download is in progress.\n"));
        QVERIFY(!progress()->isVisible());
        QCOMPARE(w->downloadManager()->status(), DM_BUSY);
        // The refused firmware check must not overwrite what the manager knows about the running
        // request, or its answer would be handled as the wrong kind.
        QCOMPARE(w->downloadManager()->package(), DM_MANAGER_WIN);
        // Waits for the first request to arrive, then 30 ms more, to show that the refused check
        // has not sent a second one.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests.size(), 1, kWait);
        QTest::qWait(30);
        QCOMPARE(server->requests.size(), 1);
    }

    void progressTexts_data()
    {
        QTest::addColumn<qint64>("bytesRead");
        QTest::addColumn<qint64>("totalBytes");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("format");
        // A total of zero is known but must not be divided by; it shows as 0.0%.
        QTest::newRow("0 of 0") << qint64(0) << qint64(0) << 100 << 0 << "0.0%";
        QTest::newRow("1 of 3") << qint64(1) << qint64(3) << 100 << 33 << "33.3%";
        // The bar's value is cut off and the text is rounded: 2 of 3 is 66.67 percent, which gives
        // 66 and "66.7%".
        QTest::newRow("2 of 3") << qint64(2) << qint64(3) << 100 << 66 << "66.7%";
        QTest::newRow("all") << qint64(3) << qint64(3) << 100 << 100 << "100.0%";
        // Both counts are beyond 32 bits, so the percentage has to be worked out in a wider type.
        QTest::newRow("large") << qint64(40000000000LL) << qint64(80000000000LL) << 100 << 50 << "50.0%";
        // Unknown total: a busy bar, whatever the count.
        QTest::newRow("unknown total") << qint64(5000) << qint64(-1) << 0 << -2 << "";
    }

    void progressTexts()
    {
        QFETCH(qint64, bytesRead);
        QFETCH(qint64, totalBytes);
        QFETCH(int, maximum);
        QFETCH(int, value);
        QFETCH(QString, format);
        w->downloadProgess(bytesRead, totalBytes);
        QCOMPARE(bar()->maximum(), maximum);
        // A minimum and maximum of 0 is how QProgressBar is told to show a busy bar without a
        // percentage.
        if (maximum == 0) {
            QCOMPARE(bar()->minimum(), 0);
            QVERIFY(!bar()->isTextVisible());
            // The next known total shows a percentage again.
            w->downloadProgess(1, 4);
            QCOMPARE(bar()->maximum(), 100);
            QCOMPARE(bar()->format(), QString("25.0%"));
            return;
        }
        QCOMPARE(bar()->value(), value);
        QCOMPARE(bar()->format(), format);
        QVERIFY(bar()->isTextVisible());
    }

    // With a package key only packages signed with its private key load;
    // without one, packages load as they always did.
    void signedPackages_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("refusal"); // empty: loads
        QTest::addColumn<QString>("logLine");
        const QByteArray pub = keyFile("sign-pub.pem");
        QList<PackageEntry> tampered = signedEntries("sign-key.pem");
        // Changes one byte of app.bin from 0x11 to 0x12 after signing. packageFile() then builds a
        // well-formed container around it, so only the signature can give the change away.
        tampered[1].data[100] = 0x12; // the container's checksums are rebuilt; the signature no longer fits
        const QString invalid = "Error - firmware file signature is not valid!";
        const QString invalidLine = "Firmware File Load Status - Refused firmware file with an invalid signature.\n";

        QTest::newRow("key, signed") << pub << packageFile(signedEntries("sign-key.pem")) << "" << "";
        QTest::newRow("key, not signed") << pub << packageFile() << "Error - firmware file is not signed!"
                                         << "Firmware File Load Status - Refused firmware file without a signature.\n";
        QTest::newRow("key, signed with another key") << pub << packageFile(signedEntries("other-key.pem")) << invalid
                                                      << invalidLine;
        QTest::newRow("key, byte changed after signing") << pub << packageFile(tampered) << invalid << invalidLine;
        // The package is properly signed, but the key cannot be used for the check. It has to be
        // refused, not loaded as if no key were set.
        QTest::newRow("unusable key") << keyFile("ec-pub.pem") << packageFile(signedEntries("sign-key.pem"))
                                      << "Error - the package signing key of this program is not usable!"
                                      << "Firmware File Load Status - Refused firmware file: the package signing key is not usable.\n";
        // An empty key turns the signature check off, so this row and the next load whether or not
        // the package is signed.
        QTest::newRow("no key, not signed") << QByteArray() << packageFile() << "" << "";
        QTest::newRow("no key, signed") << QByteArray() << packageFile(signedEntries("sign-key.pem")) << "" << "";
    }

    void signedPackages()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, file);
        QFETCH(QString, refusal);
        QFETCH(QString, logLine);
        // A package loaded before is replaced by whatever happens now.
        QVERIFY(w->loadPackage(packageFile(signedEntries("sign-key.pem"))));
        QVERIFY(w->packageLoaded());
        // Drops the box of the first load, so that the count below belongs to the second one
        // alone.
        boxes().clear();

        w->firmwareInfo().packagePublicKey = publicKey;
        const bool loaded = w->loadPackage(file);
        QCOMPARE(int(boxes().size()), 1);
        QCOMPARE(boxes()[0].title, QString("Firmware File Load Status"));
        if (refusal.isEmpty()) {
            QVERIFY(loaded);
            QCOMPARE(boxes()[0].text, QString("Successfully loaded firmware file."));
            QVERIFY(w->packageLoaded());
            QCOMPARE(w->firmwareInfo().packageVersion, QString("7.2.0"));
            QVERIFY(w->firmwareInfo().findPackageEntry("app.bin"));
        } else {
            QVERIFY(!loaded);
            QCOMPARE(boxes()[0].text, refusal);
            QVERIFY(log().endsWith(logLine));
            // Nothing of a refused package is left to reach the device.
            QVERIFY(!w->packageLoaded());
            QVERIFY(w->firmwareInfo().entries.isEmpty());
            QVERIFY(w->firmwareInfo().packageVersion.isEmpty());
            QVERIFY(!w->firmwareInfo().findPackageEntry("app.bin"));
        }
    }

    // The container itself is in order and unpacks, but packageinfo.json is missing. This has its
    // own message, different from the one for a file that cannot be extracted, and again leaves no
    // entries behind.
    void packageWithoutManifest()
    {
        QList<PackageEntry> entries = packageEntries();
        entries.removeFirst();
        QVERIFY(!w->loadPackage(packageFile(entries)));
        QCOMPARE(int(boxes().size()), 1);
        QCOMPARE(boxes()[0].text, QString("Error - failed to get info on extracted firmware file!"));
        QVERIFY(log().endsWith("Firmware File Load Status - Failed to get info on extracted firmware file.\n"));
        QVERIFY(!w->packageLoaded());
        QVERIFY(w->firmwareInfo().entries.isEmpty());
    }
};

// Creates the application object and runs the private slots in the order they are declared. The
// moc file has to be included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestOnlineUpdate)
#include "tst_onlineupdate.moc"
