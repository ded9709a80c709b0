// Example: a producer and a consumer passing messages through a named object.
//
//   mailbox produce COUNT     sends COUNT messages, then an empty one that ends them
//   mailbox consume           prints how many messages came and the last one
//
// The mailbox is a ring of region offsets under a vornish::mutex; each message is a
// block of the heap that the producer fills and the consumer gives back. Offsets, not
// pointers, go through the ring: the two processes map the heap at different
// addresses. A side that finds the ring empty (or full) waits on a vornish::condition
// until the other side changes it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <vornish/vornish.hpp>

struct Mailbox {
    static constexpr std::uint32_t kSlots = 64;
    vornish::mutex lock;            // guards everything below
    vornish::condition changed;     // a message was put in or taken out
    std::uint32_t head = 0;         // next slot to read
    std::uint32_t tail = 0;         // next slot to write
    std::uint64_t slots[kSlots] = {};
};

namespace {

// Every wait gives up after a minute: the other side is gone.
constexpr auto kPatience = std::chrono::seconds(60);

int Produce(vornish::shared_heap& heap, Mailbox& box, long count) {
    std::unique_lock<vornish::mutex> lock(box.lock);
    for (long i = 0; i <= count; ++i) {
        const std::string text = i < count ? "message " + std::to_string(i) : "";
        char* block = nullptr;
        // A full heap or a full ring waits for the consumer to give a message back.
        const auto room = [&] {
            return box.tail - box.head < Mailbox::kSlots &&
                   (block = static_cast<char*>(heap.allocate(text.size() + 1))) != nullptr;
        };
        if (!box.changed.wait_for(lock, kPatience, room)) return 1;
        std::memcpy(block, text.c_str(), text.size() + 1);
        box.slots[box.tail % Mailbox::kSlots] = heap.offset_of(block);
        ++box.tail;
        box.changed.notify_all();
    }
    // Stay until everything was read, so that the heap outlives the messages in it.
    return box.changed.wait_for(lock, kPatience, [&] { return box.head == box.tail; }) ? 0 : 1;
}

int Consume(vornish::shared_heap& heap, Mailbox& box) {
    long received = 0;
    std::string last;
    std::unique_lock<vornish::mutex> lock(box.lock);
    for (;;) {
        if (!box.changed.wait_for(lock, kPatience, [&] { return box.head != box.tail; })) return 1;
        auto* text = static_cast<char*>(heap.pointer_at(box.slots[box.head % Mailbox::kSlots]));
        const bool end = text == nullptr || *text == '\0';
        if (!end) {
            ++received;
            last = text;
        }
        heap.deallocate(text);
        ++box.head;
        box.changed.notify_all();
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
