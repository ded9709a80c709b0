// A program that the tests of the library's locks, conditions and containers start: it
// opens the shared heap NAME (made by the test) and does as its command says, printing
// a line at each step.
//   count NAME N         after "go": N entries into the CountedSection "section"; "done"
//   churn NAME           enters the CountedSection "section" for ever (repairing it
//                        after a holder that died: owner_died); "started"
//   hold NAME            locks the mutex of Signal "signal", "holding"; after "unlock"
//                        unlocks, "unlocked"; ends at end of input
//   lock NAME            locks it, "locked owner_died=<0|1>", unlocks
//   wait NAME FORM       "waiting" with the lock held, then waits for the flag:
//                        FORM pred (wait with a predicate), plain (wait in a loop),
//                        heap (wait with a predicate under the heap's lock, on the
//                        condition "heap-changed" and the word "heap-flag");
//                        "woken flag=<f> owner_died=<0|1>"
//   change-and-die NAME WHEN   sets the flag without notifying and kills itself,
//                        WHEN after-unlock or holding (the lock)
//   containers NAME      checks and updates the containers the test made; "checked ..."
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <numeric>
#include <string>

#include "tests/lib/SyncContainers.h"
#include "tests/lib/SyncObjects.h"
#include "vornish/vornish.hpp"

namespace {

template <class T>
T& Named(vornish::shared_heap& h, const char* name) {
    T* object = h.find<T>(name);
    if (!object) {
        std::cout << "no " << name << std::endl;
        std::exit(3);
    }
    return *object;
}

int Count(vornish::shared_heap& h, long rounds) {
    CountedSection& s = Named<CountedSection>(h, "section");
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") return 2;
    for (long i = 0; i < rounds; ++i) s.Enter();
    std::cout << "done" << std::endl;
    return 0;
}

int Churn(vornish::shared_heap& h) {
    CountedSection& s = Named<CountedSection>(h, "section");
    std::cout << "started" << std::endl;
    for (;;) {
        std::lock_guard<vornish::mutex> guard(s.lock);
        if (s.lock.owner_died()) {
            s.inside = 0;  // the dead holder's entry, not an overlap
            ++s.takeovers;
            s.lock.mark_consistent();
        }
        if (s.inside != 0) ++s.overlaps;
        s.inside = 1;
        // Work inside, so that most kills find the process holding the mutex or waiting.
        for (int work = 0; work < 2000; ++work) asm volatile("" ::: "memory");
        s.count = s.count + 1;
        s.inside = 0;
    }
}

int Hold(vornish::shared_heap& h) {
    Signal& s = Named<Signal>(h, "signal");
    s.lock.lock();
    std::cout << "holding" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "unlock") {
            s.lock.unlock();
            std::cout << "unlocked" << std::endl;
        }
    }
    return 0;
}

int Lock(vornish::shared_heap& h) {
    Signal& s = Named<Signal>(h, "signal");
    std::lock_guard<vornish::mutex> guard(s.lock);
    std::cout << "locked owner_died=" << s.lock.owner_died() << std::endl;
    return 0;
}

int Wait(vornish::shared_heap& h, const std::string& form) {
    Signal& s = Named<Signal>(h, "signal");
    if (form == "heap") {
        auto& changed = Named<vornish::condition>(h, "heap-changed");
        auto& flag = Named<std::uint32_t>(h, "heap-flag");
        std::unique_lock<vornish::heap> lock(h);
        std::cout << "waiting" << std::endl;
        changed.wait(lock, [&] { return flag != 0; });
        std::cout << "woken flag=" << flag << " owner_died=0" << std::endl;
        return 0;
    }
    std::unique_lock<vornish::mutex> lock(s.lock);
    std::cout << "waiting" << std::endl;
    if (form == "pred") {
        s.changed.wait(lock, [&] { return s.flag != 0; });
    } else {
        while (s.flag == 0) s.changed.wait(lock);
    }
    std::cout << "woken flag=" << s.flag << " owner_died=" << s.lock.owner_died() << std::endl;
    return 0;
}

int ChangeAndDie(vornish::shared_heap& h, const std::string& when) {
    Signal& s = Named<Signal>(h, "signal");
    s.lock.lock();
    s.flag = 7;
    if (when == "after-unlock") s.lock.unlock();
    ::raise(SIGKILL);
    return 1;
}

int Containers(vornish::shared_heap& h) {
    SharedContainers c = FindContainers(h);
    std::lock_guard<vornish::heap> guard(h);
    const long mapSum = std::accumulate(c.byName->begin(), c.byName->end(), 0L,
                                        [](long sum, const auto& entry) { return sum + entry.second; });
    const long setSum = std::accumulate(c.hashed->begin(), c.hashed->end(), 0L);
    const long dequeSum = std::accumulate(c.queue->begin(), c.queue->end(), 0L);
    std::string words;
    for (const auto& w : *c.words) words += std::string(w.c_str()) + ",";
    const long orderedSum = std::accumulate(c.ordered->begin(), c.ordered->end(), 0L);
    std::cout << "checked map=" << mapSum << " hashed=" << setSum << " deque=" << dequeSum << " words=" << words
              << " ordered=" << orderedSum << std::endl;
    UpdateContainers(h, c);
    std::cout << "updated" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (argc >= 3) {
            auto h = vornish::shared_heap::open(argv[2]);
            if (command == "count" && argc == 4) return Count(h, std::atol(argv[3]));
            if (command == "churn" && argc == 3) return Churn(h);
            if (command == "hold" && argc == 3) return Hold(h);
            if (command == "lock" && argc == 3) return Lock(h);
            if (command == "wait" && argc == 4) return Wait(h, argv[3]);
            if (command == "change-and-die" && argc == 4) return ChangeAndDie(h, argv[3]);
            if (command == "containers" && argc == 3) return Containers(h);
        }
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: vornish-sync-helper count|churn|hold|lock|wait|change-and-die|containers NAME ...\n";
    return 2;
}
