// Example: the README's first program. Run it twice at once (`twice & twice; wait`):
// each adds 1 to a counter in a heap that the two share, and waits until both did.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vornish/containers.hpp>  // vector, map, string, ... over Boost.Container
#include <vornish/vornish.hpp>

using Counters = vornish::map<int, long>;

int main() {
    auto heap = vornish::shared_heap::open_or_create("counters", 1 << 20);  // throws vornish::error
    auto* counters = heap.find_or_construct<Counters>("by-key", heap);
    auto* changed = heap.find_or_construct<vornish::condition>("changed");
    std::unique_lock<vornish::heap> lock(heap);  // the heap's lock, across processes
    long n = ++(*counters)[42];
    changed->notify_all();
    std::printf("%s the heap; counter 42 is %ld\n", heap.created() ? "created" : "attached to", n);
    // The heap lives while a process has it open: the first waits for the second.
    if (!changed->wait_for(lock, std::chrono::seconds(60), [&] { return (*counters)[42] == 2; })) return 1;
    std::printf("both ran: counter 42 is 2\n");
}
