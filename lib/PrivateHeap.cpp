// vornish::private_heap: a heap over a private region or over the caller's memory.
#include "lib/CallerMemory.h"
#include "lib/HeapCore.h"
#include "sys/Platform.h"
#include "vornish/private_heap.hpp"

namespace vornish {
namespace {

detail::heap_core* Made(std::unique_ptr<core::CHeapSetup> setup, const options& opts, const char* what) {
    if (opts.format != format::classic)
        throw detail::Failure(errc::invalid_options, std::string(what) + ": only the classic format is available");
    if (!setup->Heap()) throw detail::SetupFailure(*setup, what);
    auto* core = new detail::heap_core(std::move(setup), opts.lock_wait, detail::CacheBytes(opts, opts.thread_safe));
    core->description = what;
    return core;
}

detail::heap_core* MakePrivate(std::size_t bytes, const options& opts) {
    if (bytes == 0) throw detail::Failure(errc::invalid_size, "private heap of 0 bytes");
    if (bytes > core::kMaxRegionSize) throw detail::Failure(errc::region_too_large, "private heap");
    const std::size_t page = core::sys::PageSize();
    const auto pages = static_cast<int32_t>((bytes + page - 1) / page);
    return Made(std::make_unique<core::CHeapSetup>(opts.thread_safe ? 1 : 0, pages), opts, "private heap");
}

detail::heap_core* MakeOver(void* memory, std::size_t bytes, const options& opts) {
    if (!memory) throw detail::Failure(errc::invalid_size, "heap over caller memory: no memory");
    // Blocks lie at multiples of 8 from the region's start: start at one, end at one.
    const auto address = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t skip = (8 - (address & 7)) & 7;
    if (bytes < skip + core::kMinRegionSize)
        throw detail::Failure(errc::invalid_size, "heap over caller memory: fewer bytes than a heap needs (72)");
    const std::size_t usable = (bytes - skip) & ~std::size_t{7};
    if (usable > core::kMaxRegionSize) throw detail::Failure(errc::region_too_large, "heap over caller memory");
    auto region = std::make_unique<core::CCallerMemory>(static_cast<unsigned char*>(memory) + skip, static_cast<uint32_t>(usable));
    return Made(std::make_unique<core::CHeapSetup>(std::move(region), opts.thread_safe), opts, "heap over caller memory");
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
