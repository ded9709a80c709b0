// vornish::shared_heap: a heap in a named region that processes of the user share.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

#include "vornish/heap.hpp"
#include "vornish/options.hpp"

namespace vornish {

// The region lives while any process has it open: the first live opener creates and
// formats it under the heap's lock, later ones attach, the last to close removes it.
// A process killed at any moment leaves a heap that the others keep using.
// Names: 1 to 62 of A-Z a-z 0-9 _ -, within the object namespace (see options).
class shared_heap : public heap {
public:
    shared_heap() noexcept = default;  // holds no heap

    // Attaches to the live heap of that name, or creates one of at least `bytes`
    // (rounded up to whole pages, at most 2 GiB) when no live process has it. An
    // existing heap keeps its own size. Throws vornish::error.
    static shared_heap open_or_create(std::string_view name, std::size_t bytes, const options& opts = {});
    // Attaches to the live heap of that name; errc::not_found when there is none.
    static shared_heap open(std::string_view name, const options& opts = {});

    // The same, reporting failure in ec (the result then holds no heap).
    static shared_heap open_or_create(std::string_view name, std::size_t bytes, std::error_code& ec) noexcept {
        return open_or_create(name, bytes, options{}, ec);
    }
    static shared_heap open_or_create(std::string_view name, std::size_t bytes, const options& opts,
                                      std::error_code& ec) noexcept;
    static shared_heap open(std::string_view name, std::error_code& ec) noexcept { return open(name, options{}, ec); }
    static shared_heap open(std::string_view name, const options& opts, std::error_code& ec) noexcept;

    // Whether this handle's opening created and formatted the heap.
    bool created() const noexcept { return created_; }

    shared_heap(shared_heap&& other) noexcept : heap(std::move(other)), created_(other.created_) {}
    shared_heap& operator=(shared_heap&& other) noexcept {
        heap::operator=(std::move(other));
        created_ = other.created_;
        return *this;
    }
    ~shared_heap() = default;

private:
    shared_heap(detail::heap_core* core, bool created) noexcept : heap(core), created_(created) {}
    bool created_ = false;
};

}  // namespace vornish
