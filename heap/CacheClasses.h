// The size classes of the per-thread cache: exact up to 1,024 payload bytes, then
// four per doubling up to kLargestCachedSize.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace vornish::core {

// Class c < 128 holds blocks of 8 * (c + 1) payload bytes; above 1,024 the class
// sizes are 5, 6, 7 and 8 times a quarter of each power of two from 1,024 up to
// kLargestCachedSize (1,280, 1,536, 1,792, 2,048, then 2,560 .. 4,096 and so on), so a
// request rounded up to its class wastes less than a fifth of the block. A cached
// block's payload size is always exactly its class's size. The classes end at 8 KiB,
// measured on the replays of real programs' traces (ratio to glibc malloc, medians of
// 5): ending at 2 KiB, a quarter of git's releases (blocks of 2 to 8 KiB) went to the
// trees (git 1.78x, GCC 1.73x; 8 KiB: 1.06x, 1.60x); ending at 32 KiB, the large blocks
// take the bound from the small ones (git 1.24x, GCC 1.71x).
inline constexpr uint32_t kExactCachedSize = 1024;
inline constexpr uint32_t kLargestCachedSize = 8192;  // a power of two above kExactCachedSize
inline constexpr uint32_t kCacheClasses =
    kExactCachedSize / 8 + 4 * (std::bit_width(kLargestCachedSize) - std::bit_width(kExactCachedSize));
inline constexpr uint32_t kNoCacheClass = kCacheClasses;

// The smallest class whose size is >= rounded (a multiple of 8, 8 .. kLargestCachedSize).
constexpr uint32_t CacheClassAbove(uint32_t rounded) {
    if (rounded <= kExactCachedSize) return rounded / 8 - 1;
    const uint32_t x = rounded - 1;
    const uint32_t shift = static_cast<uint32_t>(std::bit_width(x)) - 3;  // a quarter of x's power of two
    return kExactCachedSize / 8 + 4 * (shift - 8) + (x >> shift) - 4;
}

inline constexpr std::array<uint32_t, kCacheClasses> kCacheClassSizes = [] {
    std::array<uint32_t, kCacheClasses> sizes{};
    for (uint32_t c = 0; c < kExactCachedSize / 8; ++c) sizes[c] = 8 * (c + 1);
    for (uint32_t shift = 8; kExactCachedSize / 8 + 4 * (shift - 8) < kCacheClasses; ++shift)
        for (uint32_t q = 5; q <= 8; ++q) sizes[kExactCachedSize / 8 + 4 * (shift - 8) + q - 5] = q << shift;
    return sizes;
}();

// The class of a block of exactly `size` payload bytes, kNoCacheClass when no class has that size.
constexpr uint32_t CacheClassOf(uint32_t size) {
    if (size == 0 || size > kLargestCachedSize || (size & 7) != 0) return kNoCacheClass;
    const uint32_t c = CacheClassAbove(size);
    return kCacheClassSizes[c] == size ? c : kNoCacheClass;
}

static_assert(CacheClassAbove(1024) == 127 && CacheClassAbove(1032) == 128 && kCacheClassSizes[128] == 1280);
static_assert(CacheClassAbove(2048) == 131 && kCacheClassSizes[131] == 2048 && kCacheClassSizes[132] == 2560);
static_assert(CacheClassAbove(kLargestCachedSize) == kCacheClasses - 1 && kCacheClassSizes[kCacheClasses - 1] == kLargestCachedSize);
static_assert(CacheClassOf(1280) == 128 && CacheClassOf(1288) == kNoCacheClass && CacheClassOf(1000) == 124);

}  // namespace vornish::core
