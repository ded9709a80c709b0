// CHeap: one process's handle of a heap that lives inside one memory region.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "heap/BlockView.h"
#include "heap/HeapFormat.h"
#include "heap/SplayTrees.h"
#include "sys/Lock.h"
#include "sys/Memory.h"

namespace vornish::core {

// Result of CHeap::Check: the first fault found, or ok.
struct CHeapReport {
    bool ok = true;
    uint32_t faultOffset = 0;  // region offset where the first fault was seen
    std::string fault;         // what is wrong there; empty when ok
    uint32_t faults = 0;       // number of faults found (the walk stops early on a damaged region)
    uint32_t freeBlocks = 0;
    uint32_t usedBlocks = 0;
};

// The tree operations (Splay, InsertAtRoot, InsertByAddress, RemoveNode,
// InsertBySize, RemoveBySize) come from CSplayTrees over this heap's region.
class CClassicHeap;

class CHeap : private CSplayTrees {
    friend class CClassicHeap;  // its Release goes straight to FreeWith

public:
    // Attach to `memory`; format it first when `format` is set. The lock may be
    // null (no locking); the heap owns neither the region nor the lock. `journal` is
    // the word that the journal lives in (see Recover), null for a heap without one.
    CHeap(CMemory* memory, CLock* lock, bool format, std::atomic<uint32_t>* journal);

    // At least n + 1 usable payload bytes, or null (n <= 0, no room).
    void* Alloc(int32_t n);
    // Release a payload pointer from Alloc. Null, pointers outside the region and
    // pointers inside it that are not live payloads change nothing; the latter are
    // counted in rejectedFrees.
    void Free(void* p);
    // Free that says whether the release was taken: true for null and for a live
    // payload, false for a pointer outside the region or one that Free refuses (only
    // the latter count in rejectedFrees).
    bool Release(void* p);

    // At least n usable payload bytes at a multiple of `alignment` (a power of two up
    // to the page size), or null. An aligned block is a whole block: Free and
    // UsableSize take it like any other. The spare bytes before and after it are
    // split off and released.
    void* AllocAligned(uint32_t n, uint32_t alignment);
    // Runs for a cache in front of the heap. AllocRun takes one free block by best fit
    // and cuts it into up to `count` adjacent allocated blocks of `size` payload bytes
    // (a multiple of 8), their header offsets into blocks[] in address order; the last
    // may be larger (it takes a remainder too small to stay free). Each is a whole
    // block that Free takes like any other. Returns how many it cut: `count`, or 1
    // when no free block holds the whole run, 0 when the heap has no room at all.
    uint32_t AllocRun(uint32_t size, uint32_t count, uint32_t* blocks);
    // Releases allocated blocks (header offsets) under one hold of the lock: sorted by
    // address, each stretch of adjacent ones joined into one block and released as
    // Free does. Sorts blocks[] in place.
    void FreeRun(uint32_t* blocks, uint32_t count);

    // The payload bytes of the block at p, 0 when its header does not describe an
    // allocated block of this region (a cheap test: it does not search the indexes).
    uint32_t UsableSize(const void* p) const;
    // The size of the largest free block (the size tree's greatest key), without
    // splaying. Takes the lock.
    uint32_t LargestFreeBlock() const;
    // The number of blocks (walking their tiling) and of free blocks (the address
    // tree's nodes), bounded on a damaged region. Take the lock.
    uint32_t BlockCount() const;
    uint32_t FreeBlockCount() const;

    // "T=..,F=..,L=..,P=.." into buffer (at least 56 characters); returns buffer.
    char16_t* GetStatusText(char16_t* buffer);

    // Read-only integrity check: never splays, bounded on a damaged region.
    CHeapReport Check() const;

    // Crash safety. Every operation that changes the region marks the journal
    // before its first write and clears it after its last, all under the heap's
    // lock. A journal found marked when the lock is taken means that the last
    // holder died in the middle of an operation; the taker then calls Recover
    // before anything else. The journal word is shared by every process of the
    // region (a shared heap's set-up keeps it beside the lock's mutex); a private
    // heap has none, as no thread can die alone.
    //   0           nothing in progress
    //   kInProgress an operation is changing the region
    //   o >= 32     the same, and the block at offset o is to be free afterwards
    //   o | kWithPrevious  the same for the block that holds offset o, and, when a
    //               block starts at o, for the block before it too (a release that
    //               absorbs the free block at o: before the absorbing store both are
    //               to be free, after it the one that holds o)
    //   kRefused    a recovery failed: the heap hands out nothing any more
    static constexpr uint32_t kInProgress = 1;
    static constexpr uint32_t kRefused = 0xFFFFFFFFu;
    static constexpr uint32_t kWithPrevious = 2;  // block offsets are multiples of 8

    // Rebuilds both indexes, the chains and the counters from the blocks (their
    // tiling survives any interruption) and clears the journal; when the blocks do
    // not tile the region, or the rebuilt heap fails Check, marks the journal
    // kRefused instead. Returns whether the heap is usable. Takes the lock.
    bool Recover();
    // Under the lock: the recovery that the journal asks for, if any, now rather than
    // at the next operation. Returns whether the heap is usable.
    bool RecoverIfInterrupted() {
        CLocker locker(lock);
        return Usable();
    }
    bool Refused() const { return journal && journal->load(std::memory_order_relaxed) == kRefused; }

    unsigned char* OffsetToPtr(uint32_t o) const {
        return o >= kHeaderSize && o < memory->size ? memory->base + o : nullptr;
    }
    uint32_t PtrToOffset(const void* p) const {
        const auto* q = static_cast<const unsigned char*>(p);
        return q >= memory->base && q < memory->base + memory->size ? static_cast<uint32_t>(q - memory->base) : kNoOffset;
    }

    CMemory* memory;
    CLock* lock;
    HeapHeader* header;
    uint32_t rejectedFrees = 0;  // releases of pointers that were not live payloads (this process)
    uint32_t recoveries = 0;     // interrupted operations that this process found in the journal
    uint32_t rebuilds = 0;       // of those, the ones that left the heap inconsistent and were rebuilt
    std::atomic<uint32_t>* journal;  // see Recover; null for a heap without a journal

private:

    // Statistics walks over the trees; they read and never splay. The caller holds the lock.
    uint32_t CountNodes(const uint32_t* root) const;
    uint32_t CountLeftSpine(const uint32_t* p) const;
    uint32_t CountRightSpine(const uint32_t* p) const;
    uint32_t CountSizeIndex(uint32_t offset) const;
    mutable uint32_t countBudget = 0;  // nodes that the running count may still visit

    // With the lock held: cut the allocated block at `block` after `keep` payload bytes
    // (a multiple of 8, leaving at least 8 for the rest) into two allocated blocks,
    // and return the rest's payload. One store of the size publishes the cut.
    unsigned char* CutAllocated(uint32_t* block, uint32_t keep);

    // With the lock held: true when the heap may be used, after a recovery if the
    // journal asks for one.
    bool Usable() {
        if (!journal) return true;
        const uint32_t state = journal->load(std::memory_order_relaxed);
        return state == 0 || (state != kRefused && RecoverLocked());
    }
    bool RecoverLocked();  // a recovery only when Check finds the heap inconsistent
    bool Rebuild();
    // The journal's store stays behind every write before it (release) and, when it
    // marks an operation, before every write after it (the fence).
    void Mark(uint32_t state) {
        if (!journal) return;
        journal->store(state, std::memory_order_release);
        if (state != 0) std::atomic_signal_fence(std::memory_order_seq_cst);
    }

    // Alloc and Free after their tests that need no lock, with or without the
    // journal. A heap without one runs the copy that holds no journal code at all:
    // these are the heap's hot paths.
    template <bool kJournaled>
    void* AllocWith(uint32_t rounded);
    // kAnswer: whether the release was taken is returned (Release) or not (Free, whose
    // copy then returns nothing at all).
    template <bool kJournaled, bool kAnswer>
    std::conditional_t<kAnswer, bool, void> FreeWith(uint32_t payloadOff);

    // What the validation of a release found: the block and its size, the block
    // after it and whether that one is free, and the free block nearest below (it
    // absorbs the released block when it ends where that one starts).
    struct CRelease {
        uint32_t bOff = 0;
        uint32_t bSize = 0;
        uint32_t nextOff = 0;
        bool nextFree = false;
        uint32_t* prev = nullptr;  // address node of the free block nearest below, or null
        uint64_t prevEnd = 0;      // where that block ends
    };
    // With the lock held: whether payloadOff is a live payload that may be released,
    // and what its release joins. Splays the address tree (the release needs that splay).
    bool ValidateRelease(uint32_t payloadOff, CRelease& release);

    // kInProgress for the scope of one changing operation, or another state by Set;
    // without a journal it does nothing.
    template <bool kJournaled>
    class CJournalMark {
    public:
        explicit CJournalMark(CHeap& h) : heap(h) { Set(kInProgress); }
        ~CJournalMark() { Set(0); }
        void Set(uint32_t state) {
            if constexpr (kJournaled) heap.Mark(state);
        }
        CJournalMark(const CJournalMark&) = delete;
        CJournalMark& operator=(const CJournalMark&) = delete;

    private:
        CHeap& heap;
    };
};

}  // namespace vornish::core
