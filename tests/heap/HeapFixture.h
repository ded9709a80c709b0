// A private heap for tests, with readers of region words and of the block list.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "heap/Heap.h"

// A payload pattern derived from the block's offset. Every word is odd, so no word
// of it can pass for a block offset (a multiple of 8): a pointer into a patterned
// payload never finds a plausible header 32 bytes before it.
inline uint32_t PatternWord(uint32_t offset, uint32_t i) { return ((offset + 0x9E37u) * 2654435761u + i * 40503u) | 1u; }
inline void FillPattern(unsigned char* p, uint32_t offset, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(PatternWord(offset, i / 4) >> (8 * (i % 4)));
}
inline bool HasPattern(const unsigned char* p, uint32_t offset, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != static_cast<unsigned char>(PatternWord(offset, i / 4) >> (8 * (i % 4)))) return false;
    return true;
}

struct BlockInfo {
    uint32_t offset;
    uint32_t size;
    bool free;
    bool operator==(const BlockInfo&) const = default;
};

class PrivateHeap {
public:
    explicit PrivateHeap(int32_t pages) {
        memory.Create(pages);
        heap = std::make_unique<CHeap>(&memory, nullptr, true, nullptr);
    }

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

    CVirtualMemory memory;
    std::unique_ptr<CHeap> heap;
};
