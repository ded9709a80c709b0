// The benchmark's timed passes: random release-and-allocate steps through malloc or the heap.
#include <cstdio>
#include <cstdlib>

#include "bench/Allocators.h"
#include "bench/BenchmarkView.h"
#include "bench/StepPass.h"
#include "heap/HeapTest.h"
#include "sys/Platform.h"

namespace {
constexpr int kSteps = 50000;
constexpr int kRounds = 32;

int NextIndex() { return std::rand() & (CHeapTest::kBlockCount - 1); }
void ReportFailure(int32_t size) { std::printf("Failed %d\n", size); }
}  // namespace

uint32_t CHeapTest::TimePass(CHeap* h) {
    const uint32_t t0 = sys::GetTickCount();
    if (h) {
        bench::HeapAllocator allocator{h, heap};
        bench::RunSteps(blocks, kSteps, NextIndex, allocator, bytesInUse, ReportFailure);
    } else {
        bench::MallocAllocator allocator;
        bench::RunSteps(blocks, kSteps, NextIndex, allocator, bytesInUse, ReportFailure);
    }
    ReleaseAll(h);
    return sys::GetTickCount() - t0;
}

void CHeapTest::ReleaseAll(CHeap* h) {
    if (h) {
        bench::HeapAllocator allocator{h, heap};
        bench::ReleaseTable(blocks, allocator, bytesInUse);
    } else {
        bench::MallocAllocator allocator;
        bench::ReleaseTable(blocks, allocator, bytesInUse);
    }
}

uint32_t CHeapTest::Run(CBenchmarkView& view, uint32_t& mallocTotal, uint32_t& heapTotal) {
    for (int round = 0; round < kRounds; ++round) {
        view.ShowProgress();
        mallocTotal += TimePass(nullptr);
        heapTotal += TimePass(heap);
        view.ProcessPendingEvents();
    }
    return kRounds;
}
