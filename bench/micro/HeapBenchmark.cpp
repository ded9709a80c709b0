// The allocation benchmark's pass through the heap (no lock) and through glibc, side by
// side, through the library's interface against CHeap called directly, and through the
// heap with a thread lock with and without the per-thread cache.
//
// One pass: 50,000 steps; a step draws a slot index with rand() & (slots - 1),
// releases the slot's block if it holds one and allocates (index & 0x1FFF) + 1 bytes
// into it; the pass ends by releasing every block. At 8,192 slots this is exactly the
// program's benchmark pass; 1,024 and 65,536 slots change only how many blocks live.
// The Small passes allocate (index & 0xFF) + 1 bytes instead: small blocks, as most
// of a real program's are.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "heap/CachedHeap.h"
#include "heap/Heap.h"
#include "vornish/vornish.hpp"

namespace vornish::core {

namespace {

constexpr int kSteps = 50000;

template <int kSizeMask = 0x1FFF, class Allocate, class Release>
void Pass(std::vector<void*>& slots, Allocate allocate, Release release) {
    const int mask = static_cast<int>(slots.size()) - 1;
    for (int step = 0; step < kSteps; ++step) {
        const int i = std::rand() & mask;
        if (slots[i]) release(slots[i]);
        slots[i] = allocate((i & kSizeMask) + 1);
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

// Pages for every slot full at once, each block with its header and rounding.
uint64_t RoomPages(size_t slots) {
    uint64_t room = 0;
    for (size_t i = 0; i < slots; ++i) room += (i & 0x1FFF) + 1 + 40;
    return room / 4096 + 64;
}

// The pass through CHeap (HeapPass: without a lock; HeapPassLocked: with a thread
// lock), and the same through vornish::private_heap. allocate(n + 1) asks CHeap::Alloc
// for n, so that both make the same blocks: only the interface differs.
template <bool kLocked>
void HeapPass(benchmark::State& state) {
    std::vector<void*> slots(static_cast<size_t>(state.range(0)));
    CVirtualMemory memory;
    memory.Create(static_cast<int32_t>(RoomPages(slots.size())));
    CThreadLock lock;
    CHeap heap(&memory, kLocked ? &lock : nullptr, true, nullptr);
    std::srand(1);
    for (auto _ : state)
        Pass(slots, [&](int n) { return heap.Alloc(n); }, [&](void* p) { heap.Free(p); });
    PerStep(state);
}

template <bool kLocked>
void LibraryPass(benchmark::State& state) {
    std::vector<void*> slots(static_cast<size_t>(state.range(0)));
    vornish::options opts;
    opts.thread_safe = kLocked;
    opts.cached = false;  // the interface's own cost, against the same heap called directly
    vornish::private_heap heap(RoomPages(slots.size()) * 4096, opts);
    std::srand(1);
    for (auto _ : state)
        Pass(slots, [&](int n) { return heap.allocate(static_cast<size_t>(n) + 1); }, [&](void* p) { heap.deallocate(p); });
    PerStep(state);
}

void MallocPass(benchmark::State& state) {
    std::vector<void*> slots(static_cast<size_t>(state.range(0)));
    std::srand(1);
    for (auto _ : state)
        Pass(slots, [](int n) { return std::malloc(static_cast<size_t>(n)); }, [](void* p) { std::free(p); });
    PerStep(state);
}

// The heap with a thread lock (as a library's private heap), cached or not.
template <int kSizeMask, bool kCached>
void LockedPass(benchmark::State& state) {
    std::vector<void*> slots(static_cast<size_t>(state.range(0)));
    CVirtualMemory memory;
    // The cache keeps up to its bound allocated besides the live slots.
    const uint64_t cacheRoom = kCached ? CCachedHeap::kDefaultBound / 4096 : 0;
    memory.Create(static_cast<int32_t>(RoomPages(slots.size()) + cacheRoom));
    CThreadLock lock;
    CHeap heap(&memory, &lock, true, nullptr);
    CCachedHeap cached(heap);
    std::srand(1);
    for (auto _ : state) {
        if constexpr (kCached)
            Pass<kSizeMask>(slots, [&](int n) { return cached.Alloc(n); }, [&](void* p) { cached.Free(p); });
        else
            Pass<kSizeMask>(slots, [&](int n) { return heap.Alloc(n); }, [&](void* p) { heap.Free(p); });
    }
    PerStep(state);
}

void SmallMallocPass(benchmark::State& state) {
    std::vector<void*> slots(static_cast<size_t>(state.range(0)));
    std::srand(1);
    for (auto _ : state)
        Pass<0xFF>(slots, [](int n) { return std::malloc(static_cast<size_t>(n)); }, [](void* p) { std::free(p); });
    PerStep(state);
}

// Making (and removing) the benchmark's shared region of 10,000 pages, on huge pages
// or not: what the huge pages cost at creation.
void SharedRegionCreate(benchmark::State& state) {
    for (auto _ : state) {
        CSharedMemory region;
        region.hugePages = state.range(0) != 0;
        if (!region.Create(10000, "heap_bench_region_shm")) {
            state.SkipWithError(region.Error().Text().c_str());
            return;
        }
        benchmark::DoNotOptimize(region.base);
    }
}

}  // namespace

BENCHMARK(MallocPass)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(HeapPass<false>)->Name("HeapPass")->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryPass<false>)->Name("LibraryPass")->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(HeapPass<true>)->Name("HeapPassLocked")->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryPass<true>)->Name("LibraryPassLocked")->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(LockedPass<0x1FFF, true>)->Name("CachedPass")->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallMallocPass)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(LockedPass<0xFF, false>)->Name("SmallLockedPass")->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(LockedPass<0xFF, true>)->Name("SmallCachedPass")->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(SharedRegionCreate)->ArgName("huge")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}  // namespace vornish::core

BENCHMARK_MAIN();
