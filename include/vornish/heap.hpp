// vornish::heap: the operations that every Vornish heap offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vornish/error.hpp"

namespace vornish {

// What check() found: ok, or the first fault with its region offset.
struct check_report {
    bool ok = true;
    std::uint64_t fault_offset = 0;
    std::string fault;  // empty when ok
    std::uint32_t faults = 0;
};

// Figures of a heap, all in bytes or blocks. capacity is the region less its header
// and one block header; free_bytes + used_bytes == capacity (used bytes count the
// headers of the allocated blocks). The last two count what this handle saw.
struct heap_stats {
    std::size_t capacity = 0;
    std::size_t free_bytes = 0;
    std::size_t used_bytes = 0;
    std::size_t free_blocks = 0;
    std::size_t used_blocks = 0;
    std::size_t largest_free_block = 0;
    std::size_t rejected_releases = 0;  // deallocations outside the region, inside a block or twice, ignored
    std::size_t recoveries = 0;         // operations that a killed process left half done
};

// offset_of's answer for a pointer outside the heap's region.
inline constexpr std::uint64_t no_offset = ~std::uint64_t{0};

// A named object as heap::named_objects() lists it.
struct object_info {
    std::string name;
    std::size_t size = 0;      // sizeof its type
    std::uint64_t offset = 0;  // the object's region offset: pointer_at(offset) is its address here
};

class heap;

namespace detail {

class heap_core;  // the handle's state, opaque here
struct adopt_core {};  // tags the constructors that take a heap_core

// The identity of a named object's type: its size, alignment and the hash of its
// type's name, compared when a name is looked up.
struct type_key {
    std::size_t size;
    std::size_t align;
    std::uint64_t hash;
};

inline std::uint64_t name_hash(const char* s) noexcept {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
    return h;
}

template <class T>
type_key key_of() {
    return {sizeof(T), alignof(T), name_hash(typeid(T).name())};
}

// One named-object call: holds the heap's lock from its construction to its end
// and looks the name up. Construction throws vornish::error (bad name, type
// mismatch, a name whose object this thread is constructing, lock not had within
// the wait limit).
class named_scope {
public:
    named_scope(heap& h, std::string_view name, const type_key& key);
    ~named_scope();
    named_scope(const named_scope&) = delete;
    named_scope& operator=(const named_scope&) = delete;

    void* found() const noexcept { return object_; }
    void* reserve() noexcept;    // room for an entry and its object, null when full
    void publish() noexcept;     // one store makes the reserved entry visible
    void unpublish() noexcept;   // one store takes the found entry out
    void release() noexcept;     // the unpublished entry's block goes back

private:
    heap_core* core_;
    std::string_view name_;
    type_key key_;
    void* object_ = nullptr;
    std::uint64_t entry_ = 0;  // region offset of the found or reserved entry
    std::uint64_t slot_ = 0;   // region offset of the directory's slot that names the found entry
    bool reserved_ = false;
    bool nested_ = false;      // inside another named-object call of this thread (a constructor's, say)
};

// The heap that owns the region at `base` in this process (what an allocator
// finds through its offset pointer), or null.
heap_core* core_at(const void* base) noexcept;
void* allocate(heap_core* core, std::size_t n) noexcept;
void* allocate(heap_core* core, std::size_t n, std::size_t alignment) noexcept;
void deallocate(heap_core* core, void* p) noexcept;
const void* region_base(const heap_core* core) noexcept;

}  // namespace detail

// A heap inside one memory region. Blocks come back 8-byte aligned unless an
// alignment is asked for. The handle is movable; a moved-from handle holds no heap,
// tests false, and its operations return null, 0 or an empty report.
class heap {
public:
    heap(const heap&) = delete;
    heap& operator=(const heap&) = delete;

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // At least n bytes (0 gives the smallest block), or nullptr when the heap has no
    // room. With an alignment: any power of two up to the page size.
    void* allocate(std::size_t n) noexcept { return detail::allocate(core_, n); }
    void* allocate(std::size_t n, std::size_t alignment) noexcept { return detail::allocate(core_, n, alignment); }
    // Gives a block back. Null is ignored; a pointer that is not a live block of this
    // heap (an invalid or a second release) is ignored and counted in stats().
    void deallocate(void* p) noexcept { detail::deallocate(core_, p); }
    // The usable bytes of the block at p (at least what was asked); 0 when p is not
    // a block of this heap as far as its header tells.
    std::size_t usable_size(const void* p) const noexcept;

    // The heap's lock, for the data that callers keep in the heap (a container, say):
    // `std::lock_guard<vornish::heap> g(h);` makes a sequence of changes one step for
    // every other thread and process. It is recursive, so the heap's own calls nest in
    // it. A holder that dies releases it; what it left half changed in its own data
    // stays so (the heap itself is repaired). A heap without a lock ignores both.
    void lock();
    void unlock() noexcept;

    // Both first give every thread's cached blocks back to the heap and repair what a
    // process killed inside a heap call left half done (a repair can rebuild the free
    // indexes, their chains and the counters from the blocks), so they write into the
    // region even on a const handle. check() then walks every block, both indexes and
    // the chains under the heap's lock without writing, and reports the first fault;
    // stats() reads the counters and counts the blocks by walking them, under
    // the lock, for one consistent set of figures. Both cost a walk of every block, and
    // throw vornish::error (lock_timeout) when the lock was not had within
    // options::lock_wait; the caches are given back only once it can be had.
    check_report check() const;
    heap_stats stats() const;

    // The region offset of p (0 for null, no_offset outside the region), and back
    // (null for offsets that name no block payload's range).
    std::uint64_t offset_of(const void* p) const noexcept;
    void* pointer_at(std::uint64_t offset) const noexcept;
    bool contains(const void* p) const noexcept;
    std::size_t region_size() const noexcept;
    const void* region_base() const noexcept { return detail::region_base(core_); }

    // Named objects, kept in a directory inside the region. The calls hold the heap's
    // lock throughout, so constructors run under it (they may allocate from this
    // heap and use other named objects). A process killed in a call leaves the object
    // there whole or not at all. One name holds one object. Throw vornish::error for
    // an invalid name (1 to 255 bytes), a name that holds an object of another type,
    // a name whose object this thread is still constructing (a constructor that asks
    // for its own name: errc::under_construction), or a lock not had within the wait
    // limit.

    // The object of that name, made from args when there is none; nullptr when the
    // heap has no room. An exception from T's constructor leaves no object.
    template <class T, class... Args>
    T* find_or_construct(std::string_view name, Args&&... args) {
        detail::named_scope scope(*this, name, detail::key_of<T>());
        if (void* p = scope.found()) return static_cast<T*>(p);
        void* room = scope.reserve();
        if (!room) return nullptr;
        T* object = ::new (room) T(std::forward<Args>(args)...);
        scope.publish();
        return object;
    }
    // The object of that name, or nullptr.
    template <class T>
    T* find(std::string_view name) {
        detail::named_scope scope(*this, name, detail::key_of<T>());
        return static_cast<T*>(scope.found());
    }
    // Destroys the object of that name and gives its storage back; false when there
    // is none. The name is gone before the destructor runs.
    template <class T>
    bool destroy(std::string_view name) {
        detail::named_scope scope(*this, name, detail::key_of<T>());
        T* object = static_cast<T*>(scope.found());
        if (!object) return false;
        scope.unpublish();
        object->~T();
        scope.release();
        return true;
    }

    // Every named object of the heap, by name, as one moment under the heap's lock saw
    // them; an object still being constructed is not among them. Throws vornish::error
    // (lock not had within the wait limit, a damaged directory).
    std::vector<object_info> named_objects() const;

protected:
    heap() noexcept = default;
    explicit heap(detail::heap_core* core) noexcept : core_(core) {}
    heap(heap&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    heap& operator=(heap&& other) noexcept;
    ~heap();
    detail::heap_core* core() const noexcept { return core_; }

private:
    friend class detail::named_scope;
    detail::heap_core* core_ = nullptr;
};

}  // namespace vornish
