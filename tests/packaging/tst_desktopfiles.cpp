// The whole build installed into a temporary prefix: the udev rule, the menu
// entry, the icons, the AppStream metainfo, the manual pages and the program
// folder with its utils link are where the desktop and the package expect
// them, and the freedesktop validators accept them.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

class DesktopFilesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void udevRule();
    void desktopEntry();
    void desktopEntryValidates();
    void icons_data();
    void icons();
    void metainfo();
    void metainfoValidates();
    void manualPages_data();
    void manualPages();
    void programFolder();
    void packageInstall();
    void copyright();

private:
    struct Result {
        int code = -1;
        QByteArray out;
        QByteArray err;
    };
    static Result run(const QString &program, const QStringList &args,
                      const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    static QString tool(const char *name);
    QString installed(const QString &relative) const { return prefix.filePath(relative); }
    QString desktopFile() const
    {
        return installed(QStringLiteral(DATADIR "/applications/" APP_ID ".desktop"));
    }
    QString metainfoFile() const { return installed(QStringLiteral(DATADIR "/metainfo/" APP_ID ".metainfo.xml")); }

    // Deleted with its contents when the test object is destroyed.
    QTemporaryDir prefix;
};

DesktopFilesTest::Result DesktopFilesTest::run(const QString &program, const QStringList &args,
                                               const QProcessEnvironment &env)
{
    Result r;
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The validators are installed by tools/install-deps; a missing one is a
// broken set-up, not a reason to skip.
QString DesktopFilesTest::tool(const char *name)
{
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (path.isEmpty())
        qWarning("%s not found (tools/install-deps installs it)", name);
    return path;
}

void DesktopFilesTest::initTestCase()
{
    QVERIFY(prefix.isValid());
    const Result r = run(QStringLiteral(CMAKE_COMMAND),
                         {QStringLiteral("--install"), QStringLiteral(BUILD_DIR), QStringLiteral("--prefix"), prefix.path()});
    QVERIFY2(r.code == 0, r.err.constData());
}

void DesktopFilesTest::udevRule()
{
    const QDir dir(installed(QStringLiteral(UDEV_RULES_DIR)));
    const QStringList rules = dir.entryList({QStringLiteral("*.rules")}, QDir::Files);
    // QCOMPARE leaves the slot on a mismatch, so first() below never runs on an empty list.
    QCOMPARE(rules.size(), 1);
    const QString name = rules.first();

    // uaccess is applied by 73-seat-late.rules: the tag must be set before.
    const QRegularExpressionMatch number = QRegularExpression(QStringLiteral("^(\\d\\d)-")).match(name);
    // Two digits and a dash are required: "70-name.rules" captures 70 and passes, while
    // "7-name.rules" does not match.
    QVERIFY2(number.hasMatch(), qPrintable(name));
    QVERIFY2(number.captured(1).toInt() < 73, qPrintable(name));

    QFile file(dir.filePath(name));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));

    // Every identity the program opens or watches; sysfs spells them in
    // lower case, so an upper-case rule would never match.
    QSet<QString> tagged;
    // Jump targets and labels are gathered over the whole file and compared at the end, since a
    // GOTO stands before its LABEL.
    QSet<QString> gotos, labels;
    // The classes accept only lower-case hex digits, and the vendor must come directly before the
    // product on the same line.
    const QRegularExpression idRe(QStringLiteral("ATTR\\{idVendor\\}==\"([0-9a-f]{4})\",\\s*ATTR\\{idProduct\\}==\"([0-9a-f]{4})\""));
    const QRegularExpression gotoRe(QStringLiteral("GOTO=\"([^\"]+)\""));
    const QRegularExpression labelRe(QStringLiteral("^LABEL=\"([^\"]+)\"$"));
    bool usbOnly = false;
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Matching without regard to case lets a differently spelled idVendor line in, so that it
        // fails on the strict pattern instead of being passed over.
        if (line.contains(QLatin1String("idVendor"), Qt::CaseInsensitive)) {
            const QRegularExpressionMatch m = idRe.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("TAG+=\"uaccess\"")), qPrintable(line));
            QVERIFY2(usbOnly, "identity lines must come after the USB device filter");
            tagged.insert(m.captured(1) + QLatin1Char(':') + m.captured(2));
        }
        // Compared as a whole line, so another spacing or label name leaves usbOnly false and the
        // next identity line fails.
        if (line == QLatin1String("SUBSYSTEM!=\"usb\", GOTO=\"kitemanager_end\""))
            usbOnly = true;
        for (auto it = gotoRe.globalMatch(line); it.hasNext();)
            gotos.insert(it.next().captured(1));
        const QRegularExpressionMatch label = labelRe.match(line);
        if (label.hasMatch())
            labels.insert(label.captured(1));
    }
    // Equality of sets: an identity too many fails like a missing one, while a repeated one is not
    // noticed.
    QCOMPARE(tagged, (QSet<QString>{QStringLiteral("03eb:2fde"), QStringLiteral("22ca:1111"), QStringLiteral("04b4:00f9")}));
    // Each GOTO needs its LABEL, and a LABEL that nothing jumps to fails as well.
    QCOMPARE(gotos, labels);
}

void DesktopFilesTest::desktopEntry()
{
    QVERIFY(QFileInfo::exists(desktopFile()));
    QSettings entry(desktopFile(), QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
    QCOMPARE(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("Lumetra Manager"));
    // The command and the icon the entry names are the ones installed.
    const QString exec = entry.value(QStringLiteral("Exec")).toString();
    // The whole Exec value is taken as a file name, so adding an argument or a field code such as
    // %U would fail here.
    QVERIFY2(QFileInfo(installed(QStringLiteral(BINDIR "/") + exec)).isExecutable(), qPrintable(exec));
    QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral(APP_ID));
    // X11 windows of a Qt program carry the program name as their class.
    QCOMPARE(entry.value(QStringLiteral("StartupWMClass")).toString(), QStringLiteral("KiteManager"));
}

void DesktopFilesTest::desktopEntryValidates()
{
    const QString validator = tool("desktop-file-validate");
    QVERIFY(!validator.isEmpty());
    const Result r = run(validator, {desktopFile()});
    // Standard output must be empty as well, so a remark printed with exit code 0 still fails.
    QVERIFY2(r.code == 0 && r.out.isEmpty(), (r.out + r.err).constData());
}

void DesktopFilesTest::icons_data()
{
    QTest::addColumn<int>("size");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::newRow(qPrintable(QString::number(size))) << size;
}

void DesktopFilesTest::icons()
{
    QFETCH(int, size);
    // One arg() call replaces both %1 markers: 48 gives 48x48.
    const QString path = installed(QStringLiteral(DATADIR "/icons/hicolor/%1x%1/apps/" APP_ID ".png").arg(size));
    QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), QSize(size, size));
    // Has to be asked before the conversion below, as Format_ARGB32 has an alpha channel whatever
    // the file held.
    QVERIFY(image.hasAlphaChannel());
    // The kite: transparent corners, its blue quarters left and right of the centre.
    image = image.convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(size - 1, size - 1)), 0);
    // The sample points scale with the icon: size 16 gives (5,6) and (11,10), size 256 gives
    // (65,96) and (191,160).
    for (const QPoint &p : {QPoint(size / 4 + 1, size / 2 - size / 8), QPoint(size * 3 / 4 - 1, size / 2 + size / 8)}) {
        const QRgb c = image.pixel(p);
        // Fully opaque, and blue ahead of red by more than 60: with red at 40, blue must be at
        // least 101.
        QVERIFY2(qAlpha(c) == 255 && qBlue(c) > qRed(c) + 60, qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
    }
}

void DesktopFilesTest::metainfo()
{
    QFile file(metainfoFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString xml = QString::fromUtf8(file.readAll());
    QVERIFY(xml.contains(QLatin1String("<id>" APP_ID "</id>")));
    QVERIFY(xml.contains(QLatin1String("<launchable type=\"desktop-id\">" APP_ID ".desktop</launchable>")));
    // The tag is left open after the version, so further attributes may follow.
    QVERIFY2(xml.contains(QLatin1String("<release version=\"" VERSION "\"")), "the release of this build");
    // A leftover @NAME@ template placeholder would show up as this character; any other @ in the
    // text fails too.
    QVERIFY(!xml.contains(QLatin1Char('@')));
    // The hardware it is for, so software centres can offer it for the device.
    for (const char *alias : {"usb:v03EBp2FDEd*", "usb:v22CAp1111d*", "usb:v04B4p00F9d*"})
        QVERIFY2(xml.contains(QLatin1String("<modalias>") + QLatin1String(alias) + QLatin1String("</modalias>")), alias);
}

void DesktopFilesTest::metainfoValidates()
{
    const QString validator = tool("appstreamcli");
    QVERIFY(!validator.isEmpty());
    // With --no-net the result does not depend on the network.
    const Result r = run(validator, {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfoFile()});
    QVERIFY2(r.code == 0, (r.out + r.err).constData());
}

void DesktopFilesTest::manualPages_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");  // one the program's --help names
    QTest::newRow("KiteManager") << QStringLiteral("KiteManager") << QStringLiteral("log-file");
    QTest::newRow("kitectl") << QStringLiteral("kitectl") << QStringLiteral("only");
    QTest::newRow("kitepkg") << QStringLiteral("kitepkg") << QStringLiteral("passphrase");
    QTest::newRow("kitelut") << QStringLiteral("kitelut") << QStringLiteral("verbose");
    QTest::newRow("nvkite-info") << QStringLiteral("nvkite-info") << QStringLiteral("update-mac");
}

void DesktopFilesTest::manualPages()
{
    QFETCH(QString, program);
    QFETCH(QString, option);
    QVERIFY(QFileInfo(installed(QStringLiteral(BINDIR "/") + program)).isExecutable());
    const QString page = installed(QStringLiteral(MANDIR "/man1/%1.1.gz").arg(program));
    const Result r = run(QStringLiteral("gzip"), {QStringLiteral("-dc"), page});
    QVERIFY2(r.code == 0, qPrintable(page));
    const QString text = QString::fromUtf8(r.out);
    QVERIFY(text.contains(QStringLiteral(".TH %1 \"1\"").arg(program.toUpper())));
    QVERIFY(text.contains(QLatin1String(".SH NAME\n") + program + QLatin1String(" \\-")));
    // Made from the program's own help, not from a stale copy.
    QVERIFY2(QString(text).replace(QLatin1String("\\-"), QLatin1String("-")).contains(option), qPrintable(option));
    QVERIFY(text.contains(QLatin1String(".SH \"SEE ALSO\"")));

    // Every installed program names its release, without a display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A package's programs find the library in the system's folder, without a
    // search path of their own; here it is in the temporary prefix.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), installed(QStringLiteral(LIBDIR)));
    const Result version = run(installed(QStringLiteral(BINDIR "/") + program), {QStringLiteral("--version")}, env);
    QCOMPARE(version.code, 0);
    QCOMPARE(QString::fromUtf8(version.out), program + QStringLiteral(" " VERSION "\n"));
}

void DesktopFilesTest::programFolder()
{
    const QFileInfo link(installed(QStringLiteral(BINDIR "/KiteManager")));
    QVERIFY(link.isSymLink());
    // Relative, so the installed tree works under any prefix and in the package.
    const std::filesystem::path raw = std::filesystem::read_symlink(link.filePath().toStdString());
    QVERIFY2(raw.is_relative(), raw.c_str());
    // symLinkTarget() returns an absolute path, which is why the relative form was read through
    // std::filesystem above.
    const QString target = QFile::symLinkTarget(link.filePath());
    const QString program = installed(QStringLiteral(PROGRAM_DIR "/KiteManager"));
    // Canonical paths remove ".." and links, so only the file reached counts. They are empty for a
    // missing file, which the executable check below rules out.
    QCOMPARE(QFileInfo(target).canonicalFilePath(), QFileInfo(program).canonicalFilePath());
    QVERIFY(QFileInfo(program).isExecutable());
    QVERIFY(!QFileInfo(program).isSymLink());

    // The program runs the DFU tool from "utils" next to its real path.
    const QFileInfo dfu(QFileInfo(program).absolutePath() + QStringLiteral("/utils/dfu-programmer"));
    QVERIFY(dfu.isSymLink());
    // Only the link's target text is compared; the tool itself need not be present on the test
    // machine.
    QCOMPARE(dfu.symLinkTarget(), QStringLiteral(DFU_PROGRAMMER_PATH));
    QVERIFY(!QFileInfo::exists(installed(QStringLiteral(BINDIR "/utils"))));
}

// Installed as a package is (prefix /usr, staged under DESTDIR): the links
// stay inside the staged tree, relative, as a package's links must be.
void DesktopFilesTest::packageInstall()
{
    QTemporaryDir stage;
    QVERIFY(stage.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), stage.path());
    const Result r = run(QStringLiteral(CMAKE_COMMAND),
                         {QStringLiteral("--install"), QStringLiteral(BUILD_DIR), QStringLiteral("--prefix"),
                          QStringLiteral("/usr")},
                         env);
    QVERIFY2(r.code == 0, r.err.constData());
    const QString utils = stage.filePath(QStringLiteral("usr/" PROGRAM_DIR "/utils"));
    for (const QString &link : {utils + QStringLiteral("/dfu-programmer"), stage.filePath(QStringLiteral("usr/" BINDIR "/KiteManager"))}) {
        QVERIFY2(QFileInfo(link).isSymLink(), qPrintable(link));
        const std::filesystem::path raw = std::filesystem::read_symlink(link.toStdString());
        QVERIFY2(raw.is_relative(), raw.c_str());
    }
    // The tool's link leads to its place under the same /usr.
    const QString dfu = QFileInfo(utils + QStringLiteral("/dfu-programmer")).symLinkTarget();
    QCOMPARE(QDir::cleanPath(dfu), QDir::cleanPath(stage.path() + QStringLiteral(DFU_PROGRAMMER_PATH)));
}

void DesktopFilesTest::copyright()
{
    QFile file(installed(QStringLiteral(DATADIR "/doc/kitemanager/copyright")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Only the opening words are fixed, the rest of the text may change.
    QVERIFY(file.readAll().startsWith("Lumetra Manager (KiteManager)"));
}

QTEST_MAIN(DesktopFilesTest)
#include "tst_desktopfiles.moc"
