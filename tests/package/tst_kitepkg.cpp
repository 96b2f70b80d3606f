/*
 * Runs a command line packaging tool as a separate process and checks its exit code, output and
 * messages for building, listing, extracting and planning packages. Most tests go through one
 * helper that starts the program named by KITEPKG_TOOL and returns what it printed; the memory
 * test starts it under an address space limit instead. Packages come either from the tool's own
 * build command or straight from the library, which can write contents the tool refuses to build.
 * Fixtures live in one temporary directory filled by initTestCase, and several packages are built
 * on first use and then shared, so tests work in sequence or singly.
 */
#include <QtTest>

#include "limitedrun.h"
#include "packagebomb.h"
#include "packagecontainer.h"
#include "packagesettings.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

namespace {

struct Run
{
    // Zero or more is the tool's own exit code. It stays -1 if the program did not start or finish
    // in time and becomes -2 after a crash, so a check for code > 0 accepts only a deliberate
    // failure.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the tool with the caller's environment, except that KITEPKG_PASSPHRASE is set only when a
// test passes one. Without the removal, a value exported in the developer's shell would decide
// which packages open.
Run kitepkg(const QStringList &args, const QByteArray &envPassphrase = QByteArray())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KITEPKG_PASSPHRASE"));
    if (!envPassphrase.isEmpty())
        env.insert(QStringLiteral("KITEPKG_PASSPHRASE"), QString::fromUtf8(envPassphrase));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("KITEPKG_TOOL"), args);
    Run r;
    // After 60 seconds the early return leaves code at -1, and destroying the QProcess kills a
    // program that is still running.
    if (!p.waitForStarted() || !p.waitForFinished(60000))
        return r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The first block serves two models, 1231 and 1263, for revisions B to Z, which are numbers 2 to
// 26; the second serves model 1232 for @ alone, revision 0. No package built from this manifest
// contains gone.bin, so its line in a plan shows the case of a missing file.
const QByteArray kManifest = R"({"packagetype": "upgrade", "packageversion": "3.4",
  "1231,1263": {"B-Z": {"xmega": {"version": "1.7", "filename": "xm.bin"},
                        "amimonapp": {"version": "4.1", "filename": "ap.bin"}}},
  "1232": {"@": {"fpga": {"version": "2.2.0", "filename": "gone.bin"}}}})";

} // namespace

// Qt Test runs the private slots in the order declared, calling a matching _data function first to
// supply the rows. path() and put() are not slots, so they are not taken for tests.
class TestKitePkg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void help();
    void buildListExtract_data();
    void buildListExtract();
    void plan();
    void planRevisions_data();
    void planRevisions();
    void passphraseSources_data();
    void passphraseSources();
    void errors_data();
    void errors();
    void unsafeNames_data();
    void unsafeNames();
    void documentedExample();
    void bomb_data();
    void bomb();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void put(const QString &name, const QByteArray &data);
    // Shared by all tests and rows, and removed with the test object. File names must therefore
    // not clash between tests unless the file is meant to be reused.
    QTemporaryDir m_dir;
    QByteArray m_xm, m_ap;
};

// Replaces the whole content of a file in the temporary directory. A subfolder in the name must
// already exist, because QFile does not create folders. A failed check is recorded as a test
// failure but returns from this function only.
void TestKitePkg::put(const QString &name, const QByteArray &data)
{
    QFile f(path(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

void TestKitePkg::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, which gives one clear message instead
    // of a failure from every run of the tool.
    QVERIFY2(QFileInfo(qEnvironmentVariable("KITEPKG_TOOL")).isExecutable(), "KITEPKG_TOOL not set");
    // 70000 bytes do not fit a 16-bit length. The low byte of i * 31 repeats every 256 bytes, but
    // the i >> 9 term changes every 512, so lost or swapped blocks would alter the content instead
    // of going unnoticed.
    for (int i = 0; i < 70000; ++i)
        m_xm.append(char((i * 31) ^ (i >> 9)));
    m_ap = QByteArray(5, 'a');
    put(QStringLiteral("m.json"), kManifest);
    put(QStringLiteral("xm.bin"), m_xm);
    put(QStringLiteral("ap.bin"), m_ap);
    put(QStringLiteral("empty.bin"), QByteArray());
}

void TestKitePkg::help()
{
    const Run r = kitepkg({QStringLiteral("--help")});
    QCOMPARE(r.code, 0);
    QVERIFY(r.out.contains("kitepkg build OUT.bin NAME=PATH[:TAG]") || r.out.contains("build OUT.bin NAME=PATH[:TAG]"));
    QVERIFY(r.out.contains("--digest"));
    // The revision numbering plan uses, as the manifest writes it.
    QVERIFY(r.out.simplified().contains("0 is the first revision (@ in the manifest), 1 to 26 are the revisions A to Z"));
    QVERIFY(r.out.contains("256 MiB"));
    // simplified() turns line breaks and indentation into single spaces, so the help text can be
    // wrapped differently without breaking these checks.
    QVERIFY(r.out.simplified().contains("N is the hardware revision, 0 to 255"));
    QVERIFY(r.out.simplified().contains("ID is a model id from 1 to 42949"));
    QVERIFY(r.out.contains("--no-manifest"));
    QVERIFY(!r.out.contains(defaultPackagePassphrase().toUtf8()));
    QVERIFY(kitepkg({}).code != 0);
}

// The two numbers are the flag bytes expected in the file header. The rows also cover both
// spellings of an option, "--compress 0" and "--compress=0".
void TestKitePkg::buildListExtract_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("encrypted");
    QTest::addColumn<int>("compressed");
    QTest::newRow("defaults") << QStringList() << 1 << 1;
    QTest::newRow("plain") << QStringList{"--encrypt", "0", "--compress", "0"} << 0 << 0;
    QTest::newRow("encrypt only") << QStringList{"--compress=0"} << 1 << 0;
    QTest::newRow("compress only") << QStringList{"--encrypt", "0"} << 0 << 1;
    QTest::newRow("own key") << QStringList{"--passphrase", "abcdefg", "--digest", "sha512"} << 1 << 1;
}

void TestKitePkg::buildListExtract()
{
    QFETCH(QStringList, flags);
    QFETCH(int, encrypted);
    QFETCH(int, compressed);
    const QString pkg = path(QStringLiteral("p.bin"));
    // The entries cover a tag in hexadecimal, one in decimal, a missing tag, which is listed as
    // 0x0000, and an empty file.
    QStringList args = {QStringLiteral("build"), pkg, "packageinfo.json=" + path("m.json"),
                        "xm.bin=" + path("xm.bin") + ":0x1234", "ap.bin=" + path("ap.bin") + ":7",
                        "none=" + path("empty.bin")};
    Run r = kitepkg(args + flags);
    QVERIFY2(r.code == 0, r.err.constData());
    QFile f(pkg);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray file = f.readAll();
    // The header starts with four magic bytes, followed by the encryption flag at offset 4 and the
    // compression flag at offset 5.
    QCOMPARE(file.left(4), QByteArray("NVFP"));
    QCOMPARE(int(file[4]), encrypted);
    QCOMPARE(int(file[5]), compressed);

    // Only the key options are passed on to list and extract. They get no --encrypt or --compress,
    // so they must learn both from the package itself. For the "own key" row, i = 0 and i = 2
    // match and all four arguments are copied.
    QStringList keyFlags;
    for (int i = 0; i + 1 < flags.size(); ++i)
        if (flags[i] == QLatin1String("--passphrase") || flags[i] == QLatin1String("--digest"))
            keyFlags << flags[i] << flags[i + 1];
    r = kitepkg(QStringList{QStringLiteral("list"), pkg} + keyFlags);
    QCOMPARE(r.code, 0);
    // One line per entry in build order: the tag as four hexadecimal digits, the unpacked size,
    // then the name.
    const QByteArray expected = "0x0000 " + QByteArray::number(kManifest.size()) + " packageinfo.json\n"
                                "0x1234 70000 xm.bin\n0x0007 5 ap.bin\n0x0000 0 none\n";
    QCOMPARE(r.out, expected);

    // Neither x nor y exists for the first row, so extract has to create the whole path. Removing
    // the folder keeps files of an earlier row from satisfying the checks below.
    const QString out = path(QStringLiteral("x/y"));
    QDir(out).removeRecursively();
    r = kitepkg(QStringList{QStringLiteral("extract"), pkg, out} + keyFlags);
    QVERIFY2(r.code == 0, r.err.constData());
    QFile xm(out + QStringLiteral("/xm.bin"));
    QVERIFY(xm.open(QIODevice::ReadOnly));
    QCOMPARE(xm.readAll(), m_xm);
    // QFileInfo also reports size 0 for a file that does not exist; the count of four files below
    // is what shows that the empty entry was written.
    QCOMPARE(QFileInfo(out + QStringLiteral("/none")).size(), 0);
    QCOMPARE(QDir(out).entryList(QDir::Files).size(), 4);
}

// Covers a served device whose package lacks one firmware file, then a revision outside the
// manifest's range. Revision 3 is C and lies within B-Z; A is 1 and does not.
void TestKitePkg::plan()
{
    const QString pkg = path(QStringLiteral("plan.bin"));
    // ap.bin is left out on purpose. The plan then marks it "No File!" in the package summary and
    // "-" for the device, yet the command still exits with 0.
    QCOMPARE(kitepkg({QStringLiteral("build"), pkg, "packageinfo.json=" + path("m.json"), "xm.bin=" + path("xm.bin")}).code, 0);
    Run r = kitepkg({QStringLiteral("plan"), pkg, QStringLiteral("--model"), QStringLiteral("1263"),
                     QStringLiteral("--revision"), QStringLiteral("3")});
    QVERIFY2(r.code == 0, r.err.constData());
    // Comparing whole lines also fixes the indentation, which tells the package summary (four
    // spaces before the parenthesis) from the device's own plan (two spaces).
    const QList<QByteArray> lines = r.out.split('\n');
    QVERIFY(lines.contains("  LARK HDMI TX [ revs B and above ]"));
    QVERIFY(lines.contains("  OPAL SDI TX [ revs B and above ]"));
    QVERIFY(lines.contains("    ( Controller: 1.7 )"));
    QVERIFY(lines.contains("    ( Radio 1: 4.1 - No File! )"));
    QVERIFY(lines.contains("  LARK HDMI RX [ 1st rev ]"));
    QVERIFY(lines.contains("    ( Video Processor: 2.2.0 - No File! )"));
    QVERIFY(lines.contains("  Controller: 1.7 xm.bin"));
    QVERIFY(lines.contains("  Radio 1: -"));
    QVERIFY(r.out.contains("supported"));
    // "not supported" contains "supported", so the check above would pass for either answer; this
    // one settles it.
    QVERIFY(!r.out.contains("not supported"));

    // A device the package does not serve: the plan shown, and a failure.
    r = kitepkg({QStringLiteral("plan"), pkg, QStringLiteral("--model"), QStringLiteral("1263"),
                 QStringLiteral("--revision"), QStringLiteral("A")});
    // An unserved device is an error for scripts, but the plan still goes to standard output and
    // only the reason goes to standard error. The revision given as A is reported there as 1.
    QCOMPARE(r.code, 1);
    QVERIFY(r.out.contains("not supported"));
    QVERIFY(r.out.split('\n').contains("  Controller: -"));
    QCOMPARE(r.err, QByteArray("kitepkg: error: package 3.4 does not serve OPAL SDI TX (1263) revision 1\n"));
}

// Model 1232 is served for revision 0 only, so one package yields both answers. A letter stands
// for its place in the alphabet in either case: A or a is 1 and Z is 26. From 27 to 255 there is
// no letter, but the number is still accepted.
void TestKitePkg::planRevisions_data()
{
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QByteArray>("device");
    const QByteArray first = "Device: LARK HDMI RX (1232), revision 0 (@, the first revision): supported";
    QTest::newRow("0") << "0" << first;
    QTest::newRow("@") << "@" << first;
    QTest::newRow("1") << "1" << QByteArray("Device: LARK HDMI RX (1232), revision 1 (A): not supported");
    QTest::newRow("a") << "a" << QByteArray("Device: LARK HDMI RX (1232), revision 1 (A): not supported");
    QTest::newRow("Z") << "Z" << QByteArray("Device: LARK HDMI RX (1232), revision 26 (Z): not supported");
    QTest::newRow("27") << "27" << QByteArray("Device: LARK HDMI RX (1232), revision 27 (no letter): not supported");
    // The device's revision is a byte: the whole range as the help says.
    QTest::newRow("255") << "255" << QByteArray("Device: LARK HDMI RX (1232), revision 255 (no letter): not supported");
}

// Numbers and letters name the same revisions in the output as in the help.
void TestKitePkg::planRevisions()
{
    QFETCH(QString, revision);
    QFETCH(QByteArray, device);
    const QString pkg = path(QStringLiteral("planrev.bin"));
    // Built once and shared by the rows. It holds the manifest alone, so "supported" for revision
    // 0 shows that the manifest decides this, not whether gone.bin is present.
    if (!QFile::exists(pkg))
        QCOMPARE(kitepkg({QStringLiteral("build"), pkg, "packageinfo.json=" + path("m.json")}).code, 0);
    const Run r = kitepkg({QStringLiteral("plan"), pkg, QStringLiteral("--model"), QStringLiteral("1232"),
                           QStringLiteral("--revision"), revision});
    // The colon matters: "...: not supported" also ends with " supported", but not with ":
    // supported".
    const bool served = device.endsWith(": supported");
    QVERIFY2(r.code == (served ? 0 : 1), r.err.constData());
    QVERIFY2(r.out.split('\n').contains(device), r.out.constData());
}

void TestKitePkg::passphraseSources_data()
{
    QTest::addColumn<QString>("builtWith");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<bool>("opens");
    QTest::newRow("deployment default") << defaultPackagePassphrase() << QStringList() << QByteArray() << true;
    QTest::newRow("environment") << "envpass" << QStringList() << QByteArray("envpass") << true;
    // The package opens only with "optpass" while the environment holds "envpass", so the row
    // fails if the environment takes precedence.
    QTest::newRow("option beats environment") << "optpass" << QStringList{"--passphrase", "optpass"}
                                              << QByteArray("envpass") << true;
    QTest::newRow("other passphrase") << "another" << QStringList() << QByteArray() << false;
}

void TestKitePkg::passphraseSources()
{
    QFETCH(QString, builtWith);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, env);
    QFETCH(bool, opens);
    PackageEntry e;
    e.name = QStringLiteral("a.bin");
    e.data = "abc";
    QByteArray file;
    // Built through the library, so the passphrase is fixed by the row and does not depend on the
    // option and environment handling under test.
    QVERIFY(buildPackage(builtWith, {e}, file, 1, 1));
    put(QStringLiteral("pp.bin"), file);
    const Run r = kitepkg(QStringList{QStringLiteral("list"), path("pp.bin")} + args, env);
    QCOMPARE(r.code == 0, opens);
    // On a wrong passphrase standard output must stay empty, so that a script reading it never
    // sees a partial listing.
    QCOMPARE(r.out, opens ? QByteArray("0x0000 3 a.bin\n") : QByteArray());
    if (!opens)
        QVERIFY(r.err.startsWith("kitepkg: error: "));
    // The passphrase in use is never shown.
    QVERIFY(!r.out.contains(defaultPackagePassphrase().toUtf8()) && !r.err.contains(defaultPackagePassphrase().toUtf8()));
}

// These rows only name files. errors() creates plan.bin, nomanifest.bin and the big ones before it
// runs the tool, while m.json and xm.bin come from initTestCase.
void TestKitePkg::errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    // The output of every failing build. errors() checks after each row that it does not exist, so
    // no other test may create it.
    const QString pkg = m_dir.filePath(QStringLiteral("err.bin"));
    const QString xm = "xm.bin=" + m_dir.filePath(QStringLiteral("xm.bin"));
    QTest::newRow("unknown command") << QStringList{"pack"} << QByteArray("unknown command");
    QTest::newRow("unknown option") << QStringList{"list", pkg, "--fast"} << QByteArray("unknown option --fast");
    QTest::newRow("option without value") << QStringList{"list", pkg, "--digest"} << QByteArray("needs a value");
    QTest::newRow("build without entries") << QStringList{"build", pkg} << QByteArray("at least one");
    QTest::newRow("entry without path") << QStringList{"build", pkg, "xm.bin"} << QByteArray("NAME=PATH");
    QTest::newRow("missing input") << QStringList{"build", pkg, "a=/nonexistent/file"} << QByteArray("cannot read");
    QTest::newRow("encrypt 2") << QStringList{"build", pkg, xm, "--encrypt", "2"} << QByteArray("0 or 1");
    // 0x10000 is 65536, one more than the largest 16-bit tag, 0xffff. The long name below is
    // likewise one character over its limit of 255.
    QTest::newRow("tag too big") << QStringList{"build", pkg, xm + ":0x10000"} << QByteArray("16 bits");
    QTest::newRow("unknown digest") << QStringList{"build", pkg, xm, "--digest", "nosuch"} << QByteArray("digest");
    QTest::newRow("long name") << QStringList{"build", pkg, QString(256, QLatin1Char('n')) + "=" + m_dir.filePath("xm.bin")}
                               << QByteArray("255");
    QTest::newRow("list missing file") << QStringList{"list", "/nonexistent.bin"} << QByteArray("cannot read");
    // m.json is readable but is no package, so it must give a different message from the missing
    // file above.
    QTest::newRow("list not a package") << QStringList{"list", m_dir.filePath("m.json")} << QByteArray("cannot open package");
    QTest::newRow("plan without model") << QStringList{"plan", m_dir.filePath("plan.bin")} << QByteArray("--model");
    // The ranges the help gives, in the same words.
    const QByteArray revisions = "plan needs --revision N (0 to 255, or the letter @ or A to Z)";
    const QByteArray models = "plan needs --model ID (a decimal model id from 1 to 42949)";
    QTest::newRow("plan bad revision") << QStringList{"plan", m_dir.filePath("plan.bin"), "--model", "1231", "--revision", "300"}
                                       << revisions;
    QTest::newRow("plan revision 256") << QStringList{"plan", m_dir.filePath("plan.bin"), "--model", "1231", "--revision", "256"}
                                       << revisions;
    QTest::newRow("plan negative model") << QStringList{"plan", m_dir.filePath("plan.bin"), "--model", "-5", "--revision", "0"}
                                         << models;
    QTest::newRow("plan model 0") << QStringList{"plan", m_dir.filePath("plan.bin"), "--model", "0", "--revision", "0"}
                                  << models;
    QTest::newRow("plan model beyond a serial") << QStringList{"plan", m_dir.filePath("plan.bin"), "--model", "42950",
                                                               "--revision", "0"}
                                                << models;
    // The manifest knows model 1263, but only from revision B, which is 2, upwards. Revision 0
    // fails on the revision, not on an unknown model.
    QTest::newRow("plan of a model not served") << QStringList{"plan", m_dir.filePath("plan.bin"), "--model", "1263",
                                                               "--revision", "0"}
                                                << QByteArray("does not serve OPAL SDI TX (1263) revision 0");
    QTest::newRow("build without a manifest") << QStringList{"build", pkg, xm}
                                              << QByteArray("no entry packageinfo.json: the package would have no manifest");
    QTest::newRow("plan without manifest") << QStringList{"plan", m_dir.filePath("nomanifest.bin"), "--model", "1", "--revision", "0"}
                                           << QByteArray("packageinfo.json");

    // An unknown digest is named as such by every command.
    const QString plan = m_dir.filePath(QStringLiteral("plan.bin"));
    const QByteArray digest = "unknown digest 'nosuch'";
    QTest::newRow("build, unknown digest") << QStringList{"build", pkg, xm, "--digest", "nosuch"} << digest;
    // The option stands before the file here and uses the "=" form in the next row, so both
    // positions and spellings reach the digest check.
    QTest::newRow("list, unknown digest") << QStringList{"list", "--digest", "nosuch", plan} << digest;
    QTest::newRow("extract, unknown digest") << QStringList{"extract", plan, m_dir.filePath("d"), "--digest=nosuch"} << digest;
    QTest::newRow("plan, unknown digest") << QStringList{"plan", plan, "--model", "1", "--revision", "0", "--digest", "nosuch"}
                                          << digest;

    // What is read at all: regular files up to the limit, named with it.
    const QString big = m_dir.filePath(QStringLiteral("big.bin")), huge = m_dir.filePath(QStringLiteral("huge.bin"));
    const QByteArray limit = "larger than the limit of 256 MiB";
    QTest::newRow("entry over the limit") << QStringList{"build", pkg, "big=" + big} << "cannot read " + big.toUtf8() + ": " + limit;
    // 2 GiB is 2147483648, one more than a signed 32-bit integer holds. A size narrowed to int
    // would turn negative and slip under the limit.
    QTest::newRow("entry of 2 GiB") << QStringList{"build", pkg, "huge=" + huge} << "cannot read " + huge.toUtf8() + ": " + limit;
    // /dev/zero never ends and reports size 0, so a size check alone would not stop the read; the
    // file type has to be checked.
    QTest::newRow("entry from a device") << QStringList{"build", pkg, "z=/dev/zero"}
                                         << QByteArray("cannot read /dev/zero: not a regular file");
    // Each half is 134217729 bytes and passes on its own. Together they make 268435458, two bytes
    // over the 268435456 of 256 MiB, so the sum must be checked as well.
    QTest::newRow("entries together over the limit")
        << QStringList{"build", pkg, "a=" + m_dir.filePath("half.bin"), "b=" + m_dir.filePath("half.bin")}
        << QByteArray("the entries together are larger than the package limit of 256 MiB");
    QTest::newRow("list of a device") << QStringList{"list", "/dev/zero"} << QByteArray("cannot read /dev/zero: not a regular file");
    QTest::newRow("list over the limit") << QStringList{"list", big} << "cannot read " + big.toUtf8() + ": " + limit;

    // Entry names extract would refuse are refused when the package is built.
    const QString e = m_dir.filePath(QStringLiteral("xm.bin"));
    QTest::newRow("build, empty name") << QStringList{"build", pkg, "=" + e} << QByteArray("'': not a plain file name");
    QTest::newRow("build, parent folder") << QStringList{"build", pkg, "../evil.txt=" + e}
                                          << QByteArray("'../evil.txt': not a plain file name");
    QTest::newRow("build, absolute path") << QStringList{"build", pkg, "/tmp/evil.txt=" + e}
                                          << QByteArray("'/tmp/evil.txt': not a plain file name");
    QTest::newRow("build, dot dot") << QStringList{"build", pkg, "..=" + e} << QByteArray("'..': not a plain file name");
    // The repeated name is not next to its first use, so comparing neighbours only would miss it.
    // Entry b has the same content as a and is no duplicate, since only names count.
    QTest::newRow("build, duplicate") << QStringList{"build", pkg, "a=" + e, "b=" + e, "a=" + e}
                                      << QByteArray("'a': a second entry of that name");
}

// Creates whatever a row may need, then checks that the tool failed on its own terms, with its
// usual error prefix and the expected message, and that no output package exists.
void TestKitePkg::errors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    // --no-manifest is needed because build otherwise refuses a package without packageinfo.json,
    // as one of the rows checks.
    if (!QFile::exists(path(QStringLiteral("nomanifest.bin"))))
        QCOMPARE(kitepkg({QStringLiteral("build"), path("nomanifest.bin"), "xm.bin=" + path("xm.bin"),
                          QStringLiteral("--no-manifest")}).code, 0);
    // The package may already exist from plan(), then with xm.bin in it as well. The rows rely on
    // its manifest only, so either version serves.
    if (!QFile::exists(path(QStringLiteral("plan.bin"))))
        QCOMPARE(kitepkg({QStringLiteral("build"), path("plan.bin"), "packageinfo.json=" + path("m.json")}).code, 0);
    // Sparse files: sizes without the disk space.
    const struct { const char *name; qint64 size; } sparse[] = {
        {"big.bin", kPackageMaxBytes + 1}, {"huge.bin", qint64(2) << 30}, {"half.bin", kPackageMaxBytes / 2 + 1}};
    for (const auto &f : sparse) {
        QFile file(path(QString::fromLatin1(f.name)));
        // A missing file reports size 0, which differs from all three sizes, so the files are
        // created once and reused by later rows.
        if (file.size() != f.size)
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(f.size));
    }
    const Run r = kitepkg(args);
    QVERIFY(r.code > 0);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(r.err.startsWith("kitepkg: error: "));
    QVERIFY(!QFile::exists(path(QStringLiteral("err.bin"))));
}

void TestKitePkg::unsafeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("message");
    const QByteArray plain = "not a plain file name";
    QTest::newRow("parent") << "../escaped" << plain;
    QTest::newRow("absolute") << "/tmp/escaped" << plain;
    QTest::newRow("dot dot") << ".." << plain;
    QTest::newRow("empty") << "" << plain;
    QTest::newRow("backslash") << "a\\b" << plain;
    QTest::newRow("newline") << "a\nb" << plain;
    QTest::newRow("duplicate") << "good.bin" << QByteArray("a second entry of that name");
}

// Names that the tool's build refuses are written through the library, which accepts them, so that
// extract meets them in a finished package.
void TestKitePkg::unsafeNames()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, message);
    PackageEntry good, bad;
    good.name = QStringLiteral("good.bin");
    good.data = "g";
    bad.name = name;
    bad.data = "b";
    QByteArray file;
    // The valid entry comes first. An extract that checked names one by one while writing would
    // already have left good.bin behind, so the checks below require all names to be verified
    // before anything is created.
    QVERIFY(buildPackage(defaultPackagePassphrase(), {good, bad}, file, 1, 1));
    put(QStringLiteral("unsafe.bin"), file);
    const QString out = path(QStringLiteral("unsafe/inner"));
    const Run r = kitepkg({QStringLiteral("extract"), path("unsafe.bin"), out});
    QVERIFY(r.code > 0);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(!QFile::exists(out + QStringLiteral("/good.bin")));
    QVERIFY(!QFile::exists(out));
    // From unsafe/inner, the name "../escaped" leads to this path.
    QVERIFY(!QFile::exists(path(QStringLiteral("unsafe/escaped"))));
    // Listing shows the name with control characters escaped.
    const Run l = kitepkg({QStringLiteral("list"), path("unsafe.bin")});
    QCOMPARE(l.code, 0);
    // Two entries must give exactly two lines. Printed raw, the name "a\nb" would add a third and
    // could pass for another entry.
    QCOMPARE(l.out.count('\n'), 2);
}

// docs/packages.md: its manifest builds a package whose plan is the one the
// page shows.
void TestKitePkg::documentedExample()
{
    QFile doc(QStringLiteral(KITE_PACKAGES_DOC));
    QVERIFY(doc.open(QIODevice::ReadOnly));
    const QByteArray text = doc.readAll();
    // Returns the text of the first fenced block after a marker. The newline added to the fence
    // keeps a plain "```" from matching "```json". For "```json" the content starts 8 bytes after
    // the fence and ends before the closing one, keeping its last newline. A fence that is not
    // found gives an empty result, which is rejected below.
    auto block = [&](const QByteArray &fence, const QByteArray &after) {
        const int from = text.indexOf(fence + '\n', text.indexOf(after));
        const int to = text.indexOf("```", from + fence.size());
        return from < 0 || to < 0 ? QByteArray() : text.mid(from + fence.size() + 1, to - from - fence.size() - 1);
    };
    const QByteArray manifest = block("```json", "## An example");
    const QByteArray planned = block("```", "and prints:");
    QVERIFY(!manifest.isEmpty() && !planned.isEmpty());
    const QString folder = path(QStringLiteral("doc"));
    // put() cannot create folders, so this must come before the first file written to doc.
    QVERIFY(QDir().mkpath(folder));
    put(QStringLiteral("doc/packageinfo.json"), manifest);
    QStringList args{QStringLiteral("build"), path(QStringLiteral("doc.bin")),
                     "packageinfo.json=" + folder + "/packageinfo.json"};
    const QRegularExpression filename(QStringLiteral("\"filename\": \"([^\"]+)\""));
    // A set, because the manifest may name one file several times while build refuses a second
    // entry of the same name. Its order is unspecified, so the plan must not depend on the order
    // of entries.
    QSet<QString> files;
    for (auto m = filename.globalMatch(QString::fromUtf8(manifest)); m.hasNext();)
        files.insert(m.next().captured(1));
    // Guards the pattern, which expects exactly one space after the colon: names it missed would
    // be left out of the package. The number has to follow the example in the page.
    QCOMPARE(files.size(), 7);
    for (const QString &f : files) {
        put("doc/" + f, f.toUtf8());
        args << f + "=" + folder + "/" + f;
    }
    Run r = kitepkg(args);
    QVERIFY2(r.code == 0, r.err.constData());
    r = kitepkg({QStringLiteral("plan"), path(QStringLiteral("doc.bin")), QStringLiteral("--model"), QStringLiteral("1263"),
                 QStringLiteral("--revision"), QStringLiteral("C")});
    QVERIFY2(r.code == 0, r.err.constData());
    // Compared byte for byte, so any change to the plan's layout has to be made in the page too.
    QCOMPARE(r.out, planned);
}

void TestKitePkg::bomb_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("list") << "list";
    QTest::newRow("extract") << "extract";
    QTest::newRow("plan") << "plan";
}

// Four entries of 1 GiB of zeros in 4 MB: refused, named with the limit,
// within a 1 GiB address space (the program, its libraries and 256 MiB).
void TestKitePkg::bomb()
{
    QFETCH(QString, command);
    const QString pkg = path(QStringLiteral("bomb.bin"));
    if (!QFile::exists(pkg))
        put(QStringLiteral("bomb.bin"), packagebomb::build(4, qint64(1) << 30, defaultPackagePassphrase()));
    QStringList args{command, pkg};
    if (command == QLatin1String("extract"))
        args << path(QStringLiteral("bomb"));
    // Without a model and a revision, plan would fail for that reason instead of on the limit.
    if (command == QLatin1String("plan"))
        args << QStringLiteral("--model") << QStringLiteral("1231") << QStringLiteral("--revision") << QStringLiteral("1");
    const QString errors = path(QStringLiteral("bomb.err"));
    // The tool's standard error goes to a file, which is read back below.
    const LimitedRun run = runLimitedProgram(qEnvironmentVariable("KITEPKG_TOOL"), args, qint64(1) << 30, errors);
    QFile f(errors);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray err = f.readAll();
    qInfo("kitepkg %s of a %lld byte bomb: %s", qPrintable(command), QFileInfo(pkg).size(), qPrintable(run.describe()));
    QVERIFY2(run.exited(1), qPrintable(run.describe() + ": " + err));
    // The whole text is compared, so running out of memory under the 1 GiB cap does not count as
    // the expected refusal even if the exit code is 1.
    QCOMPARE(err, "kitepkg: error: cannot open package " + pkg.toUtf8() + ": it unpacks to more than the limit of 256 MiB\n");
    QVERIFY(!QFile::exists(path(QStringLiteral("bomb"))));
    // 600 MiB leaves room for the 256 MiB limit plus the program's own use, but is well below the
    // 1 GiB of a single unpacked entry.
    QVERIFY2(run.peakKiB < 600 * 1024, qPrintable(run.describe()));
}

// The guiless main creates only a QCoreApplication, so the tests need no display. The moc file is
// included because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestKitePkg)
#include "tst_kitepkg.moc"
