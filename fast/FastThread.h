// CFastThread: what one thread of this process keeps of the slabs it owns in one heap.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "fast/FastRegion.h"
#include "fast/SizeClasses.h"

namespace vornish::core::fast {

class CFastHeap;

// Bit i of a slab's bitmaps, for block i. The slab at `unit`; without it, the unit that
// the header names, which the heap wrote (Check holds it to the map).
inline std::atomic<uint64_t>* FreeBitsOf(CSlabHeader* s, uint64_t unit) {
    return reinterpret_cast<std::atomic<uint64_t>*>(reinterpret_cast<unsigned char*>(s) + FreeBitsAt(unit));
}
inline std::atomic<uint64_t>* FreeBitsOf(CSlabHeader* s) { return FreeBitsOf(s, s->unit); }
inline std::atomic<uint64_t>* RemoteBitsOf(CSlabHeader* s, uint64_t unit, uint32_t c) {
    return FreeBitsOf(s, unit) + kShapes[c].bitmapWords;
}
inline std::atomic<uint64_t>* RemoteBitsOf(CSlabHeader* s, uint32_t c) { return RemoteBitsOf(s, s->unit, c); }

// Spare slabs a thread keeps owning in each class beside the one it allocates from:
// its releases into them stay plain stores, and it turns to them without the heap
// lock; one process's refills through the shared lock bounded several processes. 32:
// a class of 8 KiB blocks needs 16 slabs for 512 live blocks, and blocks released by
// other processes come back late, so that 16 sent every refill of such classes
// through the lock (8 processes releasing each other's blocks: 24 M steps/s, now 40 M).
constexpr uint32_t kSpareSlabs = 32;

// Derived from the region: the slabs a thread owns in each class (their owner words
// name the thread's record) and where the thread's search for a free bit resumes. A
// process that dies loses nothing by losing this: its records are reclaimed.
struct CFastThread {
    // What the small path reads of a class: 32 bytes, so that the classes in use share
    // a few cache lines. Set by Use: bits, blocks and blockSize follow slab.
    struct CCurrent {
        CSlabHeader* slab = nullptr;            // the one it allocates from
        std::atomic<uint64_t>* bits = nullptr;  // slab's free bitmap
        unsigned char* blocks = nullptr;        // slab's block 0
        uint16_t word = 0;                      // no free bit below it in slab, as far as this thread knows; below its bitmap's words
        uint16_t blockSize = 0;
        // Blocks released into the spares since they were last looked at: the spares
        // (their headers, a unit apart) are looked at again only when the thread gave
        // them blocks or now and then for other threads' releases.
        uint32_t spareReleases = 0;

        void Use(CSlabHeader* s, uint32_t c) {
            slab = s;
            bits = s ? FreeBitsOf(s) : nullptr;
            word = 0;
            blocks = s ? reinterpret_cast<unsigned char*>(s) + kShapes[c].firstBlock : nullptr;
            blockSize = static_cast<uint16_t>(kShapes[c].blockSize);
        }
    };
    static_assert(kLargestSmall <= UINT16_MAX);
    static_assert(sizeof(CCurrent) == 32);
    // The spare slabs of a class, read on refills only.
    struct CSpares {
        uint32_t count = 0;
        uint32_t refillsUnlooked = 0;  // refills since the spares were last looked at
        uint32_t next = 0;             // where the next look at the spares starts
        CSlabHeader* slab[kSpareSlabs] = {};
    };
    uint32_t record = 0;      // index of the thread's record in the region
    uint32_t generation = 0;  // the fork generation that made it (a child's copy is not its own)
    std::atomic<CFastHeap*> heap{nullptr};  // null once the slabs went back
    std::mutex guard;  // the thread's end and the heap's destruction give the slabs back under it
    CCurrent current[kClassCount];
    CSpares spares[kClassCount];
};

// The heap that the calling thread used last (its id) and its state there.
inline thread_local uint64_t t_lastId = 0;
inline thread_local CFastThread* t_last = nullptr;

// What the blocks of a slab that FormatSlab writes are: free in a new slab; allocated
// in one whose header was overwritten, so that nothing that may be live is handed out.
enum class ESlabBlocks : bool { allFree, allAllocated };

// Writes the header of a slab of class c at `unit` and both its bitmaps: its blocks
// as `blocks` says, no remote bit set. Publishing the slab (its map entry) is the caller's.
inline void FormatSlab(CSlabHeader* s, uint32_t c, uint64_t unit, uint32_t owner, ESlabBlocks blocks) {
    const CSlabShape& shape = kShapes[c];
    s->owner.store(owner, std::memory_order_relaxed);
    s->sizeClass = c;
    s->blockSize = shape.blockSize;
    s->blockCount = shape.blockCount;
    s->firstBlock = shape.firstBlock;
    s->bitmapWords = shape.bitmapWords;
    s->spanUnits = shape.spanUnits;
    s->unit = unit;
    std::atomic<uint64_t>* free = FreeBitsOf(s, unit);
    std::atomic<uint64_t>* remote = RemoteBitsOf(s, unit, c);
    for (uint32_t w = 0; w < shape.bitmapWords; ++w) {
        const uint32_t left = shape.blockCount - w * 64;
        const uint64_t all = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
        free[w].store(blocks == ESlabBlocks::allFree ? all : 0, std::memory_order_relaxed);
        remote[w].store(0, std::memory_order_relaxed);
    }
}

// Free blocks of a slab, as far as its two bitmaps tell now.
// The remote bits are read with acquire: a slab that this count finds empty may go back
// to the units and be written by its next user, which must come after everything the
// remote releasers did to the slab (their reads of its header included).
inline uint32_t FreeCountOf(CSlabHeader* s, uint32_t c) {
    std::atomic<uint64_t>* free = FreeBitsOf(s);
    std::atomic<uint64_t>* remote = RemoteBitsOf(s, c);
    uint32_t n = 0;
    for (uint32_t w = 0; w < kShapes[c].bitmapWords; ++w)
        n += static_cast<uint32_t>(__builtin_popcountll(free[w].load(std::memory_order_relaxed) |
                                                        remote[w].load(std::memory_order_acquire)));
    return n;
}

}  // namespace vornish::core::fast
