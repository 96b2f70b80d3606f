// The default LUT set as built: each file carries the chain it claims, reads
// with the program's reader and survives the device's word format.
#include <QtTest>

#include "defaultluts.h"
#include "lutreader.h"

#include <OpenColorIO/OpenColorIO.h>

#include <array>
#include <cmath>
#include <vector>

namespace OCIO = OCIO_NAMESPACE;

namespace {

using Rgb = std::array<double, 3>;

// A .cube file's grid as written.
struct FileCube
{
    // Points along one edge. It stays 0 until a LUT_3D_SIZE line is read, so a file without one
    // fails the size check in read().
    int n = 0;
    std::vector<Rgb> values;  // file order: red fastest
    // The same values as floats in the baking code's grid type, kept so that apply() can use its
    // interpolation.
    defaultluts::LutGrid grid;
    // Empty after a good read. Callers check it before using the values, which may be incomplete
    // otherwise.
    QString error;

    // Parses the text on its own, apart from the program's reader, so that a mistake in that
    // reader cannot hide itself. Failures come back in the error field because the QtTest check
    // macros return without a value and cannot be used here.
    static FileCube read(const QString &path)
    {
        FileCube c;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            c.error = QStringLiteral("cannot open %1").arg(path);
            return c;
        }
        for (const QByteArray &raw : f.readAll().split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.startsWith("LUT_3D_SIZE")) {
                // Skips the 11 characters of the keyword; a size that is not a number becomes 0
                // and is refused below.
                c.n = line.mid(11).trimmed().toInt();
                continue;
            }
            // Titles, comments and other keywords start with none of these characters and are
            // passed over. The empty test comes first because line[0] needs a character to look
            // at.
            if (line.isEmpty() || !(QChar(line[0]).isDigit() || line[0] == '-' || line[0] == '.'))
                continue;
            const QList<QByteArray> parts = line.split(' ');
            // A row is exactly three numbers with single spaces between them; a double space would
            // give an empty fourth part and count as a bad line.
            bool ok = parts.size() == 3;
            Rgb rgb{};
            for (int i = 0; ok && i < 3; ++i)
                rgb[i] = parts[i].toDouble(&ok);
            if (!ok) {
                c.error = QStringLiteral("bad line %1").arg(QString::fromLatin1(line));
                return c;
            }
            c.values.push_back(rgb);
        }
        // A 33-point cube needs 33 * 33 * 33 = 35937 rows. The check also guards the index
        // arithmetic below and in at(), which has no range check of its own.
        if (c.n < 2 || int(c.values.size()) != c.n * c.n * c.n) {
            c.error = QStringLiteral("%1 entries for size %2").arg(c.values.size()).arg(c.n);
            return c;
        }
        c.grid.n = c.n;
        c.grid.v.resize(c.values.size());
        for (size_t k = 0; k < c.values.size(); ++k) {
            // Takes the file position apart with red running fastest. For n = 33, k = 1123 gives r
            // = 1123 % 33 = 1, g = 34 % 33 = 1 and b = 1123 / 1089 = 1.
            const int r = int(k % c.n), g = int(k / c.n % c.n), b = int(k / (size_t(c.n) * c.n));
            c.grid.at(r, g, b) = {float(c.values[k][0]), float(c.values[k][1]), float(c.values[k][2])};
        }
        return c;
    }

    // The inverse of the split in read(): (1, 1, 1) at 33 points is (33 + 1) * 33 + 1 = 1123.
    // Indexes must lie in 0 to n - 1.
    const Rgb &at(int r, int g, int b) const { return values[(size_t(b) * n + g) * n + r]; }

    // Through the file as a receiver interpolates it.
    Rgb apply(const Rgb &in) const
    {
        const defaultluts::Rgb out = grid.apply({float(in[0]), float(in[1]), float(in[2])});
        return {out[0], out[1], out[2]};
    }
};

// The references are made here from the built-in transforms' names, not
// with the baking code.
OCIO::ConstCPUProcessorRcPtr processor(const QStringList &styles, bool inverse = false)
{
    // The group applies its transforms in the order they are appended, so the list's order is the
    // chain's order. A raw config is enough, since built-in transforms refer to no colour space of
    // a config.
    OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
    for (const QString &style : styles) {
        OCIO::BuiltinTransformRcPtr t = OCIO::BuiltinTransform::Create();
        t->setStyle(style.toLatin1().constData());
        if (inverse)
            t->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
        group->appendTransform(t);
    }
    return OCIO::Config::CreateRaw()->getProcessor(group)->getDefaultCPUProcessor();
}

Rgb through(const OCIO::ConstCPUProcessorRcPtr &p, const Rgb &in)
{
    // applyRGB overwrites the floats it is given, so the input is copied first.
    float f[3] = {float(in[0]), float(in[1]), float(in[2])};
    p->applyRGB(f);
    return {f[0], f[1], f[2]};
}

// The order matters: the rendering ends in CIE XYZ, which the second step turns into display code.
const QStringList Output = {QStringLiteral("ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0"),
                            QStringLiteral("DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709")};

// Canon gives its curves on the video level; the presets take 10-bit code / 1023.
double fromVideoLevel(double level)
{
    // Level 0 lands on code 64 and level 1 on code 940, so the results run from about 0.063 to
    // 0.919.
    return (64.0 + 876.0 * level) / 1023.0;
}

// The largest error of the three channels, so one bad channel cannot be averaged away by two good
// ones.
double maxDifference(const Rgb &a, const Rgb &b)
{
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

QString text(const Rgb &v)
{
    return QString::asprintf("(%.5f %.5f %.5f)", v[0], v[1], v[2]);
}

// Display code: a 33-point grid's interpolation near grey stays within a
// few tenths of a 10-bit step (measured: at most 0.0004).
constexpr double kGreyTolerance = 2.0 / 1023;

QString lutFolder()
{
    // Read from the environment on each call; initTestCase() makes sure it names a folder before
    // any other test builds a path from it.
    return qEnvironmentVariable("KITE_DEFAULT_LUTS");
}

} // namespace

class TestDefaultLuts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void theSetAsBuilt();
    void bakedAgainIsTheSame();
    void chain_data();
    void chain();
    void neutralStaysNeutralAndRises();
    void readsAndPacksWithinTenBits_data();
    void readsAndPacksWithinTenBits();
    void identitySurvivesTheDeviceFormat();
};

void TestDefaultLuts::initTestCase()
{
    // QtTest skips the remaining tests when initTestCase() fails, so a missing folder gives this
    // one message instead of a failure per file.
    QVERIFY2(QFileInfo(lutFolder()).isDir(), "KITE_DEFAULT_LUTS does not name the built set");
}

// Name order is preset order: the identity first, no more than the flash takes.
void TestDefaultLuts::theSetAsBuilt()
{
    const QStringList files = QDir(lutFolder()).entryList(QDir::Files, QDir::Name);
    QStringList expected;
    for (const defaultluts::LutRecipe &r : defaultluts::recipes())
        expected << QString::fromLatin1(r.file);
    // Compares whole lists, so a stray file, a missing one or a recipe listed out of name order
    // all fail.
    QCOMPARE(files, expected);
    QVERIFY(files.size() <= 16);
    QCOMPARE(files.first(), QStringLiteral("00_Rec709.cube"));
    // The limit counts UTF-8 bytes of the name before its first dot; "10_Venice_SG3Cin" uses all
    // 16.
    for (const QString &f : files)
        QVERIFY2(f.section(QLatin1Char('.'), 0, 0).toUtf8().size() <= 16, qPrintable(f));
}

void TestDefaultLuts::bakedAgainIsTheSame()
{
    for (const defaultluts::LutRecipe &r : defaultluts::recipes()) {
        QFile f(lutFolder() + QLatin1Char('/') + QLatin1String(r.file));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Compares byte for byte, so baking has to be repeatable, and the set has to be built
        // again after a change to a recipe or to the text format.
        QVERIFY2(f.readAll() == defaultluts::bakeCube(r), r.file);
    }
}

void TestDefaultLuts::chain_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("camera");   // built-in camera transform, empty: identity
    // The identity row's -1 is never fed to a cube: chain() uses the display code of grey when
    // there is no camera.
    QTest::addColumn<double>("greyCode");  // the maker's code value for 18 % grey
    QTest::addColumn<bool>("videoLevel");
    // The curve has 300 codes per decade below white at 685, with an offset that puts linear 0 at
    // 685 - 590 = 95. For 0.18 the logarithm's argument is about 0.1889, giving code 467.8, or
    // 0.457 of 1023.
    const double logFilm = (685.0 + 300.0 * std::log10(0.18 * (1 - std::pow(10.0, -590.0 / 300)) + std::pow(10.0, -590.0 / 300))) / 1023;
    QTest::newRow("identity") << "00_Rec709.cube" << QString() << -1.0 << false;
    // ARRI: LogC (v3) at EI 800, 18 % grey at 0.391.
    QTest::newRow("ARRI LogC3") << "01_ARRI_LogC3.cube" << "ARRI_ALEXA-LOGC-EI800-AWG_to_ACES2065-1" << 0.391 << false;
    // Canon Log 2 and 3: Canon's curves at 18 % grey (0.2 of 90 % white), on the video level.
    QTest::newRow("Canon Log 2") << "02_Canon_CLog2.cube" << "CANON_CLOG2-CGAMUT_to_ACES2065-1"
                                 << fromVideoLevel(0.24136077 * std::log10(87.09937546 * 0.2 + 1) + 0.092864125) << true;
    // The curve gives about 0.3434 here, which the video level turns into (64 + 300.8) / 1023,
    // about 0.3566.
    QTest::newRow("Canon Log 3") << "03_Canon_CLog3.cube" << "CANON_CLOG3-CGAMUT_to_ACES2065-1"
                                 << fromVideoLevel(0.36726845 * std::log10(14.98325 * 0.2 + 1) + 0.12240537) << true;
    // Panasonic: V-Log 18 % grey at 10-bit code 433.
    QTest::newRow("Panasonic V-Log") << "04_Pana_VLog.cube" << "PANASONIC_VLOG-VGAMUT_to_ACES2065-1" << 433.0 / 1023 << false;
    // RED: Log3G10 puts 18 % grey at 1/3; REDLogFilm is Cineon's curve (black 95, white 685).
    QTest::newRow("RED Log3G10") << "05_RED_Log3G10.cube" << "RED_LOG3G10-RWG_to_ACES2065-1" << 1.0 / 3 << false;
    QTest::newRow("RED LogFilm") << "06_RED_LogFilm.cube" << "RED_REDLOGFILM-RWG_to_ACES2065-1" << logFilm << false;
    // Sony: S-Log3 18 % grey at 10-bit code 420, whatever the gamut.
    QTest::newRow("Sony S-Gamut3") << "07_Sony_SGamut3.cube" << "SONY_SLOG3-SGAMUT3_to_ACES2065-1" << 420.0 / 1023 << false;
    // The Sony rows share one grey code, and a neutral input hardly tells gamuts apart. Mixed-up
    // gamuts are caught by the coloured grid points that chain() compares.
    QTest::newRow("Sony S-Gamut3.Cine") << "08_Sony_SG3Cine.cube" << "SONY_SLOG3-SGAMUT3.CINE_to_ACES2065-1" << 420.0 / 1023
                                        << false;
    QTest::newRow("Venice S-Gamut3") << "09_Venice_SG3.cube" << "SONY_SLOG3-SGAMUT3-VENICE_to_ACES2065-1" << 420.0 / 1023
                                     << false;
    QTest::newRow("Venice S-Gamut3.Cine") << "10_Venice_SG3Cin.cube" << "SONY_SLOG3-SGAMUT3.CINE-VENICE_to_ACES2065-1"
                                          << 420.0 / 1023 << false;
}

// The maker's grey through the file shows as 18 % grey in linear ACES through
// the output transform, and the file's grid is the named chain.
void TestDefaultLuts::chain()
{
    QFETCH(QString, file);
    QFETCH(QString, camera);
    QFETCH(double, greyCode);
    QFETCH(bool, videoLevel);
    const FileCube cube = FileCube::read(lutFolder() + QLatin1Char('/') + file);
    QVERIFY2(cube.error.isEmpty(), qPrintable(cube.error));
    const OCIO::ConstCPUProcessorRcPtr output = processor(Output);
    const Rgb grey = through(output, {0.18, 0.18, 0.18});
    // Checks the reference itself first, so that a changed output transform shows up here and not
    // as an error of every cube.
    QVERIFY(std::abs(grey[0] - 0.3895) < 0.0005);

    // The identity has no camera code for grey, so it gets the display code and has to return it
    // unchanged.
    const Rgb in = camera.isEmpty() ? grey : Rgb{greyCode, greyCode, greyCode};
    const Rgb shown = cube.apply(in);
    qInfo("%s: grey %.6f gives %s (expected %.6f)", qPrintable(file), in[0], qPrintable(text(shown)), grey[0]);
    QVERIFY2(maxDifference(shown, grey) < kGreyTolerance, qPrintable(text(shown)));

    // Grid points (no interpolation) against the chain made here from the
    // row's names: a wrong camera, gamut, rendering or range shows at once.
    OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
    // Undoes fromVideoLevel(): x * 1023 / 876 - 64 / 876 takes 64 / 1023 to 0 and 940 / 1023 to 1.
    // It has to be appended before the camera transform, which expects the curve's own level.
    if (videoLevel) {
        const double m[16] = {1023.0 / 876, 0, 0, 0, 0, 1023.0 / 876, 0, 0, 0, 0, 1023.0 / 876, 0, 0, 0, 0, 1};
        const double o[4] = {-64.0 / 876, -64.0 / 876, -64.0 / 876, 0};
        OCIO::MatrixTransformRcPtr level = OCIO::MatrixTransform::Create();
        level->setMatrix(m);
        level->setOffset(o);
        group->appendTransform(level);
    }
    // For the identity the list is empty, so the group stays empty and passes its input through.
    for (const QString &style : camera.isEmpty() ? QStringList() : QStringList{camera} + Output) {
        OCIO::BuiltinTransformRcPtr t = OCIO::BuiltinTransform::Create();
        t->setStyle(style.toLatin1().constData());
        group->appendTransform(t);
    }
    const OCIO::ConstCPUProcessorRcPtr whole = OCIO::Config::CreateRaw()->getProcessor(group)->getDefaultCPUProcessor();
    double worst = 0;
    // Every fourth point keeps the run short. At 33 points that is 0, 4, ... 32, or 9 * 9 * 9 =
    // 729 points, with both ends of each axis included.
    for (int r = 0; r < cube.n; r += 4) {
        for (int g = 0; g < cube.n; g += 4) {
            for (int b = 0; b < cube.n; b += 4) {
                const double d = cube.n - 1;
                Rgb expected = through(whole, {r / d, g / d, b / d});
                // Saturated inputs can take the chain outside 0 to 1, while the file's values are
                // held within it, so the expectation is clipped too.
                for (double &c : expected)
                    c = std::clamp(c, 0.0, 1.0);
                const double off = maxDifference(cube.at(r, g, b), expected);
                worst = std::max(worst, off);
                // No interpolation takes part, so the tolerance leaves room only for float and
                // text rounding, far less than the grey check above allows.
                QVERIFY2(off < 1e-5, qPrintable(QStringLiteral("(%1 %2 %3) gives %4, expected %5")
                                                     .arg(r).arg(g).arg(b).arg(text(cube.at(r, g, b)), text(expected))));
            }
        }
    }
    qInfo("%s: grid points within %.2g of the chain", qPrintable(file), worst);
}

void TestDefaultLuts::neutralStaysNeutralAndRises()
{
    for (const defaultluts::LutRecipe &r : defaultluts::recipes()) {
        const FileCube cube = FileCube::read(lutFolder() + QLatin1Char('/') + QLatin1String(r.file));
        QVERIFY2(cube.error.isEmpty(), qPrintable(cube.error));
        for (const Rgb &v : cube.values) {
            for (double c : v)
                QVERIFY2(std::isfinite(c) && c >= 0 && c <= 1, r.file);
        }
        // Starts below any valid value so that the first point passes.
        double previous = -1;
        for (int i = 0; i < cube.n; ++i) {
            const Rgb &v = cube.at(i, i, i);
            // Compares each channel with red, so a tint along the grey axis fails even where the
            // brightness is right.
            QVERIFY2(maxDifference(v, {v[0], v[0], v[0]}) < 2e-5, qPrintable(QStringLiteral("%1 at %2: %3").arg(r.file).arg(i).arg(text(v))));
            // Equal neighbours are allowed because the ends may be clipped flat; the check around
            // the middle below rules out a cube that is flat throughout.
            QVERIFY2(v[0] >= previous, qPrintable(QStringLiteral("%1 falls at %2").arg(r.file).arg(i)));
            previous = v[0];
        }
        // From near black to near white, and rising through the middle.
        QVERIFY2(cube.at(0, 0, 0)[0] < 0.02 && cube.at(cube.n - 1, cube.n - 1, cube.n - 1)[0] > 0.85, r.file);
        // At 33 points the middle is 16, so points 15 and 17 are compared.
        const int mid = cube.n / 2;
        QVERIFY2(cube.at(mid + 1, mid + 1, mid + 1)[0] > cube.at(mid - 1, mid - 1, mid - 1)[0] + 0.02, r.file);
    }
}

void TestDefaultLuts::readsAndPacksWithinTenBits_data()
{
    // Each h - 1 has to divide the file's n - 1, or the device points fall between file points.
    // For a 33-point file, 17, 33 and 9 give steps of 2, 1 and 4.
    QTest::addColumn<int>("h");
    QTest::newRow("17 points (the store's default)") << 17;
    QTest::newRow("33 points (the file's own)") << 33;
    QTest::newRow("9 points") << 9;
}

// The reader's words hold every grid value of the file to less than one
// 10-bit step (the device grid's points are points of the file's grid).
void TestDefaultLuts::readsAndPacksWithinTenBits()
{
    QFETCH(int, h);
    for (const defaultluts::LutRecipe &r : defaultluts::recipes()) {
        const QString path = lutFolder() + QLatin1Char('/') + QLatin1String(r.file);
        const FileCube cube = FileCube::read(path);
        QVERIFY2(cube.error.isEmpty(), qPrintable(cube.error));
        std::vector<uint8_t> words(kLutOutputCapacity);
        uint8_t n = 0;
        int bytes = 0;
        QStringList log;
        // The reader's log lines are gathered so that a refusal shows its reason in the failure
        // message.
        QVERIFY2(loadLutFile(path, uint8_t(h), n, bytes, words.data(), [&log](const QString &l) { log << l; }),
                 qPrintable(log.join(QString())));
        QCOMPARE(int(n), cube.n);
        // Four bytes per point: 17 points per edge make 4913 words, or 19652 bytes.
        QCOMPARE(bytes, h * h * h * 4);
        const int step = (cube.n - 1) / (h - 1);
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < h; ++j) {
                for (int k = 0; k < h; ++k) {
                    // Red is the slowest index in the packed words, the reverse of the file's
                    // order, so i is multiplied by h twice.
                    const uint8_t *p = &words[size_t((i * h + j) * h + k) * 4];
                    // The words are stored high byte first: two zero bits, then ten bits each of
                    // red, green and blue.
                    const uint32_t w = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
                    QVERIFY(w >> 30 == 0);
                    const Rgb &v = cube.at(i * step, j * step, k * step);
                    const Rgb packed = {((w >> 20) & 1023) / 1023.0, ((w >> 10) & 1023) / 1023.0, (w & 1023) / 1023.0};
                    // The bound is a whole step and not half of one, so a packer that cuts off the
                    // fraction passes as well as one that rounds.
                    QVERIFY2(maxDifference(packed, v) < 1.0 / 1023,
                             qPrintable(QStringLiteral("%1 (%2 %3 %4)").arg(r.file).arg(i).arg(j).arg(k)));
                }
            }
        }
    }
}

// The identity's words at the device grid are the grid's own codes.
void TestDefaultLuts::identitySurvivesTheDeviceFormat()
{
    // At 17 points the reader has to pick points out of the finer file; 33 is the file's own grid.
    for (int h : {17, 33}) {
        std::vector<uint8_t> words(kLutOutputCapacity);
        uint8_t n = 0;
        int bytes = 0;
        QVERIFY(loadLutFile(lutFolder() + QStringLiteral("/00_Rec709.cube"), uint8_t(h), n, bytes, words.data(),
                            [](const QString &) {}));
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < h; ++j) {
                for (int k = 0; k < h; ++k) {
                    // The fraction is cut off, not rounded: for h = 17 and x = 1, 1023 / 16 =
                    // 63.94 becomes 63. The exact comparison below therefore pins the reader to
                    // truncation and to this order of operations.
                    auto code = [h](int x) { return uint32_t(double(x) / (h - 1) * 1023); };
                    const uint32_t expected = code(i) << 20 | code(j) << 10 | code(k);
                    const uint8_t *p = &words[size_t((i * h + j) * h + k) * 4];
                    const uint32_t w = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
                    QCOMPARE(w, expected);
                }
            }
        }
    }
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestDefaultLuts)
#include "tst_defaultluts.moc"
