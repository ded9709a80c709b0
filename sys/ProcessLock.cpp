// CProcessLock: a robust, process-shared mutex in a named shared-memory object.
#include <pthread.h>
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

int LockContended(pthread_mutex_t* m) {
    for (int i = 0; i < kSpinPauses; ++i) {
        CpuRelax();
        if (!LooksFree(m)) continue;
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
    }
    const auto blockAt = std::chrono::steady_clock::now() + kBlockAfter;
    for (long nap = kFirstNapNs; std::chrono::steady_clock::now() < blockAt; nap = std::min(2 * nap, kLongestNapNs)) {
        const timespec pause{0, nap};
        ::nanosleep(&pause, nullptr);
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
    }
    return pthread_mutex_lock(m);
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

CProcessLock::CProcessLock(const char16_t* name) : objectName(sys::ObjectPath(Narrow(name))) {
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
    bool isNew = false;
    sys::OpenNamedObject(objectName, sizeof(ProcessMutexObject), attach, mutex, isNew, error);
}

CProcessLock::~CProcessLock() {
    if (!object) return;
    // A robust mutex that is unmapped while held would never be released for the other
    // processes (the kernel cannot reach it when this thread ends), so give it back.
    if (ownerThreadId.load(std::memory_order_relaxed) == sys::CurrentThreadId()) {
        ownerThreadId.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&object->mutex);
    }
    sys::UnwatchRegion(object);
    ::munmap(object, sizeof(ProcessMutexObject));
    object = nullptr;
    sys::CloseNamedObject(objectName, mutex);
}

void CProcessLock::Lock() {
    if (!object) return;
    int r = pthread_mutex_trylock(&object->mutex);
    if (r == 0) [[likely]] {
        abandoned = false;
        return;
    }
    if (r == EBUSY) r = LockContended(&object->mutex);
    abandoned = r == EOWNERDEAD;
    if (abandoned) {
        // The holder died: take the lock as it is, as with an abandoned Win32 mutex.
        pthread_mutex_consistent(&object->mutex);
    } else if (r != 0) {
        error.Set("pthread_mutex_lock of a named mutex", r);
    }
}

void CProcessLock::Unlock() {
    if (object) pthread_mutex_unlock(&object->mutex);
}

std::atomic<uint32_t>* CProcessLock::SharedWord() const { return object ? &object->ownerWord : nullptr; }
