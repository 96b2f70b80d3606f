/*
 * Tests loadLutFile(), which reads 3D colour tables from several text formats and packs them into
 * 32-bit words for a grid of h points per edge. The test bodies are built as text by small
 * generators, written to a temporary directory and loaded through the fixture, which keeps the log
 * lines, the source size, the byte count and the output buffer. The expected codes are computed
 * here with the same single-precision truncation, then compared word by word. init() refills the
 * shared results with marker values before a test runs, so a refused load can be checked for
 * having left them alone. Failure cases also compare the complete log, so both the wording and the
 * order of messages matter.
 */
#include <QtTest>

#include "lutreader.h"

#include <QTemporaryDir>
#include <vector>

namespace {

struct Rgb
{
    double r, g, b;
};

// Codes of one packed word.
struct Codes
{
    int r, g, b;
    bool operator==(const Codes &o) const { return r == o.r && g == o.g && b == o.b; }
};

// Reads grid point (i, j, k) back from the output: i is the slowest index, k the fastest, four
// bytes per point. For h = 17 the point (1, 0, 0) starts at byte 17 * 17 * 4 = 1156.
Codes wordAt(const std::vector<uint8_t> &out, int h, int i, int j, int k)
{
    const size_t at = ((size_t(i) * h + j) * h + k) * 4;
    // The word is put together byte by byte, most significant first, so the result does not depend
    // on the byte order of the machine running the test.
    const uint32_t w = uint32_t(out[at]) << 24 | uint32_t(out[at + 1]) << 16 | uint32_t(out[at + 2]) << 8 | out[at + 3];
    // Ten bits per component: red in bits 20 to 29, green in 10 to 19, blue in 0 to 9. The top two
    // bits are dropped and so not checked.
    return {int((w >> 20) & 0x3FF), int((w >> 10) & 0x3FF), int(w & 0x3FF)};
}

// Fixed notation with six decimals keeps steps such as 1/64 = 0.015625 exact. Steps of 1/128 get
// rounded, but the 129-point table is sampled only at every eighth point, which is a multiple of
// 1/16.
QByteArray num(double v)
{
    return QByteArray::number(v, 'f', 6);
}

// A .cube body: red fastest.
QByteArray cubeData(int n, const std::function<Rgb(int, int, int)> &f)
{
    QByteArray s;
    // Red is the innermost loop although f takes (r, g, b): the second line of the body is f(1, 0,
    // 0).
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const Rgb v = f(r, g, b);
                s += num(v.r) + ' ' + num(v.g) + ' ' + num(v.b) + '\n';
            }
    return s;
}

// Counted formats: blue fastest.
QByteArray blueFastest(int n, const std::function<QByteArray(int, int, int)> &f)
{
    QByteArray s;
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b)
                s += f(r, g, b) + '\n';
    return s;
}

// Grid coordinate scaled to 0..1. n must be at least 2, since n - 1 is the divisor.
Rgb identity(int n, int r, int g, int b)
{
    return {double(r) / (n - 1), double(g) / (n - 1), double(b) / (n - 1)};
}

// .m3d entries, blue fastest: index, then the three codes of an identity
// with out 2.
QByteArray m3dData(int n)
{
    int index = 0;
    // The counter is captured by reference, which is fine because blueFastest() has made all its
    // calls before it returns. For n = 2 the first two lines are "0 0 0 0" and "1 0 0 1".
    return blueFastest(n, [&](int r, int g, int b) {
        return QByteArray::number(index++) + ' ' + QByteArray::number(r) + ' ' + QByteArray::number(g) + ' '
               + QByteArray::number(b);
    });
}

// Codes come from the single-precision value.
int code(float v)
{
    return int(v * 1023.0f);
}

} // namespace

// Fixture for the loader. Qt Test runs the private slots as tests and pairs each one with the
// _data slot of the same name; write() and load() are no slots, so they are not run as tests.
class TestLutReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void resampledCube_data();
    void resampledCube();
    void interpolatesBetweenCorners();
    void copiedCube();
    void cubeKeywords_data();
    void cubeKeywords();
    void threeDl_data();
    void threeDl();
    void datAndLut_data();
    void datAndLut();
    void m3d_data();
    void m3d();
    void failures_data();
    void failures();
    void hostileLines_data();
    void hostileLines();
    void emptyDeviceSize();

private:
    QString write(const QString &name, const QByteArray &content);
    bool load(const QString &path, int h);

    // Shared by all tests, so a later row that uses the same file name overwrites the earlier
    // file. The directory is removed with the fixture.
    QTemporaryDir m_dir;
    QStringList m_log;
    std::vector<uint8_t> m_out;
    uint8_t m_size = 0;
    int m_bytes = 0;
};

// Qt Test calls this before a test function and again for each of its data rows. The markers are
// values a successful load in these tests does not produce: 0xEE is 238, far above the largest
// table used, and a byte count cannot be negative.
void TestLutReader::init()
{
    m_log.clear();
    m_out.assign(kLutOutputCapacity, 0xEE);
    m_size = 0xEE;
    m_bytes = -7;
}

QString TestLutReader::write(const QString &name, const QByteArray &content)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    // A file that could not be written makes the results meaningless, so the whole run is aborted
    // instead of failing one test.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Runs the loader on the shared members and collects its messages. h is narrowed to eight bits, so
// it has to stay within 0..255. The log is appended to, not cleared: a second load in the same
// test needs init() first.
bool TestLutReader::load(const QString &path, int h)
{
    return loadLutFile(path, uint8_t(h), m_size, m_bytes, m_out.data(),
                       [this](const QString &line) { m_log.append(line); });
}

void TestLutReader::resampledCube_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("h");
    // The pairs cover landing on every second source point (33 to 17), several targets within one
    // source cell (5 to 17), sampling from just two points per edge (2 to 49) and reading the
    // corners alone (17 to 2).
    QTest::newRow("33 to 17") << 33 << 17;
    QTest::newRow("5 to 17") << 5 << 17;
    QTest::newRow("129 to 17") << 129 << 17;
    QTest::newRow("2 to 49") << 2 << 49;
    QTest::newRow("65 to 33") << 65 << 33;
    QTest::newRow("17 to 2") << 17 << 2;
}

void TestLutReader::resampledCube()
{
    // Interpolating a linear table is exact, so each grid point carries its
    // own coordinate; red is the slowest index of the output.
    QFETCH(int, n);
    QFETCH(int, h);
    const QString path = write(QStringLiteral("id%1.cube").arg(n),
                               "TITLE \"identity\"\nLUT_3D_SIZE " + QByteArray::number(n) + "\n"
                                   + cubeData(n, [n](int r, int g, int b) { return identity(n, r, g, b); }));
    QVERIFY(load(path, h));
    // The reported size is that of the source table, while the byte count follows the target grid:
    // 17 * 17 * 17 * 4 = 19652 for h = 17, whatever n is.
    QCOMPARE(int(m_size), n);
    QCOMPARE(m_bytes, h * h * h * 4);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < h; ++j)
            for (int k = 0; k < h; ++k) {
                // The file has red fastest and the output red slowest, so a loader that kept the
                // file order would swap red and blue wherever i and k give different codes.
                const Codes want{code(double(i) / (h - 1)), code(double(j) / (h - 1)), code(double(k) / (h - 1))};
                QVERIFY2(wordAt(m_out, h, i, j, k) == want, qPrintable(QStringLiteral("%1 %2 %3").arg(i).arg(j).arg(k)));
            }
    // The last point sits on the upper edge, where there is no further source point to interpolate
    // towards; it must still give full scale.
    QCOMPARE(wordAt(m_out, h, h - 1, h - 1, h - 1), (Codes{1023, 1023, 1023}));
    QCOMPARE(int(m_out[size_t(m_bytes)]), 0xEE); // nothing past the words
}

void TestLutReader::interpolatesBetweenCorners()
{
    // With two points per edge, the middle of a three-point grid is the
    // mean of the eight corners and an edge middle the mean of two.
    const double corner[2][2][2] = {{{0.0, 0.8}, {0.4, 0.2}}, {{1.0, 0.6}, {0.1, 0.3}}};
    const QString path = write(QStringLiteral("corners.cube"),
                               "LUT_3D_SIZE 2\n" + cubeData(2, [&](int r, int g, int b) {
                                   const double v = corner[r][g][b];
                                   // Three different functions of one value, so that mixed-up
                                   // channels show.
                                   return Rgb{v, 1.0 - v, v / 2};
                               }));
    QVERIFY(load(path, 3));
    double mean = 0;
    for (int r = 0; r < 2; ++r)
        for (int g = 0; g < 2; ++g)
            for (int b = 0; b < 2; ++b)
                mean += corner[r][g][b] / 8;
    // The eight corners add up to 3.4, the mean is 0.425 and the code 434. Tetrahedral
    // interpolation would use only the two ends of the diagonal, (0.0 + 0.3) / 2 = 0.15, so this
    // point tells the two methods apart.
    QCOMPARE(wordAt(m_out, 3, 1, 1, 1).r, code(float(mean)));
    QCOMPARE(wordAt(m_out, 3, 1, 1, 1).g, code(float(1.0 - mean)));
    // Midpoint of the red edge: (0.0 + 1.0) / 2 gives 511. The next check does the same along
    // blue, (0.0 + 0.8) / 2, giving 409.
    QCOMPARE(wordAt(m_out, 3, 1, 0, 0).r, code(float((corner[0][0][0] + corner[1][0][0]) / 2)));
    QCOMPARE(wordAt(m_out, 3, 0, 0, 1).r, code(float((corner[0][0][0] + corner[0][0][1]) / 2)));
    // A target point that coincides with a corner must return it unmixed: 0.1 gives 102.
    QCOMPARE(wordAt(m_out, 3, 2, 2, 0).r, code(float(corner[1][1][0])));
}

void TestLutReader::copiedCube()
{
    // Same size: every value is packed as it is, after clamping.
    static const double values[] = {0.0, 0.25, 0.5, 1.0, 1.5, -0.2, 0.999};
    // Codes for the values above, slot by slot: 0.25 * 1023 = 255.75 becomes 255, 1.5 is clamped
    // to 1023, -0.2 to 0, and 0.999 gives 1021.
    static const int codes[] = {0, 255, 511, 1023, 1023, 0, 1021};
    auto pick = [](int r, int g, int b) { return (r * 7 + g * 3 + b) % 7; };
    const QString path = write(QStringLiteral("copy.cube"), "LUT_3D_SIZE 17\n" + cubeData(17, [&](int r, int g, int b) {
                                   const int p = pick(r, g, b);
                                   // The components take neighbouring slots, so p = 1 gives 0.25,
                                   // 0.5 and 1.0, that is codes 255, 511 and 1023.
                                   return Rgb{values[p], values[(p + 1) % 7], values[(p + 2) % 7]};
                               }));
    QVERIFY(load(path, 17));
    QCOMPARE(int(m_size), 17);
    for (int r = 0; r < 17; ++r)
        for (int g = 0; g < 17; ++g)
            for (int b = 0; b < 17; ++b) {
                const int p = pick(r, g, b);
                QCOMPARE(wordAt(m_out, 17, r, g, b), (Codes{codes[p], codes[(p + 1) % 7], codes[(p + 2) % 7]}));
            }
    // The complete log is compared: a plain load without resampling reports nothing but its start.
    QCOMPARE(m_log, QStringList{QStringLiteral("Loading 3D LUT from file %1\n").arg(path)});
}

void TestLutReader::cubeKeywords_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<double>("scale");  // expected value = identity * scale, clamped to 1
    QTest::addColumn<bool>("warning");
    QTest::newRow("plain") << QByteArray() << QByteArray() << 1.0 << false;
    // These 1024 lines look just like 3D entries and stand between the size line and the real
    // data. If they were counted, the table would start with 0.9 instead of 0 and hold far more
    // than its 125 entries.
    QByteArray oneD = "LUT_1D_SIZE 1024\n";
    for (int i = 0; i < 1024; ++i)
        oneD += "0.9 0.9 0.9\n";
    QTest::newRow("1D table skipped") << oneD << QByteArray() << 1.0 << false;
    QTest::newRow("range 0 1") << QByteArray("LUT_3D_INPUT_RANGE 0.0 1.0\n") << QByteArray() << 1.0 << false;
    // Values up to 1 divided by 4.
    QTest::newRow("range 0 4") << QByteArray("LUT_3D_INPUT_RANGE 0 4\n") << QByteArray() << 0.25 << true;
    QTest::newRow("comments and domain") << QByteArray("# made by hand\nTITLE \"t\"\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n\n")
                                         << QByteArray() << 1.0 << false;
    // If the lower-case word were taken as a 1D table header, the first four real entries would be
    // skipped along with it.
    QTest::newRow("keywords are case-sensitive") << QByteArray("lut_1d_size 4\n") << QByteArray() << 1.0 << false;
    QTest::newRow("comments and blank lines among the entries") << QByteArray() << QByteArray("# end\n\n") << 1.0 << false;
}

void TestLutReader::cubeKeywords()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QFETCH(double, scale);
    QFETCH(bool, warning);
    const int n = 5;
    // The size line comes first, so head is read after the size is known and before the first
    // entry.
    QByteArray body = "LUT_3D_SIZE 5\n" + head;
    QByteArray data = cubeData(n, [](int r, int g, int b) { return identity(n, r, g, b); });
    if (!tail.isEmpty())
        data.insert(data.indexOf('\n') + 1, tail);  // between the first entries
    // The tail is placed a second time after the last entry, so both positions are covered by one
    // row.
    body += data + tail;
    // The upper-case extension shows that the format is chosen without regard to case.
    const QString path = write(QStringLiteral("kw.CUBE"), body);
    QVERIFY(load(path, n));
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b) {
                const Rgb v = identity(n, r, g, b);
                // The scale is applied in single precision before truncation. With scale 0.25 the
                // entry 0.25 becomes 0.0625 and gives code 63.
                QCOMPARE(wordAt(m_out, n, r, g, b),
                         (Codes{code(float(v.r) * float(scale)), code(float(v.g) * float(scale)), code(float(v.b) * float(scale))}));
            }
    // Compared with the flag in both directions: the warning must appear for the range 0 to 4 and
    // must be absent in the other rows.
    QCOMPARE(m_log.contains(QStringLiteral("Most probably won't be able to apply this LUT properly due to unusual input range\n")),
             warning);
}

void TestLutReader::threeDl_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("h");
    QTest::newRow("17") << 17 << 17;
    QTest::newRow("65, long mesh line") << 65 << 65 / 2 + 1;
}

void TestLutReader::threeDl()
{
    // 12-bit codes: 0, 2048 and 4095 give 0, 511 and 1022.
    QFETCH(int, n);
    QFETCH(int, h);
    static const int values[3] = {0, 2048, 4095};
    // 2048 gives half scale, but 4095 stays just below full scale: 4095 / 4096 * 1023 = 1022.75,
    // hence 1022 and not 1023.
    static const int codes[3] = {0, 511, 1022};
    QByteArray mesh;
    for (int i = 0; i < n; ++i)
        mesh += QByteArray::number(i * 4095 / (n - 1)) + (i + 1 < n ? " " : "\n");
    // Keeps the purpose of the 65 row: its mesh line is 306 bytes long, so it does not fit a
    // 255-byte line buffer. Changing the mesh numbers must not shorten it below that.
    QVERIFY(n < 65 || mesh.size() > 255);
    // The body has a comment before the mesh line and a line of text after the last entry; neither
    // may stop the load.
    const QByteArray body = "# Flame\n" + mesh + blueFastest(n, [](int r, int g, int b) {
        return QByteArray::number(values[r % 3]) + ' ' + QByteArray::number(values[g % 3]) + ' '
               + QByteArray::number(values[b % 3]);
    }) + "not data\n";
    const QString path = write(QStringLiteral("t.3dl"), body);
    QVERIFY2(load(path, h), qPrintable(m_log.join(QString())));
    QCOMPARE(int(m_size), n);
    QVERIFY(m_log.contains(QStringLiteral("Loading LUT of size %1\n").arg(n)));
    // h = n / 2 + 1 for 65 lands exactly on every second source point.
    const int step = (n - 1) / (h - 1);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < h; ++j)
            for (int k = 0; k < h; ++k)
                QCOMPARE(wordAt(m_out, h, i, j, k), (Codes{codes[(i * step) % 3], codes[(j * step) % 3], codes[(k * step) % 3]}));
}

void TestLutReader::datAndLut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("scaleCode"); // expected R code at (r, g, b) = (1, 0, 0)
    // .dat floats used unchanged; .lut 12-bit integers.
    QByteArray dat = "# comment\n", lut = "header line\n";
    // The bits of i are the coordinates, with blue as the lowest bit and therefore fastest; i = 4
    // is the point (1, 0, 0).
    for (int i = 0; i < 8; ++i) {
        const int r = i >> 2, g = (i >> 1) & 1, b = i & 1;
        // A text line follows each entry. It is passed over here because the remaining entries
        // still make a full cube of 8.
        dat += num(r * 0.5) + ' ' + num(g * 0.25) + ' ' + num(b) + "\nskip me\n";
        lut += QByteArray::number(r * 2048) + ' ' + QByteArray::number(g * 1024) + ' ' + QByteArray::number(b * 4095) + '\n';
    }
    QTest::newRow("dat") << "a.dat" << dat << 511;
    QTest::newRow("lut") << "a.LUT" << lut << 511;
}

void TestLutReader::datAndLut()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(int, scaleCode);
    QVERIFY(load(write(name, body), 2));
    QCOMPARE(int(m_size), 2);
    QCOMPARE(wordAt(m_out, 2, 1, 0, 0).r, scaleCode);
    QCOMPARE(wordAt(m_out, 2, 0, 1, 0).g, 255);
    // Blue 1 is 1.0 in the .dat file and gives 1023, but 4095 in the .lut file, which gives 1022;
    // both are accepted.
    QVERIFY(wordAt(m_out, 2, 0, 0, 1).b >= 1022);
    QCOMPARE(wordAt(m_out, 2, 0, 0, 0), (Codes{0, 0, 0}));
}

void TestLutReader::m3d_data()
{
    QTest::addColumn<QByteArray>("values");
    QTest::addColumn<QVector<int>>("map"); // which integer each component takes; -1: integer 0
    // The map is indexed by output channel. For the order blue green red it is {2, 1, 0}: output
    // red comes from the third integer of the line.
    QTest::newRow("r g b") << QByteArray("values r g b\n") << QVector<int>{0, 1, 2};
    QTest::newRow("b g r") << QByteArray("values blue green red\n") << QVector<int>{2, 1, 0};
    QTest::newRow("no values line") << QByteArray() << QVector<int>{0, 0, 0};
    QTest::newRow("upper case names") << QByteArray("values R G B\n") << QVector<int>{0, 0, 0};
}

void TestLutReader::m3d()
{
    QFETCH(QByteArray, values);
    QFETCH(QVector<int>, map);
    const int n = 33;
    // 35937 is 33 cubed. With "out 1024" the codes run from 0 to 1023, which is why the expected
    // value below divides by 1023.
    QByteArray body = "in 35937\nout 1024\n" + values;
    int index = 0;
    body += blueFastest(n, [&](int r, int g, int b) {
        // The largest codes are 992 and 496, within the declared range. Blue is halved so that the
        // third integer differs from the others at most equal coordinates.
        const int v[3] = {r * 31, g * 31, b * 31 / 2};
        return QByteArray::number(index++) + ' ' + QByteArray::number(v[0]) + ' ' + QByteArray::number(v[1]) + ' '
               + QByteArray::number(v[2]);
    });
    const QString path = write(QStringLiteral("m.mga"), body);
    QVERIFY(load(path, n));
    QCOMPARE(int(m_size), n);
    // Different strides check 9 * 7 * 11 = 693 points instead of all 35937.
    for (int r = 0; r < n; r += 4)
        for (int g = 0; g < n; g += 5)
            for (int b = 0; b < n; b += 3) {
                const int v[3] = {r * 31, g * 31, b * 31 / 2};
                const Codes c = wordAt(m_out, n, r, g, b);
                const int got[3] = {c.r, c.g, c.b};
                for (int ch = 0; ch < 3; ++ch)
                    QCOMPARE(got[ch], code(float(v[map[ch]]) / 1023.0f));
            }
}

// Each row gives a file, a target size and the complete log expected after the loading line.
// Bodies starting with "symlink:" or "sparse:" are instructions to failures(), not file content,
// and an empty name stands for a file that does not exist.
void TestLutReader::failures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("h");
    QTest::addColumn<QStringList>("messages"); // after the loading line; %1 is the path
    const QString format = QStringLiteral("Error in 3D LUT format\n");
    const QByteArray cube2 = cubeData(2, [](int r, int g, int b) { return identity(2, r, g, b); });
    const QByteArray cube3 = cubeData(3, [](int r, int g, int b) { return identity(3, r, g, b); });
    // Thirty entries are not the cube of any size, so formats without a declared size must refuse
    // them.
    QByteArray thirty;
    for (int i = 0; i < 30; ++i)
        thirty += "0.1 0.2 0.3\n";
    QTest::newRow("dat 30 points") << "t.dat" << thirty << 17
                                   << QStringList{"Wrong number of data points in the .dat file (30)\n", format};
    // One entry is formally the cube of 1, but a table needs two points per edge to span a range.
    QTest::newRow("dat one point") << "t.dat" << QByteArray("1 1 1\n") << 17
                                   << QStringList{"Wrong number of data points in the .dat file (1)\n", format};
    // The mesh line itself counts as an entry as it starts with three numbers. A valid .3dl file
    // thus has a cube plus one: nine for size 2, which is why the eight lines of the next row are
    // refused as well.
    QTest::newRow("3dl mesh only") << "t.3dl" << QByteArray("0 512 1023\n") << 17
                                   << QStringList{"Wrong number of data points in the .3dl file (1)\n", format};
    QTest::newRow("3dl without mesh line") << "t.3dl" << blueFastest(2, [](int, int, int) { return QByteArray("1 2 3"); })
                                           << 17 << QStringList{"Wrong number of data points in the .3dl file (8)\n", format};
    QTest::newRow("lut of floats") << "t.lut" << thirty << 17
                                   << QStringList{"Wrong number of data points in the .lut file (0)\n", format};
    QTest::newRow("m3d count") << "t.m3d" << QByteArray("in 30\n") << 17
                               << QStringList{"Wrong number of data points in the .m3d file (30)\n", format};
    QTest::newRow("m3d count 1") << "t.m3d" << QByteArray("in 1\n") << 17
                                 << QStringList{"Wrong number of data points in the .m3d file (1)\n", format};
    // The divisor is the "out" value less one, as the m3d test shows, so 1 would divide by zero.
    // The size has been logged by then, but must not reach the caller.
    QTest::newRow("m3d out 1") << "t.m3d" << QByteArray("in 8\nout 1\n") << 17
                               << QStringList{"Loading LUT of size 2\n", "wrong 'out' value in .m3d file\n", format};
    QTest::newRow("m3d without count") << "t.m3d" << QByteArray("0 1 2 3\n") << 17
                                       << QStringList{"LUT file %1: line 1 is a LUT entry before the 'in' line\n", format};
    QTest::newRow("m3d second count") << "t.m3d" << QByteArray("in 8\nin 27\n") << 17
                                      << QStringList{"Loading LUT of size 2\n", format};
    // 130 is the first size refused; resampledCube() loads a table of 129.
    QTest::newRow("cube too big") << "t.cube" << QByteArray("LUT_3D_SIZE 130\n") << 17
                                  << QStringList{"*.cube 3D LUT table is too big (130)\n", format};
    QTest::newRow("cube size 1") << "t.cube" << QByteArray("LUT_3D_SIZE 1\n0 0 0\n") << 17 << QStringList{format};
    QTest::newRow("cube no size") << "t.cube" << thirty << 17
                                  << QStringList{"LUT file %1: line 1 is a LUT entry before LUT_3D_SIZE\n", format};
    QTest::newRow("cube negative size") << "t.cube" << "LUT_3D_SIZE -3\n" + thirty << 17 << QStringList{format};
    QTest::newRow("cube size changes") << "t.cube" << "LUT_3D_SIZE 2\n" + cube2 + "LUT_3D_SIZE 3\n" + thirty << 17
                                       << QStringList{"LUT file %1: line 10 declares a second, different LUT_3D_SIZE\n", format};
    QTest::newRow("cube size changes among the entries") << "t.cube" << "LUT_3D_SIZE 2\n1 1 1\nLUT_3D_SIZE 3\n" + thirty << 17
                                                         << QStringList{"LUT file %1: line 3 is not a LUT entry\n", format};

    // Entries that do not match the declared size, values that are no
    // finite numbers: refused, naming the file and the first bad line.
    const QByteArray size2 = "LUT_3D_SIZE 2\n";
    // Takes count lines starting at the zero-based index from, and ends the result with a newline.
    auto lines = [](const QByteArray &text, int from, int count) {
        return text.split('\n').mid(from, count).join('\n') + '\n';
    };
    auto replaced = [](QByteArray text, int index, const QByteArray &line) {
        QList<QByteArray> l = text.split('\n');
        l[index] = line;
        return l.join('\n');
    };
    QTest::newRow("cube cut short") << "t.cube" << size2 + lines(cube2, 0, 5) << 17
        << QStringList{"LUT file %1: ends at line 6 after 5 of the 8 entries LUT_3D_SIZE 2 declares\n", format};
    QTest::newRow("cube declares 100 over 33 cubed entries")
        << "t.cube" << "LUT_3D_SIZE 100\n" + cubeData(33, [](int r, int g, int b) { return identity(33, r, g, b); }) << 17
        << QStringList{"LUT file %1: ends at line 35938 after 35937 of the 1000000 entries LUT_3D_SIZE 100 declares\n",
                       format};
    QTest::newRow("cube with more entries than declared") << "t.cube" << size2 + cube3 << 17
        << QStringList{"LUT file %1: line 10 is an entry beyond the 8 that LUT_3D_SIZE 2 declares\n", format};
    QTest::newRow("cube entry after the last") << "t.cube" << size2 + cube2 + "# more\n1 1 1\n" << 17
        << QStringList{"LUT file %1: line 11 is an entry beyond the 8 that LUT_3D_SIZE 2 declares\n", format};
    QTest::newRow("cube garbage line") << "t.cube" << size2 + replaced(cube2, 3, "0.5 garbage 0.5") << 17
        << QStringList{"LUT file %1: line 5 is not a LUT entry\n", format};
    QTest::newRow("cube line with two values") << "t.cube" << size2 + replaced(cube2, 6, "0.5 0.5") << 17
        << QStringList{"LUT file %1: line 8 is not a LUT entry\n", format};
    QTest::newRow("cube data before the size") << "t.cube" << "0.7 0.7 0.7\n" + size2 + cube2 << 17
        << QStringList{"LUT file %1: line 1 is a LUT entry before LUT_3D_SIZE\n", format};
    QTest::newRow("cube NaN") << "t.cube" << size2 + replaced(cube2, 2, "0.1 nan 0.1") << 17
        << QStringList{"LUT file %1: line 4 holds a value that is not a finite number\n", format};
    QTest::newRow("cube infinity") << "t.cube" << size2 + replaced(cube2, 0, "-inf 0 0") << 17
        << QStringList{"LUT file %1: line 2 holds a value that is not a finite number\n", format};
    // 1e300 is finite as a double and becomes infinite only as a float, so the check has to
    // consider the single-precision value.
    QTest::newRow("cube number beyond float") << "t.cube" << size2 + replaced(cube2, 7, "1e300 1 1") << 17
        << QStringList{"LUT file %1: line 9 holds a value that is not a finite number\n", format};
    // The 1D table is not used, yet its values are still checked.
    QTest::newRow("cube NaN in the 1D table") << "t.cube" << "LUT_1D_SIZE 2\n0 0 0\nnan 1 1\n" + size2 + cube2 << 17
        << QStringList{"LUT file %1: line 3 holds a value that is not a finite number\n", format};
    // Equal limits leave a width of zero, which cannot be divided by.
    QTest::newRow("cube empty input range") << "t.cube" << size2 + "LUT_3D_INPUT_RANGE 1 1\n" + cube2 << 17
        << QStringList{"LUT file %1: line 2 gives LUT_3D_INPUT_RANGE no usable range\n", format};
    const QByteArray m3d8 = "in 8\nout 2\n" + m3dData(2);
    QTest::newRow("m3d cut short") << "t.m3d" << lines(m3d8, 0, 6) << 17
        << QStringList{"Loading LUT of size 2\n", "LUT file %1: ends at line 6 after 4 of the 8 entries the 'in' line declares\n",
                       format};
    QTest::newRow("m3d with more entries than declared") << "t.m3d" << m3d8 + "8 1 1 1\n" << 17
        << QStringList{"Loading LUT of size 2\n", "LUT file %1: line 11 is an entry beyond the 8 that the 'in' line declares\n",
                       format};
    QTest::newRow("m3d garbage line") << "t.m3d" << replaced(m3d8, 5, "3 1 x 1") << 17
        << QStringList{"Loading LUT of size 2\n", "LUT file %1: line 6 is not a LUT entry\n", format};
    QTest::newRow("m3d data before the count") << "t.m3d" << "0 1 1 1\n" + m3d8 << 17
        << QStringList{"LUT file %1: line 1 is a LUT entry before the 'in' line\n", format};
    const QByteArray dat8 = blueFastest(2, [](int r, int g, int b) { return num(r) + ' ' + num(g) + ' ' + num(b); });
    QTest::newRow("dat NaN") << "t.dat" << replaced(dat8, 4, "0.5 0.5 nan") << 17
        << QStringList{"LUT file %1: line 5 holds a value that is not a finite number\n", format};
    // Unlike NaN, which is reported on its own, a line that does not parse is only left out of the
    // count. It is named after the count of 7 turns out to be no cube.
    QTest::newRow("dat garbage line") << "t.dat" << replaced(dat8, 4, "0.5 0.5 x") << 17
        << QStringList{"Wrong number of data points in the .dat file (7)\n", "LUT file %1: line 5 is not a LUT entry\n", format};
    const QByteArray lut8 = blueFastest(2, [](int r, int g, int b) {
        return QByteArray::number(r * 4095) + ' ' + QByteArray::number(g * 4095) + ' ' + QByteArray::number(b * 4095);
    });
    QTest::newRow("lut garbage line") << "t.lut" << replaced(lut8, 2, "4095 x 0") << 17
        << QStringList{"Wrong number of data points in the .lut file (7)\n", "LUT file %1: line 3 is not a LUT entry\n", format};
    // One mesh line and seven good entries make 8, one short of the nine needed for size 2.
    QTest::newRow("3dl garbage line") << "t.3dl" << "0 2048 4095\n" + replaced(lut8, 6, "4095 4095") << 17
        << QStringList{"Wrong number of data points in the .3dl file (8)\n", "LUT file %1: line 8 is not a LUT entry\n", format};

    // What is read at all: regular files up to the limit.
    QTest::newRow("device") << "zero.cube" << QByteArray("symlink:/dev/zero") << 17
                            << QStringList{"LUT file %1 is not a regular file\n"};
    // One byte above the limit. The size comes from resizing an empty file, so the test does not
    // write 256 MiB of content.
    QTest::newRow("larger than the limit") << "big.cube" << "sparse:" + QByteArray::number(kLutMaxFileBytes + 1) << 17
                                           << QStringList{"LUT file %1 is larger than the limit of 256 MiB\n"};
    QTest::newRow("empty cube") << "t.cube" << QByteArray() << 17 << QStringList{format};
    QTest::newRow("unknown extension") << "t.csp" << thirty << 17 << QStringList{"Don't know how to decode %1\n"};
    QTest::newRow("no extension") << "cube" << thirty << 17
                                  << QStringList{"Can't figure out file extension/type (file %1)\n"};
    // The dot belongs to the folder, so it must not be taken for the start of an extension.
    QTest::newRow("dot only in folder name") << "sub.d/lut" << thirty << 17
                                             << QStringList{"Can't figure out file extension/type (file %1)\n"};
    QTest::newRow("missing file") << "" << QByteArray() << 17 << QStringList{"Can't open file %1\n"};
}

void TestLutReader::failures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(int, h);
    QFETCH(QStringList, messages);
    // The default for rows with an empty name; no test creates this file.
    QString path = m_dir.filePath(QStringLiteral("missing.cube"));
    if (body.startsWith("symlink:")) {
        path = m_dir.filePath(name);
        // QFile::link() does not replace an existing file, so a leftover of that name has to go
        // first.
        QFile::remove(path);
        QVERIFY(QFile::link(QString::fromLatin1(body.mid(8)), path));
    } else if (body.startsWith("sparse:")) {
        path = write(name, QByteArray());
        QFile f(path);
        QVERIFY(f.resize(body.mid(7).toLongLong()));
    } else if (!name.isEmpty()) {
        if (name.contains(QLatin1Char('/')))
            QDir(m_dir.path()).mkpath(name.section(QLatin1Char('/'), 0, 0));
        path = write(name, body);
    }
    QVERIFY(!load(path, h));
    QStringList expected{QStringLiteral("Loading 3D LUT from file %1\n").arg(path)};
    // Only messages with a place marker get the path, because QString::arg() prints a warning when
    // there is nothing to replace.
    for (const QString &m : messages)
        expected.append(m.contains(QLatin1String("%1")) ? m.arg(path) : m);
    QCOMPARE(m_log, expected);
    // A refused load must leave the size, the byte count and the start of the buffer at their
    // markers, even when the fault is found after entries have been read.
    QCOMPARE(int(m_size), 0xEE);
    QCOMPARE(m_bytes, -7);
    QCOMPARE(int(m_out[0]), 0xEE);
}

void TestLutReader::hostileLines_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    const QByteArray cube2 = cubeData(2, [](int r, int g, int b) { return identity(2, r, g, b); });
    // A junk line of 3 MiB ahead of the size line is skipped like an unknown keyword, and the
    // table after it still loads.
    QTest::newRow("3 MiB keyword line") << "k.cube" << QByteArray(3 << 20, 'K') + " 5\nLUT_3D_SIZE 2\n" + cube2 << true;
    QTest::newRow("long keyword with size") << "k.cube" << "LUT_3D_SIZE" + QByteArray(500, 'X') + " 2\nLUT_3D_SIZE 2\n" + cube2 << true;
    // The length is given because the text contains a NUL, at which the constructor would
    // otherwise stop. Seven bytes cover the whole line up to its newline.
    QTest::newRow("NUL hides the rest") << "n.cube" << "LUT_3D_SIZE 2\n" + QByteArray("0 0\0 0\n", 7) + cube2 << true;
    QTest::newRow("count beyond int") << "c.m3d" << QByteArray("in 99999999999999999999\n") << false;
    QTest::newRow("size beyond int") << "c.cube" << QByteArray("LUT_3D_SIZE 99999999999\n") << false;
    QTest::newRow("binary garbage") << "g.3dl" << QByteArray(4096, '\xff') << false;
    QTest::newRow("no final newline") << "f.cube" << "LUT_3D_SIZE 2\n" + cube2.chopped(1) << true;
    QTest::newRow("CRLF lines") << "r.cube" << "LUT_3D_SIZE 2\r\n" + QByteArray(cube2).replace("\n", "\r\n") << true;
    // The file is well below the 256 MiB limit, so it is the single line of more than 64 MiB that
    // has to be refused.
    QTest::newRow("line beyond 64 MiB") << "x.cube" << "LUT_3D_SIZE 2\n" + QByteArray((64 << 20) + 10, 'x') + "\n" + cube2 << false;
}

void TestLutReader::hostileLines()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QCOMPARE(load(write(name, body), 2), ok);
    if (ok) {
        QCOMPARE(int(m_size), 2);
        // Source and target both have two points per edge, so the last and first words are the
        // unmixed white and black corners. They show that the odd line neither shifted nor
        // replaced an entry.
        QCOMPARE(wordAt(m_out, 2, 1, 1, 1), (Codes{1023, 1023, 1023}));
        QCOMPARE(wordAt(m_out, 2, 0, 0, 0), (Codes{0, 0, 0}));
    }
}

void TestLutReader::emptyDeviceSize()
{
    const QString path = write(QStringLiteral("z.cube"), "LUT_3D_SIZE 2\n" + cubeData(2, [](int r, int g, int b) {
                                   return identity(2, r, g, b);
                               }));
    // A target size of 0 is a success with no output: the file is still read and its size
    // reported, but no byte is written.
    QVERIFY(load(path, 0));
    QCOMPARE(m_bytes, 0);
    QCOMPARE(int(m_size), 2);
    QCOMPARE(int(m_out[0]), 0xEE);
    // Qt Test calls init() only once for this function, so the markers and the log are reset by
    // hand between loads.
    init();
    // With one point per edge h - 1 is zero; the single word must be the first source point.
    QVERIFY(load(path, 1));
    QCOMPARE(m_bytes, 4);
    QCOMPARE(wordAt(m_out, 1, 0, 0, 0), (Codes{0, 0, 0}));
    init();
    // 50 is refused while 49 works in resampledCube(). The log lacks the loading line, so the size
    // is checked before the file is announced.
    QVERIFY(!load(path, 50));
    QCOMPARE(m_log, QStringList{"Incorrect hardware module size\n"});
    std::vector<uint8_t> small(100);
    // A grid of 17 needs 19652 bytes, and the last argument says that only 100 are available, so
    // the call has to refuse. It also runs with a default-constructed log.
    QVERIFY(!loadLutFile(path, 17, m_size, m_bytes, small.data(), LutLog(), int(small.size())));
}

// The guiless variant creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestLutReader)
#include "tst_lutreader.moc"
