// vornish::allocator: a standard allocator over a Vornish heap whose pointer is an
// offset pointer, so that containers in a shared heap work in every process that
// maps it, at any address (needs Boost's headers).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "vornish/allocation_failure.hpp"
#include "vornish/heap.hpp"
#include "vornish/offset_ptr.hpp"

namespace vornish {

// Holds an offset pointer to its heap's region; the process finds its own handle of
// that region from it, so an allocator (and a container holding one) may itself live
// in the region. A handle of the region must be open in the process that allocates.
template <class T>
class allocator {
public:
    using value_type = T;
    using pointer = offset_ptr<T>;
    using const_pointer = offset_ptr<const T>;
    using void_pointer = offset_ptr<void>;
    using const_void_pointer = offset_ptr<const void>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;
    template <class U>
    struct rebind {
        using other = allocator<U>;
    };

    allocator(heap& h) noexcept : region_(static_cast<const char*>(h.region_base())) {}  // NOLINT: implicit on purpose
    template <class U>
    allocator(const allocator<U>& other) noexcept : region_(other.region()) {}
    allocator(const allocator& other) noexcept : region_(other.region_) {}
    allocator& operator=(const allocator& other) noexcept {
        region_ = other.region_;
        return *this;
    }

    // Throws vornish::allocation_failure (a std::bad_alloc naming the heap and the
    // bytes) when the heap has no room or no handle of it is open.
    pointer allocate(size_type n) {
        if (n > static_cast<size_type>(-1) / sizeof(T)) throw std::bad_array_new_length();
        detail::heap_core* core = detail::core_at(region_.get());
        void* p = alignof(T) > 8 ? detail::allocate(core, n * sizeof(T), alignof(T)) : detail::allocate(core, n * sizeof(T));
        if (!p) detail::throw_allocation_failure(region_.get(), n * sizeof(T));
        return pointer(static_cast<T*>(p));
    }
    void deallocate(pointer p, size_type) noexcept { detail::deallocate(detail::core_at(region_.get()), p.get()); }

    const char* region() const noexcept { return region_.get(); }

    template <class U>
    bool operator==(const allocator<U>& other) const noexcept { return region_.get() == other.region(); }
    template <class U>
    bool operator!=(const allocator<U>& other) const noexcept { return !(*this == other); }

private:
    offset_ptr<const char> region_;
};

}  // namespace vornish
