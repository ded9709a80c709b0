// The fast format's entry and its CRegionHeap.
#include "fast/FastFormat.h"

namespace vornish::core::fast {
namespace {

bool ClaimsFast(const unsigned char* base, uint64_t size) { return CFastHeap::HasMagic(base, size); }

std::unique_ptr<CRegionHeap> Over(CMemory* memory) {
    auto heap = std::make_unique<CFastRegionHeap>(memory->base, memory->bytes);
    heap->Heap().GiveBackPagesTo(memory);
    if (memory->ownsMemory) heap->Heap().SetPrivateMapping();
    return heap;
}

std::unique_ptr<CRegionHeap> CreateFast(const CHeapParts& parts) {
    if (!CFastHeap::Format(parts.memory->base, parts.memory->bytes)) return nullptr;
    return Over(parts.memory);
}

std::unique_ptr<CRegionHeap> AttachFast(const CHeapParts& parts) { return Over(parts.memory); }

static_assert(IsFormatMagic(kMagic));
static_assert(kMaxRegionSize <= CMemory::kLargestRegion, "every region the format holds can be mapped");
constexpr CFormatEntry kFast{CRegionFormat::fast, "fast",     kMinRegionSize,     kMaxRegionSize,
                             ClaimsFast,          CreateFast, AttachFast,         CFastHeap::Refusal};

}  // namespace

const CFormatEntry& FastFormat() { return kFast; }

CFastRegionHeap::CFastRegionHeap(unsigned char* base, uint64_t size)
    : CRegionHeap(base, reinterpret_cast<const CFastHeader*>(base)->regionSize,
                  reinterpret_cast<const CFastHeader*>(base)->firstUnit << kUnitShift),
      heap(base, size) {}

// Both run between the users' critical sections (the users' lock, within the wait); the
// heap lock inside is held for short steps only, by calls that wait for nothing else.
bool CFastRegionHeap::Check(CHeapCheck& report, std::chrono::milliseconds wait) {
    if (!heap.UserLock().EnterWithin(wait)) return false;
    heap.ReclaimDeadUsers();  // a dead user's slabs are taken back by whoever sees it first
    const CFastReport r = heap.Check();
    heap.UserLock().Leave();
    report.ok = r.ok;
    report.faultOffset = r.faultOffset;
    report.fault = r.fault;
    report.faults = r.faults;
    return true;
}

// The calling thread's slabs go back first, as a cache gives its blocks back: its empty
// ones, and every unowned empty one, return to the units.
bool CFastRegionHeap::Figures(CHeapFigures& figures, std::chrono::milliseconds wait) {
    if (!heap.UserLock().EnterWithin(wait)) return false;
    heap.ReleaseThread();
    heap.Trim();
    const CFastFigures f = heap.Figures();
    heap.UserLock().Leave();
    figures.capacity = f.capacity;
    figures.freeBytes = f.freeBytes;
    figures.usedBytes = f.usedBytes;
    figures.freeBlocks = f.freeBlocks;
    figures.usedBlocks = f.usedBlocks;
    figures.largestFreeBlock = f.largestFree;
    figures.rejectedReleases = f.rejectedReleases;
    figures.recoveries = f.recoveries + f.reclaims;
    return true;
}

CWalkEnd CFastRegionHeap::Walk(const CAreaVisitor& visit) const {
    CWalkEnd end;
    const uint64_t records = heap.header->firstUnit << kUnitShift;
    if (!visit(CHeapArea{0, records, CAreaKind::format, 0})) return {records, {}};
    bool going = true;
    uint64_t reached = records;
    heap.WalkUnlocked([&](const CUnitView& v) {
        if (!going) return;
        CHeapArea area{v.offset, v.bytes, CAreaKind::used, 0};
        if (v.kind == EUnitKind::freeHead) area.kind = CAreaKind::free;
        if (v.kind == EUnitKind::smallHead) area.blockSize = v.blockSize;
        going = visit(area);
        reached = v.offset + v.bytes;
    });
    end.offset = reached;
    if (going && reached < heap.size && reached < (heap.header->unitCount << kUnitShift))
        end.fault = "the map has no head of a slab, large block or free run at offset " + std::to_string(reached);
    else if (going)
        end.offset = heap.size;
    return end;
}

}  // namespace vornish::core::fast
