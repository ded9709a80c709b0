// A user's translation unit in C++17 that instantiates the locks, conditions, new
// containers and the pmr resource: their headers' templates compile there.
#include <chrono>
#include <memory_resource>
#include <mutex>
#include <vornish/containers.hpp>
#include <vornish/vornish.hpp>

int Cxx17SyncUserSum() {
    vornish::private_heap heap(1 << 16);
    auto& lock = *heap.find_or_construct<vornish::mutex>("lock");
    auto& changed = *heap.find_or_construct<vornish::condition>("changed");
    vornish::unordered_map<vornish::string, int> byName(heap);
    vornish::unordered_set<int> hashed(heap);
    vornish::deque<int> queue(heap);
    vornish::list<int> numbers(heap);
    vornish::set<int> ordered(heap);
    vornish::memory_resource resource(heap);
    std::pmr::vector<int> pmr(&resource);
    std::unique_lock<vornish::mutex> held(lock, std::chrono::seconds(1));
    for (int i = 1; i <= 4; ++i) {
        byName.emplace(vornish::string(std::to_string(i).c_str(), heap), i);
        hashed.insert(i);
        queue.push_front(i);
        numbers.push_back(i);
        ordered.insert(i);
        pmr.push_back(i);
    }
    changed.notify_all();
    const bool ready = changed.wait_for(held, std::chrono::milliseconds(1), [] { return true; });
    int sum = ready ? 0 : -1000;
    for (const auto& entry : byName) sum += entry.second;
    for (int i : hashed) sum += i;
    for (int i : queue) sum += i;
    for (int i : numbers) sum += i;
    for (int i : ordered) sum += i;
    for (int i : pmr) sum += i;
    return sum;  // 6 * 10
}
