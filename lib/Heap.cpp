// vornish::heap: the operations of every heap, and the registry that lets allocators
// find this process's handle of a region from its base.
#include <algorithm>
#include <array>
#include <atomic>

#include "lib/HeapCore.h"
#include "vornish/heap.hpp"
#include "vornish/options.hpp"

namespace vornish {
namespace detail {
namespace {

// Regions that this process has open, by base. Lookups scan it without a lock: an
// entry is published by its core's store after its base's, and a slot is given back
// (core cleared first) only when its handle is destroyed, which its user orders
// after the last use of the heap.
struct CRegistryEntry {
    std::atomic<const void*> base{nullptr};
    std::atomic<heap_core*> core{nullptr};
};
constexpr size_t kRegistrySize = 256;
std::array<CRegistryEntry, kRegistrySize> g_registry;
std::atomic<size_t> g_registryEnd{0};  // no entry at or beyond it was ever used

void Register(heap_core* core) {
    for (size_t i = 0; i < kRegistrySize; ++i) {
        heap_core* expected = nullptr;
        // Claim a slot by its core word; its base is written before any lookup can match.
        if (g_registry[i].core.compare_exchange_strong(expected, core, std::memory_order_acq_rel)) {
            g_registry[i].base.store(core->memory->base, std::memory_order_release);
            size_t end = g_registryEnd.load(std::memory_order_relaxed);
            while (end < i + 1 && !g_registryEnd.compare_exchange_weak(end, i + 1, std::memory_order_release)) {
            }
            return;
        }
    }
    // More open heaps than slots: this one works, only allocators cannot find it.
}

void Unregister(heap_core* core) {
    for (size_t i = 0; i < kRegistrySize; ++i) {
        if (g_registry[i].core.load(std::memory_order_relaxed) == core) {
            g_registry[i].base.store(nullptr, std::memory_order_release);
            g_registry[i].core.store(nullptr, std::memory_order_release);
            return;
        }
    }
}

}  // namespace

heap_core::heap_core(std::unique_ptr<core::CHeapSetup> s, std::chrono::milliseconds wait, uint32_t cacheBytes)
    : setup(std::move(s)), lock(setup->Lock()), memory(setup->Memory()), heap(setup->Heap()), lockWait(wait) {
    if (cacheBytes != 0) cache = std::make_unique<core::CCachedHeap>(*heap, cacheBytes);
    Register(this);
}

uint32_t CacheBytes(const options& opts, bool byDefault) {
    if (!opts.cached.value_or(byDefault) || opts.cache_bytes == 0) return 0;
    return static_cast<uint32_t>(std::min<std::size_t>(opts.cache_bytes, UINT32_MAX));
}

heap_core::~heap_core() { Unregister(this); }

void heap_core::UseHugePagesOf(core::CSharedMemory* region) {
    if (!region || !region->hugePages || !region->base) return;
    hugeRegion = region;
    hugeFrontier.store(region->base + std::min<uint64_t>(region->hugePagesAtCreation, region->size), std::memory_order_relaxed);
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
    const uint64_t to = std::min<uint64_t>(std::max(reached, backed + backed / 4), hugeRegion->size);
    hugeRegion->UseHugePages(backed, to - backed);
    hugeFrontier.store(hugeRegion->base + to, std::memory_order_relaxed);
}

bool heap_core::EnterWithinLimit() {
    if (!lock) return true;
    // Only another process can hold a shared heap's lock for long; a private heap's
    // holders are this process's threads in the heap's own calls.
    if (auto* processLock = dynamic_cast<core::CProcessLock*>(lock)) return processLock->EnterWithin(lockWait);
    lock->Enter();
    return true;
}

heap_core* core_at(const void* base) noexcept {
    if (!base) return nullptr;
    const size_t end = g_registryEnd.load(std::memory_order_acquire);
    for (size_t i = 0; i < end; ++i)
        if (g_registry[i].base.load(std::memory_order_acquire) == base) return g_registry[i].core.load(std::memory_order_acquire);
    return nullptr;
}

// CHeap::Alloc(m) gives the smallest multiple of 8 above m, so m = n - 1 gives n
// bytes without the spare 8 that Alloc(n) adds for a multiple of 8.
void* allocate(heap_core* core, std::size_t n) noexcept {
    if (!core || n > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return core->Alloc(n > 1 ? static_cast<int32_t>(n - 1) : 1);
}

void* allocate(heap_core* core, std::size_t n, std::size_t alignment) noexcept {
    if (!core || n > static_cast<std::size_t>(INT32_MAX) || alignment > UINT32_MAX) return nullptr;
    return core->AllocAligned(n ? static_cast<uint32_t>(n) : 1, static_cast<uint32_t>(alignment));
}

void deallocate(heap_core* core, void* p) noexcept {
    if (core) core->Free(p);
}

const void* region_base(const heap_core* core) noexcept { return core ? core->memory->base : nullptr; }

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
    if (core_ && !core_->EnterWithinLimit()) throw detail::Failure(errc::lock_timeout, "the heap's lock");
}

void heap::unlock() noexcept {
    if (core_) core_->Leave();
}

std::size_t heap::usable_size(const void* p) const noexcept { return core_ ? core_->heap->UsableSize(p) : 0; }

check_report heap::check() const {
    check_report report;
    if (!core_) return report;
    core_->Flush();
    core_->heap->RecoverIfInterrupted();  // what a killed process left half done is repaired first
    const core::CHeapReport found = core_->heap->Check();
    report.ok = found.ok;
    report.fault_offset = found.faultOffset;
    report.fault = found.fault;
    report.faults = found.faults;
    return report;
}

heap_stats heap::stats() const {
    heap_stats s;
    if (!core_) return s;
    core_->Flush();  // every cache back first; it takes the heap's lock itself, per batch
    core::CHeap& h = *core_->heap;
    core::CLocker locker(h.lock);  // one state for every figure
    h.RecoverIfInterrupted();
    s.capacity = h.memory->size - 64;
    s.free_bytes = static_cast<uint32_t>(h.header->freeBytes);
    s.used_bytes = static_cast<uint32_t>(h.header->usedBytes);
    s.free_blocks = h.FreeBlockCount();
    s.used_blocks = h.BlockCount() - s.free_blocks;
    s.largest_free_block = h.LargestFreeBlock();
    s.rejected_releases = h.rejectedFrees + (core_->cache ? core_->cache->RejectedFrees() : 0);
    s.recoveries = h.recoveries;
    return s;
}

std::uint64_t heap::offset_of(const void* p) const noexcept {
    if (!p) return 0;
    if (!core_) return no_offset;
    const uint32_t offset = core_->heap->PtrToOffset(p);
    return offset == core::kNoOffset ? no_offset : offset;
}

void* heap::pointer_at(std::uint64_t offset) const noexcept {
    return core_ && offset <= UINT32_MAX ? core_->heap->OffsetToPtr(static_cast<uint32_t>(offset)) : nullptr;
}

bool heap::contains(const void* p) const noexcept { return core_ && core_->heap->PtrToOffset(p) != core::kNoOffset; }

std::size_t heap::region_size() const noexcept { return core_ ? core_->memory->size : 0; }

}  // namespace vornish
