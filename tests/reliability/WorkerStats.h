// What each worker of the crash and stress tests shares with the controller:
// one slot per worker in a small file that both map, so that the figures and the
// live blocks of a worker that was killed survive it.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornish::core {

// One entry of a worker's table of live blocks: region offset in the low word, the
// payload bytes that carry the pattern in the high word (0 until all are written);
// 0 means a free entry. One 64-bit store changes an
// entry, so a kill leaves each entry either old or new, never half-written.
inline uint64_t LiveEntry(uint32_t offset, uint32_t payload) { return static_cast<uint64_t>(payload) << 32 | offset; }
inline uint32_t EntryOffset(uint64_t e) { return static_cast<uint32_t>(e); }
inline uint32_t EntryPayload(uint64_t e) { return static_cast<uint32_t>(e >> 32); }

struct WorkerStats {
    static constexpr uint32_t kLiveEntries = 48;  // the most blocks a worker holds at once

    std::atomic<uint64_t> operations{0};   // allocations and releases done
    std::atomic<uint64_t> failedAllocs{0}; // allocations that found no room
    std::atomic<uint32_t> recoveries{0};   // interrupted heap operations this worker found
    std::atomic<uint32_t> rebuilds{0};     // of those, the ones whose heap it rebuilt
    std::atomic<uint32_t> abandoned{0};    // times its Enter found the heap lock abandoned
    std::atomic<uint32_t> insideLock{0};   // 1 while it holds the heap lock
    std::atomic<uint32_t> ready{0};        // 1 once its set-up is done
    // 1 while an allocation or release is under way whose block the table may not show
    // correctly: from before Alloc until its offset is recorded, and from clearing an
    // entry until Free has returned. A worker killed then may leave one block that no
    // one can release; its other blocks are exactly the table's nonzero entries.
    std::atomic<uint32_t> inFlight{0};
    std::atomic<uint64_t> live[kLiveEntries] = {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace vornish::core
