// Test support: the named-object directory of an older build (version 1, a list)
// planted in a heap of the classic format that has no directory yet (header-only).
//
//   PlantOlderDirectory(heap, {{"old-counter", 8}});  // one entry, an 8-byte object
//
// Each object's bytes are zero. The heap's root word 0 is its slot word 0, at region
// offset 16. Returns false when the heap already had a directory or had no room.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/DirectoryVersion1.h"
#include "vornish/heap.hpp"

struct OlderObject {
    std::string name;
    uint32_t size;
};

inline bool PlantOlderDirectory(vornish::heap& h, const std::vector<OlderObject>& objects) {
    auto* slot = reinterpret_cast<uint32_t*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(h.region_base())) + 16);
    if (*slot != 0) return false;
    auto* root = static_cast<vornish::core::DirectoryRootV1*>(h.allocate(sizeof(vornish::core::DirectoryRootV1)));
    if (!root) return false;
    *root = {vornish::core::DirectoryRoot::kTag, vornish::core::DirectoryRootV1::kVersion, 0, 0};
    for (const OlderObject& o : objects) {
        const uint32_t objectOffset = (sizeof(vornish::core::DirectoryEntryV1) + o.name.size() + 7) / 8 * 8;
        auto* e = static_cast<vornish::core::DirectoryEntryV1*>(h.allocate(objectOffset + o.size));
        if (!e) return false;
        *e = {root->head, objectOffset, o.size, 8, 1, 2, static_cast<uint32_t>(o.name.size()), 0};
        std::memcpy(e + 1, o.name.data(), o.name.size());
        std::memset(reinterpret_cast<unsigned char*>(e) + objectOffset, 0, o.size);
        root->head = static_cast<uint32_t>(h.offset_of(e));
    }
    *slot = static_cast<uint32_t>(h.offset_of(root));
    return true;
}
