// What each worker of the crash and stress tests shares with the controller:
// one slot per worker in a small file that both map, so that the figures of a
// worker that was killed survive it.
#pragma once

#include <atomic>
#include <cstdint>

struct WorkerStats {
    std::atomic<uint64_t> operations{0};   // allocations and releases done
    std::atomic<uint64_t> failedAllocs{0}; // allocations that found no room
    std::atomic<uint32_t> recoveries{0};   // interrupted heap operations this worker found
    std::atomic<uint32_t> rebuilds{0};     // of those, the ones whose heap it rebuilt
    std::atomic<uint32_t> abandoned{0};    // times its Enter found the heap lock abandoned
    std::atomic<uint32_t> insideLock{0};   // 1 while it holds the heap lock
    std::atomic<uint32_t> ready{0};        // 1 once its set-up is done
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

// The payload pattern of a block: derived from its region offset and its owner's
// process id, so that a block handed out twice, or written by another process,
// shows at once.
inline uint8_t PayloadByte(uint32_t offset, uint32_t pid, uint32_t i) {
    const uint32_t seed = offset * 0x9E3779B1u ^ pid * 0x85EBCA77u;
    return static_cast<uint8_t>((seed >> (8 * (i & 3))) + i);
}
