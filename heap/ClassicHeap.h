// CClassicHeap: the classic format (a CHeap over its region) behind the format interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "format/FormatEntry.h"
#include "format/RegionHeap.h"
#include "heap/Heap.h"

namespace vornish::core {

// Every figure and check goes to the CHeap, whose bytes and counters stay exactly as
// the program has them; this object adds only what the interface counts beyond them
// (releases of pointers outside the region). CCachedHeap derives from it to put a
// per-thread cache in front.
class CClassicHeap : public CRegionHeap {
public:
    // Over a heap that the caller attached and keeps.
    explicit CClassicHeap(CHeap& classic);
    // Over a heap that this object keeps.
    explicit CClassicHeap(std::unique_ptr<CHeap> classic);

    CRegionFormat Format() const final { return CRegionFormat::classic; }
    void* Allocate(std::size_t bytes) override;
    void* AllocateAligned(std::size_t bytes, std::size_t alignment) final;
    bool Release(void* p) override;
    std::size_t UsableSize(const void* p) const final { return heap.UsableSize(p); }
    bool Lock(std::chrono::milliseconds wait) final { return !heap.lock || heap.lock->EnterWithin(wait); }
    void Unlock() final {
        if (heap.lock) heap.lock->Leave();
    }
    bool Recover() final { return heap.RecoverIfInterrupted(); }
    // From the blocks' tiling (CHeap::Recover); the journal says refused when they do not tile.
    bool Rebuild() final { return heap.Recover(); }
    bool Check(CHeapCheck& report, std::chrono::milliseconds wait) final;
    bool Figures(CHeapFigures& figures, std::chrono::milliseconds wait) final;
    CWalkEnd Walk(const CAreaVisitor& visit) const final;
    uint64_t Root(int i) const final { return __atomic_load_n(&heap.header->slots[i], __ATOMIC_ACQUIRE); }
    void SetRoot(int i, uint64_t offset) final {
        __atomic_store_n(&heap.header->slots[i], static_cast<uint32_t>(offset), __ATOMIC_RELEASE);
    }

private:
    std::unique_ptr<CHeap> owned;  // null when the caller keeps the heap; goes after a subclass's caches

public:
    CHeap& heap;

protected:
    // Takes over the heap that this object was made over (it keeps its address).
    void Keep(std::unique_ptr<CHeap> classic) { owned = std::move(classic); }

    // Gives every thread's cache back before a check or the figures; false, with
    // nothing given back, when the heap's lock was not had within `wait`.
    virtual bool FlushCaches(std::chrono::milliseconds wait) {
        (void)wait;
        return true;
    }
    // Second releases that the caches refused (the heap counts the rest).
    virtual uint64_t CacheRejects() const { return 0; }
    // Release of a pointer that is not in the region: refused and counted, null aside.
    bool ReleaseOutside(const void* p) {
        if (!p) return true;
        outsideReleases.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

private:
    std::atomic<uint64_t> outsideReleases{0};
};

// The classic heap's heap, null for a heap of another format.
inline CHeap* ClassicOf(CRegionHeap* h) {
    return h && h->Format() == CRegionFormat::classic ? &static_cast<CClassicHeap*>(h)->heap : nullptr;
}

// The classic format's entry in the registry.
const CFormatEntry& ClassicFormat();

}  // namespace vornish::core
