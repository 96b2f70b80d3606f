// The download manager against a scripted server on 127.0.0.1: answers,
// HTTP errors, cut and stalled bodies, size limits, redirects, HTTPS.
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtTest>

#include <memory>

#include "downloadmanager.h"
#include "httptestserver.h"

// Runs a real DownloadManager against an HttpTestServer inside the test process. A test scripts
// the server's answers first, then starts a download, mostly through fetch(), which turns the
// completion signal into a return value, and then checks status, body, error text and the requests
// the server recorded. init() and cleanup() give every test function and data row a new server and
// manager, so request counts start at zero and limits or timeouts set in one row don't reach the
// next. The metatype declarations let the answer and enum types pass through QVariant, which the
// data tables and QSignalSpy depend on.
Q_DECLARE_METATYPE(HttpAnswer)
Q_DECLARE_METATYPE(DM_STATUS)
Q_DECLARE_METATYPE(DM_PACKAGE)

namespace {

// Milliseconds a completion may take before the test gives up. It has to stay well above the
// timeouts and deadlines set below (the longest is 1200 ms), or a slow failure would look like a
// missing completion.
const int kWait = 5000;

// The values run 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6.
// Since 7 is odd, the pattern repeats after 256 bytes, so a body with a lost, doubled or shifted
// piece compares unequal unless the shift is a multiple of 256.
QByteArray bytes(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(i * 7 + 3);
    return b;
}

// Trusts the test certificate for the requests made while it lives.
class TrustTestCertificate
{
public:
    // The default SSL configuration belongs to the whole process, so the old one is kept and put
    // back by the destructor. The object has to exist before the request is started.
    TrustTestCertificate() : m_saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration c = m_saved;
        // Adds to a copy of the current configuration, so the authorities already in it stay
        // valid.
        c.addCaCertificates(QSslCertificate::fromPath(HttpTestServer::certificatePath()));
        QSslConfiguration::setDefaultConfiguration(c);
    }
    // Without this the "not trusted" row of https(), which runs after "trusted", would still
    // accept the certificate.
    ~TrustTestCertificate() { QSslConfiguration::setDefaultConfiguration(m_saved); }

private:
    QSslConfiguration m_saved;
};

} // namespace

// Qt Test runs the private slots as tests, in the order declared; a slot ending in _data fills the
// rows for the slot of the same name. Helpers such as fetch() therefore sit in the plain private
// section.
class TestDownloadManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<HttpTestServer> server;
    // Declared after the server, so it is also destroyed before it if cleanup() has not done so.
    std::unique_ptr<DownloadManager> dm;

    // Starts a download of target and waits for its one completion.
    DM_STATUS fetch(const QString &url, DM_PACKAGE package = DM_FIRMWARE)
    {
        // The spy is connected before the start so that no completion is missed. wait() counts
        // signals that arrive while it runs the event loop; a completion emitted inside
        // downloadStart() would end as DM_BUSY here.
        QSignalSpy finished(dm.get(), &DownloadManager::signalDownloadFinished);
        // DM_IDLE and DM_BUSY serve as error values of this helper: DM_IDLE for a refused start or
        // a completion naming the wrong package, DM_BUSY for no completion within kWait or more
        // than one. The callers expect DM_SUCCESS or DM_FAILED, so either value fails their
        // comparison.
        if (!dm->setUrl(url) || !dm->downloadStart(package))
            return DM_IDLE;
        if (!finished.wait(kWait) || finished.count() != 1)
            return DM_BUSY;
        if (finished.at(0).at(1).value<DM_PACKAGE>() != package)
            return DM_IDLE;
        return finished.at(0).at(0).value<DM_STATUS>();
    }

private slots:
    void initTestCase()
    {
        // Registered under the plain type names before any test runs, so that the signal's
        // arguments can be found by name and stored by the spies.
        qRegisterMetaType<DM_STATUS>("DM_STATUS");
        qRegisterMetaType<DM_PACKAGE>("DM_PACKAGE");
    }

    // Runs before every test function and every data row. If the server can't start, the failed
    // QVERIFY makes Qt Test skip that test.
    void init()
    {
        server = std::make_unique<HttpTestServer>();
        QVERIFY(server->start());
        dm = std::make_unique<DownloadManager>();
    }

    void cleanup()
    {
        // The manager goes first, so a request still open is dropped from the client's side and
        // not ended by a vanishing server.
        dm.reset();
        server.reset();
    }

    void answerArrivesWithItsRequest()
    {
        const QByteArray body = "{\"lumetra\":{}}";
        server->answer("/json/?v=2", HttpAnswer::ok(body));
        QCOMPARE(dm->status(), DM_IDLE);
        // Has to be connected before fetch(), which returns after the last progress report has
        // gone out.
        QSignalSpy progress(dm.get(), &DownloadManager::signalDownloadProgress);
        const QString url = server->url("/json/?v=2");
        QCOMPARE(fetch(url, DM_MANAGER_WIN), DM_SUCCESS);
        QCOMPARE(dm->status(), DM_SUCCESS);
        QCOMPARE(dm->package(), DM_MANAGER_WIN);
        QCOMPARE(dm->data(), body);
        QCOMPARE(dm->url(), url);
        QVERIFY(dm->errorString().isEmpty());
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests[0].method, QByteArray("GET"));
        QCOMPARE(server->requests[0].target, QByteArray("/json/?v=2"));
        QCOMPARE(server->requests[0].headers.value("user-agent"), QByteArray("KiteManager"));
        QVERIFY(!progress.isEmpty());
        // The last report must show the whole body as both received and total, here 14 and 14
        // bytes.
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(body.size()));
        QCOMPARE(progress.last().at(1).toLongLong(), qint64(body.size()));

        // A new address forgets the last body.
        QVERIFY(dm->setUrl(server->url("/other")));
        QCOMPARE(dm->status(), DM_IDLE);
        QVERIFY(dm->data().isEmpty());
    }

    // How a request ends, by what the server does. Failures never hand on
    // the body that arrived.
    void endings_data()
    {
        QTest::addColumn<HttpAnswer>("answer");
        QTest::addColumn<qint64>("sizeLimit");
        QTest::addColumn<int>("expected");
        // A piece of the expected error text. An empty string is contained in any text, so those
        // rows only require that some error is given.
        QTest::addColumn<QString>("reason");
        const QByteArray body = bytes(3000);
        const qint64 deflt = DownloadManager::DefaultSizeLimit;

        QTest::newRow("whole") << HttpAnswer::ok(body) << deflt << int(DM_SUCCESS) << "";
        // An empty body is a success, so callers can't use data() being empty as a sign of
        // failure.
        QTest::newRow("empty body") << HttpAnswer::ok(QByteArray()) << deflt << int(DM_SUCCESS) << "";
        // Without a length the close is the body's end, as HTTP has it.
        QTest::newRow("close-delimited") << HttpAnswer::ok(body, HttpAnswer::CloseDelimited) << deflt
                                         << int(DM_SUCCESS) << "";
        HttpAnswer notFound = HttpAnswer::ok("<html>gone</html>");
        notFound.status = "404 Not Found";
        QTest::newRow("404") << notFound << deflt << int(DM_FAILED) << "Not Found";
        HttpAnswer serverError = HttpAnswer::ok("oops");
        serverError.status = "500 Internal Server Error";
        QTest::newRow("500") << serverError << deflt << int(DM_FAILED) << "";
        // A status in the 300s without a Location has nothing to follow. It has to end as a
        // failure, not as a success with an empty body.
        HttpAnswer notModified;
        notModified.status = "304 Not Modified";
        QTest::newRow("3xx without a target") << notModified << deflt << int(DM_FAILED) << "status 304";
        // Announces 10000 bytes but closes after 3000. The missing 7000 are what tells this from
        // the close-delimited row above.
        QTest::newRow("closed mid-body") << HttpAnswer::ok(body, HttpAnswer::CutShort, 10000) << deflt
                                         << int(DM_FAILED) << "";
        // Refused on the announced length alone, before the body comes.
        QTest::newRow("announced over the default limit")
            << HttpAnswer::ok(body, HttpAnswer::Stall, deflt + 1) << deflt << int(DM_FAILED) << "announces";
        // The limit is inclusive: 3000 bytes pass a limit of 3000.
        QTest::newRow("announced at the limit, whole") << HttpAnswer::ok(body) << qint64(body.size())
                                                       << int(DM_SUCCESS) << "";
        // With no length announced, the excess can be noticed only by counting what arrives:
        // 200000 bytes against a limit of 100000. The error has to name the limit.
        QTest::newRow("unannounced body over the limit")
            << HttpAnswer::ok(bytes(200000), HttpAnswer::CloseDelimited) << qint64(100000) << int(DM_FAILED)
            << "100000";
    }

    void endings()
    {
        QFETCH(HttpAnswer, answer);
        QFETCH(qint64, sizeLimit);
        QFETCH(int, expected);
        QFETCH(QString, reason);
        server->answer("/pkg.bin", answer);
        dm->setSizeLimit(sizeLimit);
        QCOMPARE(int(fetch(server->url("/pkg.bin"))), expected);
        QCOMPARE(int(dm->status()), expected);
        if (expected == DM_SUCCESS) {
            QCOMPARE(dm->data(), answer.body);
            QVERIFY(dm->errorString().isEmpty());
        } else {
            QVERIFY(dm->data().isEmpty());
            QVERIFY2(!dm->errorString().isEmpty(), "a failure says why");
            QVERIFY2(dm->errorString().contains(reason), qPrintable(dm->errorString()));
        }
    }

    // Without a length the total is unknown until the end.
    void unknownTotalIsReportedAsSuch()
    {
        // The server sends 5000 bytes and then holds the connection open. The request can't
        // finish, so the last progress report seen below is one from mid-transfer.
        server->answer("/pkg.bin", HttpAnswer::ok(bytes(5000), HttpAnswer::Stall, HttpAnswer::NoLength));
        QSignalSpy progress(dm.get(), &DownloadManager::signalDownloadProgress);
        QVERIFY(dm->setUrl(server->url("/pkg.bin")));
        QVERIFY(dm->downloadStart(DM_FIRMWARE));
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), kWait);
        QVERIFY(progress.last().at(0).toLongLong() > 0);
        QCOMPARE(progress.last().at(1).toLongLong(), qint64(-1));
        dm->downloadCancel();
    }

    // The service's answer is held to 1 MiB, a package to the package limit.
    void answerLimit_data()
    {
        QTest::addColumn<HttpAnswer>("answer");
        QTest::addColumn<bool>("toService"); // asked of the service address
        QTest::addColumn<int>("package");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("reason");
        // The rows show two ways into the smaller limit: the request goes to the service address,
        // or the package is DM_MANAGER_WIN, whatever its address.
        const qint64 limit = DownloadManager::AnswerSizeLimit;
        HttpAnswer flood;
        // 400 MiB is far more than socket buffers hold. A manager that read on past the limit
        // would let floodSent climb over the 16 MiB checked at the end of the test.
        flood.mode = HttpAnswer::Flood;
        flood.floodBytes = qint64(400) << 20;
        QTest::newRow("answer of 1 MiB") << HttpAnswer::ok(bytes(int(limit))) << true << int(DM_FIRMWARE)
                                         << int(DM_SUCCESS) << "";
        // One byte over, 1048577 against 1048576, refused on the announcement. The flood rows have
        // no length and so expect the other wording.
        QTest::newRow("answer announcing 1 MiB and a byte")
            << HttpAnswer::ok(bytes(int(limit) + 1)) << true << int(DM_FIRMWARE) << int(DM_FAILED)
            << "the answer announces 1048577 bytes, more than 1048576";
        QTest::newRow("answer of 400 MiB without a length")
            << flood << true << int(DM_FIRMWARE) << int(DM_FAILED) << "the answer is larger than 1048576 bytes";
        QTest::newRow("program's item, anywhere, 400 MiB")
            << flood << false << int(DM_MANAGER_WIN) << int(DM_FAILED) << "the answer is larger than 1048576 bytes";
        // 2097152 bytes, twice the answer limit, pass because neither the address nor the package
        // kind makes this a service answer.
        QTest::newRow("package of 2 MiB") << HttpAnswer::ok(bytes(2 << 20)) << false << int(DM_FIRMWARE)
                                          << int(DM_SUCCESS) << "";
    }

    void answerLimit()
    {
        QFETCH(HttpAnswer, answer);
        QFETCH(bool, toService);
        QFETCH(int, package);
        QFETCH(int, expected);
        QFETCH(QString, reason);
        // Both paths give the same answer, so a different outcome can come only from the address
        // asked or the package kind.
        server->answer("/json/?v=2", answer);
        server->answer("/pkg.bin", answer);
        dm->setServiceUrl(server->url("/json/?v=2"));
        QCOMPARE(fetch(server->url(toService ? "/json/?v=2" : "/pkg.bin"), DM_PACKAGE(package)), DM_STATUS(expected));
        // Compared whole, not by a contained piece, so a change of wording or number in the
        // manager's messages has to be made in the rows too. Success expects an empty text.
        QCOMPARE(dm->errorString(), reason);
        if (expected == DM_SUCCESS)
            QCOMPARE(dm->data().size(), answer.body.size());
        else
            QVERIFY(dm->data().isEmpty());
        // Refused as the limit passed, not after what the server had to give.
        QVERIFY2(server->floodSent < qint64(16) << 20, qPrintable(QString::number(server->floodSent)));
    }

    // A server that sends a byte now and then, before the no-data timer
    // runs out each time, is still given up on at the request's deadline.
    void trickleEndsAtTheDeadline_data()
    {
        QTest::addColumn<bool>("toService");
        QTest::addColumn<QString>("reason");
        QTest::newRow("service answer") << true << "not complete after 0.6 s";
        QTest::newRow("package") << false << "not complete after 1.2 s";
    }

    void trickleEndsAtTheDeadline()
    {
        QFETCH(bool, toService);
        QFETCH(QString, reason);
        HttpAnswer drip = HttpAnswer::ok("{\"lumetra\": {}}", HttpAnswer::Drip);
        // A gap of 100 ms is a quarter of the 400 ms no-data timeout, so that timer keeps being
        // restarted. At a byte per step the 15 bytes need about 1.5 s, longer than either
        // deadline.
        drip.dripMs = 100;
        server->answer("/json/?v=2", drip);
        server->answer("/pkg.bin", drip);
        dm->setServiceUrl(server->url("/json/?v=2"));
        dm->setTransferTimeout(400);
        // The first value is for service answers, the second for packages. fetch() asks for
        // DM_FIRMWARE in both rows, so here the address alone selects the deadline.
        dm->setDeadlines(600, 1200);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(fetch(server->url(toService ? "/json/?v=2" : "/pkg.bin")), DM_FAILED);
        QCOMPARE(dm->errorString(), reason);
        // The accepted range is 550 to 1600 ms for the service answer and 1120 to 2200 ms for the
        // package.
        const qint64 deadline = toService ? 600 : 1200;
        // Qt's coarse timers may fire up to 5% early.
        QVERIFY2(clock.elapsed() >= deadline * 95 / 100 - 20 && clock.elapsed() < deadline + 1000,
                 qPrintable(QString::number(clock.elapsed())));
        // The deadline is the request's: the next one has its own.
        server->answer("/json/?v=2", HttpAnswer::ok("{}"));
        QCOMPARE(fetch(server->url("/json/?v=2")), DM_SUCCESS);
    }

    void connectionRefused()
    {
        // Starting and closing a second server yields an address whose port was just free, so
        // nothing should be listening there. The URL is taken while the server still runs.
        HttpTestServer closed;
        QVERIFY(closed.start());
        const QString url = closed.url("/json/?v=2");
        closed.close();
        QCOMPARE(fetch(url), DM_FAILED);
        QVERIFY(!dm->errorString().isEmpty());
    }

    // Targets are followed against the address of the reply that carried
    // them; the address that was set stays the manager's address.
    void redirects_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("relative");
        QTest::addColumn<int>("expected");
        QTest::newRow("one relative 302") << 1 << QByteArray("302 Found") << true << int(DM_SUCCESS);
        QTest::newRow("one absolute 301") << 1 << QByteArray("301 Moved Permanently") << false << int(DM_SUCCESS);
        QTest::newRow("303") << 1 << QByteArray("303 See Other") << true << int(DM_SUCCESS);
        QTest::newRow("307") << 1 << QByteArray("307 Temporary Redirect") << false << int(DM_SUCCESS);
        QTest::newRow("308") << 1 << QByteArray("308 Permanent Redirect") << true << int(DM_SUCCESS);
        // MaxRedirects itself is still allowed; the next row adds one hop and must fail.
        QTest::newRow("at the limit") << DownloadManager::MaxRedirects << QByteArray("302 Found") << true
                                      << int(DM_SUCCESS);
        QTest::newRow("over the limit") << DownloadManager::MaxRedirects + 1 << QByteArray("302 Found") << false
                                        << int(DM_FAILED);
    }

    void redirects()
    {
        QFETCH(int, hops);
        QFETCH(QByteArray, status);
        QFETCH(bool, relative);
        QFETCH(int, expected);
        const QByteArray body = bytes(700);
        // /r0 -> /dir/r1 -> /dir/r2 ... -> /dir/final; relative targets
        // resolve against the folder of the hop that sent them.
        for (int i = 0; i < hops; ++i) {
            // With three hops the chain is /r0, /dir/r1, /dir/r2, /dir/final: for i = 0 the next
            // name is "r1", for i = 2 it is "final".
            const QByteArray next = i + 1 == hops ? QByteArray("final") : "r" + QByteArray::number(i + 1);
            const QByteArray path = "/dir/" + next;
            // /r0 lies in the root and needs "dir/r1", while /dir/r1 sends just "r2". Resolved
            // against the first address, "r2" would become /r2, for which nothing is scripted.
            const QByteArray target = relative ? (i == 0 ? "dir/" + next : next) : server->url(path).toUtf8();
            server->answer(i == 0 ? "/r0" : "/dir/r" + QByteArray::number(i), HttpAnswer::redirect(status, target));
        }
        server->answer("/dir/final", HttpAnswer::ok(body));
        const QString url = server->url("/r0");
        QCOMPARE(int(fetch(url)), expected);
        QCOMPARE(dm->url(), url);
        if (expected == DM_SUCCESS) {
            QCOMPARE(dm->data(), body);
            QCOMPARE(server->requests.size(), hops + 1);
            QCOMPARE(server->requests.last().target, QByteArray("/dir/final"));
            // Only the first request names the program; the hops are plain.
            for (int i = 0; i < server->requests.size(); ++i)
                QCOMPARE(server->requests[i].headers.value("user-agent") == "KiteManager", i == 0);
        } else {
            QVERIFY(dm->data().isEmpty());
            QVERIFY(dm->errorString().contains("redirects"));
            // The first request plus MaxRedirects followed targets. The redirect in the last reply
            // is read but not followed.
            QCOMPARE(server->requests.size(), DownloadManager::MaxRedirects + 1);
        }
    }

    void redirectLoopEnds()
    {
        // The loop is stopped by the same count of hops, not by recognising a repeated address.
        server->answer("/loop", HttpAnswer::redirect("302 Found", "/loop"));
        QCOMPARE(fetch(server->url("/loop")), DM_FAILED);
        QCOMPARE(server->requests.size(), DownloadManager::MaxRedirects + 1);
    }

    void redirectOffTheWeb_data()
    {
        QTest::addColumn<QByteArray>("target");
        // QNetworkAccessManager can open file: and data: addresses without any server, so these
        // rows need a refusal by scheme and can't count on a failed connection.
        QTest::newRow("file") << QByteArray("file:///etc/passwd");
        QTest::newRow("ftp") << QByteArray("ftp://127.0.0.1/pkg.bin");
        QTest::newRow("data") << QByteArray("data:,hello");
    }

    void redirectOffTheWeb()
    {
        QFETCH(QByteArray, target);
        server->answer("/r", HttpAnswer::redirect("302 Found", target));
        QCOMPARE(fetch(server->url("/r")), DM_FAILED);
        QVERIFY(dm->data().isEmpty());
        // Just /r was asked for; the redirect ended the download there.
        QCOMPARE(server->requests.size(), 1);
    }

    // While a request is in flight nothing else is taken; a cancel ends
    // it at once, inside the call.
    void busyThenCanceled()
    {
        // Sends 100 of 100000 announced bytes and goes silent, which keeps the request in flight
        // until it is canceled.
        server->answer("/stall", HttpAnswer::ok(bytes(100), HttpAnswer::Stall, 100000));
        QSignalSpy finished(dm.get(), &DownloadManager::signalDownloadFinished);
        QSignalSpy progress(dm.get(), &DownloadManager::signalDownloadProgress);
        const QString url = server->url("/stall");
        QVERIFY(dm->setUrl(url));
        QVERIFY(dm->downloadStart(DM_FIRMWARE));
        QCOMPARE(dm->status(), DM_BUSY);
        // Waits until part of the body has arrived, so the cancel has something to discard and the
        // empty data() below means something.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() > 0, kWait);

        // Both calls report the refusal by returning false and must leave address, package and
        // status as they were.
        QVERIFY(!dm->setUrl(server->url("/other")));
        QVERIFY(!dm->downloadStart(DM_MANAGER_WIN));
        QCOMPARE(dm->url(), url);
        QCOMPARE(dm->status(), DM_BUSY);
        QCOMPARE(dm->package(), DM_FIRMWARE);
        QCOMPARE(finished.count(), 0);

        dm->downloadCancel();
        // No event loop runs between the cancel and this check, so the completion must have been
        // emitted directly from downloadCancel().
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).value<DM_STATUS>(), DM_FAILED);
        QCOMPARE(finished.at(0).at(1).value<DM_PACKAGE>(), DM_FIRMWARE);
        QCOMPARE(dm->status(), DM_FAILED);
        QVERIFY(dm->data().isEmpty());
        QCOMPARE(dm->errorString(), QString("canceled"));
        // Nothing further arrives from the aborted reply.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
        // A cancel with nothing in flight does nothing.
        dm->downloadCancel();
        QCOMPARE(finished.count(), 1);
    }

    void stallEndsAfterTheTimeout()
    {
        server->answer("/stall", HttpAnswer::ok(bytes(10), HttpAnswer::Stall, 1000));
        dm->setTransferTimeout(200);
        QElapsedTimer t;
        t.start();
        QCOMPARE(fetch(server->url("/stall")), DM_FAILED);
        // Kept below the 200 ms timeout to allow for timers that fire early. The upper bound is
        // kWait inside fetch().
        QVERIFY(t.elapsed() >= 150);
        QVERIFY2(dm->errorString().contains("no data arrived"), qPrintable(dm->errorString()));
    }

    void unusableAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("empty") << "";
        QTest::newRow("no host") << "http://";
        QTest::newRow("file") << "file:///etc/passwd";
        QTest::newRow("ftp") << "ftp://127.0.0.1/pkg.bin";
        QTest::newRow("relative") << "/json/?v=2";
    }

    void unusableAddresses()
    {
        QFETCH(QString, url);
        QSignalSpy finished(dm.get(), &DownloadManager::signalDownloadFinished);
        // setUrl() takes any text while idle; the address is judged in downloadStart().
        QVERIFY(dm->setUrl(url));
        QVERIFY(!dm->downloadStart(DM_FIRMWARE));
        // A refused start is not a failed download: the status stays DM_IDLE, the reason is in
        // errorString(), and no completion follows. The short wait below gives a queued signal
        // time to show up.
        QCOMPARE(dm->status(), DM_IDLE);
        QVERIFY(!dm->errorString().isEmpty());
        QTest::qWait(20);
        QCOMPARE(finished.count(), 0);
        QVERIFY(server->requests.isEmpty());
    }

    // The window starts the package request from inside the completion of
    // the service answer.
    void nextRequestFromTheCompletion()
    {
        server->answer("/json/?v=2", HttpAnswer::ok("answer"));
        server->answer("/pkg.bin", HttpAnswer::ok("package"));
        QList<QByteArray> bodies;
        connect(dm.get(), &DownloadManager::signalDownloadFinished, this, [&](DM_STATUS s, DM_PACKAGE) {
            // Read before setUrl(), which empties the stored body.
            bodies << dm->data();
            // The size check starts the second download once; without it the second success would
            // start a third. setUrl() is refused while busy, so the manager must have left DM_BUSY
            // before it emits the signal. A failing QVERIFY leaves just the lambda, and the wait
            // below then times out.
            if (s == DM_SUCCESS && bodies.size() == 1)
                QVERIFY(dm->setUrl(server->url("/pkg.bin")) && dm->downloadStart(DM_FIRMWARE));
        });
        QVERIFY(dm->setUrl(server->url("/json/?v=2")));
        QVERIFY(dm->downloadStart(DM_FIRMWARE));
        QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 2, kWait);
        QCOMPARE(bodies, (QList<QByteArray>{"answer", "package"}));
        QCOMPARE(dm->status(), DM_SUCCESS);
    }

    void destroyedWhileBusy()
    {
        server->answer("/stall", HttpAnswer::ok(bytes(10), HttpAnswer::Stall, 1000));
        QSignalSpy finished(dm.get(), &DownloadManager::signalDownloadFinished);
        QVERIFY(dm->setUrl(server->url("/stall")));
        QVERIFY(dm->downloadStart(DM_FIRMWARE));
        // Destroying the manager earlier could miss the case meant here, a request that has
        // already reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(!server->requests.isEmpty(), kWait);
        dm.reset();
        QCOMPARE(finished.count(), 0);
        // Lets the event loop run once more, so that anything still queued for the destroyed
        // manager would be delivered within this test.
        QTest::qWait(20);
    }

    // HTTPS with the build's test certificate: trusted, not trusted, and
    // redirects between the two schemes.
    void https_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("redirectTo"); // "" none, "http", "https"
        QTest::addColumn<int>("expected");
        QTest::newRow("trusted") << true << "" << int(DM_SUCCESS);
        QTest::newRow("not trusted") << false << "" << int(DM_FAILED);
        QTest::newRow("https to https") << true << "https" << int(DM_SUCCESS);
        QTest::newRow("https to http refused") << true << "http" << int(DM_FAILED);
        // Here the value names the starting scheme: the plain server redirects to the TLS one.
        QTest::newRow("http to https") << true << "from http" << int(DM_SUCCESS);
    }

    void https()
    {
        QFETCH(bool, trusted);
        QFETCH(QString, redirectTo);
        QFETCH(int, expected);
        // Held to the end of the function, also when a failed check returns early, so the
        // certificate is trusted for the whole download and the old configuration comes back
        // afterwards.
        std::unique_ptr<TrustTestCertificate> trust;
        if (trusted)
            trust = std::make_unique<TrustTestCertificate>();
        HttpTestServer tls(true);
        QVERIFY(tls.start());
        const QByteArray body = bytes(40000);
        tls.answer("/pkg.bin", HttpAnswer::ok(body));
        // The plain server has the package as well. If the manager did follow https to http, the
        // download would succeed, so the expected failure can't come from a missing page.
        server->answer("/pkg.bin", HttpAnswer::ok(body));

        QString url = tls.url("/pkg.bin");
        if (redirectTo == "https") {
            tls.answer("/r", HttpAnswer::redirect("302 Found", "/pkg.bin"));
            url = tls.url("/r");
        } else if (redirectTo == "http") {
            tls.answer("/r", HttpAnswer::redirect("302 Found", server->url("/pkg.bin").toUtf8()));
            url = tls.url("/r");
        } else if (redirectTo == "from http") {
            server->answer("/r", HttpAnswer::redirect("302 Found", tls.url("/pkg.bin").toUtf8()));
            url = server->url("/r");
        }
        QCOMPARE(int(fetch(url)), expected);
        if (expected == DM_SUCCESS) {
            QCOMPARE(dm->data(), body);
        } else {
            QVERIFY(dm->data().isEmpty());
            // The plain server never sees a request that left HTTPS.
            QVERIFY(server->requests.isEmpty());
        }
        if (redirectTo == "http")
            QVERIFY2(dm->errorString().contains("https to plain http"), qPrintable(dm->errorString()));
    }
};

// Sets up a QCoreApplication without a GUI; the network classes and the spies need its event loop.
// The .moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDownloadManager)
#include "tst_downloadmanager.moc"
