// PrivateHeap: the tests' heap in a private region, with readers of region words and
// of the block list.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "heap/Heap.h"
#include "sys/Lock.h"
#include "tests/support/PayloadPattern.h"

namespace vornish::core {

struct BlockInfo {
    uint32_t offset;
    uint32_t size;
    bool free;
    bool operator==(const BlockInfo&) const = default;
};

// A formatted heap over a private region of `pages` pages, without a lock or with a
// thread lock.
class PrivateHeap {
public:
    explicit PrivateHeap(int32_t pages, bool threadLock = false) {
        if (threadLock) lock = std::make_unique<CThreadLock>();
        memory.Create(pages);
        heap = std::make_unique<CHeap>(&memory, lock.get(), true, nullptr);
    }

    CHeap* get() const { return heap.get(); }
    CHeap* operator->() const { return heap.get(); }

    uint32_t Size() const { return memory.size; }
    uint32_t Word(uint32_t offset) const {
        uint32_t w;
        std::memcpy(&w, memory.base + offset, 4);
        return w;
    }
    void SetWord(uint32_t offset, uint32_t w) { std::memcpy(memory.base + offset, &w, 4); }
    std::vector<uint32_t> Words(uint32_t offset, int count) const {
        std::vector<uint32_t> w;
        for (int i = 0; i < count; ++i) w.push_back(Word(offset + 4 * i));
        return w;
    }
    uint32_t Offset(const void* p) const { return heap->PtrToOffset(p); }
    int32_t FreeBytes() const { return heap->header->freeBytes; }
    int32_t UsedBytes() const { return heap->header->usedBytes; }

    // The blocks in address order; free are those the address tree holds.
    std::vector<BlockInfo> Blocks() const {
        const CRegionWords region{memory.base, memory.size};
        std::vector<uint32_t> freeOffsets;
        WalkTree(
            region, heap->header->addrRoot, 4, kAddrNodeOffset,
            [&](const CTreeStep& step) {
                const bool first = std::find(freeOffsets.begin(), freeOffsets.end(), step.block) == freeOffsets.end();
                if (first) freeOffsets.push_back(step.block);
                return first;
            },
            [](uint32_t, uint32_t) {});
        std::vector<BlockInfo> blocks;
        WalkBlocks(region, [&](uint32_t o, CConstBlockView b) {
            const bool isFree = std::find(freeOffsets.begin(), freeOffsets.end(), o) != freeOffsets.end();
            blocks.push_back({o, b.Size(), isFree});
        });
        return blocks;
    }

    // In the order of making, so that they go in the reverse one.
    std::unique_ptr<CThreadLock> lock;
    CVirtualMemory memory;
    std::unique_ptr<CHeap> heap;
};

}  // namespace vornish::core
