// The records of the named-object directory inside a heap's region (version 2).
//
// Map: the heap's root word 0 holds the offset of the DirectoryRoot, or 0 while the
// heap never had a named object. The root names the current DirectoryTable, an
// open-addressing hash table whose slots hold entry offsets; each entry is one block:
// a DirectoryEntry, its name (nameLength bytes, no terminator), padding to the
// object's alignment, then the object at entry + objectOffset. Offsets are region
// offsets of 64 bits whatever the heap's format; 0 names nothing.
//
// Invariants:
// - A slot is kEmptySlot (ends every probe), kRemovedSlot (an entry was taken out;
//   probes pass it) or the offset of a whole, published entry.
// - An entry stands in the first empty or removed slot of its probe sequence: slot
//   nameHash & (slotCount - 1), then the next ones in turn, wrapping.
// - A name has at most one published entry, and none while an entry for it is built.
// - live is at least the number of published entries and used at least the number of
//   slots that are not empty: both are raised before a slot's store and lowered after
//   one, so a kill leaves them high, never low, and a rebuild counts them again.
// - used + the entries being built < slotCount: every probe meets an empty slot.
// - building heads the chain (through nextBuilding) of the entries whose objects are
//   being constructed, innermost first. The chain counts only while its builder
//   (builderProcess, builderThread) is the calling thread inside a named-object call:
//   the builder holds the heap's lock throughout, so any other chain was left by a
//   killed builder and is ignored.
//
// Publishing (every change holds the heap's lock):
// - the root is made whole, then one store of the heap's root word publishes it;
// - an entry is made whole and its object constructed in a block that nothing names,
//   then one store of its slot publishes it; one store of kRemovedSlot takes it out,
//   then its destructor runs and its block goes back;
// - a new table (growth, shrinking, or dropping removed slots) is made whole off to
//   the side from the live slots, then one store of the root's table word publishes
//   it and the old table's block goes back. A kill before that store leaks the new
//   table and leaves the old one valid; a kill after it leaks the old one.
// A kill therefore leaves every entry whole and findable, or absent. What it costs:
// the block of an entry being made or taken out, or a table, stays allocated, and a
// destructor may not have run.
//
// Readers bounds-check every offset before they follow it and bound every walk, so a
// damaged directory never makes them leave the region or loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vornish::core {

struct DirectoryRoot {
    static constexpr uint32_t kTag = 0x52494456;  // "VDIR"
    static constexpr uint32_t kVersion = 2;       // 1: a list of entries (lib/DirectoryVersion1.h)
    uint32_t tag;
    uint32_t version;
    uint64_t table;     // offset of the current DirectoryTable, 0 until the first entry
    uint64_t building;  // offset of the innermost entry being built, 0 for none
    uint64_t reserved;
};

struct DirectoryTable {
    static constexpr uint32_t kTag = 0x42544456;  // "VDTB"
    static constexpr uint64_t kMinSlots = 16;
    uint32_t tag;
    uint32_t reserved;
    uint64_t slotCount;  // a power of two, at least kMinSlots
    uint64_t live;       // published entries, or more
    uint64_t used;       // slots that are not empty, or more
    // uint64_t slots[slotCount] follow
};

inline constexpr uint64_t kEmptySlot = 0;
inline constexpr uint64_t kRemovedSlot = 1;

struct DirectoryEntry {
    uint64_t nameHash;        // NameHash of the name: where the entry stands in the table
    uint64_t typeHash;        // the object's type: the hash of its type's name,
    uint64_t size;            // its sizeof
    uint32_t align;           // and its alignof
    uint32_t objectOffset;    // from the entry's start to the object
    uint32_t nameLength;      // 1 to kMaxObjectName bytes follow the entry
    uint32_t builderProcess;  // who built the object (see building above)
    uint32_t builderThread;
    uint32_t reserved;
    uint64_t nextBuilding;    // the entry built around this one, 0 for none
};

inline constexpr uint32_t kMaxObjectName = 255;
// No directory record lies below it: every format's header and first block header come first.
inline constexpr uint64_t kFirstDirectoryRecord = 64;

static_assert(sizeof(DirectoryRoot) == 32 && offsetof(DirectoryRoot, version) == 4 && offsetof(DirectoryRoot, table) == 8);
static_assert(sizeof(DirectoryTable) == 32 && sizeof(DirectoryTable) % 8 == 0);
static_assert(sizeof(DirectoryEntry) == 56 && offsetof(DirectoryEntry, nextBuilding) == 48);

// The name's hash, part of the format: 64-bit FNV-1a, then MurmurHash3's finaliser so
// that names that differ in their last bytes spread over the low bits the table uses.
inline uint64_t NameHash(std::string_view name) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// An entry as a reader sees it, of either version, checked to lie inside the region.
struct CDirectoryEntryView {
    uint64_t offset;        // the entry's
    uint64_t objectOffset;  // the object's, from the region's start
    uint64_t size;
    uint32_t align;
    uint64_t typeHash;
    std::string_view name;
};
using CDirectoryVisitor = std::function<bool(const CDirectoryEntryView&)>;  // false stops a walk

}  // namespace vornish::core
