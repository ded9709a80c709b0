// Test support: a small named object whose second word derives from its first, so
// that one left half made by a killed process is seen.
#pragma once

#include <cstdint>
#include <string>

struct Stamp {
    static uint64_t Check(uint64_t seed) { return seed * 0x9E3779B97F4A7C15ull ^ 0x5DEECE66Dull; }
    explicit Stamp(uint64_t s) : seed(s), check(Check(s)) {}
    bool Whole() const { return check == Check(seed); }
    uint64_t seed;
    uint64_t check;
};

inline std::string StampName(uint32_t k) { return "stamp-" + std::to_string(k); }
