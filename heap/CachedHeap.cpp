// CCachedHeap: the per-thread caches, their registry in the heap and their ends.
#include "heap/CachedHeap.h"

#include <pthread.h>

#include <algorithm>

#include <thread>

#include "heap/BlockView.h"

namespace vornish::core {

namespace {

std::atomic<uint64_t> g_nextHeapId{1};
// Raised in a forked child: caches of an older generation hold the parent's blocks.
std::atomic<uint32_t> g_forkGeneration{0};

// The tag of a cached block: its first two payload words. The first depends on the
// block's offset, so a block's tag never matches at another block.
constexpr uint32_t kTagLow = 0x5CA7C0DEu;
constexpr uint32_t kTagHigh = 0xB10C5EEDu;

bool Tagged(const uint32_t* payload, uint32_t block) { return payload[0] == (kTagLow ^ block) && payload[1] == kTagHigh; }
void Tag(uint32_t* payload, uint32_t block) {
    payload[0] = kTagLow ^ block;
    payload[1] = kTagHigh;
}

// The calling thread's caches, one per heap it used, and the last one looked up.
struct CLocalEntry {
    uint64_t heapId;
    std::shared_ptr<CThreadCache> cache;
};
thread_local uint64_t t_lastId = 0;
thread_local CThreadCache* t_last = nullptr;
thread_local bool t_ended = false;  // the thread's caches are gone: allocate without one

}  // namespace

// Gives the ending thread's caches back. A thread_local with a destructor, touched
// only on the slow path (the trivial thread_locals above stay usable after it ran).
struct CThreadExit {
    std::vector<CLocalEntry> entries;
    ~CThreadExit() {
        t_ended = true;
        t_last = nullptr;
        t_lastId = 0;
        const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
        std::vector<uint32_t> blocks;
        for (CLocalEntry& e : entries) {
            CThreadCache& cache = *e.cache;
            if (cache.generation != generation) continue;
            cache.Lock();
            // The owner cannot finish its destruction while pendingExits is raised, and
            // it raises none once it cleared the owner under this guard.
            CCachedHeap* owner = cache.owner.exchange(nullptr, std::memory_order_acq_rel);
            blocks.clear();
            if (owner) {
                owner->pendingExits.fetch_add(1, std::memory_order_acq_rel);
                cache.TakeAll(blocks);
            }
            cache.Unlock();
            if (!owner) continue;
            owner->Release(blocks);
            owner->pendingExits.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
};

namespace {
thread_local CThreadExit t_exit;

// The child's one thread is the one that forked: its last cache is the parent's now.
void OnForkChild() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    sys::EnableAsymmetricFences();  // the child is a process of its own to membarrier
    t_last = nullptr;
    t_lastId = 0;
}
}  // namespace

CCachedHeap::CCachedHeap(std::unique_ptr<CHeap> h, uint32_t boundBytes) : CCachedHeap(*h, boundBytes) {
    Keep(std::move(h));
}

CCachedHeap::CCachedHeap(CHeap& h, uint32_t boundBytes)
    : CClassicHeap(h),
      bound(boundBytes),
      base(h.memory->base),
      regionSize(h.memory->size),
      id(g_nextHeapId.fetch_add(1, std::memory_order_relaxed)) {
    static const bool forkHandler = [] {
        sys::EnableAsymmetricFences();
        return ::pthread_atfork(nullptr, nullptr, OnForkChild) == 0;
    }();
    (void)forkHandler;
}

CCachedHeap::~CCachedHeap() {
    std::vector<std::shared_ptr<CThreadCache>> all;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        all.swap(caches);
    }
    std::vector<uint32_t> blocks;
    for (const auto& cache : all) TakeFrom(*cache, blocks);
    Release(blocks);
    // Ending threads that took their blocks before the loop above give them back now.
    while (pendingExits.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// Takes every block of a cache of this heap; the cache no longer belongs to it.
void CCachedHeap::TakeFrom(CThreadCache& cache, std::vector<uint32_t>& out) {
    if (cache.generation != g_forkGeneration.load(std::memory_order_relaxed)) return;  // the parent's
    cache.LockFromOther();
    if (cache.owner.exchange(nullptr, std::memory_order_acq_rel)) cache.TakeAll(out);
    cache.UnlockFromOther();
}

CThreadCache* CCachedHeap::Local() {
    if (t_lastId == id) return t_last;  // the fork handler clears it in a child
    return Register();
}

CThreadCache* CCachedHeap::Register() {
    if (t_ended) return nullptr;
    const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    std::vector<CLocalEntry>& entries = t_exit.entries;
    // Caches of heaps that are gone, and a forked child's copies, are let go.
    std::erase_if(entries, [generation](const CLocalEntry& e) {
        return e.cache->generation != generation || e.cache->owner.load(std::memory_order_relaxed) == nullptr;
    });
    CThreadCache* found = nullptr;
    for (const CLocalEntry& e : entries)
        if (e.heapId == id) found = e.cache.get();
    if (!found) {
        auto cache = std::make_shared<CThreadCache>(bound);
        cache->owner.store(this, std::memory_order_relaxed);
        cache->generation = generation;
        {
            std::lock_guard<std::mutex> guard(registryMutex);
            std::erase_if(caches, [generation](const std::shared_ptr<CThreadCache>& c) {
                return c->generation != generation || c->owner.load(std::memory_order_relaxed) == nullptr;
            });
            caches.push_back(cache);
        }
        entries.push_back({id, cache});
        found = cache.get();
    }
    t_last = found;
    t_lastId = id;
    return found;
}

// The payload size of the allocated block whose payload is p when it is small enough
// for a cache, or 0 when it is larger (CHeap::Free then tests it anyway) or the header
// there does not describe an allocated block (CHeap::UsableSize's test); payloadOff
// is p's offset, kNoOffset for null or a pointer outside the region. The next header
// must name itself as well, so that a pointer into a live block's payload, where an
// old header may survive, is not taken for a block. Inline, from the heap's base and
// size kept here: this runs on every release.
inline uint32_t CCachedHeap::CachedSize(const void* p, uint32_t& payloadOff) const {
    const uintptr_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base);  // wraps below base
    payloadOff = off < regionSize ? static_cast<uint32_t>(off) : kNoOffset;
    const CRegionWords region{base, regionSize};
    const uint32_t size = region.AllocatedSizeAt(payloadOff);
    if (size == 0 || size > kLargestCachedSize) return 0;
    const uint64_t end = uint64_t{payloadOff} + size;
    if (end != regionSize && !(region.HoldsHeader(end) && region.Block(static_cast<uint32_t>(end)).SelfOffset() == end))
        return 0;
    return size;
}

// The usual case first, without a call, so that it saves no registers: a small request
// of a thread whose cache is at hand and holds a block of its class.
void* CCachedHeap::Alloc(int32_t n) {
    if (n > 0 && n < static_cast<int32_t>(CThreadCache::kLargestSize) && t_lastId == id) [[likely]] {
        const uint32_t rounded = static_cast<uint32_t>(n + 8) & ~7u;
        const uint32_t c = CacheClassAbove(rounded);
        CThreadCache* cache = t_last;
        if (cache->MayHold(c) && cache->TryLock()) [[likely]] {
            const uint32_t block = cache->Pop(c);
            cache->Unlock();
            if (block != 0) [[likely]] return HandOut(block, rounded);
        }
    }
    return AllocSlow(n);
}

void* CCachedHeap::AllocSlow(int32_t n) {
    if (n <= 0) return heap.Alloc(n);
    if (n >= static_cast<int32_t>(CThreadCache::kLargestSize)) {
        void* payload = heap.Alloc(n);
        if (payload) return payload;
        FlushAll();  // the caches' blocks may be what the request needs
        return heap.Alloc(n);
    }
    const uint32_t rounded = static_cast<uint32_t>(n + 8) & ~7u;
    const uint32_t c = CacheClassAbove(rounded);
    CThreadCache* cache = Local();
    if (!cache) {
        // A block from the heap may carry a tag from an earlier time in the cache.
        auto* payload = static_cast<uint32_t*>(heap.Alloc(n));
        if (payload) payload[0] = 0;
        return payload;
    }
    if (cache->MayHold(c)) {
        cache->Lock();
        const uint32_t block = cache->Pop(c);
        cache->Unlock();
        if (block != 0) return HandOut(block, rounded);
    }
    return Refill(*cache, c, rounded);
}

// The payload of a cached or newly cut block for a request of `rounded` bytes, cleared
// as CHeap::Alloc leaves one: no tag (a heap block may carry an old one), and the last
// byte of the rounded size 0.
inline unsigned char* CCachedHeap::HandOut(uint32_t block, uint32_t rounded) {
    auto* payload = base + block + kHeaderSize;
    reinterpret_cast<uint32_t*>(payload)[0] = 0;
    payload[rounded - 1] = 0;
    return payload;
}

// A miss: one heap operation cuts a run of blocks of the class's size; the caller gets
// the last (which may be larger), the cache the others, the lowest on top. `rounded`
// is the request's size, as CHeap::Alloc rounds it.
void* CCachedHeap::Refill(CThreadCache& cache, uint32_t c, uint32_t rounded) {
    cache.Lock();
    const uint32_t want = std::min(cache.NextRun(c), cache.Room(c) + 1);
    cache.Unlock();
    std::vector<uint32_t>& run = cache.spill;
    run.resize(std::max(want, 1u));
    uint32_t got = heap.AllocRun(kCacheClassSizes[c], want, run.data());
    if (got == 0) {
        // Blocks of other classes in the caches may be what the heap lacks.
        FlushAll();
        got = heap.AllocRun(kCacheClassSizes[c], 1, run.data());
    }
    if (got == 0) {
        run.clear();
        return nullptr;
    }
    const uint32_t last = run[got - 1];
    cache.Lock();
    uint32_t kept = got - 1;
    for (; kept != 0; --kept) {
        const uint32_t block = run[kept - 1];
        Tag(reinterpret_cast<uint32_t*>(base + block + kHeaderSize), block);
        if (!cache.Push(c, block)) break;  // only a bound below the run's room
    }
    cache.Unlock();
    run.resize(kept);  // what the cache did not take goes back
    Release(run);
    run.clear();
    return HandOut(last, rounded);
}

// As Alloc, the usual case first: a cacheable block, not tagged, of a thread whose
// cache is at hand and has room for it.
bool CCachedHeap::Release(void* p) {
    uint32_t payloadOff;
    const uint32_t c = CacheClassOf(CachedSize(p, payloadOff));
    const uint32_t block = payloadOff - kHeaderSize;
    auto* payload = static_cast<uint32_t*>(p);
    if (c != kNoCacheClass && !Tagged(payload, block) && t_lastId == id) [[likely]] {
        CThreadCache* cache = t_last;
        Tag(payload, block);
        if (!cache->TryLock()) [[unlikely]] return Hold(*cache, c, block);
        if (cache->Push(c, block)) [[likely]] {
            cache->Unlock();
            return true;
        }
        return Overflow(*cache, c, block);
    }
    return FreeSlow(p, payloadOff, c);
}

bool CCachedHeap::FreeSlow(void* p, uint32_t payloadOff, uint32_t c) {
    if (payloadOff == kNoOffset) return ReleaseOutside(p);  // null or outside the region
    // A large block, one of no class's size, or one that CHeap::Free refuses.
    if (c == kNoCacheClass) return heap.Release(p);
    const uint32_t block = payloadOff - kHeaderSize;
    auto* payload = static_cast<uint32_t*>(p);
    if (Tagged(payload, block)) {
        // A second release of a block in a cache is refused; one of a block that went
        // back to the heap, or payload that looks like a tag by chance, the heap decides.
        if (InAnyCache(c, block)) {
            rejectedFrees.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        return heap.Release(p);
    }
    CThreadCache* cache = Local();
    if (!cache) return heap.Release(p);
    Tag(payload, block);
    return Hold(*cache, c, block);
}

// Puts the tagged block of class c into the thread's cache.
bool CCachedHeap::Hold(CThreadCache& cache, uint32_t c, uint32_t block) {
    cache.Lock();
    if (cache.Push(c, block)) {
        cache.Unlock();
        return true;
    }
    return Overflow(cache, c, block);
}

// With the cache's guard held, for a block of class c that it had no room for: the
// class is full (its oldest half goes back), or the cache at its bound (the oldest
// quarter of every class). Leaves the guard.
bool CCachedHeap::Overflow(CThreadCache& cache, uint32_t c, uint32_t block) {
    if (cache.bytes + CThreadCache::BlockBytes(c) > bound)
        cache.TakeOldestOfEach(cache.spill);
    else
        cache.TakeOldest(c, cache.spill);
    const bool held = cache.Push(c, block);
    cache.Unlock();
    if (!held) cache.spill.push_back(block);  // a bound below one block of this size
    Release(cache.spill);
    cache.spill.clear();
    return true;
}

void CCachedHeap::Release(std::vector<uint32_t>& blocks) {
    if (!blocks.empty()) heap.FreeRun(blocks.data(), static_cast<uint32_t>(blocks.size()));
}

bool CCachedHeap::InAnyCache(uint32_t c, uint32_t block) {
    const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(registryMutex);
    for (const auto& cache : caches) {
        if (cache->generation != generation) continue;
        cache->LockFromOther();
        const bool holds = cache->owner.load(std::memory_order_relaxed) == this && cache->Holds(c, block);
        cache->UnlockFromOther();
        if (holds) return true;
    }
    return false;
}

void CCachedHeap::Flush() {
    CThreadCache* cache = Local();
    if (!cache) return;
    cache->Lock();
    cache->TakeAll(cache->spill);
    cache->Unlock();
    Release(cache->spill);
    cache->spill.clear();
}

void CCachedHeap::FlushAll() {
    const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    std::vector<uint32_t> blocks;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        for (const auto& cache : caches) {
            if (cache->generation != generation) continue;
            cache->LockFromOther();
            if (cache->owner.load(std::memory_order_relaxed) == this) cache->TakeAll(blocks);
            cache->UnlockFromOther();
        }
    }
    Release(blocks);  // outside the registry's mutex: a thread holding the heap's lock may want it
}

// The classic heap's Allocate through the cache (CHeap::Alloc(n - 1) gives n bytes).
void* CCachedHeap::Allocate(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return Alloc(bytes > 1 ? static_cast<int32_t>(bytes - 1) : 1);
}

// A holder that is stopped fails the wait before any cache is taken apart. (One that
// stops after the test makes FlushAll wait for it.)
bool CCachedHeap::FlushCaches(std::chrono::milliseconds wait) {
    if (!Lock(wait)) return false;
    Unlock();
    FlushAll();
    return true;
}

CHeapReport CCachedHeap::Check() {
    FlushAll();
    return heap.Check();
}

uint32_t CCachedHeap::CachedBytes() {
    CThreadCache* cache = Local();
    if (!cache) return 0;
    cache->Lock();
    const uint32_t bytes = cache->bytes;
    cache->Unlock();
    return bytes;
}

}  // namespace vornish::core
