// vornish::private_heap: a heap over a private region or over the caller's memory.
#include <algorithm>
#include <string>

#include "lib/CallerMemory.h"
#include "lib/HeapCore.h"
#include "setup/FormatRegistry.h"
#include "sys/Platform.h"
#include "vornish/private_heap.hpp"

namespace vornish {
namespace {

// What opts ask for, refused before anything is made when the heap cannot honour it.
core::CHeapChoice Choice(const options& opts, const char* what) {
    if (!core::FindFormat(detail::FormatOf(opts)))
        throw detail::Failure(errc::invalid_options, std::string(what) + ": only the classic format is available");
    // Another thread could give a cache back at its end while this one uses the heap.
    if (!opts.thread_safe && opts.cached.value_or(false))
        throw detail::Failure(errc::invalid_options, std::string(what) + ": a cache needs a heap with a lock (thread_safe)");
    core::CHeapChoice choice;
    choice.format = detail::FormatOf(opts);
    choice.cacheBytes = detail::CacheBytes(opts, opts.thread_safe);
    return choice;
}

detail::heap_core* Made(std::unique_ptr<core::CHeapSetup> setup, const options& opts, const char* what) {
    if (!setup->RegionHeap()) throw detail::SetupFailure(*setup, what);
    auto* core = new detail::heap_core(std::move(setup), opts.lock_wait);
    core->description = what;
    return core;
}

detail::heap_core* MakePrivate(std::size_t bytes, const options& opts) {
    if (bytes == 0) throw detail::Failure(errc::invalid_size, "private heap of 0 bytes");
    const core::CHeapChoice choice = Choice(opts, "private heap");
    const core::CFormatEntry& format = *core::FindFormat(choice.format);
    if (bytes > format.maxRegionSize) throw detail::TooLarge("private heap", format);
    const std::size_t page = core::sys::PageSize();
    const auto pages = static_cast<int32_t>((bytes + page - 1) / page);
    const core::CHeapMode mode = opts.thread_safe ? core::CHeapMode::threadLocked : core::CHeapMode::unlocked;
    return Made(std::make_unique<core::CHeapSetup>(mode, pages, core::CHeapNames{}, core::CSharedOpening{}, choice), opts, "private heap");
}

detail::heap_core* MakeOver(void* memory, std::size_t bytes, const options& opts) {
    if (!memory) throw detail::Failure(errc::invalid_size, "heap over caller memory: no memory");
    const core::CHeapChoice choice = Choice(opts, "heap over caller memory");
    const core::CFormatEntry& format = *core::FindFormat(choice.format);
    // Classic blocks lie at multiples of 8 from the region's start; the fast format's
    // aligned blocks (up to a page) are aligned from it: start at one, end at one.
    const std::size_t grain = choice.format == core::CRegionFormat::classic ? 8 : core::sys::PageSize();
    const auto address = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t skip = (grain - (address & (grain - 1))) & (grain - 1);
    const std::size_t least = std::max<std::size_t>(core::kMinRegionSize, format.minRegionSize);
    if (bytes < skip + least)
        throw detail::Failure(errc::invalid_size, "heap over caller memory: fewer bytes than a heap of the " +
                                                      std::string(format.name) + " format needs (" + std::to_string(least) + ")");
    const std::size_t usable = (bytes - skip) & ~std::size_t{grain - 1};
    if (usable > format.maxRegionSize) throw detail::TooLarge("heap over caller memory", format);
    auto region = std::make_unique<core::CCallerMemory>(static_cast<unsigned char*>(memory) + skip, usable);
    return Made(std::make_unique<core::CHeapSetup>(std::move(region), opts.thread_safe, choice), opts, "heap over caller memory");
}

}  // namespace

private_heap::private_heap(std::size_t bytes, const options& opts) : heap(MakePrivate(bytes, opts)) {}

private_heap::private_heap(void* memory, std::size_t bytes, const options& opts) : heap(MakeOver(memory, bytes, opts)) {}

private_heap private_heap::create(std::size_t bytes, const options& opts, std::error_code& ec) noexcept {
    return private_heap(detail::Catching(ec, [&] { return MakePrivate(bytes, opts); }), detail::adopt_core{});
}

private_heap private_heap::create(void* memory, std::size_t bytes, const options& opts, std::error_code& ec) noexcept {
    return private_heap(detail::Catching(ec, [&] { return MakeOver(memory, bytes, opts); }), detail::adopt_core{});
}

}  // namespace vornish
