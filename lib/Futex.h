// Futex calls on words in shared memory (the library's waits across processes).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace vornish::core {

// Sleeps while *word holds `expected`, at most until `deadline` (CLOCK_MONOTONIC, the
// clock of std::chrono::steady_clock). The calls are the shared kind, never
// FUTEX_PRIVATE_FLAG: the word may be in a region that other processes map.
// True when woken or the word had changed; false when the deadline passed.
inline bool FutexWaitUntil(const std::atomic<uint32_t>* word, uint32_t expected,
                           std::chrono::steady_clock::time_point deadline) noexcept {
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    // FUTEX_WAIT_BITSET takes an absolute time of CLOCK_MONOTONIC.
    const long r = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r == 0 || errno != ETIMEDOUT;
}

// Wakes up to `count` threads that sleep on *word; how many it woke.
inline int FutexWake(const std::atomic<uint32_t>* word, int count) noexcept {
    const long r = ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
    return r > 0 ? static_cast<int>(r) : 0;
}

inline constexpr int kWakeAll = INT_MAX;

}  // namespace vornish::core
