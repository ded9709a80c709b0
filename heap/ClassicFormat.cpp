// The classic format's entry: recognised by its invariants, made and attached over a CHeap.
#include <memory>

#include "heap/BlockView.h"
#include "heap/CachedHeap.h"
#include "heap/ClassicHeap.h"

namespace vornish::core {
namespace {

// Counters that add up to the region's size and roots inside the region. (The first
// word, sizeRoot, is below 2 GiB and a multiple of 8: never another format's magic.)
bool ClaimsClassic(const unsigned char* base, uint64_t size) {
    if (size < kMinRegionSize || size > kMaxRegionSize) return false;
    const auto& h = *reinterpret_cast<const HeapHeader*>(base);
    if (h.freeBytes < 0 || h.usedBytes < 0 || int64_t{h.freeBytes} + h.usedBytes != static_cast<int64_t>(size) - 64) return false;
    return (h.sizeRoot == 0 || h.sizeRoot < size) && (h.addrRoot == 0 || h.addrRoot < size);
}

// Whether the blocks tile the region from offset 32 to its end, each naming itself.
bool BlocksTile(const CMemory& m) {
    bool tiled = true;
    const CBlockWalkEnd end = WalkBlocks(CRegionWords{m.base, m.size},
                                         [&](uint32_t o, CConstBlockView b) { tiled = tiled && b.SelfOffset() == o; });
    return tiled && !end.fault;
}

std::unique_ptr<CRegionHeap> Over(std::unique_ptr<CHeap> heap, uint32_t cacheBytes) {
    if (cacheBytes != 0) return std::make_unique<CCachedHeap>(std::move(heap), cacheBytes);
    return std::make_unique<CClassicHeap>(std::move(heap));
}

std::unique_ptr<CRegionHeap> CreateClassic(const CHeapParts& parts) {
    return Over(std::make_unique<CHeap>(parts.memory, parts.lock, true, parts.journal), parts.cacheBytes);
}

std::unique_ptr<CRegionHeap> AttachClassic(const CHeapParts& parts) {
    auto heap = std::make_unique<CHeap>(parts.memory, parts.lock, false, parts.journal);
    // The journal lives in the lock's object, the heap in the region's. A region that
    // outlived its lock object (a process kept the region while every user of the lock
    // died, the last perhaps in the middle of an operation) lost its journal: a heap
    // that fails the check is then recovered as after an interrupted operation. (A
    // region whose blocks do not even tile is no heap to recover; its user refuses it.)
    if (parts.journal && parts.journalIsNew && !heap->Check().ok && BlocksTile(*parts.memory))
        parts.journal->store(CHeap::kInProgress, std::memory_order_relaxed);
    return Over(std::move(heap), parts.cacheBytes);
}

constexpr CFormatEntry kClassic{CRegionFormat::classic, "classic", kMinRegionSize, kMaxRegionSize,
                                ClaimsClassic,          CreateClassic, AttachClassic};

}  // namespace

const CFormatEntry& ClassicFormat() { return kClassic; }

}  // namespace vornish::core
