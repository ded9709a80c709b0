// Objects that the tests of vornish::mutex and vornish::condition share with their
// helper processes, by name in a shared heap.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "vornish/condition.hpp"
#include "vornish/mutex.hpp"

// A count that only the mutex keeps whole: plain words, changed by many processes.
struct CountedSection {
    vornish::mutex lock;
    std::uint64_t count = 0;
    std::uint32_t inside = 0;    // 1 while some process is in the section
    std::uint32_t overlaps = 0;  // entries that found another process inside
    std::uint32_t takeovers = 0;  // entries after a holder that died

    // One entry under the lock: counted, and an overlap if it found someone inside.
    void Enter() {
        std::lock_guard<vornish::mutex> guard(lock);
        if (inside != 0) ++overlaps;
        inside = 1;
        count = count + 1;
        inside = 0;
    }
};

// A flag that waiters wait for.
struct Signal {
    vornish::mutex lock;
    vornish::condition changed;
    std::uint32_t flag = 0;
};

// The words of a mutex and a condition, read for the tests of their fast paths.
inline std::uint64_t LockWord(const vornish::mutex& m) {
    std::uint64_t word;
    std::memcpy(&word, &m, sizeof word);
    return word;
}
inline constexpr std::uint64_t kLockWaiterBit = 0x80000000u;
inline std::uint32_t SequenceWord(const vornish::condition& c) {
    std::uint32_t word;
    std::memcpy(&word, &c, sizeof word);
    return word;
}
inline constexpr std::uint32_t kSleeperBit = 1;
