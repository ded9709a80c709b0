// The state behind a vornish::heap handle: its set-up and its heap through the format interface.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "format/RegionHeap.h"
#include "setup/HeapSetup.h"
#include "vornish/error.hpp"
#include "vornish/options.hpp"

// What is declared here is the library's own: of vornish::detail the shared library
// exports only what the public headers' inline code calls (declared there), and hides
// these. heap_core itself keeps the default visibility, since the calls that the
// headers make take it (a function over a hidden type would be hidden too); its
// members are hidden one by one.
#define VORNISH_LIBRARY_OWN [[gnu::visibility("hidden")]]

namespace vornish::core::fast {
class CFastHeap;
}

namespace vornish::detail {

class heap_core {
public:
    // Takes a set-up that succeeded. Registers the region so that allocators find this
    // handle from its base.
    VORNISH_LIBRARY_OWN heap_core(std::unique_ptr<core::CHeapSetup> setup, std::chrono::milliseconds lockWait);
    VORNISH_LIBRARY_OWN ~heap_core();
    heap_core(const heap_core&) = delete;
    heap_core& operator=(const heap_core&) = delete;

    // The heap's lock for a call that honours the wait limit; false when it was not
    // had in time. Leave pairs with a successful Enter.
    VORNISH_LIBRARY_OWN bool EnterWithinLimit() { return heap->Lock(lockWait); }
    VORNISH_LIBRARY_OWN void Leave() { heap->Unlock(); }

    const std::unique_ptr<core::CHeapSetup> setup;  // owns the lock, the region and the heap
    core::CRegionHeap* const heap;            // setup's heap, whatever its format
    // The fast format's heap, whose allocation and release the handle's calls inline
    // (a call less, and no virtual one: 7 to 9 % of a trace's replay); null for the
    // other formats, which heap serves. A fast region takes no huge pages, so its
    // allocations skip Reached.
    core::fast::CFastHeap* const fast;
    const std::chrono::milliseconds lockWait;
    std::string description;                  // the heap as messages name it: "shared heap \"q\" in namespace \"ns\""

    // After an allocation: p, with the huge pages up to its block's end backed when it
    // lies past those backed so far (one compare in the usual case).
    VORNISH_LIBRARY_OWN void* Reached(void* p) {
        if (p && hugeRegion && static_cast<unsigned char*>(p) >= hugeFrontier.load(std::memory_order_relaxed)) [[unlikely]]
            BackHugePagesTo(static_cast<unsigned char*>(p));
        return p;
    }
    // A shared region whose huge pages are backed as the heap's blocks reach them (see
    // core::CSharedMemory::UseHugePages); null for any other. Set once, before any use.
    VORNISH_LIBRARY_OWN void UseHugePagesOf(core::CSharedMemory* region);

private:
    VORNISH_LIBRARY_OWN void BackHugePagesTo(unsigned char* p);

    core::CSharedMemory* hugeRegion = nullptr;
    std::atomic<unsigned char*> hugeFrontier{nullptr};
    std::mutex hugeGrowth;
};

#pragma GCC visibility push(hidden)

// The bound of a heap's caches that opts ask for, 0 for none; `byDefault` when
// opts leave it unset.
uint32_t CacheBytes(const options& opts, bool byDefault);

// A vornish::error for the library's own cause, or for a system failure that sys/
// recorded (its errno and reason), or for a set-up that failed.
error Failure(errc cause, const std::string& what);
// region_too_large, with the largest region of `format` in the text.
error TooLarge(const std::string& what, const core::CFormatEntry& format);
error SystemFailure(const core::CSysError& cause, const std::string& what);
error SetupFailure(const core::CHeapSetup& setup, const std::string& what);
// The heap's lock was not had in time by this thread, just now: names the holder it waited for.
error LockTimeout(const std::string& what);

// The format that opts ask for.
core::CRegionFormat FormatOf(const options& opts);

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

#pragma GCC visibility pop

}  // namespace vornish::detail
