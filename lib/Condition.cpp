// vornish::condition: a futex on a sequence word; its bit 0 tells notifiers that a
// thread may sleep on it.
//
// Invariant: no thread sleeps in the kernel on a value without the sleepers bit while
// the word holds a value without it. Waiters sleep only on values with the bit (they
// set it first); the bit is cleared only together with a wake-up of all sleepers that
// follows the clearing, so every thread that slept on the old value is woken.
#include "lib/Futex.h"
#include "vornish/condition.hpp"

namespace vornish {
namespace {

using Clock = std::chrono::steady_clock;

// The longest sleep of a wait: what a change whose notifier was killed before it woke
// anybody costs the waiters at most.
constexpr auto kRecheckInterval = std::chrono::milliseconds(100);

}  // namespace

bool condition::await_change(std::uint32_t seen, Clock::time_point deadline) noexcept {
    if (sequence_.load() != seen) return true;
    const Clock::time_point now = Clock::now();
    const Clock::time_point wake = deadline - now > kRecheckInterval ? now + kRecheckInterval : deadline;
    if (wake > now) core::FutexWaitUntil(&sequence_, seen, wake);
    return sequence_.load() != seen;
}

void condition::notify(bool all) noexcept {
    if (all) {
        // Advance and clear the bit in one step; then everyone who slept on an old value wakes.
        std::uint32_t seen = sequence_.load();
        while (!sequence_.compare_exchange_weak(seen, (seen + 2) & ~kSleepers)) {
        }
        core::FutexWake(&sequence_, core::kWakeAll);
        return;
    }
    sequence_.fetch_add(2);
    if (core::FutexWake(&sequence_, 1) > 0) return;
    // Nobody slept: the bit is a killed waiter's, or a waiter's that has not slept yet
    // (it finds the word changed and returns). Cleared as notify_all clears it, so that
    // the next notifications make no system call.
    std::uint32_t seen = sequence_.load();
    while (seen & kSleepers) {
        if (sequence_.compare_exchange_weak(seen, seen & ~kSleepers)) {
            core::FutexWake(&sequence_, core::kWakeAll);
            return;
        }
    }
}

}  // namespace vornish
