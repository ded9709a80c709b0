// CCachedHeap: a per-thread cache of released small blocks in front of a CHeap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "heap/ClassicHeap.h"
#include "heap/Heap.h"
#include "heap/ThreadCache.h"

namespace vornish::core {

// A released block of at most CThreadCache::kLargestSize payload bytes goes to the
// releasing thread's cache, by its size class, and the next allocation of that class
// on that thread takes it back without the heap's lock or trees. The classes are
// exact up to 1,024 bytes and four per doubling above (CacheClasses.h): an allocation
// through the cache takes a block of its class's size, so one above 1,024 bytes may
// hold up to a quarter more than asked for; a released block whose size is no class's
// goes straight back to the heap. An allocation that finds its class empty cuts a run
// of blocks of that class from one free block of the heap (CHeap::AllocRun), longer
// while the class keeps missing (CThreadCache::NextRun); blocks given back go in
// address order, adjacent ones joined (CHeap::FreeRun). Every block of a run is a
// whole block of the region. In the
// region a cached block stays allocated, so every other process and every reader of
// the region sees a consistent heap, only with those bytes in use.
//
// Each thread's cache of this heap holds at most `bound` bytes (blocks with their
// headers). A class that is full gives its oldest half back to the heap, a cache that
// would pass its bound the oldest quarter of every class. A thread's cache is given
// back on Flush, on FlushAll (which Check and the library's statistics call first, and
// an allocation that the heap alone cannot serve, before it tries again), when the
// thread ends and when this object is destroyed. A process that is killed loses what
// its caches held at that moment: at most `bound` bytes per thread that used the
// heap, which stay allocated in a shared region until every process has left it.
//
// A cached block carries a tag in its first payload words, so that a second release
// is recognised: one of a block still in any cache of this process is refused and
// counted, one of a block the cache gave back since goes to CHeap::Free, which
// refuses it. A pointer that is not a live block's payload is refused by the same
// header tests as CHeap::Free makes. What the cache cannot tell, unlike CHeap::Free,
// is a stale pointer to a block that the heap has handed out and taken back since and
// whose payload no longer carries the tag; two releases of one block that run at the
// same moment on two threads; and a release in another process of a block that this
// process's cache holds (to every other process it is an allocated block).
//
// A forked child forgets what its parent's caches held (in a shared region those
// blocks are the parent's); in a private region they stay allocated in the child.
// Destroy this object before its CHeap; it must not be used while it is destroyed.
// Through the format interface it is the classic heap with this cache in front: its
// Allocate and Release go through the cache, everything else to the heap after FlushAll.
class CCachedHeap final : public vornish::core::CClassicHeap {
public:
    // 4 MiB, the largest thread cache of gperftools' tcmalloc. Against 1 MiB, the
    // replays of real programs' traces ran 1.29x glibc malloc against 1.52x (GCC),
    // 1.18x against 1.30x (CPython), 0.98x against 1.26x (larson), 0.87x against 0.99x
    // (git), and 2.70x against 2.59x (jq, whose releases mostly go back in spills).
    static constexpr uint32_t kDefaultBound = 4 * 1024 * 1024;

    explicit CCachedHeap(CHeap& heap, uint32_t boundBytes = kDefaultBound);
    // The same over a heap that this object keeps (and destroys after its caches).
    CCachedHeap(std::unique_ptr<CHeap> heap, uint32_t boundBytes);
    ~CCachedHeap() override;
    CCachedHeap(const CCachedHeap&) = delete;
    CCachedHeap& operator=(const CCachedHeap&) = delete;

    // As CHeap::Alloc and CHeap::Free, through the calling thread's cache.
    void* Alloc(int32_t n);
    void Free(void* p) { Release(p); }

    // The format interface's allocation and release through the cache.
    void* Allocate(std::size_t bytes) override;
    bool Release(void* p) override;
    using CClassicHeap::Check;

    void Flush();     // gives the calling thread's cache back to the heap
    void FlushAll();  // gives every thread's cache back
    // FlushAll, then the heap's own check.
    CHeapReport Check();
    // Bytes (with headers) that the calling thread's cache holds.
    uint32_t CachedBytes();
    // Second releases of blocks that sat in a cache; CHeap::rejectedFrees counts the rest.
    uint32_t RejectedFrees() const { return rejectedFrees.load(std::memory_order_relaxed); }

    const uint32_t bound;

protected:
    bool FlushCaches(std::chrono::milliseconds wait) override;
    uint64_t CacheRejects() const override { return RejectedFrees(); }

private:
    friend struct CThreadExit;

    CThreadCache* Local();     // the calling thread's cache, null once the thread is ending
    CThreadCache* Register();  // Local's slow path
    // Gives blocks (BlockHeader offsets) back to the heap, under one hold of its lock,
    // adjacent ones joined; reorders them.
    void Release(std::vector<uint32_t>& blocks);
    // Alloc and Free handle the usual case without a call, and leave every other one to
    // these, out of line, so that the usual case saves no registers.
    [[gnu::noinline]] void* AllocSlow(int32_t n);
    [[gnu::noinline]] bool FreeSlow(void* p, uint32_t payloadOff, uint32_t c);
    // Both take the block and return true, so that Release ends in a jump to them.
    [[gnu::noinline]] bool Hold(CThreadCache& cache, uint32_t c, uint32_t block);
    [[gnu::noinline]] bool Overflow(CThreadCache& cache, uint32_t c, uint32_t block);
    void* Refill(CThreadCache& cache, uint32_t c, uint32_t rounded);  // Alloc's miss path
    unsigned char* HandOut(uint32_t block, uint32_t rounded);
    uint32_t CachedSize(const void* p, uint32_t& payloadOff) const;
    bool InAnyCache(uint32_t c, uint32_t block);
    static void TakeFrom(CThreadCache& cache, std::vector<uint32_t>& out);

    // The heap's region, kept here for the release's tests; it stays where it is for
    // the heap's life.
    unsigned char* const base;
    const uint32_t regionSize;
    const uint64_t id;  // unique in the process, so a thread's caches never meet a later heap at this address
    std::atomic<uint32_t> rejectedFrees{0};
    std::atomic<uint32_t> pendingExits{0};  // ending threads still giving blocks back
    std::mutex registryMutex;               // guards caches; the caches' guards nest in it
    std::vector<std::shared_ptr<CThreadCache>> caches;
};

}  // namespace vornish::core
