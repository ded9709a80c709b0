// CHeapTest: the program's heap context (lock, region, heap), its set-up by mode and
// the dialog benchmark's record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "heap/CurrentHeap.h"
#include "heap/Heap.h"
#include "setup/HeapSetup.h"
#include "sys/Platform.h"

namespace vornish::core {

class CBenchmarkView;

// The shape of one benchmark run. The program always runs the full run; tests
// shorten it and fake the clock to see a wrap of the tick counter.
struct CBenchmarkPlan {
    int32_t rounds = 32;
    int32_t steps = 50000;                        // release-and-allocate steps per pass
    uint32_t (*tickCount)() = sys::GetTickCount;  // milliseconds, wrapping at 2^32
};

class CHeapTest {
public:
    static constexpr int kBlockCount = 8192;
    static constexpr int32_t kBenchmarkPages = 10000;
    static constexpr int32_t kDemonstrationPages = 3000;

    // Mode 0: no lock, private region; 1: thread lock, private region; any other
    // value: the named mutex "heap_test_lock" and the named region "heap_test_shm".
    // Returns the heap, or null with the cause in failure.
    CHeap* Setup(int mode, bool benchmark);
    // The same with a region of `pages` pages (the benchmark tool sizes it from its table).
    CHeap* SetupWithPages(int mode, int32_t pages);
    // The same with other names for the shared heap's objects.
    CHeap* SetupWithNames(int mode, int32_t pages, const CHeapNames& names);

    // The benchmark's passes (defined in bench/).
    uint32_t TimePass(CHeap* h);
    void ReleaseAll(CHeap* h);

    // Deletes the heap record, the region object and the lock, also those of a set-up
    // that failed half-way (the last user of a named object removes it), and clears them.
    void Release();
    uint32_t Run(CBenchmarkView& view, uint32_t& mallocTotal, uint32_t& heapTotal);

    // The parts of `setup`, which owns them; null without one. The program's code reads
    // them by these names; the set-up stays their one owner.
    CHeap* heap = nullptr;
    CLock* lock = nullptr;
    CMemory* memory = nullptr;
    int32_t bytesInUse = 0;
    unsigned char* blocks[kBlockCount] = {};
    std::string failure;  // why Setup returned null
    CBenchmarkPlan plan;
    std::unique_ptr<CHeapSetup> setup;
};

}  // namespace vornish::core
