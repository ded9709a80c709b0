// CHeap's figures: the statistics line, the size of a live block, the block counts
// and the largest free block; walks that read and never splay.
#include "heap/BlockView.h"
#include "heap/Heap.h"
#include "heap/WideDecimal.h"

namespace vornish::core {

char16_t* CHeap::GetStatusText(char16_t* buffer) {
    CLocker locker(lock);
    Usable();  // a refused heap still describes itself, with bounded walks
    countBudget = stepLimit;
    const uint32_t p = CountNodes(Resolve(header->addrRoot));
    countBudget = stepLimit;
    const uint32_t l = CountSizeIndex(header->sizeRoot);
    char16_t* at = AppendText(buffer, u"T=");
    at = AppendDecimal(at, static_cast<int32_t>(FreshFreeBytes(memory->size)));
    at = AppendText(at, u",F=");
    at = AppendDecimal(at, header->freeBytes);
    at = AppendText(at, u",L=");
    at = AppendDecimal(at, static_cast<int32_t>(l));
    at = AppendText(at, u",P=");
    AppendDecimal(at, static_cast<int32_t>(p));
    return buffer;
}

// Each count visits at most countBudget nodes, more than a tree of the region can
// hold, so links that loop in a damaged region end it.
uint32_t CHeap::CountNodes(const uint32_t* root) const {
    if (!root || countBudget == 0) return 0;
    --countBudget;
    return 1 + CountLeftSpine(Resolve(root[kLeft])) + CountRightSpine(Resolve(root[kRight]));
}

// The spine walkers iterate along their own direction and recurse only where a
// path turns, so a long one-sided chain costs no stack.
uint32_t CHeap::CountLeftSpine(const uint32_t* p) const {
    uint32_t count = 0;
    for (; p && countBudget != 0; p = Resolve(p[kLeft])) {
        --countBudget;
        count += 1 + CountRightSpine(Resolve(p[kRight]));
    }
    return count;
}

uint32_t CHeap::CountRightSpine(const uint32_t* p) const {
    uint32_t count = 0;
    for (; p && countBudget != 0; p = Resolve(p[kRight])) {
        --countBudget;
        count += 1 + CountLeftSpine(Resolve(p[kLeft]));
    }
    return count;
}

// Recurses by the height of the size tree, at most the number of distinct free sizes.
uint32_t CHeap::CountSizeIndex(uint32_t offset) const {
    const uint32_t* b = ResolveBlock(offset);
    if (!b || countBudget == 0) return 0;
    --countBudget;
    uint32_t count = 1;
    for (const uint32_t* f = ResolveBlock(b[kNextSameSize]); f && countBudget != 0; f = ResolveBlock(f[kNextSameSize])) {
        --countBudget;
        ++count;
    }
    if (b[kSizeLeft] != 0) count += CountSizeIndex(b[kSizeLeft]);
    if (b[kSizeRight] != 0) count += CountSizeIndex(b[kSizeRight]);
    return count;
}

uint32_t CHeap::UsableSize(const void* p) const {
    return CRegionWords{memory->base, memory->size}.AllocatedSizeAt(PtrToOffset(p));
}

uint32_t CHeap::LargestFreeBlock() const {
    CLocker locker(lock);
    const uint32_t* b = ResolveBlock(header->sizeRoot);
    for (uint32_t steps = stepLimit; b && steps != 0 && ResolveBlock(CConstBlockView(b).SizeRight()); --steps)
        b = At(CConstBlockView(b).SizeRight());
    return b ? CConstBlockView(b).Size() : 0;
}

uint32_t CHeap::BlockCount() const {
    CLocker locker(lock);
    uint32_t count = 0;
    WalkBlocks(CRegionWords{memory->base, regionSize}, [&](uint32_t, CConstBlockView) { ++count; });
    return count;
}

uint32_t CHeap::FreeBlockCount() const {
    CLocker locker(lock);
    countBudget = stepLimit;
    return CountNodes(Resolve(header->addrRoot));
}

}  // namespace vornish::core
