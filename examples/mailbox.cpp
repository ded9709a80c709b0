// Example: a producer and a consumer passing messages through a named object.
//
//   mailbox produce COUNT     sends COUNT messages, then an empty one that ends them
//   mailbox consume           prints how many messages came and the last one
//
// The mailbox is a ring of region offsets; each message is a block of the heap that
// the producer fills and the consumer gives back. Offsets, not pointers, go through
// the ring: the two processes map the heap at different addresses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <vornish/vornish.hpp>

struct Mailbox {
    static constexpr std::uint32_t kSlots = 64;
    std::atomic<std::uint32_t> head{0};  // next slot to read; only the consumer moves it
    std::atomic<std::uint32_t> tail{0};  // next slot to write; only the producer moves it
    std::atomic<std::uint32_t> slots[kSlots] = {};
};

namespace {

// Polls until ready() holds; false after a minute.
template <class Ready>
bool WaitFor(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

int Produce(vornish::shared_heap& heap, Mailbox& box, long count) {
    for (long i = 0; i <= count; ++i) {
        const std::string text = i < count ? "message " + std::to_string(i) : "";
        char* block = nullptr;
        if (!WaitFor([&] { return (block = static_cast<char*>(heap.allocate(text.size() + 1))) != nullptr; })) return 1;
        std::memcpy(block, text.c_str(), text.size() + 1);
        const std::uint32_t t = box.tail.load(std::memory_order_relaxed);
        if (!WaitFor([&] { return t - box.head.load(std::memory_order_acquire) < Mailbox::kSlots; })) return 1;
        box.slots[t % Mailbox::kSlots].store(heap.offset_of(block), std::memory_order_relaxed);
        box.tail.store(t + 1, std::memory_order_release);
    }
    // Stay until everything was read, so that the heap outlives the messages in it.
    return WaitFor([&] { return box.head.load() == box.tail.load(); }) ? 0 : 1;
}

int Consume(vornish::shared_heap& heap, Mailbox& box) {
    long received = 0;
    std::string last;
    for (;;) {
        const std::uint32_t h = box.head.load(std::memory_order_relaxed);
        if (!WaitFor([&] { return box.tail.load(std::memory_order_acquire) != h; })) return 1;
        auto* text = static_cast<char*>(heap.pointer_at(box.slots[h % Mailbox::kSlots].load(std::memory_order_relaxed)));
        const bool end = text == nullptr || *text == '\0';
        if (!end) {
            ++received;
            last = text;
        }
        heap.deallocate(text);
        box.head.store(h + 1, std::memory_order_release);
        if (end) break;
    }
    std::printf("received %ld messages, the last \"%s\"\n", received, last.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (!((role == "produce" && argc == 3) || (role == "consume" && argc == 2))) {
        std::fprintf(stderr, "usage: mailbox produce COUNT | mailbox consume\n");
        return 2;
    }
    try {
        auto heap = vornish::shared_heap::open_or_create("example-mailbox", 1 << 20);
        Mailbox* box = heap.find_or_construct<Mailbox>("mailbox");
        if (!box) return 1;
        return role == "produce" ? Produce(heap, *box, std::atol(argv[2])) : Consume(heap, *box);
    } catch (const vornish::error& e) {
        std::fprintf(stderr, "mailbox %s: %s\n", role.c_str(), e.what());
        return 1;
    }
}
