// tools/kite-bench runs each benchmark with a temporary folder of its own,
// as the tests run: the restart stamp's shared memory is keyed by a file in
// TMPDIR, and a stamp another program wrote there would hold the benchmark
// back.  The script runs here in a copy of the tree whose build step and
// benchmarks are stand-ins that report what they were given.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

class TestKiteBench : public QObject
{
    Q_OBJECT

private slots:
    void privateTemporaryFolders();

private:
    static bool writeScript(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write("#!/bin/sh\n" + text) < 0)
            return false;
        f.close();
        return f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    }
};

void TestKiteBench::privateTemporaryFolders()
{
    QTemporaryDir root, shared;
    QVERIFY(root.isValid() && shared.isValid());
    const QDir r(root.path());
    QVERIFY(r.mkpath("tools") && r.mkpath("build/bench") && r.mkpath("path"));
    QVERIFY(QFile::copy(QStringLiteral(KITE_BENCH), r.filePath("tools/kite-bench")));
    QVERIFY(writeScript(r.filePath("tools/install-deps"), "exit 0\n"));
    QVERIFY(writeScript(r.filePath("path/cmake"), "exit 0\n"));
    // A stamp another program left in the shared folder.
    QFile stamp(QDir(shared.path()).filePath("qipc_sharedmemory_KiteManagerSharedMem"));
    QVERIFY(stamp.open(QIODevice::WriteOnly));
    stamp.close();
    // Each benchmark tells its folder and what was in it; the second fails.
    const QByteArray report = "echo \"$TMPDIR\" >> \"$BENCH_LOG\"; ls -A \"$TMPDIR\" >> \"$BENCH_LOG\"; "
                              "touch \"$TMPDIR/left-behind\"\n";
    QVERIFY(writeScript(r.filePath("build/bench/bench_one"), report));
    QVERIFY(writeScript(r.filePath("build/bench/bench_two"), report + "exit 1\n"));

    const QString log = r.filePath("bench.log");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", shared.path());
    env.insert("PATH", r.filePath("path") + ":" + env.value("PATH"));
    env.insert("BENCH_LOG", log);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), QStringList{r.filePath("tools/kite-bench")});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);  // the failing benchmark's
    const QByteArray out = p.readAllStandardOutput();
    QVERIFY2(out.contains("== bench_one\n") && out.contains("== bench_two\n"), out.constData());

    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
    // One line per benchmark, its folder, which it found empty.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0] != lines[1]);
    for (const QString &folder : lines) {
        QVERIFY2(folder != shared.path() && !folder.isEmpty(), qPrintable(folder));
        QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder + " outlived its benchmark"));
    }
    // Nothing of theirs is left in the caller's folder either.
    QCOMPARE(QDir(shared.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"qipc_sharedmemory_KiteManagerSharedMem"});
}

QTEST_GUILESS_MAIN(TestKiteBench)
#include "tst_kitebench.moc"
