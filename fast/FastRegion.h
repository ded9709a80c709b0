// The records of a fast-format region: header, users, threads, slab map, slabs.
#pragma once

// A fast region is cut into units of 64 KiB (kUnitShift). Every offset is from the
// region's base and 64-bit.
//
//   unit 0...        header (one page), user table, thread table, slab map, links
//   firstUnit...     slabs of small blocks and large blocks, aligned to a unit
//
// Invariants, in plain words:
// - What is allocated is written in the map, one 64-bit entry per unit: a unit is in
//   use exactly when a SmallHead or LargeHead entry's range covers it. Everything else
//   is free, whatever its entry says; the free runs (FreeHead/FreeTail entries) and
//   the lists of free runs and unowned slabs are an index of that free space, kept
//   under the heap lock and rebuilt from the heads alone by whoever takes the lock
//   over from a dead holder. In a consistent map the entries inside a free run or a
//   large block are 0 and those of a slab's further units are SmallTail.
// - Units at or above highWater are free and hold nothing: never used, or their pages
//   given back to the system. Their entries are 0 apart from the last free run's head
//   and tail.
// - A slab of small blocks (SmallHead) starts with a CSlabHeader. Block i lies at
//   firstBlock + i * blockSize from the slab's start. It is free when its bit is set in
//   freeBits or in remoteBits, allocated when set in neither; both set is a
//   collection that was cut short and counts as free.
// - Only the slab's owner (a thread record, owner = index + 1) writes freeBits, with
//   plain stores; every other thread and process releases a block by one fetch_or on
//   remoteBits. The owner moves remote bits into freeBits (store, then fetch_and).
//   owner 0: nobody owns the slab; it sits in its class's list, and is taken (owner
//   set) under the heap lock only.
// - A user entry (process id and start time) is 0 when free; a thread record names its
//   user. A record whose user is dead is reclaimed, its slabs made unowned.
//
// Each change of shared state is published by one atomic word: a block's allocation
// or release by its freeBits or remoteBits word, a slab or large block by its map
// entry, a slab's change of hands by its owner word, a user or thread by its entry.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vornish::core::fast {

constexpr uint32_t kUnitShift = 16;
constexpr uint64_t kUnitSize = uint64_t{1} << kUnitShift;
constexpr uint32_t kHeaderSize = 4096;
constexpr uint32_t kUserCount = 256;
constexpr uint32_t kThreadCount = 4096;
constexpr uint32_t kClassCount = 80;
constexpr uint32_t kBinCount = 48;
constexpr uint64_t kKeptTopUnits = 512;  // 32 MiB of the top free run stay resident
constexpr uint32_t kVersion = 2;  // 2: the bitmaps' colours
// Its low 32-bit word is odd and above 2 GiB, which no classic header's first word is.
constexpr uint64_t kMagic = 0x54534146F6A57C0Full;
constexpr uint32_t kFormattedMark = 0x464D5446;  // "FTMF", written last at creation
// The smallest region, 4 MiB: the records and 63 units of blocks, room for a slab of
// every class that a growing container passes through (only the pages in use are
// resident); the largest: 1 TiB.
constexpr uint64_t kMinRegionSize = 64 * kUnitSize;
constexpr uint64_t kMaxRegionSize = uint64_t{1} << 40;

// A map entry: kind in bits 0-7, the small class in bits 8-15, a length in units (heads)
// or the distance back to the head (tails) in bits 32-63.
enum class EUnitKind : uint8_t { none = 0, freeHead = 1, freeTail = 2, smallHead = 3, smallTail = 4, largeHead = 5 };
struct CUnitEntry {
    uint64_t word;
    EUnitKind Kind() const { return static_cast<EUnitKind>(word & 0xFF); }
    uint32_t SizeClass() const { return static_cast<uint32_t>(word >> 8) & 0xFF; }
    uint32_t Length() const { return static_cast<uint32_t>(word >> 32); }
    static constexpr uint64_t Make(EUnitKind kind, uint32_t length, uint32_t sizeClass = 0) {
        return static_cast<uint64_t>(length) << 32 | uint64_t{sizeClass} << 8 | static_cast<uint8_t>(kind);
    }
};

// Links of the index lists (free runs by bin, unowned slabs by class); 0 ends a list
// (unit 0 is the header's and never in one).
struct CUnitLinks {
    uint32_t next;
    uint32_t prev;
};
static_assert(sizeof(CUnitLinks) == 8);

struct CFastHeader {
    uint64_t magic;  // kMagic
    uint32_t version;
    uint32_t unitShift;
    uint64_t regionSize;
    uint64_t unitCount;  // whole units in the region, the records' included
    uint64_t firstUnit;  // the first unit of blocks
    uint64_t usersOffset;
    uint64_t threadsOffset;
    uint64_t mapOffset;
    uint64_t linksOffset;
    uint32_t userCount;
    uint32_t threadCount;
    uint32_t classCount;
    std::atomic<uint32_t> formatted;  // kFormattedMark once every record above is written

    // The heap lock (slab changes, large blocks, the index) and the users' own lock:
    // the holder's thread id and the low 32 bits of its start time, 0 when free;
    // `sequence` moves at each release and is the futex that waiters sleep on.
    std::atomic<uint64_t> heapLock;
    std::atomic<uint32_t> heapLockSequence;
    std::atomic<uint32_t> heapLockWaiters;
    std::atomic<uint64_t> userLock;
    std::atomic<uint32_t> userLockSequence;
    std::atomic<uint32_t> userLockWaiters;

    std::atomic<uint64_t> roots[4];   // the library's records (its named objects' directory), 0 for none
    std::atomic<uint64_t> highWater;  // see the invariants
    std::atomic<uint64_t> rejectedReleases;
    std::atomic<uint64_t> recoveries;  // index rebuilds after a dead lock holder
    std::atomic<uint64_t> reclaims;    // dead users whose slabs were taken back
    uint32_t userLockDepth;                  // the users' lock's holder's takes beyond its first
    std::atomic<uint32_t> userLockProcess;   // the users' lock's last taker's process id, for messages

    // The index, under the heap lock.
    // Circular lists, linked through CUnitLinks: a head's prev is the list's last.
    uint32_t classHead[kClassCount];  // unowned slabs of each class
    uint32_t binHead[kBinCount];      // free runs by floor(log2(length))
};
static_assert(offsetof(CFastHeader, version) == 8);
static_assert(offsetof(CFastHeader, regionSize) == 16);
static_assert(offsetof(CFastHeader, formatted) == 84);
static_assert(offsetof(CFastHeader, heapLock) == 88);
static_assert(offsetof(CFastHeader, roots) == 120);
static_assert(offsetof(CFastHeader, classHead) == 192);
static_assert(sizeof(CFastHeader) <= kHeaderSize);

// A process that uses the heap: its id in the low half, the low 32 bits of its start
// time (clock ticks since boot) in the high half; 0 when the entry is free.
struct CUserEntry {
    std::atomic<uint64_t> identity;
};
static_assert(sizeof(CUserEntry) == 8);

// A thread that owns slabs: its user's index + 1 in the low half, its thread id in the
// high half; 0 when free.
struct CThreadRecord {
    std::atomic<uint64_t> state;
};
static_assert(sizeof(CThreadRecord) == 8);

// The start of every slab of small blocks. Its free bitmap follows it at FreeBitsAt, the
// remote one right after the free one, and block 0 lies past where the bitmaps of the
// last colour would end (kLastBitmapsAt plus both bitmaps), alike in every slab of a class.
struct CSlabHeader {
    std::atomic<uint32_t> owner;  // thread record + 1, 0 when unowned
    uint32_t sizeClass;
    uint32_t blockSize;
    uint32_t blockCount;
    uint32_t firstBlock;  // offset of block 0 from the slab's start
    uint32_t bitmapWords;
    uint32_t spanUnits;
    uint32_t reserved0;
    uint64_t unit;        // the slab's own unit, a check of the header
    uint64_t reserved[3];
};
static_assert(sizeof(CSlabHeader) == 64);

// Every slab starts a unit, so the bitmaps of all slabs would share a few cache sets
// (and a pattern of many classes would miss on every release): a slab's bitmaps start
// a line further for each step of its unit's colour, over kBitmapColours lines.
constexpr uint32_t kBitmapColours = 16;
constexpr uint32_t FreeBitsAt(uint64_t unit) {
    return static_cast<uint32_t>(sizeof(CSlabHeader)) + 64 * static_cast<uint32_t>(unit % kBitmapColours);
}
constexpr uint32_t kLastBitmapsAt = FreeBitsAt(kBitmapColours - 1);
static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);

// Where the records lie in a region of `size` bytes.
struct CFastGeometry {
    uint64_t unitCount, firstUnit, usersOffset, threadsOffset, mapOffset, linksOffset;
    static CFastGeometry For(uint64_t size) {
        CFastGeometry g{};
        g.unitCount = size >> kUnitShift;
        g.usersOffset = kHeaderSize;
        g.threadsOffset = g.usersOffset + kUserCount * sizeof(CUserEntry);
        g.mapOffset = g.threadsOffset + kThreadCount * sizeof(CThreadRecord);
        g.linksOffset = g.mapOffset + g.unitCount * sizeof(uint64_t);
        const uint64_t end = g.linksOffset + g.unitCount * sizeof(CUnitLinks);
        g.firstUnit = (end + kUnitSize - 1) >> kUnitShift;
        return g;
    }
};

}  // namespace vornish::core::fast
