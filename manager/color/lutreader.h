#pragma once

#include <QString>
#include <cstdint>
#include <functional>

// Receives each diagnostic line (with its trailing line feed).
using LutLog = std::function<void(const QString &line)>;

// Size of the output area callers provide; enough for any device size.
constexpr int kLutOutputCapacity = 490000;

// The largest LUT file that is read at all: a 129-point .cube with long
// numbers is well under 100 MiB.
constexpr long long kLutMaxFileBytes = 256ll << 20;

// Reads a 3D LUT file (.dat, .3dl, .cube, .lut, .m3d, .mga), resamples it
// to the device size h (below 50) and packs it into h*h*h big-endian words
// (R << 20 | G << 10 | B, 10-bit codes, red slowest, blue fastest).
// On success fileSize receives the file's edge length and byteCount
// h*h*h*4; on failure no output is touched. Only regular files of at most
// kLutMaxFileBytes are read. A file whose entries do not match the size it
// declares (.cube, .m3d), or that holds a value that is not a finite
// number, is refused with a line naming the file and its first bad line.
// Diagnostics go to log, or to the debug output when log is empty.
bool loadLutFile(const QString &path, uint8_t h, uint8_t &fileSize, int &byteCount, uint8_t *out,
                 const LutLog &log = LutLog(), int outCapacity = kLutOutputCapacity);

// The 10-bit code of a component: truncation of value * 1023, held to
// 0..1023 so that out-of-range input cannot spill into a neighbour field.
uint32_t lutComponentCode(float value);
