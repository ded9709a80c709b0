// CThreadCache: one thread's stacks of released small blocks of one heap, one per size class.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "heap/CacheClasses.h"
#include "heap/HeapFormat.h"
#include "sys/AsymmetricFence.h"

namespace vornish::core {

class CCachedHeap;

// Blocks are kept as region offsets of their BlockHeader, by their class (see
// CacheClasses.h; a block's payload size is its class's size). Each class is a stack in one
// shared array; the newest block is on top and handed out first, the oldest at the
// bottom and given back first when the class or the whole cache overflows.
// Invariants: count[c] <= capacity[c]; bytes is the sum of BlockBytes(c) over every held
// block and stays <= bound. Every field but the guard is used only while the guard
// is held: by the owning thread on every operation, by another thread only to flush.
class CThreadCache {
public:
    static constexpr uint32_t kLargestSize = kLargestCachedSize;
    static constexpr uint32_t kClasses = kCacheClasses;

    // Each class holds at most an eighth of the bound (at least two blocks), so a
    // program that uses few sizes spreads the bound over a few of them.
    explicit CThreadCache(uint32_t boundBytes) : bound(boundBytes) {
        uint32_t total = 0;
        for (uint32_t c = 0; c < kClasses; ++c) {
            first[c] = total;
            const uint32_t blockBytes = BlockBytes(c);
            capacity[c] = static_cast<uint16_t>(std::clamp<uint32_t>(bound / 8 / blockBytes, 2, 1024));
            run[c] = 1;
            total += capacity[c];
        }
        slots.resize(total);
    }

    // Chosen on the replays: 32 let larson's steady state cut runs that it spilled
    // unused (5.9x glibc against 4.1x), 1,024 left jq's and CPython's growth without them.
    static constexpr uint32_t kGrowingMisses = 256;

    // A block with its header.
    static uint32_t BlockBytes(uint32_t c) { return kHeaderSize + kCacheClassSizes[c]; }

    // The owning thread's hold, on every operation: a store and a light fence, with no
    // atomic read-modify-write. It gives way to a thread that flushes the cache.
    void Lock() {
        while (!TryLock())
            while (flushing.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    // The same without waiting: false, and not held, while another thread flushes.
    bool TryLock() {
        busy.store(true, std::memory_order_relaxed);
        sys::LightFence();
        if (!flushing.load(std::memory_order_acquire)) [[likely]] return true;
        busy.store(false, std::memory_order_release);
        return false;
    }
    void Unlock() { busy.store(false, std::memory_order_release); }
    // Another thread's hold, to flush the cache or to look into it: one such thread at
    // a time; it waits until the owner is out of its hold.
    void LockFromOther() {
        while (flushing.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        sys::HeavyFence();
        while (busy.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    void UnlockFromOther() { flushing.store(false, std::memory_order_release); }

    // Whether class c may hold a block: the owning thread may ask without the guard,
    // since only the owner adds blocks; a false true is settled under the guard.
    bool MayHold(uint32_t c) const { return Count(c) != 0; }

    // The rest need the guard.
    uint32_t Pop(uint32_t c) {
        const uint32_t n = Count(c);
        if (n == 0) return 0;
        bytes -= BlockBytes(c);
        SetCount(c, n - 1);
        return slots[first[c] + n - 1];
    }
    // How many more blocks class c may take before it or the bound overflows.
    uint32_t Room(uint32_t c) const {
        return std::min<uint32_t>(capacity[c] - Count(c), (bound - bytes) / BlockBytes(c));
    }
    // The number of blocks that a miss of class c asks the heap for: twice the last
    // run's while the cache is growing, else one; halved when the class overflows. The
    // cache is growing when it has not passed its bound since the class's last run nor
    // in its last kGrowingMisses misses: a program that builds its data. In a steady
    // state of releases and allocations (the cache at its bound) a run's blocks would
    // only push out others before they are used.
    uint32_t NextRun(uint32_t c) {
        ++missesSinceOverflow;
        const bool growing = overflowsAtRun[c] == overflows && missesSinceOverflow >= kGrowingMisses;
        run[c] = static_cast<uint16_t>(growing ? std::min<uint32_t>(2 * run[c], capacity[c]) : 1);
        overflowsAtRun[c] = overflows;
        return run[c];
    }
    void ShortenRun(uint32_t c) { run[c] = static_cast<uint16_t>(std::max<uint32_t>(run[c] / 2, 1)); }

    // False, and nothing held, when the block does not fit the class or the bound.
    bool Push(uint32_t c, uint32_t block) {
        const uint32_t blockBytes = BlockBytes(c);
        const uint32_t n = Count(c);
        if (n == capacity[c] || bytes + blockBytes > bound) return false;
        slots[first[c] + n] = block;
        SetCount(c, n + 1);
        bytes += blockBytes;
        return true;
    }
    // Moves the oldest half of class c (at least one block), or the oldest quarter of
    // every class, into out. A quarter, since every class pays for a cache over its
    // bound: giving back half made CPython's replay 1.33x glibc malloc against 1.22x
    // and larson's 1.40x against 1.21x (an eighth gained nothing more).
    void TakeOldest(uint32_t c, std::vector<uint32_t>& out, uint32_t shift = 1) {
        ShortenRun(c);
        const uint32_t n = Count(c);
        const uint32_t k = (n + (1u << shift) - 1) >> shift;  // rounded up
        uint32_t* s = &slots[first[c]];
        out.insert(out.end(), s, s + k);
        std::copy(s + k, s + n, s);
        SetCount(c, n - k);
        bytes -= k * BlockBytes(c);
    }
    void TakeOldestOfEach(std::vector<uint32_t>& out) {
        ++overflows;
        missesSinceOverflow = 0;
        for (uint32_t c = 0; c < kClasses; ++c)
            if (Count(c) != 0) TakeOldest(c, out, 2);
    }
    void TakeAll(std::vector<uint32_t>& out) {
        for (uint32_t c = 0; c < kClasses; ++c) {
            out.insert(out.end(), &slots[first[c]], &slots[first[c]] + Count(c));
            SetCount(c, 0);
        }
        bytes = 0;
    }
    bool Holds(uint32_t c, uint32_t block) const {
        for (uint32_t i = 0; i < Count(c); ++i)
            if (slots[first[c] + i] == block) return true;
        return false;
    }

    const uint32_t bound;
    uint32_t bytes = 0;
    // The heap whose blocks these are; null once the heap or the thread has gone.
    std::atomic<CCachedHeap*> owner{nullptr};
    uint32_t generation = 0;  // the process's fork generation when these blocks were cached
    std::vector<uint32_t> spill;  // the owning thread's blocks on their way back to the heap

private:
    uint32_t Count(uint32_t c) const { return count[c].load(std::memory_order_relaxed); }
    void SetCount(uint32_t c, uint32_t n) { count[c].store(static_cast<uint16_t>(n), std::memory_order_relaxed); }

    // The guard: the owner holds it while `busy`, another thread while `flushing`. The
    // owner stores busy and then reads flushing, the other thread stores flushing and
    // then reads busy, with the asymmetric fences between: at most one gets in.
    std::atomic<bool> busy{false};
    std::atomic<bool> flushing{false};
    // Atomic only so that the owner may look without the guard (MayHold).
    std::atomic<uint16_t> count[kClasses] = {};
    uint16_t capacity[kClasses] = {};
    uint32_t first[kClasses] = {};
    uint16_t run[kClasses];  // the class's last run, see NextRun
    uint32_t overflows = 0;            // times that the whole cache passed its bound
    uint32_t missesSinceOverflow = 0;  // misses of every class since then
    uint32_t overflowsAtRun[kClasses] = {};  // overflows at the class's last run
    std::vector<uint32_t> slots;
};

}  // namespace vornish::core
