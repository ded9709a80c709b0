// The size classes of small blocks and the shape of each class's slab.
#pragma once

#include <array>
#include <cstdint>

#include "fast/FastRegion.h"

namespace vornish::core::fast {

// Multiples of 16 up to 512 bytes (glibc's granularity, without its 8 bytes of header),
// then eight classes per doubling up to 32 KiB: a block wastes at most 15 bytes below
// 512 and an eighth above. Larger requests are large blocks of whole units.
constexpr uint32_t kFineClasses = 32;
constexpr uint32_t kLargestSmall = 32768;

constexpr uint32_t ClassSizeOf(uint32_t c) {
    if (c < kFineClasses) return (c + 1) * 16;
    const uint32_t doubling = (c - kFineClasses) / 8;
    const uint32_t step = (c - kFineClasses) % 8 + 1;
    return (512u << doubling) + step * (64u << doubling);
}
static_assert(ClassSizeOf(kClassCount - 1) == kLargestSmall && ClassSizeOf(kFineClasses) == 576);

// The class of an allocation of n bytes (n <= kLargestSmall), computed.
constexpr uint32_t ComputeClassOf(uint64_t n) {
    if (n <= 512) return n == 0 ? 0 : static_cast<uint32_t>((n - 1) >> 4);
    uint32_t e = 0;  // 2^e < n <= 2^(e+1)
    while ((uint64_t{2} << e) < n) ++e;
    const uint64_t step = uint64_t{1} << (e - 3);
    const uint32_t k = static_cast<uint32_t>((n - (uint64_t{1} << e) + step - 1) / step);
    return kFineClasses + (e - 9) * 8 + k - 1;
}

// Every class size is a multiple of 16, so the class of n is that of n rounded up to
// one: a table of 2,049 bytes gives it with one load and no branch.
inline constexpr auto kClassBySixteenths = [] {
    std::array<uint8_t, kLargestSmall / 16 + 1> table{};
    for (uint32_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(ComputeClassOf(uint64_t{i} * 16));
    return table;
}();
inline uint32_t ClassOf(uint64_t n) { return kClassBySixteenths[(n + 15) >> 4]; }

constexpr uint32_t kReciprocalShift = 40;
constexpr uint32_t kLeastBlocks = 32;

struct CSlabShape {
    uint32_t blockSize;
    uint32_t spanUnits;
    uint32_t firstBlock;
    uint32_t blockCount;
    uint32_t bitmapWords;
    uint32_t blocksBytes;  // blockCount * blockSize: where the blocks end, past block 0
    uint64_t reciprocal;   // ceil(2^40 / blockSize): a block's index without a division
};

// A slab holds at least kLeastBlocks blocks (a thread takes a slab under the heap lock,
// so few blocks per slab make that lock the bottleneck of several processes); its blocks start after the header and bitmaps,
// at a multiple of 64, and of the block size up to a page for a power of two, so
// that allocate(n, alignment) finds its alignment in the class of that size.
constexpr CSlabShape ShapeOf(uint32_t c) {
    CSlabShape s{};
    s.blockSize = ClassSizeOf(c);
    s.spanUnits = static_cast<uint32_t>((uint64_t{s.blockSize} * kLeastBlocks + kUnitSize - 1) / kUnitSize);
    const uint64_t bytes = s.spanUnits * kUnitSize;
    uint32_t align = 64;
    if ((s.blockSize & (s.blockSize - 1)) == 0 && s.blockSize > 64) align = s.blockSize < 4096 ? s.blockSize : 4096;
    uint32_t count = static_cast<uint32_t>(bytes / s.blockSize);
    for (int round = 0; round < 4; ++round) {
        const uint32_t words = (count + 63) / 64;
        const uint32_t first = (kLastBitmapsAt + 16 * words + align - 1) / align * align;
        s.bitmapWords = words;
        s.firstBlock = first;
        count = static_cast<uint32_t>((bytes - first) / s.blockSize);
    }
    s.blockCount = count;
    s.bitmapWords = (count + 63) / 64;
    s.blocksBytes = s.blockCount * s.blockSize;
    s.reciprocal = ((uint64_t{1} << kReciprocalShift) + s.blockSize - 1) / s.blockSize;
    return s;
}

inline constexpr std::array<CSlabShape, kClassCount> kShapes = [] {
    std::array<CSlabShape, kClassCount> shapes{};
    for (uint32_t c = 0; c < kClassCount; ++c) shapes[c] = ShapeOf(c);
    return shapes;
}();
static_assert(kShapes[0].blockCount > 3900 && kShapes[kClassCount - 1].blockCount >= kLeastBlocks - 1);

// The reciprocal gives exact quotients for every offset inside a slab.
constexpr bool ReciprocalsExact() {
    for (const CSlabShape& s : kShapes) {
        const uint64_t error = s.reciprocal * s.blockSize - (uint64_t{1} << kReciprocalShift);
        if (s.spanUnits * kUnitSize * error >= (uint64_t{1} << kReciprocalShift)) return false;
    }
    return true;
}
static_assert(ReciprocalsExact());

// The block that starts `at` bytes past the start of a slab of this shape, in i; false
// when `at` lies before block 0, past the blocks or inside one. One multiplication:
// with d = at - firstBlock = i * blockSize + r, d * reciprocal is
// i * 2^40 + i * e + r * reciprocal (e = reciprocal * blockSize - 2^40), and
// ReciprocalsExact bounds (i + 1) * e below reciprocal, so the top bits are i and the
// bits below them stay under reciprocal exactly when r is 0.
inline bool BlockIndexAt(const CSlabShape& s, uint64_t at, uint64_t& i) {
    const uint64_t d = at - s.firstBlock;
    if (d >= s.blocksBytes) return false;  // before block 0 too, as d wraps
    const uint64_t product = d * s.reciprocal;
    i = product >> kReciprocalShift;
    return (product & ((uint64_t{1} << kReciprocalShift) - 1)) < s.reciprocal;
}

// What a release needs of a slab's first unit in one word, for the copy that it reads
// beside the unit's map entry (CFastHeap::shapes): bits 0-15 are the low bits of the
// map entry of such a slab's head (kind and class), so that one compare says whether
// the copy is the unit's; then firstBlock / 64, the bytes of blocks that start in the
// unit / 16, and ceil(2^32 / blockSize), exact for the offsets of one unit
// (HeadCopiesExact). The word 0 is the copy of no class.
constexpr uint32_t kHeadFirstShift = 16, kHeadFirstBits = 7;
constexpr uint32_t kHeadBytesShift = 23, kHeadBytesBits = 12;
constexpr uint32_t kHeadReciprocalAt = 35;  // to bit 63
constexpr uint32_t kHeadReciprocalShift = 32;
constexpr uint64_t HeadReciprocalOf(uint32_t blockSize) { return ((uint64_t{1} << kHeadReciprocalShift) + blockSize - 1) / blockSize; }
constexpr uint64_t HeadBytesOf(const CSlabShape& s) {
    return s.blocksBytes < kUnitSize - s.firstBlock ? s.blocksBytes : kUnitSize - s.firstBlock;
}
constexpr uint64_t HeadCopyOf(uint32_t c, const CSlabShape& s) {
    return CUnitEntry::Make(EUnitKind::smallHead, 0, c) | uint64_t{s.firstBlock / 64} << kHeadFirstShift |
           HeadBytesOf(s) / 16 << kHeadBytesShift | HeadReciprocalOf(s.blockSize) << kHeadReciprocalAt;
}
constexpr bool HeadCopiesExact() {
    for (uint32_t c = 0; c < kClassCount; ++c) {
        const CSlabShape& s = kShapes[c];
        const uint64_t r = HeadReciprocalOf(s.blockSize);
        const uint64_t e = r * s.blockSize - (uint64_t{1} << kHeadReciprocalShift);
        const uint64_t lastIndex = (HeadBytesOf(s) - 1) / s.blockSize;
        if (s.firstBlock % 64 || s.firstBlock / 64 >> kHeadFirstBits || HeadBytesOf(s) % 16 ||
            HeadBytesOf(s) / 16 >> kHeadBytesBits || r >> (64 - kHeadReciprocalAt) || (lastIndex + 1) * e >= r)
            return false;
    }
    return true;
}
static_assert(HeadCopiesExact());
static_assert(kHeadFirstShift + kHeadFirstBits == kHeadBytesShift && kHeadBytesShift + kHeadBytesBits == kHeadReciprocalAt);
inline constexpr auto kHeadCopies = [] {
    std::array<uint64_t, kClassCount> copies{};
    for (uint32_t c = 0; c < kClassCount; ++c) copies[c] = HeadCopyOf(c, kShapes[c]);
    return copies;
}();

// Whether a unit's copy is that of the head whose map entry is e.
inline bool HeadCopyMatches(uint64_t copy, uint64_t e) { return static_cast<uint16_t>(copy) == static_cast<uint16_t>(e); }

// BlockIndexAt for an offset `at` inside a slab's first unit, from the unit's copy: the
// same proof with 2^32 for 2^40 and at most a unit of offsets.
inline bool HeadBlockIndexAt(uint64_t copy, uint64_t at, uint64_t& i) {
    // Each field is shifted straight to its multiple of 64 or 16: one shift and one mask.
    const uint64_t d = at - (copy >> (kHeadFirstShift - 6) & ((uint64_t{1} << kHeadFirstBits) - 1) << 6);
    if (d >= (copy >> (kHeadBytesShift - 4) & ((uint64_t{1} << kHeadBytesBits) - 1) << 4)) return false;  // before block 0 too, as d wraps
    const uint64_t reciprocal = copy >> kHeadReciprocalAt;
    const uint64_t product = d * reciprocal;
    i = product >> kHeadReciprocalShift;
    return static_cast<uint32_t>(product) < reciprocal;
}

}  // namespace vornish::core::fast
