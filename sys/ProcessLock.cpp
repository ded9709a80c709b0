// CProcessLock: a named process lock; the take protocol is in ProcessMutexObject.h, the
// holder's liveness in LockHolder.h, the wait policy in LockWait.cpp, the ask for a turn
// in LockTurn.cpp and the end on a signal in LockEndSignal.cpp.
#include <fcntl.h>
#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sys/Lock.h"
#include "sys/LockHolder.h"
#include "sys/LockWait.h"
#include "sys/NamedObject.h"
#include "sys/ObjectNames.h"
#include "sys/ProcessMutexObject.h"
#include "sys/RegionFault.h"

namespace vornish::core {

static_assert(sizeof(ProcessMutexObject) <= CProcessLock::kRecordBytes, "a heap file keeps room for one lock record");
namespace {

// The tools' bound on a wait (zero: none) and what they do when it passes.
std::atomic<int64_t> g_waitLimitMs{0};
std::atomic<void (*)(const std::string&, uint32_t)> g_onWaitTimeout{nullptr};
// The holder that the calling thread's last wait that gave up saw.
thread_local CProcessLock::CHolding t_timedOutHolding;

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
    : CProcessLock(name, objectNamespace, CLockOpening{group, openOnly, false}) {}

CProcessLock::CProcessLock(const char16_t* name, const std::string& objectNamespace, const CLockOpening& opening)
    : objectName(sys::ObjectPathIn(objectNamespace, Narrow(name), opening.group)) {
    if (objectName.empty()) {
        error.Set("invalid lock name or VORNISH_NAMESPACE (1 to 64 of A-Z a-z 0-9 _ -)", EINVAL);
        return;
    }
    const auto attach = [this](int fd, uint64_t size, const sys::CNamedObjectFound& found, CSysError& err) {
        uint32_t tag = 0;
        if (!found.created && (size < sizeof tag || ::pread(fd, &tag, sizeof tag, 0) != sizeof tag)) tag = 0;
        if (!found.created && tag == ProcessMutexObject::kOlderTag) {
            err.Set("the heap's lock object was made by an older build of another layout; end the processes that use "
                    "it, or remove it",
                    0, CSysFault::lockOlderLayout);
            return false;
        }
        if (size < sizeof(ProcessMutexObject)) {
            err.Set("the lock's object is too small for a lock record (damaged, or made by another program); remove it "
                    "once no process uses the heap",
                    0, CSysFault::lockTooSmall);
            return false;
        }
        if (!found.created && tag != ProcessMutexObject::kTag) {
            err.Set("the object at the lock's name is no lock of this library (another program's object); remove it or "
                    "choose another name",
                    0, CSysFault::notALock);
            return false;
        }
        void* p = ::mmap(nullptr, sizeof(ProcessMutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            err.Set("mmap of a named mutex", errno);
            return false;
        }
        if (!Attach(static_cast<ProcessMutexObject*>(p), found.created, found.unused, err)) {
            ::munmap(p, sizeof(ProcessMutexObject));
            return false;
        }
        ownsMapping = true;
        return true;
    };
    sys::CNamedObjectRequest request;
    request.createSize = sizeof(ProcessMutexObject);
    request.openOnly = opening.openOnly;
    request.keep = opening.keep;
    sys::CNamedObjectFound found;
    sys::OpenNamedObject(objectName, request, attach, mutex, found, error);
    created = found.created;
    foundUnused = found.unused;
    kept = found.kept;
    HolderWord();  // reads this thread's start time now rather than at its first Enter
}

CProcessLock::CProcessLock(void* record, bool unused, const std::string& name) : objectName(name) {
    if (!Attach(static_cast<ProcessMutexObject*>(record), false, unused, error)) return;
    foundUnused = unused;
    kept = true;
    HolderWord();
}

bool CProcessLock::Attach(ProcessMutexObject* record, bool isNew, bool unused, CSysError& err) {
    const uint64_t pidNamespace = PidNamespace();
    if (isNew || (unused && record->tag != ProcessMutexObject::kTag)) {
        std::memset(static_cast<void*>(record), 0, sizeof(ProcessMutexObject));
        record->pidNamespace = pidNamespace;
        record->tag = ProcessMutexObject::kTag;  // the rest of a new object is 0: free
    } else if (record->tag != ProcessMutexObject::kTag) {
        err.Set("the lock record holds no lock of this library", 0, CSysFault::notALock);
        return false;
    } else if (unused) {
        // Nobody uses the lock any more, so whoever holds or asked for it has ended (a
        // kill, or a reboot where the thread ids start again): it is made free here, at
        // once, rather than after a look into /proc that a reused id could fool. The
        // journal beside it stays for the heap.
        record->holder.store(0, std::memory_order_relaxed);
        record->depth.store(0, std::memory_order_relaxed);
        record->asker.store(0, std::memory_order_relaxed);
        record->pidNamespace = pidNamespace;
    } else if (record->pidNamespace != 0 && pidNamespace != 0 && record->pidNamespace != pidNamespace) {
        err.Set("the heap is in use by processes of another pid namespace (a container, say), whose holders this "
                "process cannot see; open it from that namespace",
                0, CSysFault::lockOtherPidNamespace);
        return false;
    }
    object = record;
    sys::WatchRegion(record, sizeof(ProcessMutexObject), objectName.c_str());
    return true;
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
    if (ownsMapping) ::munmap(object, sizeof(ProcessMutexObject));
    object = nullptr;
    sys::CloseNamedObject(objectName, mutex);
}

bool CProcessLock::Take(int r, std::chrono::milliseconds idle, LockClock::time_point giveUpAt) {
    if (r == kLockBusy) r = WaitForLock(object, HolderWord(), idle, giveUpAt, t_timedOutHolding);
    if (r == kLockTimedOut) return false;
    // A holder that ended is taken over with the lock as it left it, as an abandoned
    // Win32 mutex is; the heap then consults its journal.
    abandoned = r == kLockTakenOver;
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
    for (int first = r; !Take(first, limit, LockClock::time_point::max()); first = kLockBusy) {
        if (const auto onTimeout = g_onWaitTimeout.load()) onTimeout(objectName, HolderProcessId());
    }
}

void CProcessLock::Unlock() {
    if (object) GiveBack(object, HolderWord());
}

bool CProcessLock::LockWithin(std::chrono::milliseconds limit) {
    if (limit == std::chrono::milliseconds::max()) {
        Lock();
        return true;
    }
    if (!object) return true;  // as Lock: an invalid lock locks nothing
    // Bounded so that the sum cannot overflow the clock's range.
    const auto giveUpAt = LockClock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365));
    return Take(TryTake(object, HolderWord()), std::chrono::milliseconds(0), giveUpAt);
}

uint32_t CProcessLock::HolderProcessId() const {
    return object ? static_cast<uint32_t>(object->lastTaker.load(std::memory_order_relaxed)) : 0;
}

CProcessLock::CHolding CProcessLock::TimedOutHolding() { return t_timedOutHolding; }

void CProcessLock::RecordTimedOutHolding(const CHolding& holding) { t_timedOutHolding = holding; }

std::string CProcessLock::CHolding::Text() const {
    if (processId == 0) return {};
    char text[80];
    std::snprintf(text, sizeof text, "held by process %u for at least %.1f s", processId, heldFor.count() / 1000.0);
    return text;
}

void CProcessLock::SetWaitLimit(std::chrono::milliseconds limit, void (*onTimeout)(const std::string&, uint32_t)) {
    g_onWaitTimeout.store(onTimeout);
    g_waitLimitMs.store(std::max<int64_t>(0, limit.count()), std::memory_order_relaxed);
}

std::atomic<uint32_t>* CProcessLock::Journal() const { return object ? &object->journal : nullptr; }

}  // namespace vornish::core
