#pragma once

#include <cstdint>
#include <string_view>

// Line matchers of the LUT readers. Each gives exactly the outcome of
// sscanf(line, PATTERN, ...) == COUNT in the C locale, over the bytes
// [begin, end) of one line (no NUL inside), without copying the line.
// Common forms are parsed directly; rare ones (inf, nan, hexadecimal,
// out-of-range numbers) are handed to sscanf itself.
namespace lutscan {

// "%f %f %f" == 3
bool floats3(const char *begin, const char *end, float out[3]);
// "%d %d %d" == 3
bool ints3(const char *begin, const char *end, int out[3]);
// "%*d %d %d %d" == 3
bool indexedInts3(const char *begin, const char *end, int out[3]);
// "%s %d" == 2; the keyword points into the line.
bool keywordInt(const char *begin, const char *end, std::string_view *keyword, int *value);
// "%s %f %f" == 3
bool keywordFloats2(const char *begin, const char *end, std::string_view *keyword, float *a, float *b);
// "<literal> %d" == 1, with a literal such as "in" or "out".
bool literalInt(const char *begin, const char *end, std::string_view literal, int *value);
// "values %s %s %s" == 3; gives the first character of each word.
bool valuesWords(const char *begin, const char *end, char first[3]);

} // namespace lutscan
