// CHeapSetup: the lock, the region and the heap of one opening, made in order and owned together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "format/FormatEntry.h"
#include "format/RegionHeap.h"
#include "heap/Heap.h"
#include "sys/FileMemory.h"
#include "sys/Lock.h"
#include "sys/Memory.h"

namespace vornish::core {

// The kinds of heap a set-up makes: the program's modes 0, 1 and 2.
enum class CHeapMode {
    unlocked,      // a private region, no lock: one thread at a time
    threadLocked,  // a private region under a thread lock
    shared,        // a named region under a named lock, shared by the user's processes
};

// The program's mode numbers: 0, 1, and any other value for the shared heap.
constexpr CHeapMode ProgramHeapMode(int mode) {
    return mode == 0 ? CHeapMode::unlocked : mode == 1 ? CHeapMode::threadLocked : CHeapMode::shared;
}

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

// What heap goes on the region.
struct CHeapChoice {
    CRegionFormat format = CRegionFormat::classic;
    uint32_t cacheBytes = 0;  // each thread's cache bound, 0 for none
    // Attach to an existing region as this format without asking what its header says,
    // as the program does (it trusts the heap that another instance formatted).
    bool trustHeader = false;
};

// Why a set-up failed, for callers that tell the causes apart.
enum class CSetupFault {
    none,
    tooLarge,        // more than the format can hold
    lock,            // the named lock could not be had (SysError says why)
    lockTimeout,     // the lock was not had within the wait limit
    region,          // the region could not be had (SysError says why)
    refused,         // a crash left the heap damaged beyond repair
    unknownFormat,   // the region is no heap of a format this build knows
    formatMismatch,  // the region is a heap of another format than the one asked for
    noMemory,        // no memory for the heap's own state in this process
};

// A shared region is opened under the lock and formatted under it when this set-up
// made it, so no process attaches to a region that its creator has not formatted
// yet; its heap may keep its journal in the lock's object. An existing region is
// recognised by its header (FormatRegistry.h) unless the choice trusts it, repaired
// after a crash (CRegionHeap::Recover) and refused when that fails. A set-up that
// fails keeps what it made until it is destroyed (heap first, then region, then lock:
// the last user of a named object removes it) and says why in Fault() and Failure().
// A region larger than the format can hold is refused before anything is made.
class CHeapSetup {
public:
    CHeapSetup(CHeapMode mode, int32_t pages, const CHeapNames& names = {}, const CSharedOpening& opening = {},
               const CHeapChoice& choice = {});
    // A heap formatted over a region that the caller made (memory the caller owns, say),
    // with a thread lock or none.
    CHeapSetup(std::unique_ptr<CMemory> region, bool threadLock, const CHeapChoice& choice = {});
    // A heap in the file `path` of at least `bytes`, its lock and journal in the file's
    // header. The file's decision stays held (no other process opens the file) until
    // EndOpening, so that the caller's checks of a heap found see it alone.
    CHeapSetup(const std::string& path, uint64_t bytes, const CFileOpening& opening, const CHeapChoice& choice = {});
    // Heap first; then region and lock, the region first (the last user of a named object
    // removes it, the lock's last), except that a heap file's lock, whose record lives in
    // the region's mapping, goes before it.
    ~CHeapSetup();
    CHeapSetup(const CHeapSetup&) = delete;
    CHeapSetup& operator=(const CHeapSetup&) = delete;

    // The heap through the format interface; null when the set-up failed.
    CRegionHeap* RegionHeap() const { return heap.get(); }
    // The classic heap; null when the set-up failed or made a heap of another format.
    CHeap* Heap() const { return classic; }
    CLock* Lock() const { return lock.get(); }  // null without a lock and when none was made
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
    CFileMemory* File() const { return file; }
    // Lets other openers of a heap file in (see the constructor); nothing for others.
    void EndOpening();

private:
    void SetupPrivate(CHeapMode mode, int32_t pages, const CHeapChoice& choice);
    void SetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening, const CHeapChoice& choice);
    // One attempt of SetupShared; false when the heap was removed while it was opened.
    bool TrySetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening, const CHeapChoice& choice);
    // Under the lock, over the region: the heap of this opening's choice.
    void MakeHeap(const CHeapParts& parts, const CHeapChoice& choice);
    void Hold(std::unique_ptr<CRegionHeap> made);
    void Fail(CSetupFault why, std::string text, const CSysError& cause = {});

    // In the order of making, so that they go in the reverse one.
    std::unique_ptr<CLock> lock;
    std::unique_ptr<CMemory> memory;
    std::unique_ptr<CRegionHeap> heap;
    CHeap* classic = nullptr;  // heap's classic heap, if it is one
    std::string failure;
    CSetupFault fault = CSetupFault::none;
    CSysError sysError;
    bool created = false;
    bool kept = false;
    bool noLiveUser = false;
    CFileMemory* file = nullptr;  // memory, when it is a heap file
};

}  // namespace vornish::core
