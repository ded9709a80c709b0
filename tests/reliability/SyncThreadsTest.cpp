// Threads of one process on a vornish::mutex and a vornish::condition: a queue that
// producers fill and consumers drain, every item taken exactly once. Built and run
// under ThreadSanitizer too, which checks that the mutex orders the plain data.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "vornish/vornish.hpp"

namespace {

// A bounded queue of item numbers, all plain data guarded by the mutex.
struct Queue {
    static constexpr int kSlots = 8;
    vornish::mutex lock;
    vornish::condition changed;
    int items[kSlots] = {};
    int head = 0;
    int tail = 0;
};

TEST(SyncThreads, ProducersAndConsumersPassEveryItemOnce) {
    vornish::private_heap heap(1 << 16);
    Queue& q = *heap.find_or_construct<Queue>("queue");
    constexpr int kProducers = 2;
    constexpr int kConsumers = 3;
    constexpr int kItems = 20000;  // per producer
    std::vector<int> seen(kProducers * kItems, 0);  // written by consumers under the lock
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                std::unique_lock<vornish::mutex> lock(q.lock);
                q.changed.wait(lock, [&] { return q.tail - q.head < Queue::kSlots; });
                q.items[q.tail++ % Queue::kSlots] = p * kItems + i;
                q.changed.notify_all();
            }
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            for (;;) {
                std::unique_lock<vornish::mutex> lock(q.lock);
                q.changed.wait(lock, [&] { return q.tail != q.head; });
                const int item = q.items[q.head++ % Queue::kSlots];
                q.changed.notify_all();
                if (item < 0) return;  // an end mark, one per consumer
                ++seen[item];
            }
        });
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    for (int c = 0; c < kConsumers; ++c) {
        std::unique_lock<vornish::mutex> lock(q.lock);
        q.changed.wait(lock, [&] { return q.tail - q.head < Queue::kSlots; });
        q.items[q.tail++ % Queue::kSlots] = -1;
        q.changed.notify_all();
    }
    for (int c = 0; c < kConsumers; ++c) threads[kProducers + c].join();
    for (int item = 0; item < kProducers * kItems; ++item) ASSERT_EQ(seen[item], 1) << "item " << item;
}

}  // namespace
