// Example: the README's first program. Run it twice at once (`twice & twice; wait`):
// the two share the counter, and the first waits (at most a minute) for the second.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vornish/containers.hpp>  // vector, map, string in a heap
#include <vornish/vornish.hpp>

int main() {  // run it twice at once: the two share the counter
    auto heap = vornish::shared_heap::open_or_create("counters", 1 << 20);
    auto* counters = heap.find_or_construct<vornish::map<int, long>>("by-key", heap);
    auto* changed = heap.find_or_construct<vornish::condition>("changed");
    std::unique_lock<vornish::heap> lock(heap);  // the heap's lock, across processes
    std::printf("counter 42 is %ld\n", ++(*counters)[42]);
    changed->notify_all();  // then wait until the other one has counted too
    return changed->wait_for(lock, std::chrono::minutes(1), [&] { return (*counters)[42] == 2; }) ? 0 : 1;
}
