// The payload pattern of the tests: bytes derived from a block's region offset and
// its owner (a process id, or 0), so that a block handed out twice, moved, or
// written by another process shows at once.
#pragma once

#include <cstdint>

// Every word of the pattern is odd, so no word of it can pass for a block offset
// (a multiple of 8): a pointer into a patterned payload never finds a plausible
// header 32 bytes before it.
inline uint32_t PatternWord(uint32_t offset, uint32_t i, uint32_t owner = 0) {
    return ((offset + 0x9E37u) * 2654435761u + i * 40503u + owner * 0x85EBCA77u) | 1u;
}
inline uint8_t PatternByte(uint32_t offset, uint32_t i, uint32_t owner = 0) {
    return static_cast<uint8_t>(PatternWord(offset, i / 4, owner) >> (8 * (i % 4)));
}
inline void FillPattern(unsigned char* p, uint32_t offset, uint32_t n, uint32_t owner = 0) {
    for (uint32_t i = 0; i < n; ++i) p[i] = PatternByte(offset, i, owner);
}
// The index of the first byte that lost the pattern, n when none did.
inline uint32_t PatternMismatch(const unsigned char* p, uint32_t offset, uint32_t n, uint32_t owner = 0) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != PatternByte(offset, i, owner)) return i;
    return n;
}
inline bool HasPattern(const unsigned char* p, uint32_t offset, uint32_t n, uint32_t owner = 0) {
    return PatternMismatch(p, offset, n, owner) == n;
}
