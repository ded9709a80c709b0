// CProcessLock: a lock word in a named shared-memory object, taken over from a holder that ended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sys/Lock.h"
#include "sys/NamedObject.h"
#include "sys/ObjectNames.h"
#include "sys/Process.h"
#include "sys/RegionFault.h"

namespace vornish::core {

// The record of a lock's named object (40 bytes). `tag` is written last when the object is
// made (under the guard), so an object that carries it is initialised; it also names the
// layout, so an object of an older build (a pthread mutex, tag "VLCK") is refused by name.
// Invariants: `holder` is 0 when no thread holds the lock, otherwise the holding thread's
// HolderWord; only that thread writes `depth` and `lastTaker` while it holds the lock,
// and a waiter takes the lock over only from a holder whose thread has ended.
struct ProcessMutexObject {
    static constexpr uint32_t kTag = 0x324B4C56;       // "VLK2"
    static constexpr uint32_t kOlderTag = 0x4B434C56;  // "VLCK": the pthread mutex of older builds
    uint32_t tag;
    std::atomic<uint32_t> ownerWord;  // kept by the lock's user (see CProcessLock::SharedWord), 0 when new
    // The holder's thread id in the low half, the low 32 bits of that thread's start time
    // (clock ticks since boot, from /proc) in the high half: a thread id that the system
    // gives again to a later thread does not make the dead holder look alive.
    std::atomic<uint64_t> holder;
    std::atomic<uint32_t> depth;  // takes of the holder beyond its first (two lock objects of one name)
    // The thread id of a waiter that asks for the next turn (see LockContended), 0 when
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

namespace {

// How a waiter waits for a held lock.
//
// A busy heap's holder re-takes the lock right after releasing it, and each change of
// holder costs the next one the heap's tree nodes, fetched line by line from the caches
// of the core that ran the last one: 32 processes that took every free moment kept half
// of one process's rate with the lock free for under a tenth of the run, and the same
// processes pinned to one core ran faster than one process alone. So a waiter leaves a
// busy holder the lock for a tenure: until one process has taken it for kTenure, it
// takes only a lock that has stayed free, with no take, for kSettlePauses (its holder
// has stopped using it); after that, it takes the gap between a release and the next take.
//
// 1. Spin, reading the lock word without writing it, for up to kSpinPauses pauses (a
//    few microseconds): a holder that is about to stop is waited for without any
//    system call.
// 2. Nap with nanosleep, doubling from 0.1 ms to 8 ms, and spin kPausesAfterNap pauses
//    after each nap, for as long as it takes (naps of at most 2 ms woke the holder's
//    lock line more often and lost: 32 processes kept 0.84 of one process's rate, not
//    1.00). Nobody sleeps on the word, so the holder's release stays one store with
//    nobody to wake (waiters that slept on a futex made every release of a busy lock a
//    wake-up system call and a context switch, and 32 processes on 15 cores kept 0.12
//    of one process's rate). A waiter of a stopped holder uses about 0.6% of a core.
// A holder that died is found by a waiter that sees the same holder and the same count
// of takes after the spin or a nap: it asks /proc whether the holder's thread still
// runs (HolderHasEnded) and, when it does not, takes the lock over as abandoned. With a
// wait limit (the tools set one) a waiter gives up only when the lock has not changed
// hands (been taken) once for that long, so that a busy lock that others keep winning
// is not taken for a stopped one.
// 3. Once one process has had the lock for kTurnAfter and took it again during the last
//    nap, a waiter asks for the next turn (ProcessMutexObject::asker) and spins for it
//    for up to kTurnSpin: a holder that re-takes the lock at once leaves gaps so seldom
//    that a waiter on two loaded cores got in after 0.3 to 44 s. One waiter asks at a
//    time; it withdraws its ask when it got the lock or its spin ran out. kTurnAfter is
//    ten tenures, so that turns taken by asking add few changes of holder to those of
//    the tenure rule.
constexpr int kSpinPauses = 256;
constexpr int kPausesAfterNap = 64;
constexpr int kSettlePauses = 32;  // about a microsecond; a busy holder's gap is tens of nanoseconds
constexpr auto kTenure = std::chrono::milliseconds(5);
constexpr auto kTurnAfter = std::chrono::milliseconds(50);
constexpr auto kTurnSpin = std::chrono::milliseconds(2);
constexpr long kFirstNapNs = 100'000;
constexpr long kLongestNapNs = 8'000'000;
// A waiter counts as waiting long (see CProcessLock::EndOnSignalWhileWaiting) from here.
constexpr auto kLongWaitAfter = std::chrono::milliseconds(200);
// Take results besides 0 (taken).
constexpr int kBusy = EBUSY;
constexpr int kTakenOver = EOWNERDEAD;  // taken from a holder that had ended
constexpr int kTimedOut = ETIMEDOUT;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// One thread's state and start time, from /proc/TID/task/TID/stat.
sys::CStatLine ReadThreadStat(uint32_t tid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", tid, tid);
    return sys::ReadStatLine(path);
}

inline uint64_t MakeHolderWord(uint32_t tid, uint64_t startTicks) {
    return static_cast<uint64_t>(static_cast<uint32_t>(startTicks)) << 32 | tid;
}

// The calling thread's holder word, cached per thread (a forked child's thread has
// another id, so the cache is checked against the current id).
constinit thread_local uint64_t t_holderWord = 0;

uint64_t FetchHolderWord(uint32_t tid) {
    t_holderWord = MakeHolderWord(tid, ReadThreadStat(tid).startTicks);
    return t_holderWord;
}

inline uint64_t HolderWord() {
    const uint32_t tid = sys::CurrentThreadId();
    const uint64_t word = t_holderWord;
    return static_cast<uint32_t>(word) == tid ? word : FetchHolderWord(tid);
}

// Whether the thread that `word` names has ended: it is gone or a zombie, or its
// thread id now belongs to a thread that started at another time. Without a readable
// /proc (the caller's own entry cannot be read either) nothing is known, and the
// holder counts as alive.
bool HolderHasEnded(uint64_t word) {
    const sys::CStatLine stat = ReadThreadStat(static_cast<uint32_t>(word));
    if (stat.state == 0) return stat.missing && ReadThreadStat(sys::CurrentThreadId()).state != 0;
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') return true;
    return MakeHolderWord(static_cast<uint32_t>(word), stat.startTicks) != word;
}

// The inode of the calling process's pid namespace, 0 when /proc cannot tell.
uint64_t PidNamespace() {
    struct stat info {};
    return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

using Clock = std::chrono::steady_clock;

// The tools' bound on a wait (zero: none) and what they do when it passes.
std::atomic<int64_t> g_waitLimitMs{0};
std::atomic<void (*)(const std::string&, uint32_t)> g_onWaitTimeout{nullptr};
// An ending signal and waits for locks meet like Dekker's two flags (sequentially
// consistent): the handler records the signal and then looks for waiters, a waiter counts
// itself and then looks for a signal, so one of the two always sees the other.
std::atomic<int> g_waiters{0};      // threads of this process that wait long (past kLongWaitAfter)
std::atomic<int> g_endSignal{0};    // an ending signal that the event loop has not taken in

[[noreturn]] void EndBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered at once, or when the handler that runs this returns
    ::_exit(128 + signal);
}

// Counts the calling thread as waiting long for as long as it lives.
struct CWaiting {
    CWaiting() {
        g_waiters.fetch_add(1);
        if (const int signal = g_endSignal.load()) EndBySignal(signal);
    }
    ~CWaiting() { g_waiters.fetch_sub(1); }
};

// One compare-and-swap from free; a holder that takes again (through a second lock
// object of the name) only counts. Acquire: the holder sees what the last one wrote.
inline int TryTake(ProcessMutexObject* record, uint64_t me) {
    uint64_t seen = 0;
    if (record->holder.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
        const uint32_t asker = record->asker.load(std::memory_order_relaxed);
        if (asker == 0 || asker == static_cast<uint32_t>(me)) [[likely]] return 0;
        record->holder.store(0, std::memory_order_release);  // another waiter's turn
        return kBusy;
    }
    if (seen != me) return kBusy;
    record->depth.store(record->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 0;
}

// Takes the lock from the holder `word` when that thread has ended.
int TakeOverIfEnded(ProcessMutexObject* record, uint64_t word, uint64_t me) {
    if (!HolderHasEnded(word)) return kBusy;
    // Only the ended thread ever wrote `word`, so a word that still holds it still holds
    // the lock it died with; of several waiters that saw it, one wins.
    if (!record->holder.compare_exchange_strong(word, me, std::memory_order_acquire, std::memory_order_relaxed))
        return kBusy;
    record->depth.store(0, std::memory_order_relaxed);
    return kTakenOver;
}

// Right after taking the lock of `record`: the taker's process id and one more take.
inline void RecordTaker(ProcessMutexObject* record) {
    const uint64_t count = (record->lastTaker.load(std::memory_order_relaxed) >> 32) + 1;
    record->lastTaker.store(count << 32 | sys::CurrentProcessId(), std::memory_order_relaxed);
}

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
    return kBusy;
}

// A waiter's ask for the next turn (see ProcessMutexObject::asker), withdrawn when it ends.
class CTurnAsk {
public:
    CTurnAsk(ProcessMutexObject* r, uint64_t me) : record(r), tid(static_cast<uint32_t>(me)) {}
    ~CTurnAsk() { Withdraw(); }
    CTurnAsk(const CTurnAsk&) = delete;
    CTurnAsk& operator=(const CTurnAsk&) = delete;

    // Asks unless another waiter has; true while this one's ask stands.
    bool Ask() {
        uint32_t none = 0;
        asking = record->asker.load(std::memory_order_relaxed) == tid ||
                 record->asker.compare_exchange_strong(none, tid, std::memory_order_relaxed);
        return asking;
    }
    void Withdraw() {
        uint32_t mine = tid;
        if (asking) record->asker.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
        asking = false;
    }
    // Spins for the lock while the ask stands, up to kTurnSpin; 0 when taken.
    int SpinForTurn(uint64_t me) {
        const auto until = Clock::now() + kTurnSpin;
        while (record->asker.load(std::memory_order_relaxed) == tid) {
            for (int i = 0; i < 64; ++i) {
                CpuRelax();
                if (record->holder.load(std::memory_order_relaxed) == 0 && TryTake(record, me) == 0) return 0;
            }
            if (Clock::now() >= until) break;
        }
        Withdraw();
        return kBusy;
    }

private:
    ProcessMutexObject* const record;
    const uint32_t tid;
    bool asking = false;
};

// Takes the held lock of `record`: 0, kTakenOver, or kTimedOut once the lock has not
// been taken by anyone for `limit` (zero: no such limit) or at `giveUpAt`.
int LockContended(ProcessMutexObject* record, uint64_t me, std::chrono::milliseconds limit, Clock::time_point giveUpAt) {
    // The holder and the count of takes when last looked at: a pair that has not moved
    // over a spin or a nap is a holder that may have ended.
    uint64_t seenHolder = record->holder.load(std::memory_order_relaxed);
    uint64_t seenTaker = record->lastTaker.load(std::memory_order_relaxed);
    uint32_t seenAsker = record->asker.load(std::memory_order_relaxed);
    CTurnAsk turn(record, me);
    const auto tryOrTakeOver = [&] {
        const uint64_t holder = record->holder.load(std::memory_order_relaxed);
        const uint64_t taker = record->lastTaker.load(std::memory_order_relaxed);
        const uint32_t asker = record->asker.load(std::memory_order_relaxed);
        const bool unmoved = holder == seenHolder && taker == seenTaker;
        int r = kBusy;
        if (holder != 0 && unmoved) {
            r = TakeOverIfEnded(record, holder, me);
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
    };
    // The process that has taken the lock since `tenureSince`, as far as this waiter saw.
    uint32_t tenurePid = static_cast<uint32_t>(seenTaker);
    auto tenureSince = Clock::now();
    if (SpinForLock(record, me, kSpinPauses, false) == 0) return 0;
    if (const int r = tryOrTakeOver(); r != kBusy) return r;
    const auto start = Clock::now();
    auto progressAt = start;
    uint64_t takes = record->lastTaker.load(std::memory_order_relaxed) >> 32;
    std::optional<CWaiting> waitingLong;
    for (long nap = kFirstNapNs;; nap = std::min(2 * nap, kLongestNapNs)) {
        const uint64_t takerBeforeNap = record->lastTaker.load(std::memory_order_relaxed);
        const timespec pause{0, nap};
        ::nanosleep(&pause, nullptr);
        const auto woke = Clock::now();
        const uint64_t taker = record->lastTaker.load(std::memory_order_relaxed);
        if (const auto pid = static_cast<uint32_t>(taker); pid != tenurePid) {
            tenurePid = pid;
            tenureSince = woke;
        }
        const bool tenurePassed = woke - tenureSince >= kTenure;
        // Only a holder that keeps taking the lock again is asked to give way: one that
        // holds it all along (a long operation, or a stopped process) gives it back
        // once, and a waiter that spun for its turn there would only burn a processor.
        const bool turnDue = woke - tenureSince >= kTurnAfter && taker != takerBeforeNap;
        if ((turnDue && turn.Ask()) ? turn.SpinForTurn(me) == 0 : SpinForLock(record, me, kPausesAfterNap, tenurePassed) == 0)
            return 0;
        if (const int r = tryOrTakeOver(); r != kBusy) return r;
        const auto now = Clock::now();
        if (now >= giveUpAt) return kTimedOut;
        if (!waitingLong && now - start >= kLongWaitAfter) waitingLong.emplace();
        if (limit.count() == 0) continue;
        if (const uint64_t seen = record->lastTaker.load(std::memory_order_relaxed) >> 32; seen != takes) {
            takes = seen;
            progressAt = now;
        } else if (now - progressAt >= limit) {
            return kTimedOut;
        }
    }
}

// The name as an object name: ASCII only, checked again by ObjectPath.
std::string Narrow(const char16_t* name) {
    std::string s;
    for (; name && *name; ++name) {
        if (*name > 0x7F) return {};
        s += static_cast<char>(*name);
    }
    return s;
}

}  // namespace

CProcessLock::CProcessLock(const char16_t* name) : CProcessLock(name, sys::ObjectNamespace()) {}

CProcessLock::CProcessLock(const char16_t* name, const std::string& objectNamespace, bool group, bool openOnly)
    : objectName(sys::ObjectPathIn(objectNamespace, Narrow(name), group)) {
    if (objectName.empty()) {
        error.Set("invalid lock name or VORNISH_NAMESPACE (1 to 64 of A-Z a-z 0-9 _ -)", EINVAL);
        return;
    }
    const auto attach = [this](int fd, uint64_t size, bool isNew, CSysError& err) {
        uint32_t tag = 0;
        if (!isNew && (size < sizeof tag || ::pread(fd, &tag, sizeof tag, 0) != sizeof tag)) tag = 0;
        if (!isNew && tag == ProcessMutexObject::kOlderTag) {
            err.Set("the named mutex was made by an older build of another layout (end its users first)", 0, CSysFault::notOurKind);
            return false;
        }
        if (size < sizeof(ProcessMutexObject)) {
            err.Set("the named mutex object is too small", 0, CSysFault::notOurKind);
            return false;
        }
        if (!isNew && tag != ProcessMutexObject::kTag) {
            err.Set("the named object is not a mutex", 0, CSysFault::notOurKind);
            return false;
        }
        void* p = ::mmap(nullptr, sizeof(ProcessMutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            err.Set("mmap of a named mutex", errno);
            return false;
        }
        auto* record = static_cast<ProcessMutexObject*>(p);
        const uint64_t pidNamespace = PidNamespace();
        if (!isNew && record->pidNamespace != 0 && pidNamespace != 0 && record->pidNamespace != pidNamespace) {
            err.Set("the named mutex is used by processes of another pid namespace", 0, CSysFault::notOurKind);
            ::munmap(p, sizeof(ProcessMutexObject));
            return false;
        }
        if (isNew) {
            record->pidNamespace = pidNamespace;
            record->tag = ProcessMutexObject::kTag;  // the rest of a new object is 0: free
        }
        object = record;
        sys::WatchRegion(record, sizeof(ProcessMutexObject), objectName.c_str());
        return true;
    };
    sys::OpenNamedObject(objectName, sizeof(ProcessMutexObject), attach, mutex, created, error, openOnly);
    HolderWord();  // reads this thread's start time now rather than at its first Enter
}

CProcessLock::~CProcessLock() {
    if (!object) return;
    // A lock that is unmapped while this thread holds it would stay held for the others
    // until this thread ends, so give it back.
    if (ownerThreadId.load(std::memory_order_relaxed) == sys::CurrentThreadId()) {
        ownerThreadId.store(0, std::memory_order_relaxed);
        Unlock();
    }
    sys::UnwatchRegion(object);
    ::munmap(object, sizeof(ProcessMutexObject));
    object = nullptr;
    sys::CloseNamedObject(objectName, mutex);
}

bool CProcessLock::Take(int r, std::chrono::milliseconds idle, Clock::time_point giveUpAt) {
    if (r == kBusy) r = LockContended(object, HolderWord(), idle, giveUpAt);
    if (r == kTimedOut) return false;
    // A holder that ended is taken over with the lock as it left it, as an abandoned
    // Win32 mutex is; the heap then consults its journal.
    abandoned = r == kTakenOver;
    RecordTaker(object);
    return true;
}

void CProcessLock::Lock() {
    if (!object) return;
    const int r = TryTake(object, HolderWord());
    if (r == 0) [[likely]] {
        abandoned = false;
        RecordTaker(object);
        return;
    }
    const std::chrono::milliseconds limit(g_waitLimitMs.load(std::memory_order_relaxed));
    for (int first = r; !Take(first, limit, Clock::time_point::max()); first = kBusy) {
        if (const auto onTimeout = g_onWaitTimeout.load()) onTimeout(objectName, HolderProcessId());
    }
}

void CProcessLock::Unlock() {
    if (!object) return;
    // Only the holder gives the lock back; the extra takes of a holder only count down.
    if (object->holder.load(std::memory_order_relaxed) != HolderWord()) return;
    if (const uint32_t depth = object->depth.load(std::memory_order_relaxed); depth != 0) {
        object->depth.store(depth - 1, std::memory_order_relaxed);
        return;
    }
    object->holder.store(0, std::memory_order_release);  // the next taker sees what this one wrote
}

bool CProcessLock::LockWithin(std::chrono::milliseconds limit) {
    if (limit == std::chrono::milliseconds::max()) {
        Lock();
        return true;
    }
    if (!object) return true;  // as Lock: an invalid lock locks nothing
    // Bounded so that the sum cannot overflow the clock's range.
    const auto giveUpAt = Clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365));
    return Take(TryTake(object, HolderWord()), std::chrono::milliseconds(0), giveUpAt);
}

uint32_t CProcessLock::HolderProcessId() const {
    return object ? static_cast<uint32_t>(object->lastTaker.load(std::memory_order_relaxed)) : 0;
}

void CProcessLock::SetWaitLimit(std::chrono::milliseconds limit, void (*onTimeout)(const std::string&, uint32_t)) {
    g_onWaitTimeout.store(onTimeout);
    g_waitLimitMs.store(std::max<int64_t>(0, limit.count()), std::memory_order_relaxed);
}

void CProcessLock::EndOnSignalWhileWaiting(int signal) {
    g_endSignal.store(signal);
    if (g_waiters.load() != 0) EndBySignal(signal);
}

void CProcessLock::EndSignalTakenIn() { g_endSignal.store(0); }

std::atomic<uint32_t>* CProcessLock::SharedWord() const { return object ? &object->ownerWord : nullptr; }

}  // namespace vornish::core
