// The record of a process lock's named object and the take protocol on it: one
// compare-and-swap to take, one store to give back, a take-over from an ended holder.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "sys/Platform.h"

namespace vornish::core {

// The record of a lock's named object (40 bytes). `tag` is written last when the object is
// made (under the guard), so an object that carries it is initialised; it also names the
// layout, so an object of an older build (a pthread mutex, tag "VLCK") is refused by name.
// Invariants: `holder` is 0 when no thread holds the lock, otherwise the holding thread's
// holder word (see LockHolder.h); only that thread writes `depth` and `lastTaker` while
// it holds the lock, and a waiter takes the lock over only from a holder whose thread
// has ended.
struct ProcessMutexObject {
    static constexpr uint32_t kTag = 0x324B4C56;       // "VLK2"
    static constexpr uint32_t kOlderTag = 0x4B434C56;  // "VLCK": the pthread mutex of older builds
    uint32_t tag;
    // The heap's journal of interrupted operations, kept beside the lock so that it lives
    // as long as the lock does (see CProcessLock::Journal); 0 in a new object.
    std::atomic<uint32_t> journal;
    // The holder's thread id in the low half, the low 32 bits of that thread's start time
    // (clock ticks since boot, from /proc) in the high half: a thread id that the system
    // gives again to a later thread does not make the dead holder look alive.
    std::atomic<uint64_t> holder;
    std::atomic<uint32_t> depth;  // takes of the holder beyond its first (two lock objects of one name)
    // The thread id of a waiter that asks for the next turn (see LockTurn.h), 0 when
    // none. Any other thread that takes the free lock while it is set gives it back at
    // once (TryTake). Set and withdrawn by the asker; cleared by a waiter that finds the
    // lock free and untaken, the ask unchanged, over a spin or a nap of its own (an
    // asker that spins takes a free lock within nanoseconds). 0 in a new object.
    std::atomic<uint32_t> asker;
    // The last taker: its process id in the low half, a count of takes (wrapping) in
    // the high half, written by the taker right after it took the lock. While the
    // lock is held that is the holder; a waiter with a wait limit tells a busy lock
    // from one whose holder has stopped by whether the count moves. 0 in a new object.
    std::atomic<uint64_t> lastTaker;
    // The inode of the creator's pid namespace (0: unknown). Holders are looked up by
    // thread id in /proc, which shows the ids of one namespace only, so a process of
    // another namespace would take a live holder for an ended one: it is refused.
    uint64_t pidNamespace;
};
static_assert(sizeof(ProcessMutexObject) == 40);

// Take results besides 0 (taken).
constexpr int kLockBusy = EBUSY;
constexpr int kLockTakenOver = EOWNERDEAD;  // taken from a holder that had ended
constexpr int kLockTimedOut = ETIMEDOUT;

// One compare-and-swap from free; a holder that takes again (through a second lock
// object of the name) only counts. Acquire: the holder sees what the last one wrote.
// A take while another waiter has asked for the next turn gives the lock back at once.
inline int TryTake(ProcessMutexObject* record, uint64_t me) {
    uint64_t seen = 0;
    if (record->holder.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
        const uint32_t asker = record->asker.load(std::memory_order_relaxed);
        if (asker == 0 || asker == static_cast<uint32_t>(me)) [[likely]] return 0;
        record->holder.store(0, std::memory_order_release);  // another waiter's turn
        return kLockBusy;
    }
    if (seen != me) return kLockBusy;
    record->depth.store(record->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 0;
}

// Takes the lock from the holder `word`, which the caller found ended. Only the ended
// thread ever wrote `word`, so a record that still holds it still holds the lock it
// died with; of several waiters that saw it, one wins.
inline int TakeOver(ProcessMutexObject* record, uint64_t word, uint64_t me) {
    if (!record->holder.compare_exchange_strong(word, me, std::memory_order_acquire, std::memory_order_relaxed))
        return kLockBusy;
    record->depth.store(0, std::memory_order_relaxed);
    return kLockTakenOver;
}

// Right after taking the lock of `record`: the taker's process id and one more take.
inline void RecordTaker(ProcessMutexObject* record) {
    const uint64_t count = (record->lastTaker.load(std::memory_order_relaxed) >> 32) + 1;
    record->lastTaker.store(count << 32 | sys::CurrentProcessId(), std::memory_order_relaxed);
}

// Gives the lock back when `me` holds it; the extra takes of a holder only count down.
inline void GiveBack(ProcessMutexObject* record, uint64_t me) {
    if (record->holder.load(std::memory_order_relaxed) != me) return;
    if (const uint32_t depth = record->depth.load(std::memory_order_relaxed); depth != 0) {
        record->depth.store(depth - 1, std::memory_order_relaxed);
        return;
    }
    record->holder.store(0, std::memory_order_release);  // the next taker sees what this one wrote
}

}  // namespace vornish::core
