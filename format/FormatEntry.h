// CFormatEntry: what a heap format registers, and what the set-up hands it.
//
// Telling formats apart. The classic region carries no tag (its bytes are fixed for
// ever): its entry claims a region whose header words hold its invariants (counters
// that add up to the region's size, roots inside the region). Every other format
// starts its region with a 64-bit magic word whose low 32-bit word (little-endian)
// is odd and at least 0x80000000: the classic header's first word is a root offset,
// a multiple of 8 below 2 GiB, so no classic region can ever hold such a magic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "format/RegionHeap.h"
#include "sys/Lock.h"
#include "sys/Memory.h"

namespace vornish::core {

// Whether the low word of a format's magic can never be a classic header's first word.
constexpr bool IsFormatMagic(uint64_t magic) {
    const auto low = static_cast<uint32_t>(magic);
    return (low & 1u) != 0 && low >= 0x80000000u;
}

// What the set-up hands a format: the region and the lock it made, in that order.
struct CHeapParts {
    CMemory* memory = nullptr;                // mapped, at least the format's minRegionSize
    CLock* lock = nullptr;                    // null: no lock (one thread at a time)
    std::atomic<uint32_t>* journal = nullptr;  // a word kept with a shared lock (0 in a
                                              // new lock object), null for a private heap
    bool journalIsNew = false;                // that word's lock object was made by this
                                              // opening: a region that outlived it lost it
    uint32_t cacheBytes = 0;                  // each thread's cache bound, 0 for none; a
                                              // format with caches of its own may ignore it
};

struct CFormatEntry {
    CRegionFormat format;
    const char* name;  // "classic", "fast": for messages
    uint64_t minRegionSize;
    uint64_t maxRegionSize;
    // Whether the region's header says it is this format's. Reads the header only and
    // trusts nothing in it (size is the mapped size).
    bool (*claims)(const unsigned char* base, uint64_t size);
    // Formats a region that this opening made, and returns its heap (null when it
    // cannot: no memory for its process-side state). The set-up holds the heap's lock
    // where there is one.
    std::unique_ptr<CRegionHeap> (*create)(const CHeapParts& parts);
    // Attaches to a region that `refusal` accepts, as other processes left it, writing
    // nothing. The set-up holds the lock, and calls Recover before it hands it out.
    std::unique_ptr<CRegionHeap> (*attach)(const CHeapParts& parts);
    // Why the region cannot be attached as this format (another version, a record out
    // of place), null when it can; reads the header only. Null for a format that
    // attaches to every region it claims.
    const char* (*refusal)(const unsigned char* base, uint64_t size) = nullptr;
};

}  // namespace vornish::core
