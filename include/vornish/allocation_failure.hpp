// vornish::allocation_failure: the std::bad_alloc of a heap that had no room.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace vornish {

// Thrown by vornish::allocator (so by every container in a heap) and by
// vornish::memory_resource when the heap cannot give the bytes asked for, or when this
// process has no handle of the heap open. what() names the heap, the bytes and what to do.
class allocation_failure : public std::bad_alloc {
public:
    allocation_failure(std::string heap, std::size_t bytes, std::string message);

    const char* what() const noexcept override { return message_->c_str(); }
    // The heap as what() names it ("shared heap \"queue\" in namespace \"default\"").
    const std::string& heap() const noexcept { return *heap_; }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    // Shared, so that copying the exception never throws.
    std::shared_ptr<const std::string> heap_;
    std::shared_ptr<const std::string> message_;
    std::size_t bytes_;
};

namespace detail {
// Throws the allocation_failure of `bytes` from the heap whose region starts at
// `region` in this process (called from the headers' templates, so exported).
[[noreturn]] void throw_allocation_failure(const void* region, std::size_t bytes);
}  // namespace detail

}  // namespace vornish
