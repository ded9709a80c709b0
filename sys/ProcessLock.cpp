// CProcessLock: a robust, process-shared mutex in a named shared-memory object.
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>

#include "sys/Lock.h"
#include "sys/NamedObject.h"
#include "sys/ObjectNames.h"

// The record of a lock's named object. `tag` is written last when the object is made
// (under the guard), so an object that carries it holds an initialised mutex.
struct ProcessMutexObject {
    static constexpr uint32_t kTag = 0x4B434C56;  // "VLCK"
    uint32_t tag;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

namespace {

// Spinning a while before sleeping keeps a queue of processes from forming behind a
// lock that is held only for short critical sections: a waiter that sleeps costs the
// holder a wake-up system call on every release and itself a reschedule, far more
// than a section. The back-off doubles from 2 to 4,096 pauses (8,190 in all, about
// 0.1 to 0.3 ms), then the waiter sleeps in the kernel.
constexpr int kSpinRounds = 12;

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
    for (int round = 1; round <= kSpinRounds; ++round) {
        for (int i = 0; i < (1 << round); ++i) CpuRelax();
        if (!LooksFree(m)) continue;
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
        error.Set("invalid lock name", EINVAL);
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
