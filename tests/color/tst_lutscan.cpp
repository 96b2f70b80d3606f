/*
 * Gives the same line to each lutscan matcher and to sscanf with the matching format, then
 * compares the verdict and, on a match, the values. check() holds that comparison, and the
 * hand-picked table, the random joins of pieces and the random decimals all go through it. The
 * locale test calls floats3 directly and compares with written-out values, because sscanf itself
 * follows the locale being changed. The random generators have fixed seeds, so a failing line
 * comes back on the next run.
 */
#include <QtTest>

#include "lutscan.h"

#include <QRandomGenerator>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Every matcher must agree with sscanf on the same line: whether it
// matches, and the values it yields.
class TestLutScan : public QObject
{
    Q_OBJECT

private slots:
    void agreesWithScanf_data();
    void agreesWithScanf();
    void randomLines();
    void randomNumbers();
    void decimalCommaLocale();

private:
    void check(const std::string &line);
};

// Compares bits, not values: 0.0 and -0.0 differ here, and a NaN equals a NaN with the same bits,
// the reverse of ==.
static bool sameFloat(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// A failed QVERIFY2 or QCOMPARE returns from check() only, so callers that loop must ask
// currentTestFailed() themselves.
void TestLutScan::check(const std::string &line)
{
    // The matchers read up to e while sscanf stops at the first null byte, so a line must hold no
    // null for both to see the same text.
    const char *b = line.data(), *e = line.data() + line.size();
    const QByteArray what = QByteArray::fromStdString(line).toPercentEncoding(" .+-");
    {
        float want[3] = {}, got[3] = {};
        // sscanf returns the number of conversions: "1 2" gives 2 and an empty line gives EOF,
        // both no match. Text after the third number is ignored, so "1 2 3junk" matches.
        const bool expect = sscanf(line.c_str(), "%f %f %f", &want[0], &want[1], &want[2]) == 3;
        QVERIFY2(lutscan::floats3(b, e, got) == expect, what.constData());
        if (expect)
            for (int i = 0; i < 3; ++i)
                QVERIFY2(sameFloat(got[i], want[i]), what.constData());
    }
    {
        int want[3] = {}, got[3] = {};
        // %d stops at a decimal point, so "0.5 0.25 1.0" matches as floats but fails here after
        // the leading 0.
        const bool expect = sscanf(line.c_str(), "%d %d %d", &want[0], &want[1], &want[2]) == 3;
        QVERIFY2(lutscan::ints3(b, e, got) == expect, what.constData());
        if (expect)
            QVERIFY2(memcmp(got, want, sizeof got) == 0, what.constData());
    }
    {
        int want[3] = {}, got[3] = {};
        // %*d reads a number without storing or counting it, so 3 here means four numbers were
        // present: "7 1 2 3" yields 1, 2, 3, while "1 2 3" returns 2.
        const bool expect = sscanf(line.c_str(), "%*d %d %d %d", &want[0], &want[1], &want[2]) == 3;
        QVERIFY2(lutscan::indexedInts3(b, e, got) == expect, what.constData());
        if (expect)
            QVERIFY2(memcmp(got, want, sizeof got) == 0, what.constData());
    }
    // %s has no width limit, so the buffer must hold the longest possible word, the whole line,
    // plus the terminator.
    std::vector<char> word(line.size() + 1);
    {
        int want = 0, got = 0;
        std::string_view kw;
        const bool expect = sscanf(line.c_str(), "%s %d", word.data(), &want) == 2;
        QVERIFY2(lutscan::keywordInt(b, e, &kw, &got) == expect, what.constData());
        if (expect) {
            QCOMPARE(got, want);
            QCOMPARE(std::string(kw), std::string(word.data()));
        }
    }
    {
        float want[2] = {}, got[2] = {};
        std::string_view kw;
        const bool expect = sscanf(line.c_str(), "%s %f %f", word.data(), &want[0], &want[1]) == 3;
        QVERIFY2(lutscan::keywordFloats2(b, e, &kw, &got[0], &got[1]) == expect, what.constData());
        if (expect) {
            QVERIFY2(sameFloat(got[0], want[0]) && sameFloat(got[1], want[1]), what.constData());
            QCOMPARE(std::string(kw), std::string(word.data()));
        }
    }
    // The space in the pattern also matches no space at all, so "in35937" yields 35937. A literal
    // skips no leading blanks, so " in 35937" fails, as does "index 5", where "dex" is no number.
    for (const char *literal : {"in", "out"}) {
        int want = 0, got = 0;
        const std::string pattern = std::string(literal) + " %d";
        const bool expect = sscanf(line.c_str(), pattern.c_str(), &want) == 1;
        QVERIFY2(lutscan::literalInt(b, e, literal, &got) == expect, what.constData());
        if (expect)
            QCOMPARE(got, want);
    }
    {
        std::vector<char> w1(line.size() + 1), w2(line.size() + 1), w3(line.size() + 1);
        char got[3];
        const bool expect = sscanf(line.c_str(), "values %s %s %s", w1.data(), w2.data(), w3.data()) == 3;
        QVERIFY2(lutscan::valuesWords(b, e, got) == expect, what.constData());
        // The matcher yields only the first character of each word: "values  red green blue" gives
        // r, g, b.
        if (expect)
            QVERIFY(got[0] == w1[0] && got[1] == w2[0] && got[2] == w3[0]);
    }
}

void TestLutScan::agreesWithScanf_data()
{
    QTest::addColumn<QByteArray>("line");
    // The numbers reach the type limits: 3.4028235e38 is the largest float, 1e-50 underflows to
    // zero and 2147483647 is the largest int. The literal after \xa0 is split because a hex escape
    // would take the following 2 as another digit.
    const char *lines[] = {
        "", " ", "\t\r", "0 0 0", "0.5 0.25 1.0", "  1.0\t2.0\r3.0\r", "1,2,3", "1 2", "1 2 3 4",
        "-0.5 +0.5 .5", "1. 2. 3.", ". . .", "-. 1 2", "+-1 2 3", "1e3 2E-2 3e+1", "1e 2 3", "1e+ 2 3",
        "1ex 2 3", "1.5.3 7", "0x1p3 0X10 0x", "inf nan -infinity", "INF NAN(12) 1", "in 35937", "in35937",
        " in 35937", "index 5", "out 1024", "out -3", "outer 5", "values r g b", "values  red green blue",
        "valuesrgb", "values r g", "LUT_3D_SIZE 33", "LUT_3D_SIZE 33.7", "LUT_3D_SIZE", "LUT_1D_SIZE -5",
        "LUT_3D_INPUT_RANGE 0.0 1.0", "LUT_3D_INPUT_RANGE 0 4", "TITLE \"x\"", "# 1 2 3", "DOMAIN_MIN 0 0 0",
        "1e39 1e-39 1e-50", "3.4028235e38 3.4028236e38 1e-45", "123456789 1234567890 12345678901",
        "2147483647 2147483648 -2147483648", "99999999999999999999 1 2", "000000000001 2 3",
        "0.1000000000000000055511151231257827021181583404541015625 0.3 0.7", "4095 4095 4095",
        "0 64 128 192 256 320 384 448 512 576 640 704 768 832 896 960 1023", "0 0 0 0", "7 1 2 3",
        "1\xc2\xa0" "2 3", "\xff 1 2 3", "- 1 2 3", "1- 2 3", "1 2 3junk", "1 2 .e5",
        "00000000000000000000000000000000000000000000000000000000000000000000000001 2 3",
    };
    for (const char *l : lines)
        QTest::newRow(QByteArray(l).toPercentEncoding(" ").left(40).constData()) << QByteArray(l);
}

void TestLutScan::agreesWithScanf()
{
    QFETCH(QByteArray, line);
    check(line.toStdString());
}

void TestLutScan::randomLines()
{
    // Lines made of the pieces numbers and keywords are made of.
    static const char *const pieces[] = {
        "0", "1", "9", "12", "4095", "-", "+", ".", "e", "E", "x", " ", "  ", "\t", "in", "out", "values",
        "nan", "inf", "r", "g", "b", "LUT_3D_SIZE", "#", "1e5", "0.5", "99999999999", "\r", ",",
    };
    QRandomGenerator gen(20261218);
    const int count = int(sizeof pieces / sizeof pieces[0]);
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        // One to ten pieces are joined with no separator, so "1", "e" and "12" become "1e12";
        // blanks appear only when drawn.
        const int parts = 1 + int(gen.bounded(10));
        for (int p = 0; p < parts; ++p)
            line += pieces[gen.bounded(count)];
        check(line);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestLutScan::randomNumbers()
{
    // Decimal numbers of every length and scale must round exactly as
    // sscanf rounds them.
    QRandomGenerator gen(7);
    auto digits = [&](int n) {
        std::string d;
        for (int i = 0; i < n; ++i)
            d += char('0' + gen.bounded(10));
        return d;
    };
    for (int i = 0; i < 30000; ++i) {
        std::string line;
        for (int v = 0; v < 3; ++v) {
            if (gen.bounded(4) == 0)
                line += gen.bounded(2) ? "-" : "+";
            line += digits(int(gen.bounded(9)));
            if (gen.bounded(3))
                line += "." + digits(int(gen.bounded(12)));
            // Covers a value that has no digits yet or ends in a point. An empty line, a bare
            // sign, "12." or the space left by the previous number gets one to three digits, so
            // each value ends as a valid decimal.
            if (line.empty() || !isdigit(uchar(line.back())))
                line += digits(1 + int(gen.bounded(3)));
            // Exponents run from -44 to 44, which takes some values past both ends of the float
            // range.
            if (gen.bounded(5) == 0)
                line += std::string("e") + (gen.bounded(2) ? "-" : "") + std::to_string(gen.bounded(45));
            line += " ";
        }
        check(line);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestLutScan::decimalCommaLocale()
{
    // The program's locale must not change how numbers are read.
    const char *previous = setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string that the query returned.
    const std::string saved = previous ? previous : "C";
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8") && !setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        QSKIP("no locale with a decimal comma installed");
    // The third value, inf, only has to be accepted for ok to be true; its value is not compared.
    float got[3] = {};
    const std::string line = "0.5 0.25 inf";
    const bool ok = lutscan::floats3(line.data(), line.data() + line.size(), got);
    // Restored before the checks, since a failing QVERIFY returns at once and would leave the
    // comma locale set for whatever runs next.
    setlocale(LC_NUMERIC, saved.c_str());
    QVERIFY(ok);
    QCOMPARE(got[0], 0.5f);
    QCOMPARE(got[1], 0.25f);
}

QTEST_GUILESS_MAIN(TestLutScan)
#include "tst_lutscan.moc"
