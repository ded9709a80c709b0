// vornish::private_heap: a heap over a private region or over the caller's memory.
#include "lib/CallerMemory.h"
#include "lib/HeapCore.h"
#include "vornish/private_heap.hpp"

namespace vornish {
namespace {

std::unique_ptr<CLock> LockFor(const options& opts) {
    return opts.thread_safe ? std::make_unique<CThreadLock>() : nullptr;
}

detail::heap_core* Make(std::unique_ptr<CMemory> memory, const options& opts) {
    std::unique_ptr<CLock> lock = LockFor(opts);
    auto heap = std::make_unique<CHeap>(memory.get(), lock.get(), true);
    return new detail::heap_core(std::move(lock), std::move(memory), std::move(heap), opts.lock_wait);
}

detail::heap_core* MakePrivate(std::size_t bytes, const options& opts) {
    if (bytes == 0) throw detail::Failure(errc::invalid_size, "private heap of 0 bytes");
    if (bytes > kMaxRegionSize) throw detail::Failure(errc::region_too_large, "private heap");
    auto memory = std::make_unique<CVirtualMemory>();
    const std::size_t page = CMemory::pageSize;
    if (!memory->Create(static_cast<int32_t>((bytes + page - 1) / page)))
        throw detail::SystemFailure(memory->Error(), "private heap");
    return Make(std::move(memory), opts);
}

detail::heap_core* MakeOver(void* memory, std::size_t bytes, const options& opts) {
    if (!memory) throw detail::Failure(errc::invalid_size, "heap over caller memory: no memory");
    // Blocks lie at multiples of 8 from the region's start: start at one, end at one.
    const auto address = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t skip = (8 - (address & 7)) & 7;
    if (bytes < skip + kMinRegionSize)
        throw detail::Failure(errc::invalid_size, "heap over caller memory: fewer bytes than a heap needs (72)");
    const std::size_t usable = (bytes - skip) & ~std::size_t{7};
    if (usable > kMaxRegionSize) throw detail::Failure(errc::region_too_large, "heap over caller memory");
    auto region = std::make_unique<CCallerMemory>(static_cast<unsigned char*>(memory) + skip, static_cast<uint32_t>(usable));
    return Make(std::move(region), opts);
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
