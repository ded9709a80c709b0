// A ring of blocks on their way to the worker that releases them: one producer,
// one consumer, in memory that both processes (or threads) map.
//
// The producer writes a batch of entries, then publishes them by one store of
// `tail`; the consumer reads entries up to the tail it loaded, then gives them back
// by one store of `head`. Batches keep the two ends off each other's cache lines
// on most steps, as allocators batch their remote releases. Entries are handles (a region offset, or an address for workers
// of one process), never pointers that only one process can read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vornish::core::bench {

class CReleaseRing {
public:
    static constexpr uint64_t kEntries = 4096;  // a power of two

    // Publishes all of `handles` with one store, or none when they do not fit; the
    // producer then releases what comes to it meanwhile and tries again.
    bool PushAll(std::span<const uint64_t> handles) {
        const uint64_t t = tail.load(std::memory_order_relaxed);
        if (kEntries - (t - head.load(std::memory_order_acquire)) < handles.size()) return false;
        for (size_t k = 0; k < handles.size(); ++k) entries[(t + k) & (kEntries - 1)] = handles[k];
        tail.store(t + handles.size(), std::memory_order_release);
        return true;
    }

    // Hands every entry published so far to `take`, in order.
    template <class Take>
    void PopAll(Take&& take) {
        const uint64_t h = head.load(std::memory_order_relaxed);
        const uint64_t t = tail.load(std::memory_order_acquire);
        for (uint64_t k = h; k != t; ++k) take(entries[k & (kEntries - 1)]);
        if (t != h) head.store(t, std::memory_order_release);
    }

    // The producer's last word: nothing more comes after what it published.
    void CloseProducer() { producerDone.store(true, std::memory_order_release); }
    // True once the producer closed and the consumer took everything.
    bool Finished() const {
        return producerDone.load(std::memory_order_acquire) &&
               head.load(std::memory_order_relaxed) == tail.load(std::memory_order_acquire);
    }

private:
    alignas(64) std::atomic<uint64_t> head{0};  // the consumer's
    alignas(64) std::atomic<uint64_t> tail{0};  // the producer's
    alignas(64) std::atomic<bool> producerDone{false};
    alignas(64) uint64_t entries[kEntries];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the ring works between processes without a lock");

}  // namespace vornish::core::bench
