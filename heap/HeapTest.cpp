// CHeapTest::Setup: the lock and the region of a mode, and the heap over them.
#include "heap/HeapTest.h"

// Set-ups all go through SetupWithNames, which mirrors the parts that setup owns in plain pointers
// and makes its heap the process's current one, null after a failure.
CHeap* g_pHeap = nullptr;

CHeap* CHeapTest::Setup(int mode, bool benchmark) {
    return SetupWithPages(mode, benchmark ? kBenchmarkPages : kDemonstrationPages);
}

CHeap* CHeapTest::SetupWithPages(int mode, int32_t pages) {
    // Refused before anything is made: the format cannot describe a larger region
    // (freeBytes would wrap), and a shared one would be sized for every later opener.
    if (pages > 0 && uint64_t{sys::PageSize()} * static_cast<uint64_t>(pages) > kMaxRegionSize) {
        failure = "heap region: " + std::to_string(pages) + " pages are more than the heap format can hold (2 GiB)";
        g_pHeap = nullptr;
        return nullptr;
    }
    if (mode == 0 || mode == 1) {
        if (mode == 1) lock = new CThreadLock;
        auto* region = new CVirtualMemory;
        memory = region;
        region->Create(pages);
        if (memory->base) heap = new CHeap(memory, lock, true);
        else failure = region->Error().Text();
    } else {
        auto* processLock = new CProcessLock(u"heap_test_lock");
        lock = processLock;
        // A lock that locks nothing would let processes corrupt the shared heap.
        if (!processLock->IsValid()) {
            failure = "heap lock: " + processLock->Error().Text();
        } else {
            auto* region = new CSharedMemory;
            memory = region;
            // Held from before the region is opened until it is formatted, so no process
            // can attach to a region that its creator has not formatted yet. The heap's
            // constructor enters the lock again, which only nests.
            processLock->Enter();
            region->Create(pages);
            if (memory->base) heap = new CHeap(memory, lock, region->created);
            else failure = "heap region: " + region->Error().Text();
            // A heap that a crash left beyond repair hands out nothing; joining it would
            // only look like a working set-up.
            if (heap && heap->Refused()) {
                failure = "heap region: refused since a crash left its blocks damaged";
                delete heap;
                heap = nullptr;
            }
            processLock->Leave();
        }
    }
    g_pHeap = heap;
    return heap;
}

void CHeapTest::Release() {
    if (g_pHeap == heap) g_pHeap = nullptr;
    delete heap;
    heap = nullptr;
    delete memory;
    memory = nullptr;
    delete lock;
    lock = nullptr;
}
