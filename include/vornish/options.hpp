// vornish::options: how a heap is made and shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vornish {

// Who may open a shared heap's named objects besides their owner.
enum class access {
    owner_only,   // readable and writable by the owning user alone (the default)
    owner_group,  // also by the users of the owner's group: the heap's objects are then
                  // the effective group's (mode 0660), found by name by all its users
};

// The layout of a heap's region. An existing region keeps the format it was made
// with; opening it with another one fails with errc::format_mismatch.
enum class format {
    classic,  // the demonstration's format: one lock, block headers, 32-bit offsets
    fast,     // size classes without block headers, per-thread caches, 64-bit offsets
};

// How long a shared heap's region lives.
enum class lifetime {
    while_open,  // removed when its last user closes or dies (the default)
    persistent,  // kept, with its data, until shared_heap::remove
};

// No limit on the wait for a heap's lock.
inline constexpr std::chrono::milliseconds no_wait_limit = std::chrono::milliseconds::max();

struct options {
    // Object namespace of a shared heap: empty takes the environment variable
    // VORNISH_NAMESPACE, then "default". 1 to 64 of A-Z a-z 0-9 _ -.
    std::string object_namespace;
    vornish::access access = vornish::access::owner_only;
    vornish::format format = vornish::format::fast;
    vornish::lifetime lifetime = vornish::lifetime::while_open;
    // Check the whole heap at open even beside live users (it is always checked
    // when no live user had it open); a damaged heap is refused with heap_refused.
    bool verify = false;
    // How long opening a shared heap, lock(), check(), stats() and a named-object call
    // wait for the heap's lock before they fail with errc::lock_timeout, whose text names
    // the process that holds the lock and how long it has held it at least. Allocation
    // always waits.
    std::chrono::milliseconds lock_wait = no_wait_limit;
    // A private heap locks by default so that threads can share it; false makes a
    // heap without any lock, for one thread. A shared heap always locks.
    bool thread_safe = true;
    // A per-thread cache of released blocks of up to 8,192 bytes, handed out again to
    // allocations of that size on the same thread without the heap's lock. Unset: on
    // for a private heap with a lock, off for a shared heap; refused (invalid_options)
    // for a heap without a lock, as another thread could give the cache back at its end. Cached blocks stay allocated in
    // the region until check(), stats() or the thread's end gives them back; a process
    // killed meanwhile loses at most cache_bytes per thread that used the heap.
    std::optional<bool> cached;
    std::size_t cache_bytes = 4 * 1024 * 1024;  // the bound of each thread's cache, headers included
};

}  // namespace vornish
