// The program finds the shipped LUT set from where it runs: the build tree
// (as tools/kite-run starts it), an install under a prefix, and the
// package's layout under /usr. The installed program itself is asked.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

namespace {

struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    if (!p.waitForStarted() || !p.waitForFinished(120000))
        return r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// What the program prints for the set in `folder` (as it names it).
QByteArray expectedListing(const QString &folder, const QStringList &files)
{
    QByteArray text = "defaultLUTs: " + QFile::encodeName(folder) + '\n';
    for (int i = 0; i < files.size(); ++i)
        text += "slot " + QByteArray::number(i) + ": " + files[i].section('.', 0, 0).toUtf8() + " (33 from "
                + QFile::encodeName(folder + '/' + files[i]) + ")\n";
    return text;
}

} // namespace

class TestDefaultLutsInstalled : public QObject
{
    Q_OBJECT

private slots:
    void found_data();
    void found();
};

void TestDefaultLutsInstalled::found_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("build tree") << "build";
    QTest::newRow("install under a prefix") << "prefix";
    QTest::newRow("package layout under /usr") << "package";
    QTest::newRow("package layout, started through the bin link") << "link";
}

void TestDefaultLutsInstalled::found()
{
    QFETCH(QString, layout);
    const QString builtSet = QFileInfo(QStringLiteral(KITE_BUILD_PROGRAM)).path() + QStringLiteral("/defaultLUTs");
    const QStringList files = QDir(builtSet).entryList(QDir::Files, QDir::Name);
    QVERIFY(!files.isEmpty());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString program = QStringLiteral(KITE_BUILD_PROGRAM);
    QString programDir = QFileInfo(program).path();
    QString dataDir;
    if (layout != QLatin1String("build")) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QString prefix = dir.filePath(QStringLiteral("prefix"));
        QString root = prefix;
        if (layout != QLatin1String("prefix")) {
            // As the package installs it: DESTDIR staging, prefix /usr.
            env.insert(QStringLiteral("DESTDIR"), dir.filePath(QStringLiteral("root")));
            prefix = QStringLiteral("/usr");
            root = dir.filePath(QStringLiteral("root/usr"));
        }
        const Run install = run(QStringLiteral(KITE_CMAKE),
                                {QStringLiteral("--install"), QStringLiteral(KITE_BUILD_DIR), QStringLiteral("--prefix"), prefix},
                                env);
        QVERIFY2(install.code == 0, install.err.constData());
        programDir = root + QStringLiteral("/" KITE_PROGRAM_DIR);
        program = layout == QLatin1String("link") ? root + QStringLiteral("/" KITE_BIN_DIR "/KiteManager")
                                                   : programDir + QStringLiteral("/KiteManager");
        dataDir = root + QStringLiteral("/" KITE_DATA_DIR "/kitemanager/defaultLUTs");
        // The data lives under share; the program folder links to it.
        QCOMPARE(QDir(dataDir).entryList(QDir::Files, QDir::Name), files);
        QVERIFY(QFileInfo(programDir + QStringLiteral("/defaultLUTs")).isSymLink());
    }
    const Run listed = run(program, {QStringLiteral("--default-luts")});
    QVERIFY2(listed.code == 0, listed.err.constData());
    QCOMPARE(listed.out, expectedListing(programDir + QStringLiteral("/defaultLUTs"), files));
    QCOMPARE(listed.err, QByteArray());
    // Files as built, byte for byte.
    for (const QString &f : files) {
        QFile built(builtSet + '/' + f), found(programDir + QStringLiteral("/defaultLUTs/") + f);
        QVERIFY(built.open(QIODevice::ReadOnly) && found.open(QIODevice::ReadOnly));
        QVERIFY2(built.readAll() == found.readAll(), qPrintable(f));
    }

    // Without the set the program says so and fails.
    if (!dataDir.isEmpty()) {
        QVERIFY(QDir(dataDir).removeRecursively());
        const Run missing = run(program, {QStringLiteral("--default-luts")});
        QCOMPARE(missing.code, 1);
        QVERIFY2(missing.err.contains("no readable LUT file in "), missing.err.constData());
    }
}

QTEST_GUILESS_MAIN(TestDefaultLutsInstalled)
#include "tst_defaultlutsinstalled.moc"
