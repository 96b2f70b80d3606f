// The shared library exports exactly what its header declares, under a
// versioned soname.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

class SymbolsTest : public QObject {
    Q_OBJECT
private slots:
    void exportsMatchHeader();
    void versionedSoname();
    void packageSymbolsMatchHeader();
};

// Gives an empty string when the program can't start, runs past 30 s, crashes or exits non-zero,
// so callers must treat empty output as failure.
static QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

static QStringList headerExports()
{
    QFile f(QStringLiteral(NV_KITE_HEADER));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    QStringList names;
    // Each exported declaration runs from the marker to its semicolon; the
    // name is the identifier before the parameter list or array bounds.
    static const QRegularExpression decl(QStringLiteral("NV_KITE_EXPORT\\s([^;]*);"));
    // Takes the first identifier directly followed by a parenthesis, a bracket or the end: in "int
    // f(int a)" the word int is passed over and f is captured.
    static const QRegularExpression name(QStringLiteral("(\\w+)\\s*(\\(|\\[|$)"));
    for (auto it = decl.globalMatch(text); it.hasNext();) {
        const QString d = it.next().captured(1);
        if (d.startsWith(QLatin1String("__attribute__")))
            continue;  // the marker's own definition
        const auto m = name.match(d);
        if (m.hasMatch())
            names << m.captured(1);
    }
    names.sort();
    return names;
}

void SymbolsTest::exportsMatchHeader()
{
    const QStringList expected = headerExports();
    // A header that can't be opened yields an empty list and fails here, before any comparison.
    QVERIFY(expected.contains(QLatin1String("nv_kite_connect")));
    QVERIFY(expected.contains(QLatin1String("nv_kite_app_buf")));

    const QString out = run(QStringLiteral("nm"),
                            {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral(NV_KITE_LIBRARY)});
    QVERIFY2(!out.isEmpty(), "nm failed");
    QStringList exported;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A defined symbol prints as address, type and name, hence the three parts.
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // AddressSanitizer adds an ODR indicator per exported variable.
        if (parts.size() == 3 && !parts[2].startsWith(QLatin1String("__odr_asan.")))
            exported << parts[2];
    }
    // The comparison depends on order and on repeats, so both lists are sorted and a name declared
    // twice in the header would not match.
    exported.sort();
    QCOMPARE(exported, expected);
}

void SymbolsTest::versionedSoname()
{
    const QString out = run(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(NV_KITE_LIBRARY)});
    static const QRegularExpression soname(QStringLiteral("\\(SONAME\\)\\s+Library soname: \\[([^\\]]+)\\]"));
    const auto m = soname.match(out);
    QVERIFY2(m.hasMatch(), qPrintable(out));
    QCOMPARE(m.captured(1), QStringLiteral("libnv_kite.so.1"));
}

// The Debian package's symbols file, against which the package build checks
// the library, names the same interface, under the same soname.
void SymbolsTest::packageSymbolsMatchHeader()
{
    QFile f(QStringLiteral(NV_KITE_SYMBOLS_FILE));
    QVERIFY2(f.open(QIODevice::ReadOnly | QIODevice::Text), NV_KITE_SYMBOLS_FILE);
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.first().startsWith(QLatin1String("libnv_kite.so.1 libnv-kite1 ")), qPrintable(lines.first()));
    QStringList listed;
    static const QRegularExpression entry(QStringLiteral("^ (\\w+)@Base \\S+$"));
    for (const QString &line : lines.mid(1)) {
        if (line.startsWith(QLatin1Char('*')) || line.startsWith(QLatin1Char('#')))
            continue;  // a field or a comment
        const auto m = entry.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        listed << m.captured(1);
    }
    listed.sort();
    QCOMPARE(listed, headerExports());
}

QTEST_APPLESS_MAIN(SymbolsTest)
#include "tst_symbols.moc"
