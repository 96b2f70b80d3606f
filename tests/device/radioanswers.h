// Answer frames as a radio sends them, built by hand for the tests of the
// manager's radio transport (the emulator's own builder is not trusted there).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// 00 '$' type 00 00 cmd 00 L, then the payload.
inline std::vector<uint8_t> answer(uint8_t cmd, const std::vector<uint8_t> &payload, uint8_t type = 1)
{
    std::vector<uint8_t> f(8 + payload.size());
    const uint8_t header[8] = {0x00, 0x24, type, 0x00, 0x00, cmd, 0x00, uint8_t(payload.size())};
    std::copy(header, header + 8, f.begin());
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    return f;
}
