// vornish::mutex: a lock that lives in a heap's region and excludes the threads of
// every process that has the heap open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>

namespace vornish {

// Made in a heap (`heap.find_or_construct<vornish::mutex>("queue-lock")`), or in any
// memory that the processes share. Not recursive, as std::mutex: a thread that locks
// it again gets std::system_error (resource_deadlock_would_occur); an unlock by a
// thread that does not hold it is ignored. Works with std::lock_guard, std::unique_lock
// and std::scoped_lock, and with vornish::condition.
//
// Uncontended lock and unlock are one compare-and-swap each, without a system call
// (a thread's first lock reads its start time from /proc once and, in a thread that
// started less than a clock tick (10 ms) ago, waits for that tick's end, so that a
// later thread with the same id is never taken for it). A waiter sleeps on a
// futex on the lock word and checks now and then (after 10 ms, doubling to 128 ms)
// whether the holder still runs: a holder that died, or whose thread ended, holding
// the mutex is taken over by the next taker, also when it died before the system was
// restarted (a persistent or file heap). A stopped holder (SIGSTOP) only makes the
// others wait. What the dead holder left half changed stays so: owner_died() tells
// the new holder, until someone repaired the data and called mark_consistent().
//
// Layout (16 bytes, placed in shared memory, so fixed): the lock word, whose low half
// is the futex word (the holder's thread id in bits 0-29, 0 when free; bit 31 set
// while a thread may sleep on it) and whose high half identifies the holder's thread
// across thread id reuse and restarts (a hash of its start time and the boot's id);
// then the owner-died word (1 once a holder died holding it, until mark_consistent()).
// Every process that shares it must see the holders' thread ids, as the heap's own
// lock requires: one pid namespace.
class mutex {
public:
    constexpr mutex() noexcept = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    ~mutex() = default;

    void lock();
    bool try_lock() noexcept;
    // Waits at most `timeout` (or until `deadline`); false when it did not get the mutex.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        const auto left = deadline - Clock::now();
        if (left > std::chrono::hours(1 << 20)) {  // no deadline in effect (and no overflow below)
            lock();
            return true;
        }
        return lock_until(std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(left));
    }
    void unlock() noexcept;

    // For the holder: true when some holder died holding the mutex since the last
    // mark_consistent(), so the data it guards may be half changed.
    bool owner_died() const noexcept { return owner_died_.load(std::memory_order_relaxed) != 0; }
    // The holder says that the guarded data is whole again.
    void mark_consistent() noexcept { owner_died_.store(0, std::memory_order_relaxed); }

private:
    bool lock_until(std::chrono::steady_clock::time_point deadline);

    std::atomic<std::uint64_t> word_{0};
    std::atomic<std::uint32_t> owner_died_{0};
    [[maybe_unused]] std::uint32_t reserved_ = 0;  // 0; room for a later use
};

static_assert(sizeof(mutex) == 16 && alignof(mutex) == 8, "the layout that every process shares");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the lock word is shared between processes");

}  // namespace vornish
