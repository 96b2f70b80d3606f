// Channel tables as an emulated radio holds them, for the settings tests.
#pragma once

#include "kemu.h"

#include <initializer_list>

// Frequencies in MHz as the radio's 0.1 MHz little-endian words.
inline kemu::Bytes channelUnits(std::initializer_list<int> frequencies)
{
    kemu::Bytes b;
    for (int f : frequencies) {
        b.push_back(uint8_t((f * 10) & 0xFF));
        b.push_back(uint8_t((f * 10) >> 8));
    }
    return b;
}

// Centre frequencies in MHz as the second generation's 28-byte pair table.
inline kemu::Bytes channelPairs(std::initializer_list<int> centres)
{
    kemu::Bytes b;
    for (int c : centres) {
        b.push_back(uint8_t((c - 4910) / 5));
        b.push_back(uint8_t((c - 4890) / 5));
    }
    b.resize(28, 0);
    return b;
}
