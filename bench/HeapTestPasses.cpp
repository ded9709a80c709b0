// The benchmark's timed passes: random release-and-allocate steps through malloc or the heap.
#include <cstdio>
#include <cstdlib>

#include "bench/Allocators.h"
#include "bench/BenchmarkView.h"
#include "bench/StepPass.h"
#include "setup/ProgramHeapContext.h"

namespace vornish::core {

namespace {
// Times random release-and-allocate steps through malloc and through the heap in turn. Run makes
// two TimePass calls a round, where a null argument selects malloc. Both kinds of pass share the
// table and bytesInUse, so each must empty the table before the other starts, or a block would go
// back to the wrong allocator. The index mask needs kBlockCount to be a power of two.
int NextIndex() { return std::rand() & (CHeapTest::kBlockCount - 1); }
void ReportFailure(int32_t size) { std::printf("Failed %d\n", size); }
}  // namespace

uint32_t CHeapTest::TimePass(CHeap* h) {
    const uint32_t t0 = plan.tickCount();
    if (h) {
        bench::HeapAllocator allocator{h, heap};
        bench::RunSteps(blocks, plan.steps, NextIndex, allocator, bytesInUse, ReportFailure);
    } else {
        bench::MallocAllocator allocator;
        bench::RunSteps(blocks, plan.steps, NextIndex, allocator, bytesInUse, ReportFailure);
    }
    ReleaseAll(h);
    // The final release counts in the time. Unsigned subtraction survives one wrap of the counter:
    // from 0xFFFFFFF0 to 0x10 gives 32.
    return plan.tickCount() - t0;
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
    for (int round = 0; round < plan.rounds; ++round) {
        view.ShowProgress();
        mallocTotal += TimePass(nullptr);
        heapTotal += TimePass(heap);
        view.ProcessPendingEvents();
    }
    return static_cast<uint32_t>(plan.rounds);
}

}  // namespace vornish::core
