// The directory of a heap's named objects, inside the heap's region.
//
// Map: the heap's root word 0 (in a classic heap its slot word 0, region offset 16)
// holds the offset of the directory's root, a block payload {tag "VDIR", version, head, reserved}, or 0 when
// no directory was made yet. head is the offset of the first entry, 0 for none; each
// entry is one block: a DirectoryEntry, its name (nameLength bytes, no terminator),
// padding to the object's alignment, then the object, at entry + objectOffset.
//
// Publishing: an entry is made whole (object constructed, next = head) before one
// 32-bit store of head publishes it; taking one out is one store of the word that
// links to it. A process killed at any moment therefore leaves every entry whole or
// absent; the blocks of an entry it was making or taking out stay allocated (leaked),
// and their destructors do not run. Every call holds the heap's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "format/RegionHeap.h"

namespace vornish::core {

struct DirectoryRoot {
    static constexpr uint32_t kTag = 0x52494456;  // "VDIR"
    static constexpr uint32_t kVersion = 1;
    uint32_t tag;
    uint32_t version;
    uint32_t head;  // offset of the first entry, 0 when there is none
    uint32_t reserved;
};

struct DirectoryEntry {
    uint32_t next;          // offset of the next entry, 0 at the end
    uint32_t objectOffset;  // from the entry's start to the object
    uint32_t size;          // the object's type: sizeof, alignof, hash of its name
    uint32_t align;
    uint32_t typeHashLow;
    uint32_t typeHashHigh;
    uint32_t nameLength;    // 1 to kMaxName bytes follow the entry
    uint32_t reserved;
};
static_assert(sizeof(DirectoryRoot) == 16 && sizeof(DirectoryEntry) == 32);

class CDirectory {
public:
    static constexpr int kSlot = 0;
    static constexpr uint32_t kMaxName = 255;

    // An entry as the walk sees it: all of it checked to lie inside the region.
    struct CEntryView {
        uint32_t offset;  // the entry's
        uint32_t link;    // the word that links to it
        const DirectoryEntry* entry;
        std::string_view name;
    };

    // Whether the root word's value `root` names no directory or a valid root.
    static bool Valid(const unsigned char* base, uint64_t size, uint64_t root);
    // Makes the root of a new heap's directory (under its lock); false when full.
    static bool Create(vornish::core::CRegionHeap& heap);
    // Calls visit for each entry in order until it returns false; stops at the first
    // entry that does not lie inside the region, and after as many as could fit.
    static void Walk(const unsigned char* base, uint64_t size, uint64_t root,
                     const std::function<bool(const CEntryView&)>& visit);
};

}  // namespace vornish::core
