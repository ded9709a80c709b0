// CLock: a recursive lock over a primitive; CThreadLock (threads of one process),
// CProcessLock (every process of the user, by name) and the scoped CLocker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "Handle.h"
#include "Platform.h"
#include "SysError.h"

namespace vornish::core {

// Recursive ownership laid over a primitive that the subclass provides.
// Invariants: ownerThreadId is 0 when no thread of this process holds the lock,
// otherwise the holder's thread id; enterCount counts the holder's unmatched Enters.
// Only the holder writes either field, after Lock() returned and before Unlock().
// The fields are atomics (relaxed) only so that the unlocked read of ownerThreadId
// by a non-holder is well defined; they are plain 32-bit words in effect.
class CLock {
public:
    CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
    virtual ~CLock() = default;

    void Enter() {
        const uint32_t t = sys::CurrentThreadId();
        if (ownerThreadId.load(std::memory_order_relaxed) != t) {
            Lock();
            ownerThreadId.store(t, std::memory_order_relaxed);
            enterCount.store(0, std::memory_order_relaxed);
        }
        enterCount.store(enterCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // Enter, waiting at most `limit` for another holder to leave; false (nothing entered)
    // when the limit passed first. Nests like Enter for the holder. A limit of
    // milliseconds::max() is Enter.
    bool EnterWithin(std::chrono::milliseconds limit) {
        const uint32_t t = sys::CurrentThreadId();
        if (ownerThreadId.load(std::memory_order_relaxed) != t) {
            if (!LockWithin(limit)) return false;
            ownerThreadId.store(t, std::memory_order_relaxed);
            enterCount.store(0, std::memory_order_relaxed);
        }
        enterCount.store(enterCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }

    void Leave() {
        if (sys::CurrentThreadId() != ownerThreadId.load(std::memory_order_relaxed)) return;
        const int32_t left = enterCount.load(std::memory_order_relaxed) - 1;
        enterCount.store(left, std::memory_order_relaxed);
        if (left != 0) return;
        ownerThreadId.store(0, std::memory_order_relaxed);
        Unlock();
    }

    std::atomic<uint32_t> ownerThreadId{0};
    std::atomic<int32_t> enterCount{0};

protected:
    virtual void Lock() = 0;    // take the primitive, waiting as long as it takes
    virtual void Unlock() = 0;  // give the primitive back
    // Lock within `limit`, false when it passed first. A lock whose holders can only be
    // this process's threads (in the heap's own short calls) waits as long as it takes.
    virtual bool LockWithin(std::chrono::milliseconds limit) {
        (void)limit;
        Lock();
        return true;
    }
};

// Excludes the threads of one process.
class CThreadLock : public CLock {
public:
    CThreadLock() = default;
    ~CThreadLock() override = default;

protected:
    void Lock() override { criticalSection.lock(); }
    void Unlock() override { criticalSection.unlock(); }

private:
    std::mutex criticalSection;
};

struct ProcessMutexObject;  // the record inside the lock's named object

// How a named mutex is opened beyond its name.
struct CLockOpening {
    bool group = false;     // a mutex that the users of the caller's group share (see ObjectPathIn)
    bool openOnly = false;  // make nothing: open only a mutex that live processes use, or a kept one
    bool keep = false;      // a mutex that this call makes is kept until removed (see NamedObject.h)
};

// A named mutex shared by every process of the user (within the object namespace):
// a lock word in a small named shared-memory object, made and removed as NamedObject.h
// describes (the last user removes it). It is taken with one compare-and-swap and given
// back with one store, so uncontended Enter and Leave make no system call. When a
// holder dies (or its thread ends) holding it, a waiter finds that holder's thread gone
// and takes the lock over, as with an abandoned Win32 mutex; WasAbandoned() tells
// whether the last Lock() found it so. Like a Win32 mutex it is recursive per thread,
// also across two objects of one name. A contended Lock() spins briefly, then naps
// until it gets the lock (see LockWait.cpp).
class CProcessLock : public CLock {
public:
    explicit CProcessLock(const char16_t* name);
    // The same in the object namespace `objectNamespace` instead of the one in force;
    // with `group`, a mutex that the users of the caller's group share (see ObjectPathIn).
    // With openOnly nothing is made: only a named mutex that live processes use is opened.
    CProcessLock(const char16_t* name, const std::string& objectNamespace, bool group = false, bool openOnly = false);
    CProcessLock(const char16_t* name, const std::string& objectNamespace, const CLockOpening& opening);
    // A lock whose record lives in memory that the caller maps and keeps mapped for the
    // lock's life (a heap file's header): kRecordBytes bytes, zero or a record of this
    // layout, shared by every process that maps it. `unused`: no other process uses the
    // record now (its file's users have all left), so whoever holds it has ended and it
    // is made free. `name` names it in messages.
    CProcessLock(void* record, bool unused, const std::string& name);
    static constexpr size_t kRecordBytes = 64;
    ~CProcessLock() override;

    // False when the named mutex could not be created or opened; Lock() and
    // Unlock() then do nothing, so callers must check before relying on it.
    bool IsValid() const { return object != nullptr; }
    const CSysError& Error() const { return error; }
    bool WasAbandoned() const { return abandoned; }
    // True when this object made the named mutex: none existed, or only a leftover that
    // no live process used (it was made again, its journal 0).
    bool Created() const { return created; }
    // True when no other process used the lock when this object opened it (a kept mutex
    // whose users all left, or one made now), and when it is kept until removed.
    bool FoundUnused() const { return foundUnused; }
    bool Kept() const { return kept; }
    const std::string& ObjectName() const { return objectName; }
    // The heap's journal of interrupted operations: a word in the named object beside the
    // mutex, shared by every process that uses this name and 0 in a new object, so that
    // it lives as long as the lock does. Null when invalid.
    std::atomic<uint32_t>* Journal() const;

    // The process id of the holder of the named mutex (any process) while it is held:
    // the last process that took it, 0 for a new mutex.
    uint32_t HolderProcessId() const;

    // What this thread's last wait for a process lock that gave up saw of the holder: its
    // process id (0: none seen) and how long, at least, it had held the lock then (since
    // the waiter began to wait or saw it take the lock).
    struct CHolding {
        uint32_t processId = 0;
        std::chrono::milliseconds heldFor{0};
        std::string Text() const;  // "held by process 1234 for at least 2.5 s", "" when none
    };
    static CHolding TimedOutHolding();
    // For a lock of another kind that gave up waiting (a heap format's lock in its
    // region): what TimedOutHolding tells this thread next.
    static void RecordTimedOutHolding(const CHolding& holding);

    // For the whole process: a wait for a process lock in which nobody takes the
    // lock for `limit` calls onTimeout(object name, holder's process id),
    // which is expected to end the process;
    // if it returns, the wait goes on for another `limit`. A zero limit (the default)
    // waits as long as it takes, as the program's documented waits do.
    static void SetWaitLimit(std::chrono::milliseconds limit, void (*onTimeout)(const std::string&, uint32_t));
    // For a handler of an ending signal (SIGTERM, SIGINT) that only asks the event loop
    // to end the process: a thread that waits for a lock held by a stopped process never
    // gets back to that loop. So while some thread has waited longer than 0.2 s for
    // a process lock, or from when one starts to until the loop calls EndSignalTakenIn,
    // the signal ends the process with its default action. Async-signal-safe.
    static void EndOnSignalWhileWaiting(int signal);
    static void EndSignalTakenIn();

    CHandle mutex;  // descriptor of the named object that holds the mutex

protected:
    void Lock() override;
    void Unlock() override;
    bool LockWithin(std::chrono::milliseconds limit) override;  // waits at most limit for another process

private:
    // After a trylock of the mutex that returned `r`: takes the mutex (see Lock), or
    // false when nobody took it for `idle` (zero: no such limit) or `giveUpAt` passed.
    bool Take(int r, std::chrono::milliseconds idle, std::chrono::steady_clock::time_point giveUpAt);
    // Makes `record` this lock's: initialises a new one, frees one that nobody uses, or
    // checks one in use. False, with the cause in err, for a record it refuses.
    bool Attach(ProcessMutexObject* record, bool isNew, bool unused, CSysError& err);

    ProcessMutexObject* object = nullptr;
    bool ownsMapping = false;  // object is this lock's own mapping of its named object
    std::string objectName;
    CSysError error;
    bool abandoned = false;
    bool created = false;
    bool foundUnused = false;
    bool kept = false;
};

// Scoped guard: enters a lock (when not null) and leaves it on every path out.
class CLocker {
public:
    explicit CLocker(CLock* l) : lock(l) { if (lock) lock->Enter(); }
    CLocker(const CLocker&) = delete;
    CLocker& operator=(const CLocker&) = delete;
    virtual ~CLocker() { if (lock) lock->Leave(); }

    CLock* lock;
};

}  // namespace vornish::core
