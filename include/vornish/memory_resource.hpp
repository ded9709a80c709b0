// vornish::memory_resource: a std::pmr::memory_resource over a heap, for std::pmr
// containers in a private heap.
#pragma once

#include <cstddef>
#include <memory_resource>

#include "vornish/allocation_failure.hpp"
#include "vornish/heap.hpp"

namespace vornish {

// `vornish::memory_resource r(heap); std::pmr::vector<int> v(&r);`: the container's
// blocks come from the heap, released ones go back to it. The resource keeps a
// reference to the heap, which must outlive it and every container that uses it.
//
// Not for containers in a shared heap: std::pmr containers hold raw pointers (to
// their blocks and to the resource itself, an object of this process with a virtual
// table), which mean nothing in a process that maps the region at another address.
// Containers in a shared heap need offset pointers: vornish/containers.hpp.
class memory_resource : public std::pmr::memory_resource {
public:
    explicit memory_resource(vornish::heap& heap) noexcept : heap_(&heap) {}

    vornish::heap& heap() const noexcept { return *heap_; }

private:
    // Throws vornish::allocation_failure when the heap has no room.
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        void* p = alignment > 8 ? heap_->allocate(bytes, alignment) : heap_->allocate(bytes);
        if (!p) detail::throw_allocation_failure(heap_->region_base(), bytes);
        return p;
    }
    void do_deallocate(void* p, std::size_t, std::size_t) override { heap_->deallocate(p); }
    // Two resources are interchangeable when they allocate from the same heap.
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        const auto* same = dynamic_cast<const vornish::memory_resource*>(&other);
        return same && same->heap_->region_base() == heap_->region_base();
    }

    vornish::heap* heap_;
};

}  // namespace vornish
