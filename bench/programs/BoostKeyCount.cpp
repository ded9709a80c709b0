// The string-keyed map of examples/keycount.cpp written with Boost.Interprocess: the
// same workers, keys, random sequences and checks, a boost::unordered_map of
// interprocess strings in a managed_shared_memory segment under an interprocess_mutex.
//
//   boost-keycount [PROCESSES [INCREMENTS [KEYS]]]   (8 processes, 100000 increments, 1000 keys)
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/functional/hash.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/unordered_map.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BoostSegment.h"
#include "ChildProcess.h"

namespace {

using Counts = boost::unordered_map<String, std::uint64_t, boost::hash<String>, std::equal_to<String>,
                                    Allocator<std::pair<const String, std::uint64_t>>>;

struct KeyCounts {
    explicit KeyCounts(Segment::segment_manager* segment) : counts(segment) {}

    bip::interprocess_mutex lock;
    bip::interprocess_condition changed;
    Counts counts;
    std::uint32_t workersReady = 0;
    std::uint32_t workersDone = 0;
    bool go = false;
};

std::vector<std::string> KeyNames(std::uint32_t keyCount) {
    std::vector<std::string> names;
    for (std::uint32_t k = 0; k < keyCount; ++k) names.push_back("customer/" + std::to_string(100000 + k));
    return names;
}

template <class Visit>
void ForEachIncrement(std::uint32_t worker, std::uint64_t increments, std::uint32_t keyCount, Visit visit) {
    std::mt19937 draw(worker + 1);
    std::uniform_int_distribution<std::uint32_t> key(0, keyCount - 1);
    for (std::uint64_t i = 0; i < increments; ++i) visit(key(draw));
}

struct CRemoveSegment {
    std::string name;
    ~CRemoveSegment() { bip::shared_memory_object::remove(name.c_str()); }
};

int Work(const std::string& segmentName, std::uint32_t worker, std::uint64_t increments, std::uint32_t keyCount) {
    Segment segment(bip::open_only, segmentName.c_str());
    auto* shared = segment.find<KeyCounts>("counts").first;
    if (!shared) return 1;
    const auto names = KeyNames(keyCount);
    {
        Lock lock(shared->lock);
        ++shared->workersReady;
        shared->changed.notify_all();
        if (!shared->changed.timed_wait(lock, Patience(), [&] { return shared->go; })) return 1;
    }
    ForEachIncrement(worker, increments, keyCount, [&](std::uint32_t k) {
        const String key(names[k].c_str(), segment.get_segment_manager());
        Lock lock(shared->lock);
        ++shared->counts[key];
    });
    Lock lock(shared->lock);
    ++shared->workersDone;
    shared->changed.notify_all();
    return 0;
}

int Run(std::uint32_t workerCount, std::uint64_t increments, std::uint32_t keyCount) {
    const std::string segmentName = "boost-keycount-" + std::to_string(getpid());
    CRemoveSegment remover{segmentName};
    Segment segment(bip::create_only, segmentName.c_str(), 64 << 20);
    auto* shared = segment.find_or_construct<KeyCounts>("counts")(segment.get_segment_manager());
    std::vector<CChildProcess> workers;
    for (std::uint32_t w = 0; w < workerCount; ++w)
        workers.emplace_back(std::vector<std::string>{"--work", segmentName, std::to_string(w), std::to_string(increments),
                                                      std::to_string(keyCount)},
                             false);

    bool ok = true;
    for (auto& worker : workers) ok = ok && worker.Started();
    std::chrono::steady_clock::time_point start, end;
    {
        Lock lock(shared->lock);
        ok = ok && shared->changed.timed_wait(lock, Patience(), [&] { return shared->workersReady == workerCount; });
        start = std::chrono::steady_clock::now();
        shared->go = true;
        shared->changed.notify_all();
        ok = ok && shared->changed.timed_wait(lock, Patience(), [&] { return shared->workersDone == workerCount; });
        end = std::chrono::steady_clock::now();
    }
    for (auto& worker : workers) ok = worker.Reap() == 0 && ok;

    std::vector<std::uint64_t> expected(keyCount, 0);
    for (std::uint32_t w = 0; w < workerCount; ++w)
        ForEachIncrement(w, increments, keyCount, [&](std::uint32_t k) { ++expected[k]; });
    const auto names = KeyNames(keyCount);
    std::uint64_t total = 0, wrong = 0;
    for (std::uint32_t k = 0; k < keyCount; ++k) {
        const auto found = shared->counts.find(String(names[k].c_str(), segment.get_segment_manager()));
        const std::uint64_t count = found == shared->counts.end() ? 0 : found->second;
        total += count;
        wrong += count != expected[k];
    }
    wrong += shared->counts.size() != static_cast<std::size_t>(
                 std::count_if(expected.begin(), expected.end(), [](std::uint64_t n) { return n > 0; }));
    segment.destroy<KeyCounts>("counts");
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    std::printf("%u processes, %llu increments each over %u keys in %.1f ms; total %llu, wrong counts %llu\n",
                workerCount, static_cast<unsigned long long>(increments), keyCount, ms,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(wrong));
    if (!ok || wrong != 0 || total != workerCount * increments) {
        std::fprintf(stderr, "boost-keycount: FAILED (a worker failed or timed out, or a count is wrong)\n");
        return 1;
    }
    std::printf("figures update_ms=%.2f increments=%llu\n", ms,
                static_cast<unsigned long long>(workerCount * increments));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 6 && std::strcmp(argv[1], "--work") == 0)
            return Work(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
        const long workers = argc > 1 ? std::atol(argv[1]) : 8;
        const long increments = argc > 2 ? std::atol(argv[2]) : 100000;
        const long keys = argc > 3 ? std::atol(argv[3]) : 1000;
        if (argc > 4 || workers <= 0 || workers > 64 || increments <= 0 || keys <= 0 || keys > 1000000) {
            std::fprintf(stderr, "usage: boost-keycount [PROCESSES [INCREMENTS [KEYS]]]\n");
            return 2;
        }
        return Run(static_cast<std::uint32_t>(workers), static_cast<std::uint64_t>(increments),
                   static_cast<std::uint32_t>(keys));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boost-keycount: %s\n", e.what());
        return 1;
    }
}
