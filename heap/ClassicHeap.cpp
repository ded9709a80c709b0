// CClassicHeap: the interface's calls in terms of CHeap.
#include "heap/ClassicHeap.h"

#include <unordered_set>

#include "heap/BlockView.h"

namespace vornish::core {

CClassicHeap::CClassicHeap(CHeap& classic) : CRegionHeap(classic.memory->base, classic.memory->size, kHeaderSize), heap(classic) {}

CClassicHeap::CClassicHeap(std::unique_ptr<CHeap> classic)
    : CRegionHeap(classic->memory->base, classic->memory->size, kHeaderSize), owned(std::move(classic)), heap(*owned) {}

// CHeap::Alloc(m) gives the smallest multiple of 8 above m, so m = n - 1 gives n
// bytes without the spare 8 that Alloc(n) adds for a multiple of 8.
void* CClassicHeap::Allocate(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return heap.Alloc(bytes > 1 ? static_cast<int32_t>(bytes - 1) : 1);
}

void* CClassicHeap::AllocateAligned(std::size_t bytes, std::size_t alignment) {
    if (bytes > static_cast<std::size_t>(INT32_MAX) || alignment > UINT32_MAX) return nullptr;
    return heap.AllocAligned(bytes ? static_cast<uint32_t>(bytes) : 1, static_cast<uint32_t>(alignment));
}

bool CClassicHeap::Check(CHeapCheck& report, std::chrono::milliseconds wait) {
    if (!FlushCaches(wait) || !Lock(wait)) return false;
    heap.RecoverIfInterrupted();  // what a killed process left half done is repaired first
    const CHeapReport found = heap.Check();
    Unlock();
    report.ok = found.ok;
    report.faultOffset = found.faultOffset;
    report.fault = found.fault;
    report.faults = found.faults;
    return true;
}

bool CClassicHeap::Figures(CHeapFigures& figures, std::chrono::milliseconds wait) {
    if (!FlushCaches(wait) || !Lock(wait)) return false;  // one state for every figure
    heap.RecoverIfInterrupted();
    figures.capacity = FreshFreeBytes(heap.memory->size);
    figures.freeBytes = static_cast<uint32_t>(heap.header->freeBytes);
    figures.usedBytes = static_cast<uint32_t>(heap.header->usedBytes);
    figures.freeBlocks = heap.FreeBlockCount();
    figures.usedBlocks = heap.BlockCount() - figures.freeBlocks;
    figures.largestFreeBlock = heap.LargestFreeBlock();
    figures.rejectedReleases =
        heap.rejectedFrees + CacheRejects() + outsideReleases.load(std::memory_order_relaxed);
    figures.recoveries = heap.recoveries;
    Unlock();
    return true;
}

CWalkEnd CClassicHeap::Walk(const CAreaVisitor& visit) const {
    const CRegionWords region{heap.memory->base, heap.memory->size};
    CWalkEnd end;
    // The free blocks are the address tree's nodes; a damaged tree is a fault of the walk,
    // which goes on over the blocks.
    std::unordered_set<uint32_t> freeBlocks;
    WalkTree(
        region, heap.header->addrRoot, 4, kAddrNodeOffset,
        [&](const CTreeStep& step) {
            if (freeBlocks.insert(step.block).second) return true;
            if (end.fault.empty()) end.fault = "address tree reaches block " + std::to_string(step.block) + " twice";
            return false;
        },
        [&](uint32_t, uint32_t link) {
            if (end.fault.empty()) end.fault = "address tree link " + std::to_string(link) + " names no block";
        });
    if (!visit(CHeapArea{0, kHeaderSize, CAreaKind::format, 0})) return end;
    bool going = true;
    const CBlockWalkEnd blocks = WalkBlocks(region, [&](uint32_t o, CConstBlockView b) {
        if (!going) return;
        const CAreaKind kind = freeBlocks.count(o) != 0 ? CAreaKind::free : CAreaKind::used;
        going = visit(CHeapArea{o, kHeaderSize + uint64_t{b.Size()}, kind, 0});
    });
    end.offset = blocks.offset;
    if (blocks.fault == kBadBlockSize)
        end.fault = "block at " + std::to_string(blocks.offset) + " has a bad size " + std::to_string(region.Block(blocks.offset).Size());
    else if (blocks.fault)
        end.fault = "block at " + std::to_string(blocks.offset) + " runs past the region's end";
    return end;
}

}  // namespace vornish::core
