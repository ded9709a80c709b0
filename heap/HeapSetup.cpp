// CHeapSetup: the lock and the region of a mode, and the heap over them.
#include "heap/HeapSetup.h"

CHeapSetup::CHeapSetup(int mode, int32_t pages, const CHeapNames& names) {
    if (mode == 0 || mode == 1)
        SetupPrivate(mode, pages);
    else
        SetupShared(pages, names);
}

void CHeapSetup::SetupPrivate(int mode, int32_t pages) {
    created = true;
    if (mode == 1) lock = std::make_unique<CThreadLock>();
    auto region = std::make_unique<CVirtualMemory>();
    region->Create(pages);
    CVirtualMemory& made = *region;
    memory = std::move(region);
    if (!made.base) {
        failure = made.Error().Text();
        return;
    }
    // No thread dies alone, so a private heap keeps no journal.
    heap = std::make_unique<CHeap>(memory.get(), lock.get(), true, nullptr);
}

void CHeapSetup::SetupShared(int32_t pages, const CHeapNames& names) {
    auto processLock = std::make_unique<CProcessLock>(names.lock.c_str());
    CProcessLock& named = *processLock;
    lock = std::move(processLock);
    // A lock that locks nothing would let processes corrupt the shared heap.
    if (!named.IsValid()) {
        failure = "heap lock: " + named.Error().Text();
        return;
    }
    auto region = std::make_unique<CSharedMemory>();
    CSharedMemory& shared = *region;
    memory = std::move(region);
    // Held from before the region is opened until it is formatted, so no process can
    // attach to a region that its creator has not formatted yet. The heap's
    // constructor enters the lock again, which only nests.
    CLocker locker(lock.get());
    shared.Create(pages, names.region.c_str());
    if (!shared.base) {
        failure = "heap region: " + shared.Error().Text();
        return;
    }
    created = shared.created;
    // The journal lives in the lock's object, the heap in the region's. A region that
    // outlived its lock object (a process kept the region while every user of the lock
    // died, the last perhaps in the middle of an operation) lost its journal: check
    // it as after an interrupted operation. Whatever the journal asks for is done
    // here, before the set-up hands the heap out.
    if (named.Created() && !created) named.SharedWord()->store(CHeap::kInProgress, std::memory_order_relaxed);
    heap = std::make_unique<CHeap>(memory.get(), lock.get(), created, named.SharedWord());
    heap->RecoverIfInterrupted();
    // A heap that a crash left beyond repair hands out nothing; joining it would only
    // look like a working set-up.
    if (heap->Refused()) {
        failure = "heap region: refused since a crash left its blocks damaged";
        heap.reset();
    }
}
