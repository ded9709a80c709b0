// vornish::shared_heap: a heap in a named region that processes of the user share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "vornish/heap.hpp"
#include "vornish/options.hpp"

namespace vornish {

// The region lives while any process has it open: the first live opener creates and
// formats it under the heap's lock, later ones attach, the last to close removes it.
// With options::lifetime persistent it is kept, with its data, until remove(); the
// creator decides, and open_or_create asking for the other lifetime of an existing heap
// fails with errc::lifetime_mismatch (open attaches to either). A heap can also live in
// a file (open_or_create_file), kept across restarts and reboots.
// A process killed at any moment leaves a heap that the others keep using; a heap that
// no live process had open (a persistent heap or a file whose users all ended) is
// recovered and checked whole before it is handed out, and refused with
// errc::heap_refused when it cannot be repaired (options::verify asks for the same
// check beside live users).
// Names: 1 to 62 of A-Z a-z 0-9 _ -, within the object namespace (see options).
class shared_heap : public heap {
public:
    shared_heap() noexcept = default;  // holds no heap

    // Attaches to the live heap of that name, or creates one of at least `bytes`
    // (rounded up to whole pages; at most 2 GiB classic, 1 TiB fast) when no live process has it. An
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

    // A heap in the file `path` (any filesystem), shared by every process that opens
    // the path: opened when the file holds one, else made with at least `bytes` (at most
    // 2 GiB classic, 1 TiB fast, whose file stays sparse); an empty file is taken as none. The file is the caller's and is made with
    // mode 0600 (0660 with access::owner_group); a symbolic link at the path, another
    // user's file, one that others may read or write and a file of other data are
    // refused. It is kept until the caller deletes it; options::lifetime does not apply.
    static shared_heap open_or_create_file(const std::filesystem::path& path, std::size_t bytes, const options& opts = {});
    // The heap in the file `path`; errc::not_found when there is no such file.
    static shared_heap open_file(const std::filesystem::path& path, const options& opts = {});

    // Removes the named objects of the heap `name` (either lifetime) so that no later
    // opener finds it; true when there was one. Processes that have it open keep using
    // it until they close it. Throws vornish::error when it cannot.
    static bool remove(std::string_view name, const options& opts = {});

    // Writes a heap file's changed pages to storage (msync) and returns when they are
    // there; nothing for a heap in shared memory. Throws vornish::error on failure.
    void flush() const;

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
