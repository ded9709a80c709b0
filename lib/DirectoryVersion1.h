// The named-object directory of older builds (version 1), read only: a list of entries.
//
// Map: the root {tag "VDIR", version 1, head, reserved} names the first entry; each
// entry is one block: DirectoryEntryV1, the name, padding, the object. 32-bit offsets.
// This build never writes it: the library refuses such a heap by its version number,
// and the inspector still lists its objects.
#pragma once

#include <cstdint>

#include "lib/DirectoryRecords.h"

namespace vornish::core {

struct DirectoryRootV1 {
    static constexpr uint32_t kVersion = 1;
    uint32_t tag;  // DirectoryRoot::kTag
    uint32_t version;
    uint32_t head;  // offset of the first entry, 0 when there is none
    uint32_t reserved;
};

struct DirectoryEntryV1 {
    uint32_t next;          // offset of the next entry, 0 at the end
    uint32_t objectOffset;  // from the entry's start to the object
    uint32_t size;
    uint32_t align;
    uint32_t typeHashLow;
    uint32_t typeHashHigh;
    uint32_t nameLength;  // 1 to kMaxObjectName bytes follow the entry
    uint32_t reserved;
};
static_assert(sizeof(DirectoryRootV1) == 16 && sizeof(DirectoryEntryV1) == 32);

// Visits the list's entries in order until visit returns false; stops at the first
// entry that does not lie inside the region, and after as many as the region holds.
void WalkVersion1(const unsigned char* base, uint64_t size, uint64_t rootOffset, const CDirectoryVisitor& visit);

}  // namespace vornish::core
