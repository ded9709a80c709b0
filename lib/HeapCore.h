// The state behind a vornish::heap handle: its lock, region and CHeap.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "heap/CachedHeap.h"
#include "heap/Heap.h"
#include "heap/HeapSetup.h"
#include "sys/Lock.h"
#include "sys/Memory.h"
#include "vornish/error.hpp"
#include "vornish/options.hpp"

namespace vornish::detail {

class heap_core {
public:
    // Takes a set-up that succeeded; puts a per-thread cache of cacheBytes per thread
    // in front of its heap unless cacheBytes is 0. Registers the region so that
    // allocators find this handle from its base.
    heap_core(std::unique_ptr<core::CHeapSetup> setup, std::chrono::milliseconds lockWait, uint32_t cacheBytes);
    ~heap_core();
    heap_core(const heap_core&) = delete;
    heap_core& operator=(const heap_core&) = delete;

    // The heap's lock for a call that honours the wait limit; false when it was not
    // had in time. Leave pairs with a successful Enter.
    bool EnterWithinLimit();
    void Leave() { if (lock) lock->Leave(); }

    std::unique_ptr<core::CHeapSetup> setup;  // owns the three below
    core::CLock* lock;                        // null for a heap without a lock
    core::CMemory* memory;
    core::CHeap* heap;
    std::chrono::milliseconds lockWait;
    std::unique_ptr<core::CCachedHeap> cache;  // null without one; goes before the set-up
    std::string description;                   // the heap as messages name it: "shared heap \"q\" in namespace \"ns\""

    // What allocate and deallocate go through.
    void* Alloc(int32_t n) { return Reached(cache ? cache->Alloc(n) : heap->Alloc(n)); }
    void* AllocAligned(uint32_t n, uint32_t alignment) { return Reached(heap->AllocAligned(n, alignment)); }

    // A shared region whose huge pages are backed as the heap's blocks reach them (see
    // core::CSharedMemory::UseHugePages); null for any other. Set once, before any use.
    void UseHugePagesOf(core::CSharedMemory* region);
    void Free(void* p) {
        if (cache)
            cache->Free(p);
        else
            heap->Free(p);
    }
    // Every thread's cache back to the heap, so that a check or figures see it whole.
    void Flush() {
        if (cache) cache->FlushAll();
    }

private:
    // After an allocation: p, with the huge pages up to its block's end backed when it
    // lies past those backed so far (one compare in the usual case).
    void* Reached(void* p) {
        if (p && hugeRegion && static_cast<unsigned char*>(p) >= hugeFrontier.load(std::memory_order_relaxed)) [[unlikely]]
            BackHugePagesTo(static_cast<unsigned char*>(p));
        return p;
    }
    void BackHugePagesTo(unsigned char* p);

    core::CSharedMemory* hugeRegion = nullptr;
    std::atomic<unsigned char*> hugeFrontier{nullptr};
    std::mutex hugeGrowth;
};

// The bound of a heap's caches that opts ask for, 0 for none; `byDefault` when
// opts leave it unset.
uint32_t CacheBytes(const options& opts, bool byDefault);

// A vornish::error for the library's own cause, or for a system failure that sys/
// recorded (its errno and text), or for a set-up that failed.
error Failure(errc cause, const std::string& what);
error SystemFailure(const core::CSysError& cause, const std::string& what);
error SetupFailure(const core::CHeapSetup& setup, const std::string& what);

// make() for the calls that report in an error_code: its core, or null with ec set.
template <class Fn>
heap_core* Catching(std::error_code& ec, Fn make) noexcept {
    ec.clear();
    try {
        return make();
    } catch (const error& e) {
        ec = e.code();
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    return nullptr;
}

}  // namespace vornish::detail
