// CHeapSetup: the lock, the region and the heap of one mode, made in order and owned together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "heap/Heap.h"
#include "sys/Lock.h"
#include "sys/Memory.h"

// The names of a shared heap's objects (within the object namespace in force).
struct CHeapNames {
    std::u16string lock = u"heap_test_lock";
    std::string region = "heap_test_shm";
};

// Mode 0: no lock, private region; 1: thread lock, private region; any other value:
// the named lock and the named region of `names`. A shared region is opened under
// the lock and formatted under it when this set-up made it, so no process attaches
// to a region that its creator has not formatted yet; its heap keeps the journal in
// the lock's shared word. A set-up that fails keeps what it made until it is
// destroyed (heap first, then region, then lock: the last user of a named object
// removes it) and says why in Failure().
class CHeapSetup {
public:
    CHeapSetup(int mode, int32_t pages, const CHeapNames& names = {});
    CHeapSetup(const CHeapSetup&) = delete;
    CHeapSetup& operator=(const CHeapSetup&) = delete;

    CHeap* Heap() const { return heap.get(); }  // null when the set-up failed
    CLock* Lock() const { return lock.get(); }  // null in mode 0 and when none was made
    CMemory* Memory() const { return memory.get(); }
    const std::string& Failure() const { return failure; }
    // True when this set-up made (and formatted) the region, always for a private one.
    bool Created() const { return created; }

private:
    void SetupPrivate(int mode, int32_t pages);
    void SetupShared(int32_t pages, const CHeapNames& names);

    // In the order of making, so that they go in the reverse one.
    std::unique_ptr<CLock> lock;
    std::unique_ptr<CMemory> memory;
    std::unique_ptr<CHeap> heap;
    std::string failure;
    bool created = false;
};
