// CProcessLock: a robust, process-shared mutex in a named shared-memory object.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/mman.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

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
    // The process id of the holder, written by it right after it took the mutex and
    // cleared right before it gives it back; 0 when free. Read by a waiter that gives
    // up, to name the holder. A holder that died leaves its id until the next taker.
    std::atomic<uint32_t> holderProcessId;
};

namespace {

// How a waiter waits for a held lock, in three stages.
//
// 1. Spin, reading the lock word without writing it, for up to kSpinPauses pauses
//    (a few microseconds): a heap operation holds the lock for well under one, so
//    a holder that is about to release is waited for without any system call.
// 2. Nap with nanosleep, doubling from 0.1 ms to 8 ms, trying after each
//    nap. The holder of a busy heap re-takes the lock right after releasing it, and
//    each change of holder costs the next holder the heap's tree nodes, which it must
//    fetch from the previous holder's cache; napping waiters leave the holder a run
//    of operations on warm caches. A nap also leaves the CPU to the holder on a
//    loaded machine, and it does not mark the mutex as having sleepers, so releases
//    stay free of wake-up system calls. (Sleeping in the mutex marks it, and from
//    then on every release wakes a waiter that fails and sleeps again: a convoy.)
//    Four processes on one heap (vornish-bench --procs 4) keep about 0.55 to 0.65 of
//    one process's steps per second this way, against 0.1 when sleeping in the mutex
//    after a spin; naps shorter than a few milliseconds give holders too short a run.
// 3. After 0.2 s, block on the robust mutex: the holder works long or is
//    stopped. A holder that died is seen at any stage: trylock reports EOWNERDEAD.
//    With a wait limit (the tools set one) the block ends at the limit (ETIMEDOUT).
constexpr int kSpinPauses = 256;
constexpr long kFirstNapNs = 100'000;
constexpr long kLongestNapNs = 8'000'000;
constexpr auto kBlockAfter = std::chrono::milliseconds(200);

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
std::atomic<int> g_waiters{0};      // threads of this process in the blocking stage of LockContended
std::atomic<int> g_endSignal{0};    // an ending signal that the event loop has not taken in

[[noreturn]] void EndBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered at once, or when the handler that runs this returns
    ::_exit(128 + signal);
}

// Counts the calling thread as blocked for as long as it lives.
struct CWaiting {
    CWaiting() {
        g_waiters.fetch_add(1);
        if (const int signal = g_endSignal.load()) EndBySignal(signal);
    }
    ~CWaiting() { g_waiters.fetch_sub(1); }
};

// Takes the held mutex m, or gives up at `deadline` (Clock::time_point::max(): never)
// with ETIMEDOUT.
int LockContended(pthread_mutex_t* m, Clock::time_point deadline) {
    for (int i = 0; i < kSpinPauses; ++i) {
        CpuRelax();
        if (!LooksFree(m)) continue;
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
    }
    const auto blockAt = std::min(Clock::now() + kBlockAfter, deadline);
    for (long nap = kFirstNapNs; Clock::now() < blockAt; nap = std::min(2 * nap, kLongestNapNs)) {
        const timespec pause{0, nap};
        ::nanosleep(&pause, nullptr);
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
    }
    const CWaiting blocked;
    if (deadline == Clock::time_point::max()) return pthread_mutex_lock(m);
    // steady_clock is CLOCK_MONOTONIC, which the clocked lock measures against.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int r;
    do r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
    while (r == EINTR);
    return r;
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

CProcessLock::CProcessLock(const char16_t* name, bool openOnly) : objectName(sys::ObjectPath(Narrow(name))) {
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

bool CProcessLock::Take(Clock::time_point deadline) {
    int r = pthread_mutex_trylock(&object->mutex);
    if (r == EBUSY) r = LockContended(&object->mutex, deadline);
    if (r == ETIMEDOUT) return false;
    abandoned = r == EOWNERDEAD;
    if (abandoned) {
        // The holder died: take the lock as it is, as with an abandoned Win32 mutex.
        pthread_mutex_consistent(&object->mutex);
    } else if (r != 0) [[unlikely]] {
        error.Set("pthread_mutex_lock of a named mutex", r);
        return true;  // as a Win32 wait whose result nobody looks at
    }
    object->holderProcessId.store(sys::CurrentProcessId(), std::memory_order_relaxed);
    return true;
}

void CProcessLock::Lock() {
    if (!object) return;
    const int64_t limitMs = g_waitLimitMs.load(std::memory_order_relaxed);
    if (limitMs == 0) [[likely]] {
        Take(Clock::time_point::max());
        return;
    }
    while (!Take(Clock::now() + std::chrono::milliseconds(limitMs))) {
        if (const auto onTimeout = g_onWaitTimeout.load()) onTimeout(objectName, HolderProcessId());
    }
}

void CProcessLock::Unlock() {
    if (!object) return;
    object->holderProcessId.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&object->mutex);
}

bool CProcessLock::EnterWithin(std::chrono::milliseconds limit, uint32_t& holder) {
    holder = 0;
    const uint32_t t = sys::CurrentThreadId();
    if (ownerThreadId.load(std::memory_order_relaxed) != t) {
        if (!object) return false;
        if (!Take(Clock::now() + limit)) {
            holder = HolderProcessId();
            error.Set("wait for a named mutex that another process holds", ETIMEDOUT);
            return false;
        }
        ownerThreadId.store(t, std::memory_order_relaxed);
        enterCount.store(0, std::memory_order_relaxed);
    }
    enterCount.store(enterCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

uint32_t CProcessLock::HolderProcessId() const {
    return object ? object->holderProcessId.load(std::memory_order_relaxed) : 0;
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
