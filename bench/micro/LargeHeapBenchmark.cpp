// What making a fast heap far beyond 4 GiB costs: 64 GiB and 1 TiB, private, shared by
// name and in a heap file, with the resident memory that the making and a first small
// block take (both regions are reserved sparse).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "vornish/vornish.hpp"

namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;

// This process's resident bytes, its shared-memory pages included.
double ResidentBytes() {
    unsigned long total = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    const int got = std::fscanf(f, "%lu %lu", &total, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) : 0;
}

// range(0): 0 private, 1 shared, 2 heap file in /tmp; range(1): the size in GiB.
void BM_MakeLargeFastHeap(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::size_t bytes = static_cast<std::size_t>(state.range(1)) * kGiB;
    const std::string path = "/tmp/vornish-bench-large-" + std::to_string(::getpid()) + ".heap";
    vornish::options opts;
    opts.object_namespace = "bench-large-" + std::to_string(::getpid());
    double resident = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = ResidentBytes();
        state.ResumeTiming();
        vornish::private_heap privateHeap;
        vornish::shared_heap sharedHeap;
        if (kind == 0) privateHeap = vornish::private_heap(bytes, opts);
        if (kind == 1) sharedHeap = vornish::shared_heap::open_or_create("large", bytes, opts);
        if (kind == 2) sharedHeap = vornish::shared_heap::open_or_create_file(path, bytes, opts);
        state.PauseTiming();
        vornish::heap& h = kind == 0 ? static_cast<vornish::heap&>(privateHeap) : sharedHeap;
        benchmark::DoNotOptimize(h.allocate(64));
        resident = ResidentBytes() - before;
        privateHeap = {};
        sharedHeap = {};
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    state.counters["resident_MiB"] = resident / (1 << 20);
    state.SetLabel(kind == 0 ? "private" : kind == 1 ? "shared" : "heap file in /tmp");
}
BENCHMARK(BM_MakeLargeFastHeap)
    ->ArgsProduct({{0, 1, 2}, {64, 1024}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
