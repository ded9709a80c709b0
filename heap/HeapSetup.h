// CHeapSetup: the lock, the region and the heap of one mode, made in order and owned together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "heap/Heap.h"
#include "sys/FileMemory.h"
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
    bool keep = false;  // a heap that this set-up makes is kept until removed (see sys/NamedObject.h)
    // How much of the region is backed by huge pages at once (see CSharedMemory).
    uint64_t hugePagesAtCreation = UINT64_MAX;
};

// How a heap file is opened (see sys/FileMemory.h).
struct CFileOpening {
    bool openOnly = false;     // make nothing
    bool groupAccess = false;  // a file that the users of the caller's group share
    std::chrono::milliseconds lockWait = std::chrono::milliseconds::max();  // for another opener's decision
};

// Why a set-up failed, for callers that tell the causes apart.
enum class CSetupFault { none, tooLarge, lock, lockTimeout, region, refused };

// Mode 0: no lock, private region; 1: thread lock, private region; any other value:
// the named lock and the named region of `names`. A shared region is opened under
// the lock and formatted under it when this set-up made it, so no process attaches
// to a region that its creator has not formatted yet; its heap keeps the journal in
// the lock's shared word. A set-up that fails keeps what it made until it is
// destroyed (heap first, then region, then lock: the last user of a named object
// removes it) and says why in Failure(). A region larger than the format can hold
// (kMaxRegionSize) is refused before anything is made.
class CHeapSetup {
public:
    CHeapSetup(int mode, int32_t pages, const CHeapNames& names = {}, const CSharedOpening& opening = {});
    // A heap formatted over a region that the caller made (memory the caller owns, say),
    // with a thread lock or none.
    CHeapSetup(std::unique_ptr<CMemory> region, bool threadLock);
    // A heap in the file `path` of at least `bytes`, its lock and journal in the file's
    // header. The file's decision stays held (no other process opens the file) until
    // EndOpening, so that the caller's checks of a heap found see it alone.
    CHeapSetup(const std::string& path, uint64_t bytes, const CFileOpening& opening);
    // Heap first; then region and lock, the region first (the last user of a named object
    // removes it, the lock's last), except that a heap file's lock, whose record lives in
    // the region's mapping, goes before it.
    ~CHeapSetup();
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
    // True when the heap is kept until removed (always for a heap file).
    bool Kept() const { return kept; }
    // True when the heap existed and no other process had it open: its users all ended
    // (a kept heap, a heap file), so nobody saw how they left it.
    bool NoLiveUser() const { return noLiveUser; }
    // The heap file's region, null for any other.
    vornish::core::CFileMemory* File() const { return file; }
    // Lets other openers of a heap file in (see the constructor); nothing for others.
    void EndOpening();

private:
    void SetupPrivate(int mode, int32_t pages);
    void SetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening);
    // One attempt of SetupShared; false when the heap was removed while it was opened.
    bool TrySetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening);
    void Fail(CSetupFault why, std::string text, const CSysError& cause = {});

    // In the order of making, so that they go in the reverse one.
    std::unique_ptr<CLock> lock;
    std::unique_ptr<CMemory> memory;
    std::unique_ptr<CHeap> heap;
    std::string failure;
    CSetupFault fault = CSetupFault::none;
    CSysError sysError;
    bool created = false;
    bool kept = false;
    bool noLiveUser = false;
    vornish::core::CFileMemory* file = nullptr;  // memory, when it is a heap file
};

}  // namespace vornish::core
