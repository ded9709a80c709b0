// The records of a heap region, shared by every process that maps it.
//
// Region map (all words 32-bit little-endian, all references region offsets):
//   [0, 32)        HeapHeader
//   [32, size)     blocks, tiling the region without gaps: the block at b is
//                  followed by the block at b + 32 + size(b); the last ends at the
//                  region's end. Every block offset is >= 32 and a multiple of 8.
//
// A region offset names a record only when 32 <= o < region size (unsigned); so 0
// means "none", and 0xFFFFFFFF (what a pointer outside the region converts to)
// names nothing either.
//
// A free block uses all eight words of its BlockHeader and is in both indexes:
//   - the size tree (node at b: key = size, right = sizeRight, left = sizeLeft),
//     one node per distinct size; further free blocks of that size hang off the
//     node in a doubly linked same-size chain (nextSameSize / prevSameSize; the
//     chain head, which stands in the tree, has prevSameSize 0);
//   - the address tree (node at b + 12: key = selfOffset, right = addrRight,
//     left = addrLeft); its links and addrRoot hold block offset + 12.
// An allocated block keeps size and selfOffset valid and its six link words 0.
// freeBytes is the sum of the sizes of the free blocks, and
// freeBytes + usedBytes == FreshFreeBytes(region size) == region size - 64 at all times.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornish::core {

struct HeapHeader {
    uint32_t sizeRoot;   // root of the size tree (a block offset), 0 when empty
    uint32_t addrRoot;   // root of the address tree (a block offset + 12), 0 when empty
    int32_t freeBytes;   // payload bytes of the free blocks
    int32_t usedBytes;   // bytes taken by allocations
    uint32_t slots[4];   // offset of the CStack of instance i, 0 in a new heap
};

struct BlockHeader {
    uint32_t size;          // payload bytes, a multiple of 8; the block spans 32 + size
    uint32_t sizeRight;     // size tree: child with the larger size
    uint32_t sizeLeft;      // size tree: child with the smaller size
    uint32_t selfOffset;    // the block's own offset; the address tree's key
    uint32_t addrRight;     // address tree: child with the larger address (+12)
    uint32_t addrLeft;      // address tree: child with the smaller address (+12)
    uint32_t nextSameSize;  // next block of the same-size chain, 0 at the end
    uint32_t prevSameSize;  // previous block of the chain, 0 for the chain head
};

// Three consecutive words {key, right, left}: the size node at a block's offset,
// the address node 12 bytes into it. Keys compare unsigned.
struct TreeNode {
    uint32_t key;
    uint32_t right;
    uint32_t left;
};

inline constexpr uint32_t kHeaderSize = 32;        // sizeof(HeapHeader) == sizeof(BlockHeader)
inline constexpr uint32_t kAddrNodeOffset = 12;    // address node within a BlockHeader
inline constexpr uint32_t kNoOffset = 0xFFFFFFFFu; // what a pointer outside the region converts to
// The largest region the format can hold: freeBytes, a signed 32-bit word, starts at
// the region size - 64 and must not wrap. Set-ups refuse larger regions.
inline constexpr uint32_t kMaxRegionSize = 0x80000000u;
// The smallest: the header, one block header and the smallest payload.
inline constexpr uint32_t kMinRegionSize = 2 * 32 + 8;

// The free bytes of a freshly formatted region of `regionSize` bytes: all but the
// heap header and the header of its one block. freeBytes + usedBytes keep this sum.
inline constexpr uint32_t FreshFreeBytes(uint32_t regionSize) { return regionSize - 2 * kHeaderSize; }

static_assert(sizeof(HeapHeader) == 32);
static_assert(offsetof(HeapHeader, sizeRoot) == 0 && offsetof(HeapHeader, addrRoot) == 4);
static_assert(offsetof(HeapHeader, freeBytes) == 8 && offsetof(HeapHeader, usedBytes) == 12);
static_assert(offsetof(HeapHeader, slots) == 16);
static_assert(sizeof(BlockHeader) == 32);
static_assert(offsetof(BlockHeader, size) == 0 && offsetof(BlockHeader, sizeRight) == 4);
static_assert(offsetof(BlockHeader, sizeLeft) == 8 && offsetof(BlockHeader, selfOffset) == 12);
static_assert(offsetof(BlockHeader, addrRight) == 16 && offsetof(BlockHeader, addrLeft) == 20);
static_assert(offsetof(BlockHeader, nextSameSize) == 24 && offsetof(BlockHeader, prevSameSize) == 28);
static_assert(sizeof(TreeNode) == 12);
static_assert(offsetof(BlockHeader, selfOffset) == kAddrNodeOffset);

}  // namespace vornish::core
