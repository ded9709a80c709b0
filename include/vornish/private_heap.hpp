// vornish::private_heap: a heap in memory of this process.
#pragma once

#include <cstddef>
#include <system_error>

#include "vornish/heap.hpp"
#include "vornish/options.hpp"

namespace vornish {

class private_heap : public heap {
public:
    private_heap() noexcept = default;  // holds no heap
    // A heap over a private region of at least `bytes` (rounded up to whole pages).
    // Thread-safe unless opts.thread_safe is false. Throws vornish::error.
    explicit private_heap(std::size_t bytes, const options& opts = {});
    // A heap over the caller's memory [memory, memory + bytes), which it formats;
    // the memory stays the caller's and must outlive the heap. Throws vornish::error.
    private_heap(void* memory, std::size_t bytes, const options& opts = {});

    // The same, reporting failure in ec (the result then holds no heap).
    static private_heap create(std::size_t bytes, std::error_code& ec) noexcept { return create(bytes, {}, ec); }
    static private_heap create(std::size_t bytes, const options& opts, std::error_code& ec) noexcept;
    static private_heap create(void* memory, std::size_t bytes, const options& opts, std::error_code& ec) noexcept;

    private_heap(private_heap&&) noexcept = default;
    private_heap& operator=(private_heap&&) noexcept = default;
    ~private_heap() = default;

private:
    private_heap(detail::heap_core* core, detail::adopt_core) noexcept : heap(core) {}
};

}  // namespace vornish
