// The allocation benchmark's pass through the heap (no lock) and through glibc, side by side.
//
// One pass: 50,000 steps; a step draws a slot index with rand() & (slots - 1),
// releases the slot's block if it holds one and allocates (index & 0x1FFF) + 1 bytes
// into it; the pass ends by releasing every block. At 8,192 slots this is exactly the
// program's benchmark pass; 1,024 and 65,536 slots change only how many blocks live.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "heap/Heap.h"

namespace {

constexpr int kSteps = 50000;

template <class Allocate, class Release>
void Pass(std::vector<void*>& slots, Allocate allocate, Release release) {
    const int mask = static_cast<int>(slots.size()) - 1;
    for (int step = 0; step < kSteps; ++step) {
        const int i = std::rand() & mask;
        if (slots[i]) release(slots[i]);
        slots[i] = allocate((i & 0x1FFF) + 1);
        if (!slots[i]) std::abort();
    }
    for (void*& p : slots) {
        if (p) release(p);
        p = nullptr;
    }
}

void PerStep(benchmark::State& state) {
    state.counters["step"] = benchmark::Counter(kSteps, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void HeapPass(benchmark::State& state) {
    std::vector<void*> slots(static_cast<size_t>(state.range(0)));
    CVirtualMemory memory;
    uint64_t room = 0;  // every slot full at once, each block with its header and rounding
    for (size_t i = 0; i < slots.size(); ++i) room += (i & 0x1FFF) + 1 + 40;
    memory.Create(static_cast<int32_t>(room / 4096 + 64));
    CHeap heap(&memory, nullptr, true, nullptr);
    std::srand(1);
    for (auto _ : state)
        Pass(slots, [&](int n) { return heap.Alloc(n); }, [&](void* p) { heap.Free(p); });
    PerStep(state);
}

void MallocPass(benchmark::State& state) {
    std::vector<void*> slots(static_cast<size_t>(state.range(0)));
    std::srand(1);
    for (auto _ : state)
        Pass(slots, [](int n) { return std::malloc(static_cast<size_t>(n)); }, [](void* p) { std::free(p); });
    PerStep(state);
}

}  // namespace

BENCHMARK(MallocPass)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(HeapPass)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
