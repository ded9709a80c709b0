// A lock whose words live inside a region, taken over from a holder that died.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>


namespace vornish::core::fast {

// The calling thread's identity as the region records it: thread id in the low half,
// the low 32 bits of its start time in the high half (a reused id does not look alive).
uint64_t ThreadIdentity();
// The calling process's identity: process id and the low 32 bits of its start time.
uint64_t ProcessIdentity();
// Whether the thread or process that an identity names has ended (gone, a zombie, or
// its id now another's). Without a readable /proc it counts as alive.
bool ThreadHasEnded(uint64_t identity);
bool ProcessHasEnded(uint64_t identity);

// Three words in the region: the holder (ThreadIdentity, 0 when free), a sequence
// that moves at each release, and a count of sleepers. Taken with one
// compare-and-swap and given back with one store (and a wake-up only when somebody
// sleeps); a waiter spins, then sleeps on the sequence for at most 10 ms at a time,
// and takes the lock over from a holder whose thread has ended. Not recursive.
struct CRegionLockWords {
    std::atomic<uint64_t>& holder;
    std::atomic<uint32_t>& sequence;
    std::atomic<uint32_t>& waiters;
    // Where a taker writes its process id, so that a waiter that gives up can name the
    // holder (CProcessLock::TimedOutHolding); null: not kept.
    std::atomic<uint32_t>* takerProcess = nullptr;

    enum ETake { taken, takenOver, timedOut };
    // takenOver: taken from a dead holder, what it guarded may be half changed.
    // timedOut: a live holder kept it for `wait` (milliseconds::max(): no limit).
    ETake TakeWithin(std::chrono::milliseconds wait);
    // True when the lock was taken over from a dead holder.
    bool Take() { return TakeWithin(std::chrono::milliseconds::max()) == takenOver; }
    bool TryTake() {
        uint64_t free = 0;
        return holder.compare_exchange_strong(free, ThreadIdentity(), std::memory_order_acquire, std::memory_order_relaxed);
    }
    void Give();
    ETake Wait(uint64_t me, std::chrono::milliseconds wait);  // TakeWithin's contended case
    bool HeldByMe() const { return holder.load(std::memory_order_relaxed) == ThreadIdentity(); }
};

// The users' lock of a fast heap (heap::lock): recursive for the holding thread,
// across every handle of the region, its depth kept in the region beside it.
class CRegionUserLock {
public:
    CRegionUserLock(CRegionLockWords words, uint32_t& depth) : words(words), depth(depth) {}
    bool EnterWithin(std::chrono::milliseconds wait) {
        if (words.HeldByMe()) {
            ++depth;
            return true;
        }
        if (words.TakeWithin(wait) == CRegionLockWords::timedOut) return false;
        depth = 0;
        return true;
    }
    void Leave() {
        if (!words.HeldByMe()) return;
        if (depth != 0) {
            --depth;
            return;
        }
        words.Give();
    }

private:
    CRegionLockWords words;
    uint32_t& depth;
};

}  // namespace vornish::core::fast
