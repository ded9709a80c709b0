// The fast format as the library, the inspector and the benchmark reach it.
#pragma once

#include <memory>

#include "fast/FastHeap.h"
#include "format/FormatEntry.h"

namespace vornish::core::fast {

// CRegionHeap over one CFastHeap. Its lock (Lock, Unlock) is the region's users' lock,
// not the set-up's: a heap in a file keeps it across every user's death.
class CFastRegionHeap final : public CRegionHeap {
public:
    CFastRegionHeap(unsigned char* base, uint64_t size);

    CRegionFormat Format() const override { return CRegionFormat::fast; }
    void* Allocate(std::size_t bytes) override { return heap.Alloc(bytes); }
    void* AllocateAligned(std::size_t bytes, std::size_t alignment) override { return heap.AllocAligned(bytes, alignment); }
    bool Release(void* p) override { return heap.Free(p); }
    std::size_t UsableSize(const void* p) const override { return heap.UsableSize(p); }
    bool Lock(std::chrono::milliseconds wait) override { return heap.UserLock().EnterWithin(wait); }
    void Unlock() override { heap.UserLock().Leave(); }
    bool Recover() override { return heap.Recover(); }
    bool Check(CHeapCheck& report, std::chrono::milliseconds wait) override;
    bool Figures(CHeapFigures& figures, std::chrono::milliseconds wait) override;
    CWalkEnd Walk(const CAreaVisitor& visit) const override;
    uint64_t Root(int i) const override { return heap.header->roots[i].load(std::memory_order_acquire); }
    void SetRoot(int i, uint64_t offset) override { heap.header->roots[i].store(offset, std::memory_order_release); }

    CFastHeap& Heap() { return heap; }

private:
    mutable CFastHeap heap;
};

// The fast heap of a heap of this format, null for a heap of another format.
inline CFastHeap* FastOf(CRegionHeap* h) {
    return h && h->Format() == CRegionFormat::fast ? &static_cast<CFastRegionHeap*>(h)->Heap() : nullptr;
}

// The entry that the registry lists.
const CFormatEntry& FastFormat();

}  // namespace vornish::core::fast
