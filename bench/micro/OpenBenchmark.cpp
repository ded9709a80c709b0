// What opening a large library heap costs: making a 1 GiB shared heap or heap file, and
// the whole-heap check that an opener makes of a heap that no live process had open (or
// that options::verify asks for), by how many blocks the heap holds.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vornish/vornish.hpp"

namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;

std::string Namespace() { return "bench-open-" + std::to_string(::getpid()); }

vornish::options InOwnNamespace() {
    vornish::options opts;
    opts.object_namespace = Namespace();
    return opts;
}

// Makes (and at the end of the iteration removes) a 1 GiB heap: shared, or a file.
void BM_MakeGibibyteHeap(benchmark::State& state) {
    const bool file = state.range(0) != 0;
    const std::string path = "/tmp/vornish-bench-open-" + std::to_string(::getpid()) + ".heap";
    for (auto _ : state) {
        auto h = file ? vornish::shared_heap::open_or_create_file(path, kGiB)
                      : vornish::shared_heap::open_or_create("big", kGiB, InOwnNamespace());
        benchmark::DoNotOptimize(h.region_base());
        state.PauseTiming();
        h = {};
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    state.SetLabel(file ? "heap file in /tmp" : "shared heap");
}
BENCHMARK(BM_MakeGibibyteHeap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Opens, beside a live user, a 1 GiB heap whose blocks of `range(0)` bytes fill it, with
// the whole-heap check (range(1) = 1) or without: the difference is the check's cost per GiB.
void BM_OpenFullGibibyteHeap(benchmark::State& state) {
    const std::size_t blockBytes = static_cast<std::size_t>(state.range(0));
    vornish::options opts = InOwnNamespace();
    auto live = vornish::shared_heap::open_or_create("full", kGiB, opts);
    std::vector<void*> blocks;
    while (void* p = live.allocate(blockBytes)) blocks.push_back(p);
    for (std::size_t i = 0; i < blocks.size(); i += 2) live.deallocate(blocks[i]);  // half of them free
    opts.verify = state.range(1) != 0;
    for (auto _ : state) {
        auto h = vornish::shared_heap::open("full", opts);
        benchmark::DoNotOptimize(h.region_base());
    }
    state.counters["blocks"] = static_cast<double>(blocks.size());
    state.SetLabel(opts.verify ? "checked" : "not checked");
}
BENCHMARK(BM_OpenFullGibibyteHeap)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
