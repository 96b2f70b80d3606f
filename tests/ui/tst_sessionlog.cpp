// The session log alone: what it refuses to open, and a file that stops
// taking lines.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "sessionlog.h"

// Checks SessionLog through its return values, its error text and the file it leaves. Each case
// has its own log and temporary folder, so nothing carries over. A log has to be opened before it
// takes lines, and append answers false both after a refused open and after a failed write.
class TestSessionLog : public QObject
{
    Q_OBJECT

private slots:
    // Only a regular file keeps the lines; anything else is refused at
    // once, without blocking.
    void refused_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a FIFO") << "fifo" << "it is not a regular file";
        QTest::newRow("/dev/full") << "/dev/full" << "it is not a regular file";
        QTest::newRow("/dev/null") << "/dev/null" << "it is not a regular file";
        QTest::newRow("a folder") << "folder" << "it is a folder";
        QTest::newRow("a missing folder") << "missing/session.log" << "No such file or directory";
    }

    void refused()
    {
        QFETCH(QString, what);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // Device paths are used as they stand; the other names are placed in the case's own
        // folder.
        QString path = what.startsWith('/') ? what : dir.filePath(what);
        if (what == "fifo")
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        if (what == "folder")
            path = dir.path();
        SessionLog log;
        QString error;
        QElapsedTimer took;
        took.start();
        QVERIFY(!log.open(path, &error));
        // Opening a FIFO for writing normally waits for a reader, and none ever comes here.
        QVERIFY(took.elapsed() < 2000);
        QVERIFY(!log.isOpen());
        QCOMPARE(error, QStringLiteral("cannot open log file \"%1\": %2").arg(path, reason));
        QVERIFY(!log.append("a line\n"));
    }

    // A link to a regular file is that file.
    void linkToARegularFile()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("target.log");
        const QString link = dir.filePath("link.log");
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(target, link));
        SessionLog log;
        QString error;
        QVERIFY2(log.open(link, &error), qPrintable(error));
        QVERIFY(log.append("through the link\n"));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Only the end is compared, from the space on, because the log puts text of its own in
        // front.
        QVERIFY(f.readAll().endsWith(" through the link\n"));
    }

    // A file that can take no more (a full disk; here the file size
    // limit) is reported once, and the log stops.
    void writeFailureIsReported()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("session.log");
        SessionLog log;
        QString error;
        QVERIFY(log.open(path, &error));
        log.setClock([] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::OffsetFromUTC, 3600); });
        QStringList reports;
        log.setFailureHandler([&](const QString &reason) { reports << reason; });
        QVERIFY(log.append("fits\n"));

        struct rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // By default SIGXFSZ ends the process; ignored, it lets the write fail with "File too
        // large" instead.
        const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Only the soft limit is lowered, so the process may raise it again afterwards.
        small.rlim_cur = 100;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        // 200 characters cannot fit under a limit of 100 bytes, whatever the file already holds.
        const bool second = log.append(QString(200, 'x') + "\n");
        const bool third = log.append("after\n");
        // Limit and signal are restored before the checks, since a failing QVERIFY returns at once
        // and would leave them changed.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);

        QVERIFY(!second);
        QVERIFY(!third);
        QVERIFY(!log.isOpen());
        // Two appends failed, but only the first is reported.
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0], QStringLiteral("cannot write log file \"%1\": File too large").arg(path));
        QCOMPARE(log.failure(), reports[0]);
    }
};

QTEST_GUILESS_MAIN(TestSessionLog)
#include "tst_sessionlog.moc"
