// CHeapSetup: the lock, the region and the heap of one mode, made in order and owned together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "heap/Heap.h"
#include "sys/Lock.h"
#include "sys/Memory.h"

namespace vornish::core {

// The names of a shared heap's objects (within the object namespace in force, or
// the one that CSharedOpening names).
struct CHeapNames {
    std::u16string lock = u"heap_test_lock";
    std::string region = "heap_test_shm";
};

// How a shared heap is opened beyond its names (the library's options).
struct CSharedOpening {
    std::string objectNamespace;  // empty: the one in force
    bool openOnly = false;        // attach only to a region that live processes use
    bool groupAccess = false;     // objects that the users of the caller's group share
    std::chrono::milliseconds lockWait = std::chrono::milliseconds::max();  // max: no limit
};

// Why a set-up failed, for callers that tell the causes apart.
enum class CSetupFault { none, tooLarge, lock, lockTimeout, region, refused };

// Mode 0: no lock, private region; 1: thread lock, private region; any other value:
// the named lock and the named region of `names`. A shared region is opened under
// the lock and formatted under it when this set-up made it, so no process attaches
// to a region that its creator has not formatted yet; its heap keeps its journal in
// the lock's object. A set-up that fails keeps what it made until it is
// destroyed (heap first, then region, then lock: the last user of a named object
// removes it) and says why in Failure(). A region larger than the format can hold
// (kMaxRegionSize) is refused before anything is made.
class CHeapSetup {
public:
    CHeapSetup(int mode, int32_t pages, const CHeapNames& names = {}, const CSharedOpening& opening = {});
    // A heap formatted over a region that the caller made (memory the caller owns, say),
    // with a thread lock or none.
    CHeapSetup(std::unique_ptr<CMemory> region, bool threadLock);
    CHeapSetup(const CHeapSetup&) = delete;
    CHeapSetup& operator=(const CHeapSetup&) = delete;

    CHeap* Heap() const { return heap.get(); }  // null when the set-up failed
    CLock* Lock() const { return lock.get(); }  // null in mode 0 and when none was made
    CMemory* Memory() const { return memory.get(); }
    const std::string& Failure() const { return failure; }
    CSetupFault Fault() const { return fault; }
    const CSysError& SysError() const { return sysError; }  // the system's cause, if any
    // True when this set-up made (and formatted) the region, always for a private one.
    bool Created() const { return created; }

private:
    void SetupPrivate(int mode, int32_t pages);
    void SetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening);
    void Fail(CSetupFault why, std::string text, const CSysError& cause = {});

    // In the order of making, so that they go in the reverse one.
    std::unique_ptr<CLock> lock;
    std::unique_ptr<CMemory> memory;
    std::unique_ptr<CHeap> heap;
    std::string failure;
    CSetupFault fault = CSetupFault::none;
    CSysError sysError;
    bool created = false;
};

}  // namespace vornish::core
