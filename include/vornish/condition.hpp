// vornish::condition: waiting across processes for a change of data in a heap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace vornish {

// Made in a heap beside the data it signals (`heap.find_or_construct<vornish::condition>
// ("not-empty")`), used with a std::unique_lock of a vornish::mutex or of the heap
// itself (its lock, held once: a nested hold is not given up by the wait). As with
// std::condition_variable, change the data under the lock, then notify; a wait may
// return without a notification, so wait in a loop or with a predicate.
//
// The condition is one futex word in the region: a sequence that notifications
// advance, with its bit 0 set while a thread may sleep on it. notify_one and notify_all
// make no system call while nobody waits, a wait none until it sleeps.
//
// Processes that end badly:
// - A waiter killed while it waits disturbs nobody: the kernel drops its sleep, and
//   the waiter bit it leaves is cleared by the next notification that finds nobody.
// - Waits never sleep longer than 100 ms at a time. The predicate forms test their
//   predicate again after each such interval, so a change whose notifier was killed
//   before it notified (or whose woken waiter was killed) is seen within 100 ms; the
//   forms without a predicate return once the sequence has moved, also when the
//   notifier was killed between advancing it and waking the sleepers.
class condition {
public:
    constexpr condition() noexcept = default;
    condition(const condition&) = delete;
    condition& operator=(const condition&) = delete;
    ~condition() = default;

    void notify_one() noexcept {
        if (sequence_.load() & kSleepers) notify(false);
    }
    void notify_all() noexcept {
        if (sequence_.load() & kSleepers) notify(true);
    }

    template <class Lockable>
    void wait(std::unique_lock<Lockable>& lock) {
        const std::uint32_t seen = begin_wait();
        lock.unlock();
        while (!await_change(seen, std::chrono::steady_clock::time_point::max())) {
        }
        lock.lock();
    }
    template <class Lockable, class Predicate>
    void wait(std::unique_lock<Lockable>& lock, Predicate ready) {
        while (!ready()) wait_once(lock, std::chrono::steady_clock::time_point::max());
    }

    template <class Lockable, class Clock, class Duration>
    std::cv_status wait_until(std::unique_lock<Lockable>& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        const std::chrono::steady_clock::time_point until = steady_deadline(deadline);
        const std::uint32_t seen = begin_wait();
        lock.unlock();
        bool moved = false;
        while (!(moved = await_change(seen, until)) && std::chrono::steady_clock::now() < until) {
        }
        lock.lock();
        return moved ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    template <class Lockable, class Clock, class Duration, class Predicate>
    bool wait_until(std::unique_lock<Lockable>& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) {
        const std::chrono::steady_clock::time_point until = steady_deadline(deadline);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= until) return ready();
            wait_once(lock, until);
        }
        return true;
    }
    template <class Lockable, class Rep, class Period>
    std::cv_status wait_for(std::unique_lock<Lockable>& lock, const std::chrono::duration<Rep, Period>& timeout) {
        return wait_until(lock, std::chrono::steady_clock::now() + timeout);
    }
    template <class Lockable, class Rep, class Period, class Predicate>
    bool wait_for(std::unique_lock<Lockable>& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
        return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(ready));
    }

private:
    static constexpr std::uint32_t kSleepers = 1;  // bit 0; notifications add 2

    // Marks a sleeper; the sequence to sleep on. Called with the lock held.
    std::uint32_t begin_wait() noexcept { return sequence_.fetch_or(kSleepers) | kSleepers; }
    // Sleeps until the sequence differs from `seen` (true) or until the deadline or the
    // end of one recheck interval, whichever comes first (false).
    bool await_change(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept;
    void notify(bool all) noexcept;

    template <class Lockable>
    void wait_once(std::unique_lock<Lockable>& lock, std::chrono::steady_clock::time_point deadline) {
        const std::uint32_t seen = begin_wait();
        lock.unlock();
        await_change(seen, deadline);
        lock.lock();
    }
    template <class Clock, class Duration>
    static std::chrono::steady_clock::time_point steady_deadline(const std::chrono::time_point<Clock, Duration>& deadline) {
        const auto left = deadline - Clock::now();
        if (left > std::chrono::hours(1 << 20)) return std::chrono::steady_clock::time_point::max();
        return std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(left);
    }

    std::atomic<std::uint32_t> sequence_{0};
};

static_assert(sizeof(condition) == 4 && alignof(condition) == 4, "the layout that every process shares");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the futex word is shared between processes");

}  // namespace vornish
