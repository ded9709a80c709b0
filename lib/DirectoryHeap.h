// CDirectoryHeap: what the named-object directory needs of a heap, whatever its format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/RegionHeap.h"

namespace vornish::core {

// Blocks, offsets and one root word; every call maps onto one of CRegionHeap. The
// caller holds the heap's lock.
class CDirectoryHeap {
public:
    CDirectoryHeap(CRegionHeap& heap, int rootWord) : heap(heap), rootWord(rootWord) {}

    // Null when the heap has no room. Up to 8 bytes of alignment (what Allocate gives)
    // through Allocate: a block that Release put in a per-thread cache comes back
    // from there, where an aligned allocation would pass it by.
    void* AllocateAligned(std::size_t bytes, std::size_t alignment) {
        return alignment <= 8 ? heap.Allocate(bytes) : heap.AllocateAligned(bytes, alignment);
    }
    void Release(void* p) { heap.Release(p); }
    uint64_t Root() const { return heap.Root(rootWord); }
    void SetRoot(uint64_t offset) { heap.SetRoot(rootWord, offset); }  // publishes with release order
    unsigned char* Base() const { return heap.Base(); }
    uint64_t Size() const { return heap.Size(); }
    uint64_t OffsetOf(const void* p) const { return heap.OffsetOf(p); }

private:
    CRegionHeap& heap;
    const int rootWord;
};

}  // namespace vornish::core
