// The wait policy of a process lock: how a waiter waits for a held lock.
//
// Nobody sleeps on the lock word, so the holder's release stays one store with nobody to
// wake; waiters spin and nap instead (the figures behind each choice are in the README,
// "contention").
//
// 1. Spin, reading the lock word without writing it, for up to kSpinPauses pauses (a
//    few microseconds): a holder that is about to stop is waited for without any
//    system call.
// 2. Nap with nanosleep, doubling from kFirstNapNs to kLongestNapNs, and spin
//    kPausesAfterNap pauses after each nap, for as long as it takes.
// 3. The tenure: a busy heap's holder re-takes the lock right after releasing it, and a
//    change of holder costs the next one the heap's tree nodes, fetched from the caches of
//    the core that ran the last one. So until one process has taken the lock for kTenure,
//    a waiter takes only a lock that has stayed free, with no take, for kSettlePauses
//    (its holder has stopped using it); after that it takes the gap between a release and
//    the next take.
// 4. The ask for a turn (LockTurn.h): once one process has had the lock for kTurnAfter
//    and took it again during the last nap, a waiter asks for the next turn and spins
//    for it, because a holder that re-takes the lock at once leaves gaps too seldom.
//    kTurnAfter is ten tenures, so that asked turns add few changes of holder.
// 5. A holder that died is found by a waiter that sees the same holder and the same count
//    of takes after the spin or a nap: it asks whether the holder's thread still runs
//    (LockHolder.h) and, when it does not, takes the lock over as abandoned.
// 6. Giving up: at the caller's deadline, or with a wait limit (the tools set one) once
//    the lock has not changed hands (been taken) once for that long, so that a busy lock
//    that others keep winning is not taken for a stopped one. A wait past kLongWaitAfter
//    counts as long for an ending signal (LockEndSignal.h).
#include "sys/LockWait.h"

#include <time.h>

#include <algorithm>
#include <optional>

#include "sys/LockEndSignal.h"
#include "sys/LockHolder.h"
#include "sys/LockTurn.h"

namespace vornish::core {
namespace {

constexpr int kSpinPauses = 256;
constexpr int kPausesAfterNap = 64;
constexpr int kSettlePauses = 32;  // about a microsecond; a busy holder's gap is tens of nanoseconds
constexpr auto kTenure = std::chrono::milliseconds(5);
constexpr auto kTurnAfter = std::chrono::milliseconds(50);
constexpr long kFirstNapNs = 100'000;
constexpr long kLongestNapNs = 8'000'000;
constexpr auto kLongWaitAfter = std::chrono::milliseconds(200);

// Spins up to `pauses` pauses for the lock: taken at any free moment when `eager`,
// otherwise only once it has stayed free with no take for kSettlePauses.
int SpinForLock(ProcessMutexObject* record, uint64_t me, int pauses, bool eager) {
    int freeFor = -1;  // pauses for which the lock was seen free with `takes` unchanged
    uint64_t takes = 0;
    for (int i = 0; i < pauses; ++i) {
        CpuRelax();
        if (record->holder.load(std::memory_order_acquire) != 0) {
            freeFor = -1;
            continue;
        }
        const uint64_t taker = record->lastTaker.load(std::memory_order_relaxed);
        if (!eager && (freeFor < 0 || taker != takes)) {
            freeFor = 0;
            takes = taker;
            continue;
        }
        if ((eager || ++freeFor >= kSettlePauses) && TryTake(record, me) == 0) return 0;
    }
    return kLockBusy;
}

// What one waiter has seen of the lock, and since when.
struct CLockWaitState {
    CLockWaitState(ProcessMutexObject* r, uint64_t m)
        : record(r),
          me(m),
          seenHolder(r->holder.load(std::memory_order_relaxed)),
          seenTaker(r->lastTaker.load(std::memory_order_relaxed)),
          seenAsker(r->asker.load(std::memory_order_relaxed)),
          tenurePid(static_cast<uint32_t>(seenTaker)) {}

    // Looks at the lock again after a spin or a nap: takes it over from a holder that has
    // not moved and has ended, and clears an ask that nobody spins for any more.
    int LookAgain() {
        const uint64_t holder = record->holder.load(std::memory_order_relaxed);
        const uint64_t taker = record->lastTaker.load(std::memory_order_relaxed);
        const uint32_t asker = record->asker.load(std::memory_order_relaxed);
        const bool unmoved = holder == seenHolder && taker == seenTaker;
        if (taker != seenTaker) takeSeenAt = LockClock::now();
        int r = kLockBusy;
        if (holder != 0 && unmoved) {
            if (HolderHasEnded(holder)) r = TakeOver(record, holder, me);
        } else if (holder == 0 && unmoved && asker != 0 && asker == seenAsker && asker != static_cast<uint32_t>(me)) {
            // Free and untaken since the last look although a waiter asked: it has
            // stopped asking without withdrawing (ended, or never got a processor).
            uint32_t stale = asker;
            record->asker.compare_exchange_strong(stale, 0, std::memory_order_relaxed);
        }
        seenHolder = holder;
        seenTaker = taker;
        seenAsker = asker;
        return r;
    }

    // From the first nap on: the clocks of the naps and of the wait limit.
    void StartNaps() {
        napsFrom = LockClock::now();
        progressAt = napsFrom;
        takes = record->lastTaker.load(std::memory_order_relaxed) >> 32;
    }

    // Sleeps one nap, the next one twice as long; the time of waking.
    LockClock::time_point Nap() {
        const timespec pause{0, napNs};
        ::nanosleep(&pause, nullptr);
        napNs = std::min(2 * napNs, kLongestNapNs);
        return LockClock::now();
    }

    // The tenure of the process that took the lock last, as far as this waiter saw.
    void NoteTaker(uint64_t taker, LockClock::time_point woke) {
        if (const auto pid = static_cast<uint32_t>(taker); pid != tenurePid) {
            tenurePid = pid;
            tenureSince = woke;
        }
    }
    bool TenurePassed(LockClock::time_point now) const { return now - tenureSince >= kTenure; }
    bool TurnAfterPassed(LockClock::time_point now) const { return now - tenureSince >= kTurnAfter; }

    // The holder when last looked at, and how long it has held the lock at least.
    CProcessLock::CHolding Holding(LockClock::time_point now) const {
        if (seenHolder == 0) return {};
        return {static_cast<uint32_t>(seenTaker), std::chrono::duration_cast<std::chrono::milliseconds>(now - takeSeenAt)};
    }

    // Whether nobody has taken the lock for `limit`.
    bool UntakenFor(std::chrono::milliseconds limit, LockClock::time_point now) {
        if (const uint64_t seen = record->lastTaker.load(std::memory_order_relaxed) >> 32; seen != takes) {
            takes = seen;
            progressAt = now;
            return false;
        }
        return now - progressAt >= limit;
    }

    ProcessMutexObject* const record;
    const uint64_t me;
    // The holder, the last take and the ask when last looked at (LookAgain).
    uint64_t seenHolder;
    uint64_t seenTaker;
    uint32_t seenAsker;
    LockClock::time_point takeSeenAt = LockClock::now();  // when `seenTaker` was first seen
    // The process that has taken the lock since `tenureSince`.
    uint32_t tenurePid;
    LockClock::time_point tenureSince = LockClock::now();
    LockClock::time_point napsFrom;
    long napNs = kFirstNapNs;
    // For a wait limit: the count of takes when it last moved, and when that was.
    uint64_t takes = 0;
    LockClock::time_point progressAt;
};

}  // namespace

int WaitForLock(ProcessMutexObject* record, uint64_t me, std::chrono::milliseconds limit, LockClock::time_point giveUpAt,
                CProcessLock::CHolding& holding) {
    CLockWaitState wait(record, me);
    CTurnAsk turn(record, me);
    if (SpinForLock(record, me, kSpinPauses, false) == 0) return 0;
    if (const int r = wait.LookAgain(); r != kLockBusy) return r;
    wait.StartNaps();
    std::optional<CWaitingLong> waitingLong;
    for (;;) {
        const uint64_t takerBeforeNap = record->lastTaker.load(std::memory_order_relaxed);
        const auto woke = wait.Nap();
        const uint64_t taker = record->lastTaker.load(std::memory_order_relaxed);
        wait.NoteTaker(taker, woke);
        // Only a holder that keeps taking the lock again is asked to give way: one that
        // holds it all along (a long operation, or a stopped process) gives it back
        // once, and a waiter that spun for its turn there would only burn a processor.
        const bool turnDue = wait.TurnAfterPassed(woke) && taker != takerBeforeNap;
        const bool taken = (turnDue && turn.Ask()) ? turn.SpinForTurn(me) == 0
                                                   : SpinForLock(record, me, kPausesAfterNap, wait.TenurePassed(woke)) == 0;
        if (taken) return 0;
        if (const int r = wait.LookAgain(); r != kLockBusy) return r;
        const auto now = LockClock::now();
        const bool pastDeadline = now >= giveUpAt;
        if (!pastDeadline && !waitingLong && now - wait.napsFrom >= kLongWaitAfter) waitingLong.emplace();
        if (pastDeadline || (limit.count() != 0 && wait.UntakenFor(limit, now))) {
            holding = wait.Holding(now);
            return kLockTimedOut;
        }
    }
}

}  // namespace vornish::core
