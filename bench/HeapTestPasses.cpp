// The benchmark's timed passes: random release-and-allocate steps through malloc or the heap.
#include <cstdio>
#include <cstdlib>

#include "bench/BenchmarkView.h"
#include "heap/HeapTest.h"
#include "sys/Platform.h"

namespace {
constexpr int kSteps = 50000;
constexpr int kRounds = 32;
}  // namespace

uint32_t CHeapTest::TimePass(CHeap* h) {
    const uint32_t t0 = sys::GetTickCount();
    for (int step = 0; step < kSteps; ++step) {
        const int i = std::rand() & (kBlockCount - 1);
        const int32_t size = i + 1;
        if (blocks[i]) {
            if (h) h->Free(blocks[i]); else std::free(blocks[i]);
            bytesInUse -= size;
        }
        blocks[i] = static_cast<unsigned char*>(h ? heap->Alloc(size) : std::malloc(static_cast<size_t>(size)));
        if (blocks[i]) bytesInUse += size;
        else std::printf("Failed %d\n", size);
    }
    ReleaseAll(h);
    return sys::GetTickCount() - t0;
}

void CHeapTest::ReleaseAll(CHeap* h) {
    for (int i = 0; i < kBlockCount; ++i) {
        if (!blocks[i]) continue;
        if (h) h->Free(blocks[i]); else std::free(blocks[i]);
        bytesInUse -= i + 1;
        blocks[i] = nullptr;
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
