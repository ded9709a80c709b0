// The fast format's entry and its CRegionHeap.
#include "fast/FastFormat.h"

namespace vornish::core::fast {
namespace {

bool ClaimsFast(const unsigned char* base, uint64_t size) { return CFastHeap::HasMagic(base, size); }

std::unique_ptr<CRegionHeap> CreateFast(const CHeapParts& parts) {
    if (!CFastHeap::Format(parts.memory->base, parts.memory->size)) return nullptr;
    return std::make_unique<CFastRegionHeap>(parts.memory->base, parts.memory->size);
}

std::unique_ptr<CRegionHeap> AttachFast(const CHeapParts& parts) {
    if (CFastHeap::Refusal(parts.memory->base, parts.memory->size)) return nullptr;
    return std::make_unique<CFastRegionHeap>(parts.memory->base, parts.memory->size);
}

static_assert(IsFormatMagic(kMagic));
constexpr CFormatEntry kFast{CRegionFormat::fast, "fast", kMinRegionSize, kMaxRegionSize, ClaimsFast, CreateFast, AttachFast};

}  // namespace

const CFormatEntry& FastFormat() { return kFast; }

CFastRegionHeap::CFastRegionHeap(unsigned char* base, uint64_t size)
    : CRegionHeap(base, reinterpret_cast<const CFastHeader*>(base)->regionSize,
                  reinterpret_cast<const CFastHeader*>(base)->firstUnit << kUnitShift),
      heap(base, size) {}

// The heap lock is held for a few hundred nanoseconds at a time, by calls that never
// wait for anything else, so the walks take it without a limit.
bool CFastRegionHeap::Check(CHeapCheck& report, std::chrono::milliseconds) {
    const CFastReport r = heap.Check();
    report.ok = r.ok;
    report.faultOffset = r.faultOffset;
    report.fault = r.fault;
    report.faults = r.faults;
    return true;
}

bool CFastRegionHeap::Figures(CHeapFigures& figures, std::chrono::milliseconds) {
    const CFastFigures f = heap.Figures();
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
