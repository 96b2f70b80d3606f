// Nothing a run with the emulated bus behind usbdevfs puts in the temporary
// folder outlives it: not after a normal end, an abort, or a kill while a
// child it started lives on (a test runner's timeout).
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

class TestRealUsbTemporaries : public QObject
{
    Q_OBJECT

private slots:
    void nothingOutlivesTheRun_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("normal end") << "exit";
        QTest::newRow("abort") << "abort";
        QTest::newRow("killed, its child still running") << "hang";
    }

    void nothingOutlivesTheRun()
    {
        QFETCH(QString, mode);
        // Short enough for the testbed's sockets, so the testbed is made
        // here and not in /tmp.
        QTemporaryDir tmp(QStringLiteral("/tmp/kemu-tmp-XXXXXX"));
        QVERIFY(tmp.isValid());
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp.path());
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(PROBE_PATH), {mode});
        QVERIFY(probe.waitForStarted());

        QByteArray out;
        const QByteArray awaited = mode == "hang" ? "child: " : "own: ";
        QElapsedTimer timer;
        timer.start();
        while (!out.contains(awaited) && probe.state() != QProcess::NotRunning && timer.elapsed() < 20000) {
            probe.waitForReadyRead(100);
            out += probe.readAllStandardOutput();
        }
        out += probe.readAllStandardOutput();
        if (probe.state() == QProcess::NotRunning && probe.exitCode() == 77)
            QSKIP(out.constData());
        const QList<QByteArray> lines = out.split('\n');
        QByteArray testbed, own;
        qint64 child = 0;
        for (const QByteArray &line : lines) {
            if (line.startsWith("testbed: "))
                testbed = line.mid(9);
            if (line.startsWith("own: "))
                own = line.mid(5);
            if (line.startsWith("child: "))
                child = line.mid(7).toLongLong();
        }
        // Both were made in the private folder, and were there.
        QVERIFY2(testbed.startsWith(QFile::encodeName(tmp.path() + "/umockdev.")), out.constData());
        QVERIFY2(own.startsWith(QFile::encodeName(tmp.path() + "/")), out.constData());
        QVERIFY(QFileInfo::exists(QString::fromLocal8Bit(own)));

        if (mode == "hang") {
            QVERIFY2(child > 0, out.constData());
            probe.kill();
        }
        QVERIFY(probe.waitForFinished(20000));
        if (mode == "exit") {
            QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
            QCOMPARE(probe.exitCode(), 0);
            // Removed before the process ended, not some time after.
            QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
        } else {
            QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        }
        timer.restart();
        QStringList left;
        do {
            left = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            if (left.isEmpty())
                break;
            QThread::msleep(20);
        } while (timer.elapsed() < 10000);
        if (child > 0)
            ::kill(pid_t(child), SIGKILL);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestRealUsbTemporaries)
#include "tst_realusb_temporaries.moc"
