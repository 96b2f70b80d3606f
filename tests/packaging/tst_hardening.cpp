// The programs and the library of a hardened build carry what a Debian
// package's checker looks for: full RELRO with immediate binding, PIE
// executables, the stack protector, and fortified calls wherever a call
// has a fortified form.
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

class HardeningTest : public QObject {
    Q_OBJECT
private slots:
    void binary_data();
    void binary();
};

namespace {

QString readelf(const QStringList &args, const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("readelf"), QStringList(args) << QStringLiteral("-W") << file);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The C library calls that have a checked __NAME_chk form (the functions
// whose checked form depends on the argument sizes known at compile time;
// memcpy and its kin are left out, as the package checker leaves them out).
const QSet<QString> &fortifiable()
{
    static const QSet<QString> names = [] {
        QSet<QString> s;
        for (const char *n :
             {"asprintf", "confstr", "dprintf", "fdelt", "fgets", "fgets_unlocked", "fgetws", "fgetws_unlocked",
              "fprintf", "fread", "fread_unlocked", "fwprintf", "getcwd", "getdomainname", "getgroups", "gethostname",
              "getlogin_r", "gets", "getwd", "longjmp", "mbsnrtowcs", "mbsrtowcs", "mbstowcs", "mempcpy",
              "obstack_printf", "obstack_vprintf", "poll", "ppoll", "pread64", "pread", "printf", "ptsname_r", "read",
              "readlink", "readlinkat", "realpath", "recv", "recvfrom", "snprintf", "sprintf", "stpcpy", "stpncpy",
              "strcat", "strcpy", "strncat", "strncpy", "swprintf", "syslog", "ttyname_r", "vasprintf", "vdprintf",
              "vfprintf", "vfwprintf", "vprintf", "vsnprintf", "vsprintf", "vswprintf", "vsyslog", "vwprintf",
              "wcpcpy", "wcpncpy", "wcrtomb", "wcscat", "wcscpy", "wcsncat", "wcsncpy", "wcsnrtombs", "wcsrtombs",
              "wcstombs", "wctomb", "wmempcpy", "wprintf"})
            s.insert(QString::fromLatin1(n));
        return s;
    }();
    return names;
}

}  // namespace

void HardeningTest::binary_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("executable");
    // Whether a fortified call must show.
    QTest::addColumn<bool>("fortifiedCalls");
    QTest::newRow("KiteManager") << QStringLiteral(KITEMANAGER_FILE) << true << true;
    QTest::newRow("kitectl") << QStringLiteral(KITECTL_FILE) << true << true;
    QTest::newRow("kitepkg") << QStringLiteral(KITEPKG_FILE) << true << true;
    QTest::newRow("kitelut") << QStringLiteral(KITELUT_FILE) << true << true;
    QTest::newRow("nvkite-info") << QStringLiteral(NVKITE_INFO_FILE) << true << true;
    QTest::newRow("libnv_kite") << QStringLiteral(NV_KITE_FILE) << false << true;
}

void HardeningTest::binary()
{
    QFETCH(QString, file);
    QFETCH(bool, executable);
    QFETCH(bool, fortifiedCalls);

    const QString segments = readelf({QStringLiteral("-l")}, file);
    QVERIFY2(!segments.isEmpty(), qPrintable(file));
    QVERIFY2(segments.contains(QLatin1String("GNU_RELRO")), "no RELRO segment");

    const QString dynamic = readelf({QStringLiteral("-d")}, file);
    const bool bindNow = dynamic.contains(QLatin1String("BIND_NOW"))
                         || QRegularExpression(QStringLiteral("\\(FLAGS_1\\)[^\n]*\\bNOW\\b")).match(dynamic).hasMatch();
    QVERIFY2(bindNow, "not linked with immediate binding");
    if (executable) {
        QVERIFY2(readelf({QStringLiteral("-h")}, file).contains(QRegularExpression(QStringLiteral("Type:\\s+DYN"))),
                 "not position-independent");
        QVERIFY2(QRegularExpression(QStringLiteral("\\(FLAGS_1\\).*\\bPIE\\b")).match(dynamic).hasMatch(),
                 "not linked as PIE");
    }

    // Imported functions: undefined entries of the dynamic symbol table.
    QSet<QString> imported;
    static const QRegularExpression undefined(QStringLiteral("\\s UND ([A-Za-z_][A-Za-z0-9_]*)"));
    for (auto it = undefined.globalMatch(readelf({QStringLiteral("--dyn-syms")}, file)); it.hasNext();)
        imported.insert(it.next().captured(1));
    QVERIFY2(imported.contains(QLatin1String("__stack_chk_fail")), "no stack protector");

    QStringList plain;
    bool checked = false;
    for (const QString &name : imported) {
        if (fortifiable().contains(name))
            plain << name;
        static const QRegularExpression chk(QStringLiteral("^__(\\w+)_chk$"));
        const QRegularExpressionMatch m = chk.match(name);
        if (m.hasMatch() && fortifiable().contains(m.captured(1)))
            checked = true;
    }
    plain.sort();
    if (!fortifiedCalls) {
        QCOMPARE(plain, QStringList{QStringLiteral("fread")});
        return;
    }
    QVERIFY2(checked || plain.isEmpty(), qPrintable(QStringLiteral("only unfortified calls: ") + plain.join(QLatin1Char(' '))));
}

QTEST_APPLESS_MAIN(HardeningTest)
#include "tst_hardening.moc"
