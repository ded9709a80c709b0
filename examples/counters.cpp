// Example: processes that share a map of counters by name and all update it.
//
//   counters WHO ROUNDS PEERS    (start PEERS of them at once, each with its own WHO)
//
// Each adds 1 to "total" and to its own counter ROUNDS times, then waits until all
// PEERS are done (so the heap, which lives while a process has it open, is shared by
// all of them) and prints every counter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <vornish/containers.hpp>
#include <vornish/vornish.hpp>

using Counters = vornish::map<vornish::string, unsigned long>;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: counters WHO ROUNDS PEERS\n");
        return 2;
    }
    const std::string who = argv[1];
    const long rounds = std::atol(argv[2]);
    const unsigned long peers = std::strtoul(argv[3], nullptr, 10);
    try {
        auto heap = vornish::shared_heap::open_or_create("example-counters", 1 << 20);
        Counters* counters = heap.find_or_construct<Counters>("counters", heap);
        const auto add = [&](const std::string& key) { ++(*counters)[vornish::string(key.c_str(), heap)]; };
        for (long i = 0; i < rounds; ++i) {
            std::lock_guard<vornish::heap> guard(heap);  // the map changes as one step
            add("total");
            add(who);
        }
        {
            std::lock_guard<vornish::heap> guard(heap);
            add("done");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                std::lock_guard<vornish::heap> guard(heap);
                if ((*counters)[vornish::string("done", heap)] >= peers) break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "%s: the other processes did not finish\n", who.c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<vornish::heap> guard(heap);
        for (const auto& [key, value] : *counters) std::printf("%s %s=%lu\n", who.c_str(), key.c_str(), value);
    } catch (const vornish::error& e) {
        std::fprintf(stderr, "%s: %s\n", who.c_str(), e.what());
        return 1;
    }
    return 0;
}
