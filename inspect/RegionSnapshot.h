// CRegionSnapshot: a private copy of a heap region and what can be read from it safely.
//
// Every walk over the copy bounds-checks each offset before it follows it and stops
// after as many steps as the region can hold records, so a damaged region yields a
// fault in the result, never a crash or an endless walk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "heap/Heap.h"
#include "sys/Memory.h"

namespace vornish::core {

// Free and used blocks whose payload size is at most `limit` bytes (the last class has no limit).
struct SizeClass {
    uint32_t limit;
    uint32_t freeBlocks = 0;
    uint64_t freeBytes = 0;
    uint32_t usedBlocks = 0;
    uint64_t usedBytes = 0;
};

struct BlockMap {
    std::vector<SizeClass> classes;
    uint32_t freeBlocks = 0;
    uint32_t usedBlocks = 0;
    uint64_t freeBytes = 0;
    uint64_t usedBytes = 0;
    uint32_t largestFree = 0;
    double fragmentation = 0;  // 1 - largest free block / free bytes: 0 when all free bytes are in one block
    std::string fault;         // where the walk of the blocks stopped early, empty when it reached the end
};

struct SlotSummary {
    int index = 0;
    uint32_t offset = 0;
    bool hasStack = false;
    uint32_t processId = 0;
    int32_t count = 0;               // as stored; may be out of range in a damaged region
    std::vector<std::u16string> top;  // texts from the top down, at most three
};

class CRegionSnapshot {
public:
    // Copies `size` bytes from `base`; the caller holds the heap's lock meanwhile.
    // With the descriptor `fd` of the object that is mapped at base, only the parts that
    // hold data are read (SEEK_DATA): the holes of a sparse region read as zero in the
    // copy as they do in the region, and reading them through the mapping would make
    // them resident. Null when no private memory of that size could be had.
    static std::unique_ptr<CRegionSnapshot> Copy(const unsigned char* base, uint64_t size, int fd = -1);

    const HeapHeader& Header() const { return *heap->header; }
    uint64_t Size() const { return memory.bytes; }
    const unsigned char* Bytes() const { return memory.base; }
    CHeapReport Check() const { return heap->Check(); }
    // The status line of the copy; only meaningful when Check() found no fault.
    std::u16string StatusText();
    BlockMap Blocks() const;
    SlotSummary Slot(int i) const;

private:
    CRegionSnapshot() = default;

    CVirtualMemory memory;
    std::unique_ptr<CHeap> heap;
};

std::string Utf8(const std::u16string& text);

}  // namespace vornish::core
