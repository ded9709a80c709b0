// The named-object directory at 100 to 100,000 objects: what one create, find and
// destroy cost, and one find of the oldest name (the whole call holds the heap's lock,
// so its time is the lock's hold). Each benchmark makes its own shared heap in an
// object namespace of this process and removes it at its end.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vornish/vornish.hpp"

namespace vornish::core {

namespace {

constexpr size_t kRegionBytes = size_t{256} << 20;

struct Item {
    uint64_t value[2];
};

std::vector<std::string> Names(int64_t n) {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) names.push_back("object-" + std::to_string(i));
    return names;
}

vornish::shared_heap NewHeap(const char* what) {
    vornish::options options;
    options.object_namespace = "bench-dir-" + std::to_string(::getpid());
    return vornish::shared_heap::open_or_create(what, kRegionBytes, options);
}

void Fill(vornish::shared_heap& heap, const std::vector<std::string>& names) {
    for (const std::string& n : names) heap.find_or_construct<Item>(n);
}

void Empty(vornish::shared_heap& heap, const std::vector<std::string>& names) {
    for (const std::string& n : names) heap.destroy<Item>(n);
}

using Clock = std::chrono::steady_clock;

// Reports the manual time of an iteration, and ns per operation over the whole run.
struct PerOperation {
    benchmark::State& state;
    double seconds = 0;
    int64_t operations = 0;
    void Add(Clock::duration d, int64_t ops) {
        const double s = std::chrono::duration<double>(d).count();
        state.SetIterationTime(s);
        seconds += s;
        operations += ops;
    }
    ~PerOperation() { state.counters["ns/op"] = operations ? seconds * 1e9 / static_cast<double>(operations) : 0; }
};

// Making n objects in a heap that holds none.
void DirectoryCreate(benchmark::State& state) {
    const auto names = Names(state.range(0));
    auto heap = NewHeap("create");
    PerOperation per{state};
    for (auto _ : state) {
        const auto start = Clock::now();
        Fill(heap, names);
        per.Add(Clock::now() - start, state.range(0));
        Empty(heap, names);
    }
}

// The longest single create among n: the one that rebuilds the table holds the lock
// longest.
void DirectoryLongestCreate(benchmark::State& state) {
    const auto names = Names(state.range(0));
    auto heap = NewHeap("longest");
    double longest = 0;
    for (auto _ : state) {
        Clock::duration most{};
        for (const std::string& n : names) {
            const auto start = Clock::now();
            heap.find_or_construct<Item>(n);
            most = std::max(most, Clock::now() - start);
        }
        state.SetIterationTime(std::chrono::duration<double>(most).count());
        longest = std::max(longest, std::chrono::duration<double>(most).count());
        Empty(heap, names);
    }
    state.counters["longest_us"] = longest * 1e6;
}

// Finding names among n objects, in a random order.
void DirectoryFind(benchmark::State& state) {
    const auto names = Names(state.range(0));
    auto heap = NewHeap("find");
    Fill(heap, names);
    std::vector<size_t> order(names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    const size_t batch = std::min<size_t>(order.size(), 1000);
    PerOperation per{state};
    size_t next = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (size_t k = 0; k < batch; ++k, next = (next + 1) % order.size())
            benchmark::DoNotOptimize(heap.find<Item>(names[order[next]]));
        per.Add(Clock::now() - start, static_cast<int64_t>(batch));
    }
    Empty(heap, names);
}

// One find of the first name made among n objects: the lock's hold for it.
void DirectoryFindOldest(benchmark::State& state) {
    const auto names = Names(state.range(0));
    auto heap = NewHeap("oldest");
    Fill(heap, names);
    PerOperation per{state};
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(heap.find<Item>(names.front()));
        per.Add(Clock::now() - start, 1);
    }
    Empty(heap, names);
}

// Destroying all n objects, in a random order.
void DirectoryDestroy(benchmark::State& state) {
    auto names = Names(state.range(0));
    auto heap = NewHeap("destroy");
    std::shuffle(names.begin(), names.end(), std::mt19937(2));
    PerOperation per{state};
    for (auto _ : state) {
        Fill(heap, names);
        const auto start = Clock::now();
        Empty(heap, names);
        per.Add(Clock::now() - start, state.range(0));
    }
}

// The quadratic list of old needed about 17 s for 100,000 creates: one round at the sizes
// that take long.
void Sizes(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
    for (int64_t n : {100, 1000, 10000, 100000}) b->Arg(n);
}

void LongOnes(benchmark::internal::Benchmark* b) {
    Sizes(b);
    b->Iterations(3);
}

}  // namespace

BENCHMARK(DirectoryCreate)->Apply(LongOnes);
BENCHMARK(DirectoryLongestCreate)->Apply(LongOnes);
BENCHMARK(DirectoryFind)->Apply(Sizes);
BENCHMARK(DirectoryFindOldest)->Apply(Sizes);
BENCHMARK(DirectoryDestroy)->Apply(LongOnes);

}  // namespace vornish::core

BENCHMARK_MAIN();
