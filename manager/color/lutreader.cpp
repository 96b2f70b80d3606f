/*
 * Reads a text LUT file into a cube of float RGB points and resamples it to the h*h*h grid the
 * caller asks for, written as packed 10-bit words. loadLutFile checks the sizes and the file, then
 * picks a Parser method by extension. Parser pulls lines from LineReader, lets the lutscan
 * functions recognise them and fills its cube. The counted formats infer the edge length from the
 * number of entries, while cube and m3d files declare it and are held to it. The output and its
 * sizes are written only after the whole file has parsed.
 */
#include "lutreader.h"
#include "lutscan.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Largest edge for the formats whose size is inferred, which makes 2097152 points.
constexpr int kMaxCountedSize = 128;
constexpr int kMaxCubeSize = 129;
// 49*49*49 words of 4 bytes are 470596 bytes, which fits the 490000 of kLutPresetDataSize; an edge
// of 50 would need 500000.
constexpr int kMaxDeviceSize = 49;
// A power of two, so the scaling is exact in float; the code 4095 becomes 4095/4096, just below 1.
constexpr float kTwelveBit = 1.0f / 4096.0f;

// Whole lines of a file, however long (up to a limit no LUT line comes
// near); the part of a line after a NUL byte is not seen, as with C string
// parsing.
class LineReader
{
public:
    explicit LineReader(FILE *file) : m_file(file), m_buffer(initialSize(file)) {}

    // False at the end of the file, or when a line is beyond the limit.
    bool next(const char **begin, const char **end)
    {
        // The pointers handed out lead into m_buffer and hold until the next call, since fill may
        // move or reallocate the bytes. The newline is not part of the line, but a carriage return
        // before it is.
        for (;;) {
            const char *start = m_buffer.data() + m_pos;
            const char *limit = m_buffer.data() + m_filled;
            if (const void *nl = memchr(start, '\n', size_t(limit - start))) {
                const char *stop = static_cast<const char *>(nl);
                m_pos = size_t(stop + 1 - m_buffer.data());
                return deliver(start, stop, begin, end);
            }
            if (m_eof) {
                // Text after the last newline still counts as a line, so "a\nb" gives two lines
                // and "a\n" gives one.
                if (start == limit)
                    return false;
                m_pos = m_filled;
                return deliver(start, limit, begin, end);
            }
            // Stops the buffer from growing without end on input that has no newline; deliver
            // applies the same limit to a line whose newline has been found.
            if (m_filled - m_pos > kMaxLine) {
                m_tooLong = true;
                return false;
            }
            // The loop then works out start and limit afresh, because the old pointers may no
            // longer point into the buffer.
            fill();
            if (m_tooBig)
                return false;
        }
    }

    // A line beyond the limit, or more bytes than a LUT file may have.
    bool tooLong() const { return m_tooLong || m_tooBig; }
    bool tooBig() const { return m_tooBig; }

private:
    static constexpr size_t kChunk = 1 << 20;
    static constexpr size_t kMaxLine = size_t(64) << 20;

    // Small files need no full chunk.
    static size_t initialSize(FILE *file)
    {
        // Stays -1 when the size cannot be found, which selects the full chunk. The rewind is
        // needed because the seek leaves the stream at its end.
        long size = -1;
        if (fseek(file, 0, SEEK_END) == 0)
            size = ftell(file);
        rewind(file);
        return size >= 0 && size_t(size) < kChunk ? std::max<size_t>(size_t(size) + 1, 4096) : kChunk;
    }

    bool deliver(const char *start, const char *stop, const char **begin, const char **end)
    {
        if (size_t(stop - start) > kMaxLine) {
            m_tooLong = true;
            return false;
        }
        // The search of each line is spared until fill has met a NUL byte somewhere in the file.
        if (m_sawNul) {
            if (const void *nul = memchr(start, 0, size_t(stop - start)))
                stop = static_cast<const char *>(nul);
        }
        *begin = start;
        *end = stop;
        return true;
    }

    void fill()
    {
        // Keep the unfinished line at the front; grow for very long lines.
        const size_t kept = m_filled - m_pos;
        if (m_pos > 0) {
            memmove(m_buffer.data(), m_buffer.data() + m_pos, kept);
            m_pos = 0;
            m_filled = kept;
        }
        // Growing once less than half is free leaves room for every read. A line that filled the
        // whole buffer would otherwise lead to a read of zero bytes, which is taken for the end of
        // the file.
        if (m_buffer.size() - m_filled < m_buffer.size() / 2)
            m_buffer.resize(m_buffer.size() * 2);
        const size_t got = fread(m_buffer.data() + m_filled, 1, m_buffer.size() - m_filled, m_file);
        // A short read does not end the file; the next call has to return nothing.
        if (got == 0) {
            m_eof = true;
            return;
        }
        m_total += got;
        if (m_total > size_t(kLutMaxFileBytes)) {
            // The file grew past the limit after it was opened.
            m_tooBig = true;
            m_eof = true;
            // Drops the pending bytes, so that no half line is delivered from a file that is
            // refused anyway.
            m_filled = m_pos;
            return;
        }
        if (!m_sawNul && memchr(m_buffer.data() + m_filled, 0, got))
            m_sawNul = true;
        m_filled += got;
    }

    FILE *m_file;
    std::vector<char> m_buffer;
    // Bytes from m_pos up to m_filled are read but not yet delivered; m_pos never exceeds
    // m_filled.
    size_t m_pos = 0;
    size_t m_filled = 0;
    bool m_eof = false;
    bool m_sawNul = false;
    bool m_tooLong = false;
    bool m_tooBig = false;
    size_t m_total = 0;
};

// A cube of RGB triples, stored in the order the file gives them.
struct Cube
{
    // 0 means that there is no usable cube; loadLutFile refuses anything below 2.
    int n = 0;
    bool redFastest = false;
    std::vector<float> v;

    void allocate(int size, bool redIndexFastest)
    {
        n = size;
        redFastest = redIndexFastest;
        v.assign(size_t(size) * size_t(size) * size_t(size) * 3, 0.0f);
    }
    size_t index(int r, int g, int b) const
    {
        // With n = 17, the point r=1, g=0, b=0 starts at float 3 when red is fastest and at
        // 17*17*3 = 867 when blue is. The cast comes first so that the products are formed in
        // size_t. Indices are not checked here.
        return redFastest ? ((size_t(b) * n + g) * n + r) * 3 : ((size_t(r) * n + g) * n + b) * 3;
    }
    float *at(int r, int g, int b) { return &v[index(r, g, b)]; }
    const float *at(int r, int g, int b) const { return &v[index(r, g, b)]; }
};

// Blank and comment lines are no data, nor anything wrong.
bool isBlankOrComment(const char *b, const char *e)
{
    while (b < e && (*b == ' ' || *b == '\t' || *b == '\r'))
        ++b;
    return b == e || *b == '#';
}

bool allFinite(const float *f)
{
    // NaN has to be caught here, since the range clamping in parseCube compares with < and > and
    // would let it through.
    return std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]);
}

// One parser serves one file: a parse method consumes the stream, and its result is in cube when
// it returns true. The path and the log are held by reference and must outlive the parser.
class Parser
{
public:
    Parser(FILE *file, const QString &path, const LutLog &log) : m_lines(file), m_path(path), m_log(log) {}

    bool parseDat() { return parseCounted(Format::Dat); }
    bool parse3dl() { return parseCounted(Format::ThreeDl); }
    bool parseLut() { return parseCounted(Format::Lut); }
    bool parseCube();
    bool parseM3d();

    Cube cube;

private:
    enum class Format { Dat, ThreeDl, Lut };

    bool parseCounted(Format format);
    void say(const QString &text) { m_log(text); }
    bool next(const char **b, const char **e)
    {
        if (!m_lines.next(b, e))
            return false;
        ++m_line;
        return true;
    }
    // A refusal that names the file and the line.
    bool fault(long long line, const QString &what)
    {
        // Returns false after logging, so that a parse method can refuse the file with a single
        // return statement.
        say(QStringLiteral("LUT file %1: line %2 %3\n").arg(m_path).arg(line).arg(what));
        return false;
    }
    // Entries of a declared size: the count must match it.
    bool checkCount(long long entries, long long declared, const QString &declaration);

    LineReader m_lines;
    const QString &m_path;
    const LutLog &m_log;
    long long m_line = 0;
    long long m_firstOdd = 0; // first line among the data that is no entry

public:
    bool tooBig() const { return m_lines.tooBig(); }
};

bool Parser::checkCount(long long entries, long long declared, const QString &declaration)
{
    if (entries == declared)
        return true;
    if (m_firstOdd)
        return fault(m_firstOdd, QStringLiteral("is not a LUT entry (%1 of the %2 entries %3 declares)")
                                     .arg(entries).arg(declared).arg(declaration));
    // parseCube and parseM3d refuse a surplus entry as soon as they meet it, so the file is too
    // short here and m_line is its last line.
    say(QStringLiteral("LUT file %1: ends at line %2 after %3 of the %4 entries %5 declares\n")
            .arg(m_path).arg(m_line).arg(entries).arg(declared).arg(declaration));
    return false;
}

// Edge length n with n*n*n == count, 2 to 128; 0 when none.
int sizeForCount(long long count)
{
    // Counts up in integers, which avoids the rounding of a cube root. 4913 gives 17, while 5000
    // stops at 18, whose cube is 5832, and gives 0. Counts of 1, 0 or less also give 0;
    // parseCounted passes -1 for a 3dl file without any integer line.
    int n = 1;
    while (static_cast<long long>(n) * n * n < count) {
        if (++n >= kMaxCountedSize + 1)
            return 0;
    }
    return (static_cast<long long>(n) * n * n == count && n >= 2) ? n : 0;
}

bool Parser::parseCounted(Format format)
{
    // One pass keeps the matching lines in file order; point k of the cube
    // (blue fastest) is the k-th data line, as a second pass would find it.
    const long long maxPoints = static_cast<long long>(kMaxCountedSize) * kMaxCountedSize * kMaxCountedSize;
    std::vector<float> values;
    values.reserve(size_t(4096) * 3);
    long long count = 0;
    const char *b = nullptr, *e = nullptr;
    while (next(&b, &e)) {
        float f[3];
        bool entry;
        int i[3];
        if (format == Format::Dat)
            entry = lutscan::floats3(b, e, f);
        else
            entry = lutscan::ints3(b, e, i);
        if (!entry) {
            // Other lines are skipped; the first among the data is named
            // when the count comes out wrong.
            if (count > 0 && !m_firstOdd && !isBlankOrComment(b, e))
                m_firstOdd = m_line;
            continue;
        }
        if (format == Format::Dat) {
            if (!allFinite(f))
                return fault(m_line, QStringLiteral("holds a value that is not a finite number"));
        } else {
            f[0] = float(i[0]) * kTwelveBit;
            f[1] = float(i[1]) * kTwelveBit;
            f[2] = float(i[2]) * kTwelveBit;
        }
        // The first integer triple of a 3dl file is counted but not stored, so a LUT of edge 17
        // reaches a count of 4914, and one is taken off before the size is looked up.
        const bool header = format == Format::ThreeDl && count == 0; // the mesh line
        ++count;
        // Entries beyond the largest cube are still counted for the message but no longer stored,
        // which bounds the memory. The extra 1 leaves room for the mesh line.
        if (header || count > maxPoints + 1)
            continue;
        values.insert(values.end(), f, f + 3);
    }

    // Reading stopped early, and the entries seen so far could by chance make up a smaller cube.
    if (m_lines.tooLong())
        return false;
    const long long points = format == Format::ThreeDl ? count - 1 : count;
    const int n = sizeForCount(points);
    if (n == 0) {
        const char *ext = format == Format::Dat ? "dat" : format == Format::ThreeDl ? "3dl" : "lut";
        say(QStringLiteral("Wrong number of data points in the .%1 file (%2)\n").arg(QLatin1String(ext)).arg(count));
        // Called for its message alone; the wrong count has already decided the result.
        if (m_firstOdd)
            fault(m_firstOdd, QStringLiteral("is not a LUT entry"));
        return false;
    }
    say(QStringLiteral("Loading LUT of size %1\n").arg(n));
    // redFastest keeps its default of false, so cube.at reads these points with blue fastest, as
    // the file lists them.
    cube.n = n;
    values.resize(size_t(n) * n * n * 3);
    cube.v = std::move(values);
    return true;
}

bool Parser::parseCube()
{
    int n = 0;
    // Tells a file without a LUT_3D_SIZE line from one that declares an unusable size: cube.n is 0
    // in both cases.
    bool sized = false;
    long long skip = 0;
    long long entries = 0, wanted = 0;
    float minimum = 0.0f, maximum = 1.0f;
    bool normalise = false;
    int r = 0, g = 0, bl = 0;
    const char *b = nullptr, *e = nullptr;
    const QString declaration = QStringLiteral("LUT_3D_SIZE %1");
    while (next(&b, &e)) {
        float f[3];
        if (lutscan::floats3(b, e, f)) {
            if (!allFinite(f))
                return fault(m_line, QStringLiteral("holds a value that is not a finite number"));
            // After "LUT_1D_SIZE 1024" the next 1024 triples are dropped, so that a 1D table
            // placed before the 3D one is not taken for cube entries.
            if (skip > 0) {
                --skip; // entries of a 1D table
                continue;
            }
            if (!sized)
                return fault(m_line, QStringLiteral("is a LUT entry before LUT_3D_SIZE"));
            if (cube.n == 0)
                continue; // a size that cannot be used; refused at the end
            // Has to come before the store below: after n*n*n entries bl equals n, and cube.at
            // would point past the array.
            if (entries == wanted)
                return fault(m_line, QStringLiteral("is an entry beyond the %1 that %2 declares")
                                         .arg(wanted).arg(declaration.arg(n)));
            // Clamping comes before scaling, which keeps the result within 0 to 1. With a range of
            // 0 to 4, the value 5 becomes 4 and then 1, and the value 1 becomes 0.25.
            for (float &x : f) {
                if (x < minimum)
                    x = minimum;
                if (x > maximum)
                    x = maximum;
                if (normalise)
                    x = (x - minimum) / (maximum - minimum);
            }
            std::copy(f, f + 3, cube.at(r, g, bl)); // file order: red fastest
            ++entries;
            if (++r == n) {
                r = 0;
                if (++g == n) {
                    g = 0;
                    ++bl;
                }
            }
            continue;
        }
        // Among the entries only blank and comment lines may come.
        const bool inData = entries > 0 && entries < wanted;
        if (inData && !isBlankOrComment(b, e))
            return fault(m_line, QStringLiteral("is not a LUT entry"));
        std::string_view keyword;
        int value = 0;
        if (lutscan::keywordInt(b, e, &keyword, &value)) {
            if (keyword == "LUT_1D_SIZE") {
                skip = value;
            } else if (keyword == "LUT_3D_SIZE") {
                // Refused before allocate is called, so the number in the file cannot request an
                // array beyond 129*129*129 points.
                if (value > kMaxCubeSize) {
                    say(QStringLiteral("*.cube 3D LUT table is too big (%1)\n").arg(value));
                    cube.n = 0;
                    return false;
                }
                if (cube.n != 0 && value != n)
                    return fault(m_line, QStringLiteral("declares a second, different LUT_3D_SIZE"));
                n = value;
                sized = true;
                // The cube is allocated once; repeating the same size later leaves the entries
                // read so far in place.
                if (cube.n == 0 && n >= 2) {
                    cube.allocate(n, true);
                    wanted = static_cast<long long>(n) * n * n;
                }
            }
        }
        float lo = 0.0f, hi = 0.0f;
        if (lutscan::keywordFloats2(b, e, &keyword, &lo, &hi) && keyword == "LUT_3D_INPUT_RANGE") {
            // Written as a negation to refuse equal bounds as well, which would make the scaling
            // above divide by zero.
            if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo))
                return fault(m_line, QStringLiteral("gives LUT_3D_INPUT_RANGE no usable range"));
            minimum = lo;
            maximum = hi;
            if (!(minimum == 0.0f && maximum == 1.0f)) {
                say(QStringLiteral("Most probably won't be able to apply this LUT properly due to unusual input range\n"));
                normalise = true;
            }
        }
    }
    // n is still 0 when no LUT_3D_SIZE line was found. Clearing cube.n marks the partly filled
    // cube as unusable.
    if (n < 2 || m_lines.tooLong()) {
        cube.n = 0;
        return false;
    }
    if (!checkCount(entries, wanted, declaration.arg(n))) {
        cube.n = 0;
        return false;
    }
    return true;
}

bool Parser::parseM3d()
{
    int n = 0;
    // Used when the file has no 'out' line; the entries are then divided by 1.
    int out = 2;
    int map[3] = {0, 0, 0};
    int r = 0, g = 0, bl = 0;
    long long entries = 0, wanted = 0;
    const QString declaration = QStringLiteral("the 'in' line");
    const char *b = nullptr, *e = nullptr;
    while (next(&b, &e)) {
        int v[3];
        if (lutscan::indexedInts3(b, e, v)) {
            if (cube.n == 0)
                return fault(m_line, QStringLiteral("is a LUT entry before the 'in' line"));
            // As in parseCube, this keeps the indices inside the cube: once all entries are in, r
            // equals n.
            if (entries == wanted)
                return fault(m_line, QStringLiteral("is an entry beyond the %1 that %2 declares").arg(wanted).arg(declaration));
            float *p = cube.at(r, g, bl);
            // 'out' is the number of output levels, so 4096 gives a divisor of 4095 and the code
            // 4095 becomes exactly 1. An 'out' line affects only the entries that follow it.
            const float scale = float(out - 1);
            for (int c = 0; c < 3; ++c)
                p[c] = float(v[map[c]]) / scale;
            ++entries;
            // Entries come with blue fastest and red slowest, which matches the false passed to
            // allocate.
            if (++bl == n) {
                bl = 0;
                if (++g == n) {
                    g = 0;
                    ++r;
                }
            }
            continue;
        }
        // Among the entries only blank and comment lines may come.
        if (entries > 0 && entries < wanted && !isBlankOrComment(b, e))
            return fault(m_line, QStringLiteral("is not a LUT entry"));
        int value = 0;
        if (lutscan::literalInt(b, e, "in", &value)) {
            // 'in' gives the number of points and not the edge, so 4913 means a cube of edge 17.
            // sizeForCount also caps the edge at 128 before anything is allocated.
            const int size = sizeForCount(value);
            if (size == 0) {
                say(QStringLiteral("Wrong number of data points in the .m3d file (%1)\n").arg(value));
                return false;
            }
            if (cube.n != 0 && size != n)
                return false; // a second, different count cannot be honoured
            n = size;
            if (cube.n == 0) {
                cube.allocate(n, false);
                wanted = value;
            }
            say(QStringLiteral("Loading LUT of size %1\n").arg(n));
            continue;
        }
        if (lutscan::literalInt(b, e, "out", &value)) {
            // The entries are divided by out - 1, which would be zero or negative here.
            if (value < 2) {
                say(QStringLiteral("wrong 'out' value in .m3d file\n"));
                return false;
            }
            out = value;
            continue;
        }
        char first[3];
        if (lutscan::valuesWords(b, e, first)) {
            for (int c = 0; c < 3; ++c) {
                if (first[c] == 'g')
                    map[c] = 1;
                else if (first[c] == 'b')
                    map[c] = 2;
            }
        }
    }
    // cube.n is still 0 when the file had no 'in' line.
    if (cube.n < 2 || m_lines.tooLong())
        return false;
    if (!checkCount(entries, wanted, declaration)) {
        cube.n = 0;
        return false;
    }
    return true;
}

// Trilinear sample of the cube at (x, y, z) in [0, 1].
void sample(const Cube &cube, double x, double y, double z, float *result)
{
    const int n = cube.n;
    const double px = x * (n - 1), py = y * (n - 1), pz = z * (n - 1);
    // The coordinates are not negative, so the cast rounds down to the lower grid point. With n =
    // 17 and x = 1/3, px is 5.33: the neighbours are 5 and 6, and fx is 0.33.
    const int x0 = int(px), y0 = int(py), z0 = int(pz);
    // At x = 1 the lower point is already the last one. The upper is held there too, with weight
    // 0, instead of reading past the cube.
    const int x1 = std::min(x0 + 1, n - 1), y1 = std::min(y0 + 1, n - 1), z1 = std::min(z0 + 1, n - 1);
    const double fx = px - x0, fy = py - y0, fz = pz - z0;
    for (int c = 0; c < 3; ++c) {
        const double v000 = cube.at(x0, y0, z0)[c], v100 = cube.at(x1, y0, z0)[c];
        const double v001 = cube.at(x0, y0, z1)[c], v101 = cube.at(x1, y0, z1)[c];
        const double v010 = cube.at(x0, y1, z0)[c], v110 = cube.at(x1, y1, z0)[c];
        const double v011 = cube.at(x0, y1, z1)[c], v111 = cube.at(x1, y1, z1)[c];
        // The eight corners are blended along x into four values, then along y into two and along
        // z into one.
        const double a = v000 + (v100 - v000) * fx;
        const double b = v001 + (v101 - v001) * fx;
        const double cc = v010 + (v110 - v010) * fx;
        const double d = v011 + (v111 - v011) * fx;
        const double e = a + (cc - a) * fy;
        const double f = b + (d - b) * fy;
        result[c] = float(e + (f - e) * fz);
    }
}

void putWord(uint8_t *out, const float *rgb)
{
    // The first component takes bits 20 to 29, the second 10 to 19 and the third 0 to 9, with the
    // top two bits zero. The bytes go out highest first on any host: (1, 0, 0) is 0x3FF00000 and
    // is written as 3F F0 00 00.
    const uint32_t word = lutComponentCode(rgb[0]) << 20 | lutComponentCode(rgb[1]) << 10 | lutComponentCode(rgb[2]);
    out[0] = uint8_t(word >> 24);
    out[1] = uint8_t(word >> 16);
    out[2] = uint8_t(word >> 8);
    out[3] = uint8_t(word);
}

struct FileCloser
{
    void operator()(FILE *f) const { fclose(f); }
};

} // namespace

uint32_t lutComponentCode(float value)
{
    const float scaled = value * 1023.0f;
    // The negated test also catches NaN, for which every comparison is false; converting NaN or a
    // negative value to an unsigned integer would be undefined.
    if (!(scaled > 0.0f))
        return 0; // negative, zero and NaN
    // Holds the code to 10 bits, so that putWord cannot spill one component into its neighbour.
    if (scaled >= 1023.0f)
        return 1023;
    // Truncates and does not round: 0.5 scales to 511.5 and gives 511.
    return uint32_t(scaled);
}

bool loadLutFile(const QString &path, uint8_t h, uint8_t &fileSize, int &byteCount, uint8_t *out,
                 const LutLog &log, int outCapacity)
{
    const LutLog say = log ? log : LutLog([](const QString &line) {
        qDebug().noquote() << (line.endsWith(QLatin1Char('\n')) ? line.chopped(1) : line);
    });
    if (h > kMaxDeviceSize) {
        say(QStringLiteral("Incorrect hardware module size\n"));
        return false;
    }
    // An edge of 17 needs 4913 words, or 19652 bytes. An edge of 0 needs none, so a null output
    // pointer is accepted for it.
    const int bytes = int(h) * h * h * 4;
    if (bytes > outCapacity || (bytes > 0 && !out)) {
        say(QStringLiteral("Output area too small for LUT size %1\n").arg(h));
        return false;
    }
    // loadLutDirectory leaves lines that begin with "Loading " out of the reason it records, so a
    // change to this wording would put the file name into every reason.
    say(QStringLiteral("Loading 3D LUT from file %1\n").arg(path));
    // Non-blocking, so that a FIFO is refused instead of waited on.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        say(QStringLiteral("Can't open file %1\n").arg(path));
        return false;
    }
    struct stat st;
    // Checks the open descriptor and not the path, so the answer is about the very file that will
    // be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        say(QStringLiteral("LUT file %1 is not a regular file\n").arg(path));
        return false;
    }
    // Tests the size at opening; LineReader counts the bytes again as it reads, for a file that
    // grows meanwhile.
    if (st.st_size > kLutMaxFileBytes) {
        ::close(fd);
        say(QStringLiteral("LUT file %1 is larger than the limit of %2 MiB\n").arg(path).arg(kLutMaxFileBytes >> 20));
        return false;
    }
    // From here the stream owns the descriptor, and closing the stream closes both. When fdopen
    // fails nothing has taken it over, so it is closed by hand below.
    std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        say(QStringLiteral("Can't open file %1\n").arg(path));
        return false;
    }
    // The extension of the file name itself, not of a folder above it.
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) {
        say(QStringLiteral("Can't figure out file extension/type (file %1)\n").arg(path));
        return false;
    }
    // Lower case makes "LOOK.CUBE" match as well.
    const QByteArray ext = name.mid(dot + 1).toLatin1().toLower();

    Parser parser(file.get(), path, say);
    bool ok = false;
    if (ext == "dat") {
        ok = parser.parseDat();
    } else if (ext == "3dl") {
        ok = parser.parse3dl();
    } else if (ext == "cube") {
        ok = parser.parseCube();
    } else if (ext == "lut") {
        ok = parser.parseLut();
    } else if (ext == "m3d" || ext == "mga") {
        ok = parser.parseM3d();
    } else {
        say(QStringLiteral("Don't know how to decode %1\n").arg(path));
        return false;
    }
    // The parser still holds this stream, so none of its parse methods may be called after this
    // point.
    file.reset();
    const Cube &cube = parser.cube;
    if (parser.tooBig())
        say(QStringLiteral("LUT file %1 is larger than the limit of %2 MiB\n").arg(path).arg(kLutMaxFileBytes >> 20));
    if (!ok || cube.n < 2) {
        say(QStringLiteral("Error in 3D LUT format\n"));
        return false;
    }

    // Resample straight into the packed words; the grid is never stored.
    uint8_t *word = out;
    // Spreads the h grid points evenly over 0 to 1 with both ends included: for h = 17, index 8
    // gives 0.5.
    auto coordinate = [h](int i) { return h > 1 ? double(i) / (h - 1) : 0.0; }; // one point: the origin
    // The output has red slowest and blue fastest whatever the order in the file, since cube.at
    // hides that order.
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < h; ++j) {
            for (int k = 0; k < h; ++k) {
                // With equal edges the grid points coincide, so the values are taken over without
                // interpolation.
                if (h == cube.n) {
                    putWord(word, cube.at(i, j, k));
                } else {
                    float rgb[3];
                    sample(cube, coordinate(i), coordinate(j), coordinate(k), rgb);
                    putWord(word, rgb);
                }
                word += 4;
            }
        }
    }
    // Fits a byte, as no parser accepts an edge above 129. On failure neither this, the byte count
    // nor the output area has been touched.
    fileSize = uint8_t(cube.n);
    byteCount = bytes;
    return true;
}
