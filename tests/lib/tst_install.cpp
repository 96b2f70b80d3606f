// cmake --install puts the library, its header, the pkg-config file and the
// client where a program finds them.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Installs the built component into a temporary folder and uses it as an outside program would.
// The first slot does the installation and sets libdir, on which the later slots depend. They
// check the files and links, compile a small C program with the flags pkg-config reports, and
// start the installed client. External programs go through run(), which turns their outcome into
// one number.
class InstallTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void files_data();
    void files();
    void programBuildsWithPkgConfig();
    void clientRuns();

private:
    static int run(const QString &program, const QStringList &args, QByteArray *out = nullptr,
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    QTemporaryDir prefix;
    QString libdir;
};

// Returns the program's exit code, or -1 if it did not start, crashed or took longer than two
// minutes. A program still running is killed when the QProcess goes out of scope. Standard output
// is handed over even when the exit code is not 0, and the error output then goes to the test log.
int InstallTest::run(const QString &program, const QStringList &args, QByteArray *out,
                     const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = p.readAllStandardOutput();
    if (p.exitCode() != 0)
        qDebug().noquote() << p.readAllStandardError();
    return p.exitCode();
}

void InstallTest::initTestCase()
{
    QVERIFY(prefix.isValid());
    // The prefix option overrides the configured one, so the system's folders stay untouched.
    QCOMPARE(run(QStringLiteral(CMAKE_COMMAND), {QStringLiteral("--install"), QStringLiteral(BUILD_DIR), QStringLiteral("--prefix"),
                                                 prefix.path(), QStringLiteral("--component"), QStringLiteral("nv_kite")}),
             0);
    libdir = prefix.filePath(QStringLiteral(LIBDIR));
}

void InstallTest::files_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("linksTo");  // empty: a regular file
    QTest::newRow("library") << QStringLiteral(LIBDIR "/libnv_kite.so.1.0.0") << QString();
    // The links form a chain: the linker looks for the plain .so name, which leads to .so.1, the
    // name the loader uses, and that to the real file.
    QTest::newRow("soname link") << QStringLiteral(LIBDIR "/libnv_kite.so.1") << QStringLiteral("libnv_kite.so.1.0.0");
    QTest::newRow("development link") << QStringLiteral(LIBDIR "/libnv_kite.so") << QStringLiteral("libnv_kite.so.1");
    QTest::newRow("header") << QStringLiteral(INCLUDEDIR "/nv_kite.h") << QString();
    QTest::newRow("pkg-config file") << QStringLiteral(LIBDIR "/pkgconfig/nv_kite.pc") << QString();
    QTest::newRow("client") << QStringLiteral(BINDIR "/nvkite-info") << QString();
}

void InstallTest::files()
{
    QFETCH(QString, path);
    QFETCH(QString, linksTo);
    const QFileInfo info(prefix.filePath(path));
    // exists() follows links, so a link whose target was not installed fails here.
    QVERIFY2(info.exists(), qPrintable(path));
    if (linksTo.isEmpty()) {
        QVERIFY(!info.isSymLink());
    } else {
        QVERIFY(info.isSymLink());
        // The target is reported as an absolute path under the temporary folder, so just its file
        // name is compared.
        QCOMPARE(QFileInfo(info.symLinkTarget()).fileName(), linksTo);
    }
}

void InstallTest::programBuildsWithPkgConfig()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PKG_CONFIG_PATH"), libdir + QStringLiteral("/pkgconfig"));
    QByteArray flags;
    QCOMPARE(run(QStringLiteral("pkg-config"), {QStringLiteral("--cflags"), QStringLiteral("--libs"), QStringLiteral("nv_kite")},
                 &flags, env),
             0);
    QVERIFY(flags.contains("-lnv_kite"));

    // A C99 program that only knows the installed header and library.
    QTemporaryDir work;
    QFile src(work.filePath(QStringLiteral("client.c")));
    QVERIFY(src.open(QIODevice::WriteOnly));
    // The program is built but not run, so its result does not matter. It uses types, functions
    // and constants, so a missing declaration or symbol breaks the build.
    src.write("#include <nv_kite.h>\n"
              "int main(void) { nv_kite_t kite = {0}; eeprom_settings s = {0};\n"
              "  return nv_kite_disconnect(&kite) + nv_kite_read_eeprom_settings(\"\", &s)\n"
              "      + (NV_KITE_TX_BOOT_AGENT[0] != '\\n') + NV_KITE_API_MAJOR_VERSION; }\n");
    // Closing writes the buffered source to disk before the compiler reads it.
    src.close();
    // With these options any warning the header causes in strict C99 fails the test.
    QStringList args{QStringLiteral("-std=c99"), QStringLiteral("-pedantic"), QStringLiteral("-Werror"), src.fileName(),
                     QStringLiteral("-o"), work.filePath(QStringLiteral("client"))};
    // The flags follow the source file because linkers may resolve libraries in order. Skipping
    // empty parts drops the one that the trailing newline leaves.
    args << QString::fromLocal8Bit(flags).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    QCOMPARE(run(QStringLiteral(C_COMPILER), args), 0);
    QVERIFY(QFileInfo::exists(work.filePath(QStringLiteral("client"))));
}

void InstallTest::clientRuns()
{
    QByteArray out;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Installed for the system's library folder (a package), the client has
    // no search path of its own; under this prefix the loader is told.
    if (!CLIENT_SEARCH_PATH)
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), libdir);
    // Help needs no device, exits with 0 and goes to standard output, the stream run() collects.
    QCOMPARE(run(prefix.filePath(QStringLiteral(BINDIR "/nvkite-info")), {QStringLiteral("--help")}, &out, env), 0);
    QVERIFY(out.startsWith("usage: nvkite-info"));
}

QTEST_APPLESS_MAIN(InstallTest)
#include "tst_install.moc"
