// Example: a map from string keys to counts that several processes update at once.
//
//   keycount [PROCESSES [INCREMENTS [KEYS]]]   (8 processes, 100000 increments, 1000 keys)
//
// The parent makes a shared heap with a vornish::unordered_map of vornish::string keys
// and a vornish::mutex beside it, starts the workers (copies of this program) and lets
// them go at once. Each worker adds 1 to INCREMENTS keys that it draws from KEYS with a
// random sequence of its own; the map starts empty, so the first increment of a key
// puts it in. Afterwards the parent replays every worker's sequence and checks each
// count. The last line gives the figures: `figures update_ms=... increments=...`.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <vornish/containers.hpp>
#include <vornish/vornish.hpp>

extern char** environ;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);  // then the others are taken as gone

struct KeyCounts {
    explicit KeyCounts(vornish::heap& heap) : counts(heap) {}

    vornish::mutex lock;  // guards everything below
    vornish::condition changed;  // a worker arrived or finished, or the start was given
    vornish::unordered_map<vornish::string, std::uint64_t> counts;
    std::uint32_t workersReady = 0;
    std::uint32_t workersDone = 0;
    bool go = false;
};

// Worker w's keys, in the order it counts them: the same in the worker and the checker.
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

int Work(const std::string& heapName, std::uint32_t worker, std::uint64_t increments, std::uint32_t keyCount) {
    auto heap = vornish::shared_heap::open(heapName);
    auto* shared = heap.find<KeyCounts>("counts");
    if (!shared) return 1;
    const auto names = KeyNames(keyCount);
    {
        std::unique_lock<vornish::mutex> lock(shared->lock);
        ++shared->workersReady;
        shared->changed.notify_all();
        if (!shared->changed.wait_for(lock, kPatience, [&] { return shared->go; })) return 1;
    }
    ForEachIncrement(worker, increments, keyCount, [&](std::uint32_t k) {
        const vornish::string key(names[k].c_str(), heap);
        std::lock_guard<vornish::mutex> lock(shared->lock);
        ++shared->counts[key];
    });
    std::lock_guard<vornish::mutex> lock(shared->lock);
    ++shared->workersDone;
    shared->changed.notify_all();
    return 0;
}

pid_t SpawnWorker(const std::string& heapName, std::uint32_t worker, std::uint64_t increments, std::uint32_t keys) {
    std::vector<std::string> args = {"/proc/self/exe", "--work", heapName, std::to_string(worker),
                                     std::to_string(increments), std::to_string(keys)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int Run(std::uint32_t workerCount, std::uint64_t increments, std::uint32_t keyCount) {
    const std::string heapName = "keycount-" + std::to_string(getpid());
    auto heap = vornish::shared_heap::open_or_create(heapName, 64 << 20);
    auto* shared = heap.find_or_construct<KeyCounts>("counts", heap);
    if (!shared) return 1;
    std::vector<pid_t> workers;
    for (std::uint32_t w = 0; w < workerCount; ++w)
        if (pid_t pid = SpawnWorker(heapName, w, increments, keyCount); pid > 0) workers.push_back(pid);

    bool ok = workers.size() == workerCount;
    std::chrono::steady_clock::time_point start, end;
    {
        std::unique_lock<vornish::mutex> lock(shared->lock);
        ok = ok && shared->changed.wait_for(lock, kPatience, [&] { return shared->workersReady == workerCount; });
        start = std::chrono::steady_clock::now();
        shared->go = true;
        shared->changed.notify_all();
        ok = ok && shared->changed.wait_for(lock, kPatience, [&] { return shared->workersDone == workerCount; });
        end = std::chrono::steady_clock::now();
    }
    for (pid_t pid : workers) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }

    // The counts every worker's sequence makes, against what the map holds.
    std::vector<std::uint64_t> expected(keyCount, 0);
    for (std::uint32_t w = 0; w < workerCount; ++w)
        ForEachIncrement(w, increments, keyCount, [&](std::uint32_t k) { ++expected[k]; });
    const auto names = KeyNames(keyCount);
    std::uint64_t total = 0, wrong = 0;
    for (std::uint32_t k = 0; k < keyCount; ++k) {
        const auto found = shared->counts.find(vornish::string(names[k].c_str(), heap));
        const std::uint64_t count = found == shared->counts.end() ? 0 : found->second;
        total += count;
        wrong += count != expected[k];
    }
    wrong += shared->counts.size() != static_cast<std::size_t>(
                 std::count_if(expected.begin(), expected.end(), [](std::uint64_t n) { return n > 0; }));
    heap.destroy<KeyCounts>("counts");
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    std::printf("%u processes, %llu increments each over %u keys in %.1f ms; total %llu, wrong counts %llu\n",
                workerCount, static_cast<unsigned long long>(increments), keyCount, ms,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(wrong));
    if (!ok || wrong != 0 || total != workerCount * increments) {
        std::fprintf(stderr, "keycount: FAILED (a worker failed or timed out, or a count is wrong)\n");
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
            std::fprintf(stderr, "usage: keycount [PROCESSES [INCREMENTS [KEYS]]]\n");
            return 2;
        }
        return Run(static_cast<std::uint32_t>(workers), static_cast<std::uint64_t>(increments),
                   static_cast<std::uint32_t>(keys));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keycount: %s\n", e.what());
        return 1;
    }
}
