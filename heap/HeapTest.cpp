// CHeapTest::Setup: the lock and the region of a mode, and the heap over them.
#include "heap/HeapTest.h"

CHeap* g_pHeap = nullptr;

CHeap* CHeapTest::Setup(int mode, bool benchmark) {
    const int32_t pages = benchmark ? kBenchmarkPages : kDemonstrationPages;
    if (mode == 0 || mode == 1) {
        if (mode == 1) lock = new CThreadLock;
        auto* region = new CVirtualMemory;
        memory = region;
        region->Create(pages);
        if (memory->base) heap = new CHeap(memory, lock, true);
        else failure = region->Error().Text();
    } else {
        failure = "named region not available yet";
    }
    g_pHeap = heap;
    return heap;
}
