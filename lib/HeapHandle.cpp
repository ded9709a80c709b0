// vornish::heap: the public handle's operations, which go to its heap through the format
// interface, and the registry that lets allocators find this process's handle of a
// region from its base.
#include <algorithm>
#include <array>
#include <atomic>

#include "fast/FastFormat.h"
#include "lib/HeapCore.h"
#include "vornish/heap.hpp"
#include "vornish/options.hpp"

namespace vornish {
static_assert(no_offset == core::kNoRegionOffset);

namespace detail {
namespace {

// Regions that this process has open, by base, in chunks of 256 entries that are
// made as more heaps are open at once and kept for the process's life. Lookups scan
// them without a lock: an entry is published by its core's store after its base's, a
// chunk by the store of the link to it, and a slot is given back (core cleared first)
// only when its handle is destroyed, which its user orders after the last use of the
// heap.
struct CRegistryEntry {
    std::atomic<const void*> base{nullptr};
    std::atomic<heap_core*> core{nullptr};
};
struct CRegistryChunk {
    static constexpr size_t kEntries = 256;
    std::array<CRegistryEntry, kEntries> entries;
    std::atomic<size_t> end{0};  // no entry at or beyond it was ever used
    std::atomic<CRegistryChunk*> next{nullptr};
};
CRegistryChunk g_registry;

bool Claim(CRegistryChunk& chunk, heap_core* core) {
    for (size_t i = 0; i < CRegistryChunk::kEntries; ++i) {
        heap_core* expected = nullptr;
        // Claim a slot by its core word; its base is written before any lookup can match.
        if (chunk.entries[i].core.compare_exchange_strong(expected, core, std::memory_order_acq_rel)) {
            chunk.entries[i].base.store(core->heap->Base(), std::memory_order_release);
            size_t end = chunk.end.load(std::memory_order_relaxed);
            while (end < i + 1 && !chunk.end.compare_exchange_weak(end, i + 1, std::memory_order_release)) {
            }
            return true;
        }
    }
    return false;
}

// Throws std::bad_alloc when a new chunk is needed and no memory is left.
void Register(heap_core* core) {
    for (CRegistryChunk* chunk = &g_registry;;) {
        if (Claim(*chunk, core)) return;
        CRegistryChunk* next = chunk->next.load(std::memory_order_acquire);
        if (!next) {
            auto made = std::make_unique<CRegistryChunk>();
            if (chunk->next.compare_exchange_strong(next, made.get(), std::memory_order_acq_rel)) next = made.release();
        }
        chunk = next;
    }
}

void Unregister(heap_core* core) {
    for (CRegistryChunk* chunk = &g_registry; chunk; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (CRegistryEntry& entry : chunk->entries) {
            if (entry.core.load(std::memory_order_relaxed) == core) {
                entry.base.store(nullptr, std::memory_order_release);
                entry.core.store(nullptr, std::memory_order_release);
                return;
            }
        }
    }
}

}  // namespace

heap_core::heap_core(std::unique_ptr<core::CHeapSetup> s, std::chrono::milliseconds wait)
    : setup(std::move(s)), heap(setup->RegionHeap()), fast(core::fast::FastOf(heap)), lockWait(wait) {
    Register(this);
}

heap_core::~heap_core() { Unregister(this); }

void heap_core::UseHugePagesOf(core::CSharedMemory* region) {
    if (!region || !region->hugePages || !region->base || fast) return;
    hugeRegion = region;
    hugeFrontier.store(region->base + std::min<uint64_t>(region->hugePagesAtCreation, region->bytes), std::memory_order_relaxed);
}

void heap_core::BackHugePagesTo(unsigned char* p) {
    std::lock_guard<std::mutex> growing(hugeGrowth);
    unsigned char* const frontier = hugeFrontier.load(std::memory_order_relaxed);
    if (p < frontier) return;
    // Past the block (its header says how long it is) and a quarter of what is backed
    // already more, so that a growing heap backs its pages in a few steps, never more
    // than a quarter ahead of what it reached.
    const uint64_t reached = static_cast<uint64_t>(p - hugeRegion->base) + heap->UsableSize(p);
    const uint64_t backed = static_cast<uint64_t>(frontier - hugeRegion->base);
    const uint64_t to = std::min<uint64_t>(std::max(reached, backed + backed / 4), hugeRegion->bytes);
    hugeRegion->UseHugePages(backed, to - backed);
    hugeFrontier.store(hugeRegion->base + to, std::memory_order_relaxed);
}

uint32_t CacheBytes(const options& opts, bool byDefault) {
    if (!opts.cached.value_or(byDefault) || opts.cache_bytes == 0) return 0;
    return static_cast<uint32_t>(std::min<std::size_t>(opts.cache_bytes, UINT32_MAX));
}

core::CRegionFormat FormatOf(const options& opts) {
    return opts.format == format::fast ? core::CRegionFormat::fast : core::CRegionFormat::classic;
}

heap_core* core_at(const void* base) noexcept {
    if (!base) return nullptr;
    for (const CRegistryChunk* chunk = &g_registry; chunk; chunk = chunk->next.load(std::memory_order_acquire)) {
        const size_t end = chunk->end.load(std::memory_order_acquire);
        for (size_t i = 0; i < end; ++i)
            if (chunk->entries[i].base.load(std::memory_order_acquire) == base)
                return chunk->entries[i].core.load(std::memory_order_acquire);
    }
    return nullptr;
}

namespace {

// The classic heap's calls lie out of line, so that a fast heap's calls need no stack
// frame of their own (through the handle, a frame cost the perl trace a fifth).
[[gnu::noinline]] void* AllocateClassic(heap_core* core, std::size_t n) noexcept {
    return core ? core->Reached(core->heap->Allocate(n)) : nullptr;
}

[[gnu::noinline]] void ReleaseClassic(heap_core* core, void* p) noexcept {
    if (core) core->heap->Release(p);
}

}  // namespace

void* allocate(heap_core* core, std::size_t n) noexcept {
    if (core && core->fast) [[likely]] return core->fast->Alloc(n);
    return AllocateClassic(core, n);
}

void* allocate(heap_core* core, std::size_t n, std::size_t alignment) noexcept {
    return core ? core->Reached(core->heap->AllocateAligned(n, alignment)) : nullptr;
}

void deallocate(heap_core* core, void* p) noexcept {
    if (core && core->fast) [[likely]]
        core->fast->Free(p);
    else
        ReleaseClassic(core, p);
}

const void* region_base(const heap_core* core) noexcept { return core ? core->heap->Base() : nullptr; }

}  // namespace detail

heap& heap::operator=(heap&& other) noexcept {
    if (this != &other) {
        delete core_;
        core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
}

heap::~heap() { delete core_; }

void heap::lock() {
    if (core_ && !core_->EnterWithinLimit()) throw detail::LockTimeout("the heap's lock");
}

void heap::unlock() noexcept {
    if (core_) core_->Leave();
}

std::size_t heap::usable_size(const void* p) const noexcept { return core_ ? core_->heap->UsableSize(p) : 0; }

check_report heap::check() const {
    check_report report;
    if (!core_) return report;
    core::CHeapCheck found;
    if (!core_->heap->Check(found, core_->lockWait)) throw detail::LockTimeout("the heap's check");
    report.ok = found.ok;
    report.fault_offset = found.faultOffset;
    report.fault = found.fault;
    report.faults = static_cast<std::uint32_t>(std::min<std::uint64_t>(found.faults, UINT32_MAX));
    return report;
}

heap_stats heap::stats() const {
    heap_stats s;
    if (!core_) return s;
    core::CHeapFigures f;
    if (!core_->heap->Figures(f, core_->lockWait)) throw detail::LockTimeout("the heap's figures");
    s.capacity = f.capacity;
    s.free_bytes = f.freeBytes;
    s.used_bytes = f.usedBytes;
    s.free_blocks = f.freeBlocks;
    s.used_blocks = f.usedBlocks;
    s.largest_free_block = f.largestFreeBlock;
    s.rejected_releases = f.rejectedReleases;
    s.recoveries = f.recoveries;
    return s;
}

std::uint64_t heap::offset_of(const void* p) const noexcept {
    if (!p) return 0;
    return core_ ? core_->heap->OffsetOf(p) : no_offset;
}

void* heap::pointer_at(std::uint64_t offset) const noexcept { return core_ ? core_->heap->PointerAt(offset) : nullptr; }

bool heap::contains(const void* p) const noexcept { return core_ && core_->heap->Contains(p); }

std::size_t heap::region_size() const noexcept { return core_ ? core_->heap->Size() : 0; }

}  // namespace vornish
