// Test support: a named object whose every word derives from its seed, so that an
// object left half made by a killed process is seen.
#pragma once

#include <cstdint>

struct Pattern {
    static constexpr int kWords = 8192;
    static uint32_t Word(uint32_t seed, int i) { return (seed * 2654435761u) ^ (static_cast<uint32_t>(i) * 40503u); }
    explicit Pattern(uint32_t s) : seed(s) {
        for (int i = 0; i < kWords; ++i) words[i] = Word(seed, i);
    }
    bool Whole() const {
        for (int i = 0; i < kWords; ++i)
            if (words[i] != Word(seed, i)) return false;
        return true;
    }
    uint32_t seed;
    uint32_t words[kWords];
};
