// What the tools write: a target that is a FIFO, a folder or one of the
// inputs is refused and left as it was; a package is extracted whole or
// not at all.
#include <QtTest>

#include "packagecontainer.h"
#include "packagesettings.h"

#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Runs the package and LUT tools as child processes and checks what they leave on disk after a
// success, a refusal or a signal. init() gives every row a fresh temporary folder with a small LUT
// and an entry file; the tests add a target or an obstacle, run the tool and compare describe()
// results taken before and after. tool() waits for the end of the run, so interrupted(), which has
// to send a signal midway, drives its own QProcess. The programs come from the environment
// variables KITEPKG_TOOL and KITELUT_TOOL.
struct Run
{
    // Stays -1 when the tool did not start or did not end in time, and is -2 when a signal ended
    // it; otherwise the tool's own exit code.
    int code = -1;
    QByteArray err;
};

Run tool(const char *variable, const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    p.start(qEnvironmentVariable(variable), args);
    Run r;
    if (!p.waitForStarted() || !p.waitForFinished(60000))
        return r;
    // A crash gets a negative code so that it cannot pass for a refusal: the refusal checks ask
    // for a code above 0.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.err = p.readAllStandardError();
    return r;
}

// The smallest identity LUT: two points per axis, so eight rows. The bits of i are the three
// columns, the first changing fastest: i = 3 gives "1 1 0" and i = 4 gives "0 0 1".
QByteArray cube2()
{
    QByteArray s = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i)
        s += QByteArray::number(i & 1) + ' ' + QByteArray::number((i >> 1) & 1) + ' ' + QByteArray::number(i >> 2) + '\n';
    return s;
}

// What a path is: its kind and, for a regular file, its content.
QByteArray describe(const QString &path)
{
    struct stat st;
    // lstat does not follow links, so a link is described as a link even when it points to a
    // regular file or to nothing.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "missing";
    // The kind is settled before anything is opened: opening a FIFO for reading would block until
    // a writer came.
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISDIR(st.st_mode))
        return "folder";
    if (S_ISLNK(st.st_mode))
        return "link to " + QFile::encodeName(QFile::symLinkTarget(path));
    QFile f(path);
    // Hex keeps arbitrary bytes printable in a failure message; an empty file gives "file " with
    // nothing after it.
    return f.open(QIODevice::ReadOnly) ? "file " + f.readAll().toHex() : "unreadable";
}

} // namespace

class TestToolOutputs : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void targets_data();
    void targets();
    void extractWholeOrNothing_data();
    void extractWholeOrNothing();
    void interrupted_data();
    void interrupted();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void put(const QString &name, const QByteArray &data);
    // Replaced by init() for each row, which also deletes the folder of the row before.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Overwrites an existing file; the folder must already exist. A failed check here marks the test
// as failed but returns from put() alone, so the caller goes on.
void TestToolOutputs::put(const QString &name, const QByteArray &data)
{
    QFile f(path(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

void TestToolOutputs::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("luts")));
    put(QStringLiteral("luts/a.cube"), cube2());
    put(QStringLiteral("entry.bin"), "entry data");
}

void TestToolOutputs::targets_data()
{
    QTest::addColumn<QString>("command"); // "kitepkg build", "kitelut pack", "kitelut flash"
    QTest::addColumn<QString>("target");  // "new", "file", "fifo", "folder", "input", "link to input"
    // Three commands by six targets, 18 rows: each command has to treat each kind of target the
    // same way.
    for (const char *command : {"kitepkg build", "kitelut pack", "kitelut flash"}) {
        for (const char *target : {"new", "file", "fifo", "folder", "input", "link to input"})
            QTest::addRow("%s, %s", command, target) << QString::fromLatin1(command) << QString::fromLatin1(target);
    }
}

void TestToolOutputs::targets()
{
    QFETCH(QString, command);
    QFETCH(QString, target);
    const bool package = command.startsWith(QLatin1String("kitepkg"));
    // For "kitelut flash" the argument is the folder, yet the input meant here is the file inside
    // it: the tool has to recognise a target among the files it finds there.
    const QString input = package ? path(QStringLiteral("entry.bin")) : path(QStringLiteral("luts/a.cube"));
    QString out = path(QStringLiteral("out.bin"));
    if (target == QLatin1String("file"))
        put(QStringLiteral("out.bin"), "old contents");
    else if (target == QLatin1String("fifo"))
        QCOMPARE(mkfifo(QFile::encodeName(out).constData(), 0644), 0);
    else if (target == QLatin1String("folder"))
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("out.bin")));
    else if (target == QLatin1String("input"))
        out = input;
    else if (target == QLatin1String("link to input"))
        QVERIFY(QFile::link(input, out));
    // Taken after the target is set up: "missing" for a new one, the hex of the old contents for a
    // file. The input is recorded separately because the target may be a link to it.
    const QByteArray before = describe(out), inputBefore = describe(input);

    QStringList args;
    if (command == QLatin1String("kitepkg build"))
        args = QStringList{QStringLiteral("build"), out, "e=" + input, QStringLiteral("--no-manifest")};
    else if (command == QLatin1String("kitelut pack"))
        args = QStringList{QStringLiteral("pack"), input, QStringLiteral("-o"), out};
    else
        args = QStringList{QStringLiteral("flash"), path(QStringLiteral("luts")), QStringLiteral("-o"), out};
    const Run r = tool(package ? "KITEPKG_TOOL" : "KITELUT_TOOL", args);

    QCOMPARE(describe(input), inputBefore);
    if (target == QLatin1String("new") || target == QLatin1String("file")) {
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(describe(out).startsWith("file "));
        QVERIFY(describe(out) != before);
    } else {
        // Above 0, so a tool that crashed, hung or did not start is not counted as having refused.
        QVERIFY(r.code > 0);
        // The message names the path as given on the command line; for a link that is the link,
        // not the input behind it.
        QVERIFY2(r.err.contains("refusing to write " + QFile::encodeName(out)), r.err.constData());
        QCOMPARE(describe(out), before);
    }
    // No temporary file is left beside the target.
    for (const QString &name : QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System))
        QVERIFY2(!name.startsWith(QLatin1Char('.')), qPrintable(name));
}

void TestToolOutputs::extractWholeOrNothing_data()
{
    // An empty blocker leaves the second entry's place free. An empty message marks the rows in
    // which extraction has to succeed.
    QTest::addColumn<QString>("blocker");  // what stands where the second entry goes
    QTest::addColumn<bool>("newFolder");   // extract into a folder that does not exist yet
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("fifo") << "fifo" << false << QByteArray("refusing to write");
    QTest::newRow("folder") << "folder" << false << QByteArray("refusing to write");
    QTest::newRow("the package itself") << "package" << false << QByteArray("one of the input files");
    // Nothing is written through a link: out of the folder, perhaps.
    QTest::newRow("link to a file outside") << "link" << false << QByteArray("is a symbolic link");
    QTest::newRow("link to a folder outside") << "folder link" << false << QByteArray("is a symbolic link");
    QTest::newRow("nothing: all written") << "" << false << QByteArray();
    // A link to nothing is replaced by the file, and nothing is made where it pointed.
    QTest::newRow("dangling link: replaced") << "dangling link" << false << QByteArray();
    QTest::newRow("new folder, all written") << "" << true << QByteArray();
}

void TestToolOutputs::extractWholeOrNothing()
{
    QFETCH(QString, blocker);
    QFETCH(bool, newFolder);
    QFETCH(QByteArray, message);
    // Two levels deep, so the tool has to create the parent as well.
    const QString folder = path(newFolder ? QStringLiteral("new/inner") : QStringLiteral("x"));
    if (!newFolder)
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("x")));
    // The package lies in the target folder; its second entry has its name.
    const QString pkg = folder + QStringLiteral("/p.bin");
    PackageEntry first, second;
    first.name = QStringLiteral("first.bin");
    first.data = "1";
    // Named like the package, the second entry would overwrite the very file it is being read
    // from.
    second.name = blocker == QLatin1String("package") ? QStringLiteral("p.bin") : QStringLiteral("second.bin");
    second.data = "2";
    QByteArray file;
    QVERIFY(buildPackage(defaultPackagePassphrase(), {first, second}, file, 1, 1));
    // A folder that must not exist yet cannot hold the package, so in that row it lies one level
    // above.
    const QString pkgPath = newFolder ? path(QStringLiteral("p.bin")) : pkg;
    {
        // The scope closes the file, which flushes it to disk before the tool reads it.
        QFile f(pkgPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
    }
    const QString blocked = folder + QStringLiteral("/second.bin");
    if (blocker == QLatin1String("fifo"))
        QCOMPARE(mkfifo(QFile::encodeName(blocked).constData(), 0644), 0);
    else if (blocker == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(blocked));
    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkdir(outside));
    put(QStringLiteral("outside/victim.txt"), "keep");
    if (blocker == QLatin1String("link"))
        QVERIFY(QFile::link(outside + QStringLiteral("/victim.txt"), blocked));
    else if (blocker == QLatin1String("folder link"))
        QVERIFY(QFile::link(outside, blocked));
    else if (blocker == QLatin1String("dangling link"))
        QVERIFY(QFile::link(outside + QStringLiteral("/nowhere.txt"), blocked));
    const QByteArray blockedBefore = describe(blocked);

    const Run r = tool("KITEPKG_TOOL", {QStringLiteral("extract"), pkgPath, folder});
    // Nothing outside the folder changes, and no temporary is made there.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("victim.txt")});
    QCOMPARE(describe(outside + QStringLiteral("/victim.txt")), QByteArray("file 6b656570"));
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        QVERIFY2(!name.startsWith(QLatin1Char('.')), qPrintable(name));
    if (message.isEmpty()) {
        QVERIFY2(r.code == 0, r.err.constData());
        // 31 and 32 are the bytes "1" and "2" in hex. In the dangling link row, the "file" kind
        // also shows that the link itself was replaced.
        QCOMPARE(describe(folder + QStringLiteral("/first.bin")), QByteArray("file 31"));
        QCOMPARE(describe(folder + QStringLiteral("/second.bin")), QByteArray("file 32"));
        return;
    }
    QVERIFY(r.code > 0);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QCOMPARE(describe(folder + QStringLiteral("/first.bin")), QByteArray("missing"));
    // Matters most in the row where the second entry carries the package's name: the package must
    // be unchanged byte for byte.
    QCOMPARE(describe(pkgPath), "file " + file.toHex());
    if (blocker != QLatin1String("package"))
        QCOMPARE(describe(blocked), blockedBefore);
}

void TestToolOutputs::interrupted_data()
{
    QTest::addColumn<QString>("command"); // "build" or "extract"
    QTest::addColumn<int>("signal");
    for (const char *command : {"build", "extract"}) {
        QTest::addRow("%s, SIGINT", command) << QString::fromLatin1(command) << int(SIGINT);
        QTest::addRow("%s, SIGTERM", command) << QString::fromLatin1(command) << int(SIGTERM);
        QTest::addRow("%s, SIGHUP", command) << QString::fromLatin1(command) << int(SIGHUP);
    }
}

// A signal while the outputs are staged: the tool ends by that signal and
// leaves no temporary and no folder it made; what it finished, if the
// signal came during the renames, is whole.
void TestToolOutputs::interrupted()
{
    QFETCH(QString, command);
    QFETCH(int, signal);
    // 64 MiB, large enough that writing the temporary takes a while and the polling below has a
    // chance to see it.
    const qint64 big = qint64(64) << 20;
    QStringList args;
    // watched is where temporaries are expected; folder is set for "extract" alone, where the tool
    // itself creates the directory, and stays empty for "build".
    QString watched, folder;
    QStringList outputs;
    if (command == QLatin1String("build")) {
        // Sparse, so the input costs no disk; uncompressed, so the output does.
        QFile input(path(QStringLiteral("big.bin")));
        QVERIFY(input.open(QIODevice::WriteOnly) && input.resize(big));
        input.close();
        // Kept apart from the input, so that whatever appears in it comes from the tool.
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("out")));
        watched = path(QStringLiteral("out"));
        outputs << watched + QStringLiteral("/p.bin");
        args = QStringList{QStringLiteral("build"), outputs[0], "big.bin=" + input.fileName(), QStringLiteral("--encrypt"),
                           QStringLiteral("0"), QStringLiteral("--compress"), QStringLiteral("0"),
                           QStringLiteral("--no-manifest")};
    } else {
        QList<PackageEntry> entries;
        for (int i = 0; i < 3; ++i) {
            PackageEntry e;
            e.name = QStringLiteral("e%1.bin").arg(i);
            e.data = QByteArray(int(big), char('a' + i));
            entries.append(e);
        }
        QByteArray file;
        QVERIFY(buildPackage(defaultPackagePassphrase(), entries, file, 1, 1));
        put(QStringLiteral("p.bin"), file);
        // Neither level exists yet; until the tool creates them, the polling simply gets an empty
        // list.
        folder = path(QStringLiteral("new/inner"));
        watched = folder;
        for (const PackageEntry &e : entries)
            outputs << folder + QLatin1Char('/') + e.name;
        args = QStringList{QStringLiteral("extract"), path(QStringLiteral("p.bin")), folder};
    }

    QProcess p;
    p.start(qEnvironmentVariable("KITEPKG_TOOL"), args);
    QVERIFY(p.waitForStarted());
    // The moment a temporary shows up, the signal.
    bool staging = false;
    QElapsedTimer clock;
    clock.start();
    // A zero timeout polls without waiting, yet lets QProcess notice that the tool has ended. The
    // loop stops at the first temporary, at the tool's end or after 60 s.
    while (!staging && !p.waitForFinished(0) && clock.elapsed() < 60000) {
        const QStringList names = QDir(watched).entryList(QDir::Files | QDir::Hidden | QDir::System);
        // Temporaries are recognised by a leading dot, hence the Hidden filter in the listing.
        staging = std::any_of(names.begin(), names.end(), [](const QString &n) { return n.startsWith(QLatin1Char('.')); });
        if (!staging)
            usleep(200);
    }
    // Without a temporary seen, a signal would not test the staging, so the row is skipped instead
    // of failed.
    if (!staging)
        QSKIP(qPrintable("the tool ended before a temporary could be seen: " + p.readAllStandardError()));
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    QVERIFY(p.waitForFinished(30000));
    // Ended by the signal, as without a handler (QProcess's exit code of a
    // crash is the signal's number).
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(p.exitCode(), signal);

    // The last output stands for the whole set: if it exists, all must, and if not, none may. With
    // e0.bin in place and e2.bin missing, the check fails.
    const bool done = QFileInfo::exists(outputs.last());
    for (const QString &o : outputs)
        QCOMPARE(QFileInfo::exists(o), done);
    // For "extract" without results, both levels have to go, the parent "new" as well as "inner".
    if (!done && !folder.isEmpty()) {
        QVERIFY2(!QFileInfo::exists(folder), "a folder the tool made is left");
        QVERIFY2(!QFileInfo::exists(path(QStringLiteral("new"))), "a folder the tool made is left");
    }
    // After an undone extraction the folder is gone and there is nothing to list; the folder for
    // "build" was made by the test and remains.
    if (QFileInfo::exists(watched)) {
        for (const QString &name : QDir(watched).entryList(QDir::Files | QDir::Hidden | QDir::System))
            QVERIFY2(!name.startsWith(QLatin1Char('.')), qPrintable("left behind: " + name));
    }
}

QTEST_GUILESS_MAIN(TestToolOutputs)
#include "tst_tooloutputs.moc"
