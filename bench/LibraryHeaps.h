// The library's heaps as a program that links it makes and uses them: through
// vornish::private_heap and vornish::shared_heap and their allocate and deallocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/Contender.h"
#include "vornish/heap.hpp"
#include "vornish/options.hpp"
#include "vornish/shared_heap.hpp"

namespace vornish::core::bench {

inline constexpr const char* kLibraryName = "vornish library";

// One kind of library heap: the mode says how it is shared, "t" a private heap
// without a lock, "tc" a private heap with its lock, "tm" a shared heap.
struct CLibraryHeapKind {
    std::string mode;
    bool cached = false;
    vornish::format format = vornish::format::classic;
};

const char* FormatName(vornish::format format);
// "classic" or "fast" to the format; false for any other text.
bool ParseFormat(const std::string& name, vornish::format& format);

// The kinds that a run times for each format of `formats` and mode of `modes`:
// every mode without the cache, and the modes with a lock once more with it (a
// heap without a lock cannot give a thread's cache back at the thread's end).
std::vector<CLibraryHeapKind> LibraryHeapKinds(const std::vector<std::string>& formats,
                                               const std::vector<std::string>& modes);

// The allocator of a row: a user's calls.
struct LibraryAllocator {
    vornish::heap* heap;
    void* Alloc(int32_t size) { return heap->allocate(static_cast<std::size_t>(size)); }
    void Free(void* block) { heap->deallocate(block); }
};

// A heap of `kind` over `bytes` bytes, made anew (a shared one under a name of its
// own in the object namespace, refused when another process has it open), or null
// with the library's error in `error`. It checks at the end that every block went
// back (the figures it had when made, and a clean check()).
std::unique_ptr<CContender> MakeLibraryContender(const CLibraryHeapKind& kind, uint32_t slots, std::size_t bytes,
                                                 std::string& error);

// A shared heap of `format` for several processes: the one that makes it under
// `name`, and the others that open it.
std::shared_ptr<vornish::shared_heap> CreateSharedLibraryHeap(const std::string& name, vornish::format format,
                                                              std::size_t bytes, std::string& error);
std::shared_ptr<vornish::shared_heap> OpenSharedLibraryHeap(const std::string& name, vornish::format format,
                                                            std::string& error);

// Empty when `heap` holds as many blocks and bytes as `before` and check() passes,
// otherwise what differs.
std::string LibraryHeapEmptyFault(const vornish::heap& heap, const vornish::heap_stats& before);

}  // namespace vornish::core::bench
