// CProcessLock: a robust, process-shared mutex in a named shared-memory object.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/mman.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "sys/Lock.h"
#include "sys/NamedObject.h"
#include "sys/ObjectNames.h"
#include "sys/RegionFault.h"

// The record of a lock's named object. `tag` is written last when the object is made
// (under the guard), so an object that carries it holds an initialised mutex.
struct ProcessMutexObject {
    static constexpr uint32_t kTag = 0x4B434C56;  // "VLCK"
    uint32_t tag;
    std::atomic<uint32_t> ownerWord;  // kept by the lock's user (see CProcessLock::SharedWord), 0 when new
    pthread_mutex_t mutex;
    // The last taker: its process id in the low half, a count of takes (wrapping) in
    // the high half, written by the taker right after it took the mutex. While the
    // mutex is held that is the holder; a waiter with a wait limit tells a busy lock
    // from one whose holder has stopped by whether the count moves. 0 in a new object.
    std::atomic<uint64_t> lastTaker;
};

namespace {

// How a waiter waits for a held lock, in two stages.
//
// 1. Spin, reading the lock word without writing it, for up to kSpinPauses pauses
//    (a few microseconds): a heap operation holds the lock for well under one, so
//    a holder that is about to release is waited for without any system call.
// 2. Nap with nanosleep, doubling from 0.1 ms to 8 ms, trying after each nap, for as
//    long as it takes. The holder of a busy heap re-takes the lock right after
//    releasing it, and each change of holder costs the next holder the heap's tree
//    nodes, which it must fetch from the previous holder's cache; napping waiters
//    leave the holder a run of operations on warm caches. A nap also leaves the CPU
//    to the holder on a loaded machine, and it does not mark the mutex as having
//    sleepers, so releases stay free of wake-up system calls.
//    Waiters never sleep in the mutex itself: that marks it, and from then on every
//    release wakes a waiter that fails and sleeps again, a convoy of one system call
//    and one context switch per release. Under a lock that is busy all the time (the
//    benchmark's back-to-back operations) every waiter used to reach that stage after
//    0.2 s of naps, and 32 processes on 15 cores kept 0.12 of one process's rate.
//    A waiter at 8 ms naps costs a stopped holder's machine nothing measurable.
// A holder that died is seen at any stage: trylock reports EOWNERDEAD. With a wait
// limit (the tools set one) a waiter gives up only when the lock has not changed hands
// (been taken) once for that long, so that a busy lock that others keep winning is not
// taken for a stopped one.
constexpr int kSpinPauses = 256;
constexpr long kFirstNapNs = 100'000;
constexpr long kLongestNapNs = 8'000'000;
// A waiter counts as waiting long (see CProcessLock::EndOnSignalWhileWaiting) from here.
constexpr auto kLongWaitAfter = std::chrono::milliseconds(200);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Whether the mutex looks free, read without writing its cache line: glibc keeps the
// owner's thread id in the low 30 bits of the first word. Only a hint for when to try.
inline bool LooksFree(pthread_mutex_t* m) {
#ifdef __GLIBC__
    return (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) & 0x3FFFFFFF) == 0;
#else
    (void)m;
    return true;
#endif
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

// Right after taking the mutex of `record`: the taker's process id and one more take.
inline void RecordTaker(ProcessMutexObject* record) {
    const uint64_t count = (record->lastTaker.load(std::memory_order_relaxed) >> 32) + 1;
    record->lastTaker.store(count << 32 | sys::CurrentProcessId(), std::memory_order_relaxed);
}

// Takes the held mutex of `record`, or gives up with ETIMEDOUT once the mutex has not
// been taken by anyone for `limit` (zero: no such limit) or at `giveUpAt`.
int LockContended(ProcessMutexObject* record, std::chrono::milliseconds limit, Clock::time_point giveUpAt) {
    pthread_mutex_t* m = &record->mutex;
    for (int i = 0; i < kSpinPauses; ++i) {
        CpuRelax();
        if (!LooksFree(m)) continue;
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
    }
    const auto start = Clock::now();
    auto progressAt = start;
    uint64_t takes = record->lastTaker.load(std::memory_order_relaxed) >> 32;
    std::optional<CWaiting> waitingLong;
    for (long nap = kFirstNapNs;; nap = std::min(2 * nap, kLongestNapNs)) {
        const timespec pause{0, nap};
        ::nanosleep(&pause, nullptr);
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
        const auto now = Clock::now();
        if (now >= giveUpAt) return ETIMEDOUT;
        if (!waitingLong && now - start >= kLongWaitAfter) waitingLong.emplace();
        if (limit.count() == 0) continue;
        if (const uint64_t seen = record->lastTaker.load(std::memory_order_relaxed) >> 32; seen != takes) {
            takes = seen;
            progressAt = now;
        } else if (now - progressAt >= limit) {
            return ETIMEDOUT;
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

bool InitialiseMutex(pthread_mutex_t* m, CSysError& error) {
    pthread_mutexattr_t attr;
    int r = pthread_mutexattr_init(&attr);
    // Recursive like a Win32 mutex: two lock objects of one name in one thread nest
    // instead of deadlocking.
    if (r == 0) r = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (r == 0) r = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (r == 0) r = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (r == 0) r = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) error.Set("pthread_mutex_init of a named mutex", r);
    return r == 0;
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
        if (size < sizeof(ProcessMutexObject)) {
            err.Set("the named mutex object is too small", 0);
            return false;
        }
        void* p = ::mmap(nullptr, sizeof(ProcessMutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            err.Set("mmap of a named mutex", errno);
            return false;
        }
        auto* record = static_cast<ProcessMutexObject*>(p);
        const bool ok = isNew ? InitialiseMutex(&record->mutex, err) : record->tag == ProcessMutexObject::kTag;
        if (!ok) {
            if (!isNew) err.Set("the named object is not a mutex", 0);
            ::munmap(p, sizeof(ProcessMutexObject));
            return false;
        }
        if (isNew) record->tag = ProcessMutexObject::kTag;
        object = record;
        sys::WatchRegion(record, sizeof(ProcessMutexObject), objectName.c_str());
        return true;
    };
    sys::OpenNamedObject(objectName, sizeof(ProcessMutexObject), attach, mutex, created, error, openOnly);
}

CProcessLock::~CProcessLock() {
    if (!object) return;
    // A robust mutex that is unmapped while held would never be released for the other
    // processes (the kernel cannot reach it when this thread ends), so give it back.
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
    if (r == EBUSY) r = LockContended(object, idle, giveUpAt);
    if (r == ETIMEDOUT) return false;
    abandoned = r == EOWNERDEAD;
    if (abandoned) {
        // The holder died: take the lock as it is, as with an abandoned Win32 mutex.
        pthread_mutex_consistent(&object->mutex);
    } else if (r != 0) [[unlikely]] {
        error.Set("pthread_mutex_lock of a named mutex", r);
        return true;  // as a Win32 wait whose result nobody looks at
    }
    RecordTaker(object);
    return true;
}

void CProcessLock::Lock() {
    if (!object) return;
    const int r = pthread_mutex_trylock(&object->mutex);
    if (r == 0) [[likely]] {
        abandoned = false;
        RecordTaker(object);
        return;
    }
    const std::chrono::milliseconds limit(g_waitLimitMs.load(std::memory_order_relaxed));
    for (int first = r; !Take(first, limit, Clock::time_point::max()); first = EBUSY) {
        if (const auto onTimeout = g_onWaitTimeout.load()) onTimeout(objectName, HolderProcessId());
    }
}

void CProcessLock::Unlock() {
    if (!object) return;
    pthread_mutex_unlock(&object->mutex);
}

bool CProcessLock::EnterWithin(std::chrono::milliseconds limit) {
    if (limit == std::chrono::milliseconds::max()) {
        Enter();
        return true;
    }
    const uint32_t t = sys::CurrentThreadId();
    if (object && ownerThreadId.load(std::memory_order_relaxed) != t) {
        // Bounded so that the sum cannot overflow the clock's range.
        const auto giveUpAt = Clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365));
        if (!Take(pthread_mutex_trylock(&object->mutex), std::chrono::milliseconds(0), giveUpAt)) return false;
        ownerThreadId.store(t, std::memory_order_relaxed);
        enterCount.store(0, std::memory_order_relaxed);
    }
    enterCount.store(enterCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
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
