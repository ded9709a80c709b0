// The library's heaps made as a user makes them, and the check that they end empty.
#include "bench/LibraryHeaps.h"

#include <fmt/format.h>

#include "vornish/error.hpp"
#include "vornish/private_heap.hpp"
#include "vornish/shared_heap.hpp"

namespace vornish::core::bench {

namespace {

vornish::options OptionsOf(const CLibraryHeapKind& kind) {
    vornish::options opts;
    opts.format = kind.format;
    opts.thread_safe = kind.mode != "t";
    opts.cached = kind.cached;
    return opts;
}

// The name of a row's shared heap: one per kind, so that rows never meet in a region.
std::string SharedName(const CLibraryHeapKind& kind) {
    return fmt::format("bench-{}-{}", FormatName(kind.format), kind.cached ? "cached" : "uncached");
}

template <class Heap>
std::unique_ptr<CContender> Contender(const CLibraryHeapKind& kind, uint32_t slots, std::shared_ptr<Heap> heap) {
    vornish::heap* h = heap.get();
    auto contender = std::make_unique<TContender<LibraryAllocator>>(kLibraryName, kind.mode, slots, LibraryAllocator{h}, heap);
    contender->cached = kind.cached;
    contender->format = FormatName(kind.format);
    contender->checkEmpty = [h, before = h->stats()] { return LibraryHeapEmptyFault(*h, before); };
    return contender;
}

}  // namespace

const char* FormatName(vornish::format format) { return format == vornish::format::fast ? "fast" : "classic"; }

bool ParseFormat(const std::string& name, vornish::format& format) {
    if (name == "classic") format = vornish::format::classic;
    else if (name == "fast") format = vornish::format::fast;
    else return false;
    return true;
}

std::vector<CLibraryHeapKind> LibraryHeapKinds(const std::vector<std::string>& formats,
                                               const std::vector<std::string>& modes) {
    std::vector<CLibraryHeapKind> kinds;
    for (const std::string& name : formats) {
        vornish::format format;
        if (!ParseFormat(name, format)) continue;
        for (const std::string& mode : modes) kinds.push_back({mode, false, format});
        for (const std::string& mode : modes)
            if (mode != "t") kinds.push_back({mode, true, format});
    }
    return kinds;
}

std::unique_ptr<CContender> MakeLibraryContender(const CLibraryHeapKind& kind, uint32_t slots, std::size_t bytes,
                                                 std::string& error) {
    try {
        if (kind.mode != "tm") return Contender(kind, slots, std::make_shared<vornish::private_heap>(bytes, OptionsOf(kind)));
        auto heap = std::make_shared<vornish::shared_heap>(
            vornish::shared_heap::open_or_create(SharedName(kind), bytes, OptionsOf(kind)));
        if (!heap->created()) {
            error = "the shared heap " + SharedName(kind) + " is in use by another process of this namespace";
            return nullptr;
        }
        return Contender(kind, slots, std::move(heap));
    } catch (const std::exception& e) {  // vornish::error, or bad_alloc
        error = e.what();
        return nullptr;
    }
}

std::shared_ptr<vornish::shared_heap> CreateSharedLibraryHeap(const std::string& name, vornish::format format,
                                                              std::size_t bytes, std::string& error) {
    try {
        vornish::options opts;
        opts.format = format;
        auto heap = std::make_shared<vornish::shared_heap>(vornish::shared_heap::open_or_create(name, bytes, opts));
        if (heap->created()) return heap;
        error = "the shared heap " + name + " is in use by another process of this namespace";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return nullptr;
}

std::shared_ptr<vornish::shared_heap> OpenSharedLibraryHeap(const std::string& name, vornish::format format,
                                                            std::string& error) {
    try {
        vornish::options opts;
        opts.format = format;
        return std::make_shared<vornish::shared_heap>(vornish::shared_heap::open(name, opts));
    } catch (const std::exception& e) {
        error = e.what();
    }
    return nullptr;
}

std::string LibraryHeapEmptyFault(const vornish::heap& heap, const vornish::heap_stats& before) {
    const vornish::check_report report = heap.check();
    if (!report.ok) return fmt::format("check: {} at offset {}", report.fault, report.fault_offset);
    const vornish::heap_stats now = heap.stats();
    if (now.used_blocks != before.used_blocks || now.used_bytes != before.used_bytes)
        return fmt::format("{} blocks of {} bytes in use, not {} of {} as when it was made", now.used_blocks, now.used_bytes,
                           before.used_blocks, before.used_bytes);
    return {};
}

}  // namespace vornish::core::bench
