/*
 * Matches one line of text against fixed field patterns, without a copy in the common case. A
 * Cursor walks the byte range, and the field scanners take one float, integer or word from it; the
 * number scanners answer Ok, Fail or Unsure. Fail ends the match with false. On Unsure the matcher
 * sets aside the numbers read so far and runs sscanf over a copy of the whole line under the C
 * locale. The calling thread's own locale is put back before the matcher returns.
 */
#include "lutscan.h"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <locale.h>
#include <string>
#include <vector>

namespace lutscan {
namespace {

// Fail is final, while Unsure says nothing about the line: the caller must then let sscanf decide.
enum class Scan { Ok, Fail, Unsure };

inline bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r'); // the C locale's isspace
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// p is the next unread byte and e is one past the last. There is no terminating NUL to stop at, so
// p must be checked against e before it is read.
struct Cursor
{
    const char *p;
    const char *e;

    void skipSpace()
    {
        while (p < e && isSpace(*p))
            ++p;
    }
};

// On Ok the cursor stands right behind the number, so in "1.5abc" the text "abc" is left for the
// next field.
Scan scanFloat(Cursor &c, float *value)
{
    c.skipSpace();
    const char *q = c.p;
    if (q == c.e)
        return Scan::Fail;
    // A minus sign stays part of the text at numberStart: the fast path looks for it there, and
    // from_chars reads it itself.
    const char *numberStart = q;
    if (*q == '+' || *q == '-') {
        if (*q == '+')
            numberStart = q + 1; // from_chars takes no plus sign
        ++q;
        if (q == c.e)
            return Scan::Fail;
    }
    if (!isDigit(*q)) {
        if (*q == '.' && q + 1 < c.e && isDigit(q[1])) {
            // ".5" is a number
        } else if (*q == 'i' || *q == 'I' || *q == 'n' || *q == 'N') {
            return Scan::Unsure; // inf, nan
        } else {
            return Scan::Fail;
        }
    }
    // Digits are gathered on the way for the exact fast path below.
    uint64_t mantissa = 0;
    int digits = 0;     // significant digits in mantissa
    int scale = 0;      // decimal places taken into mantissa
    bool exact = true;  // mantissa holds every digit
    while (q < c.e && *q == '0')
        ++q; // leading zeros add nothing
    while (q < c.e && isDigit(*q)) {
        // 19 digits fit in 64 bits (below 10^19, against a limit of about 1.8 * 10^19). Dropping a
        // further digit before the point changes the magnitude, so exactness is given up.
        if (digits < 19) {
            mantissa = mantissa * 10 + uint64_t(*q - '0');
            ++digits;
        } else {
            exact = false;
        }
        ++q;
    }
    if (q < c.e && *q == '.') {
        ++q;
        // Zeros right after the point count as places but use up none of the 19 digits: "0.00123"
        // gives mantissa 123 and scale 5.
        if (mantissa == 0) {
            while (q < c.e && *q == '0') {
                ++scale;
                ++q;
            }
        }
        while (q < c.e && isDigit(*q)) {
            if (digits < 19) {
                mantissa = mantissa * 10 + uint64_t(*q - '0');
                ++digits;
                ++scale;
            } else if (*q != '0') {
                exact = false;
            }
            ++q;
        }
    }
    int exponent = 0;
    if (q < c.e && (*q == 'e' || *q == 'E')) {
        const char *r = q + 1;
        bool negative = false;
        if (r < c.e && (*r == '+' || *r == '-'))
            negative = *r++ == '-';
        if (r < c.e && isDigit(*r)) {
            while (r < c.e && isDigit(*r)) {
                // Growth stops at six digits, well before a 32-bit int could overflow.
                if (exponent < 100000)
                    exponent = exponent * 10 + (*r - '0');
                ++r;
            }
            if (negative)
                exponent = -exponent;
            q = r;
        } else {
            return Scan::Unsure; // a dangling exponent
        }
    }
    if (q < c.e && (*q == 'x' || *q == 'X'))
        return Scan::Unsure; // hexadecimal
    // Both operands exact in single precision, so one IEEE operation gives
    // the correctly rounded value, as strtof would.
    static const float kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    // "0.25" gives mantissa 25 and power -2, so 25 / 100; "1.5e3" gives mantissa 15, scale 1 and
    // exponent 3, so 15 * 100.
    const int power = exponent - scale;
    if (exact && mantissa <= (uint64_t(1) << 24) && power >= -10 && power <= 10) {
        const float m = float(mantissa);
        // A negative power divides, because 10^-n has no exact binary form while 10^n up to 10^10
        // is exact in a float.
        const float v = power < 0 ? m / kPowers[-power] : m * kPowers[power];
        *value = *numberStart == '-' ? -v : v;
        c.p = q;
        return Scan::Ok;
    }
    // The end is the q found above, so from_chars has to use up exactly the same text; stopping
    // earlier counts as Unsure.
    const auto result = std::from_chars(numberStart, q, *value);
    if (result.ec != std::errc() || result.ptr != q)
        return Scan::Unsure; // out of range and other rare forms
    c.p = q;
    return Scan::Ok;
}

Scan scanInt(Cursor &c, int *value)
{
    c.skipSpace();
    const char *q = c.p;
    if (q == c.e)
        return Scan::Fail;
    bool negative = false;
    if (*q == '+' || *q == '-') {
        negative = *q == '-';
        ++q;
    }
    if (q == c.e || !isDigit(*q))
        return Scan::Fail;
    const char *digits = q;
    int v = 0;
    while (q < c.e && isDigit(*q)) {
        // Nine digits reach at most 999999999, which fits a 32-bit int. A tenth goes to sscanf
        // even if the number is small, as in "0000000001".
        if (q - digits == 9)
            return Scan::Unsure; // may not fit; sscanf decides
        v = v * 10 + (*q - '0');
        ++q;
    }
    *value = negative ? -v : v;
    c.p = q;
    return Scan::Ok;
}

// The word is a view into the line, so it lasts no longer than the caller's buffer. False means
// that nothing but white space was left.
bool scanWord(Cursor &c, std::string_view *word)
{
    c.skipSpace();
    const char *start = c.p;
    while (c.p < c.e && !isSpace(*c.p))
        ++c.p;
    if (c.p == start)
        return false;
    *word = std::string_view(start, size_t(c.p - start));
    return true;
}

// sscanf in the C locale whatever the program's locale is.
class CLocaleScope
{
public:
    // The locale object is made once and kept. uselocale switches the calling thread alone, so
    // other threads keep their number format. If newlocale fails, m_previous is null and the
    // destructor restores nothing.
    CLocaleScope()
    {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        m_previous = c ? uselocale(c) : locale_t(nullptr);
    }
    ~CLocaleScope()
    {
        if (m_previous)
            uselocale(m_previous);
    }

private:
    locale_t m_previous;
};

std::string lineCopy(const char *begin, const char *end)
{
    return std::string(begin, size_t(end - begin));
}

} // namespace

bool floats3(const char *begin, const char *end, float out[3])
{
    Cursor c{begin, end};
    // Values are gathered aside, so a Fail leaves out untouched. The sscanf route writes to out
    // directly and may fill part of it before returning false.
    float v[3];
    for (int i = 0; i < 3; ++i) {
        const Scan s = scanFloat(c, &v[i]);
        if (s == Scan::Fail)
            return false;
        if (s == Scan::Unsure) {
            CLocaleScope scope;
            return sscanf(lineCopy(begin, end).c_str(), "%f %f %f", &out[0], &out[1], &out[2]) == 3;
        }
    }
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
    return true;
}

// skip and pattern must describe the same layout: "%*d" reads a number without storing or counting
// it, so the count stays 3. With skip 1, "7 10 20 30" gives 10, 20, 30. v has room for a skip of 0
// or 1.
static bool intsAfter(const char *begin, const char *end, int skip, int out[3], const char *pattern)
{
    Cursor c{begin, end};
    int v[4];
    for (int i = 0; i < skip + 3; ++i) {
        const Scan s = scanInt(c, &v[i]);
        if (s == Scan::Fail)
            return false;
        if (s == Scan::Unsure) {
            CLocaleScope scope;
            return sscanf(lineCopy(begin, end).c_str(), pattern, &out[0], &out[1], &out[2]) == 3;
        }
    }
    out[0] = v[skip];
    out[1] = v[skip + 1];
    out[2] = v[skip + 2];
    return true;
}

bool ints3(const char *begin, const char *end, int out[3])
{
    return intsAfter(begin, end, 0, out, "%d %d %d");
}

bool indexedInts3(const char *begin, const char *end, int out[3])
{
    return intsAfter(begin, end, 1, out, "%*d %d %d %d");
}

// keyword is set as soon as a word is found, even if the number after it then fails to match.
bool keywordInt(const char *begin, const char *end, std::string_view *keyword, int *value)
{
    Cursor c{begin, end};
    if (!scanWord(c, keyword))
        return false;
    const Scan s = scanInt(c, value);
    if (s == Scan::Unsure) {
        const std::string line = lineCopy(begin, end);
        // %s has no width limit, so the buffer takes the whole line plus a NUL, the longest word
        // possible. Its content is dropped, as keyword already points into the line.
        std::vector<char> word(line.size() + 1);
        CLocaleScope scope;
        return sscanf(line.c_str(), "%s %d", word.data(), value) == 2;
    }
    return s == Scan::Ok;
}

bool keywordFloats2(const char *begin, const char *end, std::string_view *keyword, float *a, float *b)
{
    Cursor c{begin, end};
    if (!scanWord(c, keyword))
        return false;
    float v[2];
    for (int i = 0; i < 2; ++i) {
        const Scan s = scanFloat(c, &v[i]);
        if (s == Scan::Fail)
            return false;
        if (s == Scan::Unsure) {
            const std::string line = lineCopy(begin, end);
            std::vector<char> word(line.size() + 1);
            CLocaleScope scope;
            return sscanf(line.c_str(), "%s %f %f", word.data(), a, b) == 3;
        }
    }
    *a = v[0];
    *b = v[1];
    return true;
}

bool literalInt(const char *begin, const char *end, std::string_view literal, int *value)
{
    // Ordinary characters of a pattern match themselves, with no blank skipped.
    if (size_t(end - begin) < literal.size() || std::string_view(begin, literal.size()) != literal)
        return false;
    // White space in the pattern matches zero or more blanks, so with the literal "in" both "in
    // 33" and "in33" give 33.
    Cursor c{begin + literal.size(), end};
    const Scan s = scanInt(c, value);
    if (s == Scan::Unsure) {
        CLocaleScope scope;
        // The literal becomes part of a format here, so it must hold no percent sign.
        const std::string pattern = std::string(literal) + " %d";
        return sscanf(lineCopy(begin, end).c_str(), pattern.c_str(), value) == 1;
    }
    return s == Scan::Ok;
}

bool valuesWords(const char *begin, const char *end, char first[3])
{
    static constexpr std::string_view kLiteral = "values";
    if (size_t(end - begin) < kLiteral.size() || std::string_view(begin, kLiteral.size()) != kLiteral)
        return false;
    Cursor c{begin + kLiteral.size(), end};
    for (int i = 0; i < 3; ++i) {
        std::string_view word;
        if (!scanWord(c, &word))
            return false;
        // A successful scanWord gives at least one character, so word[0] exists. With fewer than
        // three words the earlier entries are already set when false is returned.
        first[i] = word[0];
    }
    return true;
}

} // namespace lutscan
