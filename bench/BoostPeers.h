// Boost.Interprocess peers: rbtree_best_fit over a private buffer without a lock
// (the heap's mode t) and over a shared-memory segment with its process-shared
// mutex (the heap's mode tm).
#pragma once

#include <boost/interprocess/managed_external_buffer.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "sys/Memory.h"

namespace vornish::core::bench {

namespace bip = boost::interprocess;

using BoostPrivateSegment =
    bip::basic_managed_external_buffer<char, bip::rbtree_best_fit<bip::null_mutex_family>, bip::iset_index>;

template <class Segment>
struct BoostAllocator {
    Segment* segment;
    void* Alloc(int32_t size) { return segment->allocate(static_cast<size_t>(size), std::nothrow); }
    void Free(void* block) { segment->deallocate(block); }
};

// Empty when every block went back to the segment and its sanity check passes.
template <class Segment>
std::string BoostEmptyFault(Segment& segment) {
    if (!segment.all_memory_deallocated()) return "blocks still allocated in the segment";
    if (!segment.check_sanity()) return "the segment's sanity check failed";
    return {};
}

// A Boost segment in a private region of `pages` pages.
class CBoostPrivate {
public:
    explicit CBoostPrivate(int32_t pages);
    BoostPrivateSegment* Segment() { return segment.get(); }  // null on failure
    std::string failure;

private:
    CVirtualMemory region;
    std::unique_ptr<BoostPrivateSegment> segment;
};

// A Boost managed shared-memory segment named in the object namespace. The
// creator removes a leftover of the same name first and removes the name when
// it is destroyed; an opener only maps it.
class CBoostShared {
public:
    enum class Open { create, existing };
    CBoostShared(int32_t pages, Open how);
    ~CBoostShared();
    CBoostShared(const CBoostShared&) = delete;
    CBoostShared& operator=(const CBoostShared&) = delete;

    bip::managed_shared_memory* Segment() { return segment.get(); }  // null on failure
    std::string failure;

    static std::string Name();  // the segment's name, e.g. "vornish.<uid>.<namespace>.bench_boost_shm"

private:
    std::unique_ptr<bip::managed_shared_memory> segment;
    bool owner = false;
};

}  // namespace vornish::core::bench
