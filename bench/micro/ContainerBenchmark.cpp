// A container workload: insert, then erase, 1,000,000 random keys in a map<int, int>:
// vornish::map in a shared heap, boost::interprocess::map in a managed_shared_memory
// segment, and std::map with the default allocator. Both shared maps lock per
// allocation across processes, as their heaps do by default.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/map.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vornish/containers.hpp"
#include "vornish/vornish.hpp"

namespace vornish::core {

namespace {

constexpr int kKeys = 1000000;
constexpr size_t kRegionBytes = size_t{256} << 20;

struct Keys {
    std::vector<int> insert, erase;  // the same keys in two random orders
};

const Keys& TheKeys() {
    static const Keys keys = [] {
        std::mt19937 random(1);
        Keys k;
        k.insert.resize(kKeys);
        for (int& v : k.insert) v = static_cast<int>(random());
        k.erase = k.insert;
        std::shuffle(k.erase.begin(), k.erase.end(), random);
        return k;
    }();
    return keys;
}

template <class Map>
void InsertAndErase(Map& map, benchmark::State& state) {
    const Keys& keys = TheKeys();
    for (int k : keys.insert) map.emplace(k, k);
    for (int k : keys.erase) map.erase(k);
    if (!map.empty()) state.SkipWithError("the map is not empty after the erases");
}

void PerOperation(benchmark::State& state) {
    state.counters["op"] = benchmark::Counter(2.0 * kKeys, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

// With `cached`, the heap keeps a per-thread cache of released small blocks in front of
// its lock (the option that shared heaps leave off by default).
void VornishMap(benchmark::State& state, bool cached) {
    const std::string name = "bench-map-" + std::to_string(::getpid());
    vornish::options options;
    options.cached = cached;
    auto heap = vornish::shared_heap::open_or_create(name, kRegionBytes, options);
    using Map = vornish::map<int, int>;
    Map* map = heap.find_or_construct<Map>("map", heap);
    for (auto _ : state) InsertAndErase(*map, state);
    heap.destroy<Map>("map");
    PerOperation(state);
}

void BoostInterprocessMap(benchmark::State& state) {
    namespace bi = boost::interprocess;
    const std::string name = "vornish-bench-boost-map-" + std::to_string(::getpid());
    bi::shared_memory_object::remove(name.c_str());
    {
        bi::managed_shared_memory segment(bi::create_only, name.c_str(), kRegionBytes);
        using Allocator = bi::allocator<std::pair<const int, int>, bi::managed_shared_memory::segment_manager>;
        using Map = bi::map<int, int, std::less<int>, Allocator>;
        Map* map = segment.find_or_construct<Map>("map")(std::less<int>(), Allocator(segment.get_segment_manager()));
        for (auto _ : state) InsertAndErase(*map, state);
        segment.destroy<Map>("map");
    }
    bi::shared_memory_object::remove(name.c_str());
    PerOperation(state);
}

void StdMap(benchmark::State& state) {
    std::map<int, int> map;
    for (auto _ : state) InsertAndErase(map, state);
    PerOperation(state);
}

}  // namespace

BENCHMARK_CAPTURE(VornishMap, uncached, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(VornishMap, cached, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BoostInterprocessMap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StdMap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace vornish::core
