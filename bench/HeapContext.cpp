// CHeapContext and the check that a heap is back to its formatted state.
#include "bench/HeapContext.h"

#include <fmt/format.h>

namespace vornish::core::bench {

namespace {
CHeapChoice TrustingChoice() {
    CHeapChoice choice;
    choice.trustHeader = true;
    return choice;
}
}  // namespace

CHeapContext::CHeapContext(CHeapMode mode, int32_t pages, const CHeapNames& names)
    : setup(mode, pages, names, CSharedOpening{}, TrustingChoice()) {}

std::string FormattedStateFault(const CHeap& heap) {
    const CHeapReport report = heap.Check();
    if (!report.ok) return fmt::format("Check: {} at offset {}", report.fault, report.faultOffset);
    const HeapHeader& h = *heap.header;
    const uint32_t payload = FreshFreeBytes(heap.memory->size);
    const CRegionWords region{heap.memory->base, heap.memory->size};
    const CConstBlockView first = region.Block(kHeaderSize);
    const bool headerFormatted = h.sizeRoot == kHeaderSize && h.addrRoot == kHeaderSize + kAddrNodeOffset &&
                                 h.freeBytes == static_cast<int32_t>(payload) && h.usedBytes == 0;
    if (!headerFormatted)
        return fmt::format("header reads sizeRoot={} addrRoot={} freeBytes={} usedBytes={}, not {} {} {} 0", h.sizeRoot,
                           h.addrRoot, h.freeBytes, h.usedBytes, kHeaderSize, kHeaderSize + kAddrNodeOffset, payload);
    const bool blockFormatted = first.Size() == payload && first.SelfOffset() == kHeaderSize && first.HasNoLinks();
    if (!blockFormatted)
        return fmt::format("first block reads size={} selfOffset={} links {} {} {} {} {} {}", first.Size(), first.SelfOffset(),
                           first.SizeRight(), first.SizeLeft(), first.AddrRight(), first.AddrLeft(), first.NextSameSize(),
                           first.PrevSameSize());
    return {};
}

}  // namespace vornish::core::bench
