// vornish::mutex: one compare-and-swap to take and give back; waiters sleep on the
// futex in the lock word's low half and take the mutex over from a holder that ended.
#include <system_error>

#include "lib/Futex.h"
#include "lib/ThreadIdentity.h"
#include "sys/CpuRelax.h"
#include "vornish/mutex.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex word is the lock word's low half");

namespace vornish {
namespace {

using core::ThreadIdentity;
using Clock = std::chrono::steady_clock;

// Set in the lock word while a thread may sleep on it: the holder's unlock then wakes
// one. A woken waiter takes the mutex with the bit set again, since it cannot know
// whether others still sleep (one needless wake-up at worst).
constexpr uint64_t kWaiters = 0x80000000u;

// A waiter spins this many pauses (under a microsecond) on a held mutex before it
// sleeps, unless others sleep already: a holder about to leave on another processor is
// waited for without a system call. Longer spins cost a loaded machine's holder its
// processor: with 100, lock+unlock beside 3 processes that hammered the mutex took
// 195 ns against a pthread mutex's 125; with 20, 90 against 75.
constexpr int kSpinPauses = 20;
// Sleeps last from 10 ms, doubling to 128 ms; after each one that nothing ended, the
// waiter asks /proc whether the holder still runs. Shorter first sleeps cost the
// usual case: with 1 ms, two processes on one processor ping-ponging through a
// condition took 20 us a round against 13 us for a pthread mutex, the waiter's timer
// expiring while the holder waited for the processor (and reading /proc each time).
constexpr auto kFirstSleep = std::chrono::milliseconds(10);
constexpr auto kLongestSleep = std::chrono::milliseconds(128);

inline const std::atomic<uint32_t>* FutexWord(const std::atomic<uint64_t>& word) {
    return reinterpret_cast<const std::atomic<uint32_t>*>(&word);
}

inline ThreadIdentity HolderOf(uint64_t word) { return word & ~kWaiters; }

// A failed try_lock asks /proc about the holder only when it sees the same holder as
// this thread's previous failed try_lock of the same mutex: a dead holder is taken over
// at the second try, and a caller that tries once beside a live holder pays no more.
struct CFailedTry {
    const void* mutex = nullptr;
    uint64_t word = 0;
};
constinit thread_local CFailedTry t_lastFailedTry;

}  // namespace

bool mutex::try_lock() noexcept {
    const ThreadIdentity me = core::CurrentThreadIdentity();
    uint64_t seen = 0;
    if (word_.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]]
        return true;
    if (HolderOf(seen) == me) return false;
    const bool again = t_lastFailedTry.mutex == this && t_lastFailedTry.word == seen;
    t_lastFailedTry = {this, seen};
    if (!again || !core::ThreadHasEnded(HolderOf(seen))) return false;
    if (!word_.compare_exchange_strong(seen, me | (seen & kWaiters), std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    owner_died_.store(1, std::memory_order_relaxed);
    t_lastFailedTry = {};
    return true;
}

void mutex::lock() {
    const ThreadIdentity me = core::CurrentThreadIdentity();
    uint64_t seen = 0;
    if (word_.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]]
        return;
    if (!lock_until(Clock::time_point::max()))
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "vornish::mutex: the calling thread holds it already");
}

// The contended path of lock and try_lock_for; false when the deadline passed, or at
// once when the calling thread holds the mutex itself.
bool mutex::lock_until(Clock::time_point deadline) {
    const ThreadIdentity me = core::CurrentThreadIdentity();
    uint64_t seen = word_.load(std::memory_order_relaxed);
    if (HolderOf(seen) == me) return false;
    for (int i = 0; i < kSpinPauses && !(seen & kWaiters); ++i) {
        if (seen == 0 && word_.compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        core::CpuRelax();
        seen = word_.load(std::memory_order_relaxed);
    }
    auto sleep = std::chrono::duration_cast<Clock::duration>(kFirstSleep);
    for (;;) {
        seen = word_.load(std::memory_order_relaxed);
        if (seen == 0) {
            seen = 0;
            if (word_.compare_exchange_strong(seen, me | kWaiters, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        if (!(seen & kWaiters) &&
            !word_.compare_exchange_strong(seen, seen | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
            continue;  // it changed hands or was given back meanwhile
        seen |= kWaiters;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const Clock::time_point wake = deadline - now > sleep ? now + sleep : deadline;
        if (core::FutexWaitUntil(FutexWord(word_), static_cast<uint32_t>(seen), wake)) continue;
        // A whole sleep without a wake-up: the holder may have died holding it.
        sleep = std::min(sleep * 2, std::chrono::duration_cast<Clock::duration>(kLongestSleep));
        const uint64_t now_seen = word_.load(std::memory_order_relaxed);
        if (now_seen == 0 || !core::ThreadHasEnded(HolderOf(now_seen))) continue;
        uint64_t expected = now_seen;
        // The waiter bit stays: others may sleep on the word too.
        if (word_.compare_exchange_strong(expected, me | kWaiters, std::memory_order_acquire, std::memory_order_relaxed)) {
            owner_died_.store(1, std::memory_order_relaxed);
            return true;
        }
    }
}

void mutex::unlock() noexcept {
    const ThreadIdentity me = core::CurrentThreadIdentity();
    uint64_t seen = me;
    if (word_.compare_exchange_strong(seen, 0, std::memory_order_release, std::memory_order_relaxed)) [[likely]]
        return;
    // With the waiter bit set nobody else changes the word: waiters see the bit, and
    // only a dead holder is taken over. Any other word is not ours: ignored.
    if (seen != (me | kWaiters)) return;
    word_.store(0, std::memory_order_release);
    core::FutexWake(FutexWord(word_), 1);
}

}  // namespace vornish
