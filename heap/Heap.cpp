// CHeap: attach and format, allocation and release, the statistics line.
#include "heap/Heap.h"

#include <sys/mman.h>

#include "heap/WideDecimal.h"

namespace {
constexpr uint32_t kMinSplit = 8;  // the smallest free block that a split leaves

// The counters change with 32-bit wrap-around, so that counters that a damaged
// region holds cannot make the arithmetic undefined.
void Add(int32_t& counter, int32_t change) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(change));
}
}  // namespace

CHeap::CHeap(CMemory* m, CLock* l, bool format, std::atomic<uint32_t>* journalWord)
    : CSplayTrees(m->base, m->size), memory(m), lock(l), header(reinterpret_cast<HeapHeader*>(m->base)),
      journal(journalWord) {
#ifdef MADV_HUGEPAGE
    // Tree nodes and block headers lie all over the region, so a walk touches a new
    // page at almost every step; huge pages (where the system grants them) keep those
    // steps from missing the TLB. Only advice: a refusal changes nothing.
    ::madvise(memory->base, memory->size, MADV_HUGEPAGE);
#endif
    CLocker locker(lock);
    if (!format) return;
    *header = HeapHeader{};
    header->freeBytes = static_cast<int32_t>(memory->size - 64);
    auto* first = reinterpret_cast<BlockHeader*>(memory->base + kHeaderSize);
    *first = BlockHeader{};
    first->size = static_cast<uint32_t>(header->freeBytes);
    first->selfOffset = PtrToOffset(first);
    header->sizeRoot = kHeaderSize;
    header->addrRoot = kHeaderSize + kAddrNodeOffset;
    Mark(0);  // a new heap: nothing interrupted, nothing refused
}

void* CHeap::Alloc(int32_t n) {
    // n + 8 must not overflow; no region could serve such a request anyway.
    if (n <= 0 || n > INT32_MAX - 8) return nullptr;
    const uint32_t rounded = static_cast<uint32_t>(n + 8) & ~7u;
    return journal ? AllocWith<true>(rounded) : AllocWith<false>(rounded);
}

template <bool kJournaled>
void* CHeap::AllocWith(uint32_t rounded) {
    CLocker locker(lock);
    if (kJournaled && !Usable()) return nullptr;
    HeapHeader* h = header;
    if (static_cast<int64_t>(rounded) > static_cast<int64_t>(h->freeBytes) - 32) return nullptr;
    CJournalMark<kJournaled> mark(*this);  // even the first splay changes the tree

    // Best fit: after the splay the root is the smallest size >= rounded, or the
    // greatest size below it, whose right subtree then starts with the best fit.
    const uint32_t rootOff = Splay(h->sizeRoot, rounded);
    if (rootOff == 0) return nullptr;
    uint32_t* b = At(rootOff);
    const bool atRoot = b[kSize] >= rounded;
    if (!atRoot) {
        b = Resolve(b[kSizeRight]);
        if (!b) return nullptr;
        for (uint32_t steps = stepLimit; steps != 0 && Resolve(b[kSizeLeft]); --steps) b = At(b[kSizeLeft]);
    }
    // Always true in a consistent region; in a damaged one the block could be
    // smaller than asked for or reach past the region's end.
    const uint32_t bOff = OffsetOf(b);
    if (!ResolveBlock(bOff) || (bOff & 7) != 0 || b[kSelfOffset] != bOff || b[kSize] < rounded ||
        static_cast<uint64_t>(bOff) + kHeaderSize + b[kSize] > regionSize)
        return nullptr;

    const int64_t rest = static_cast<int64_t>(b[kSize]) - (rounded + kHeaderSize);
    auto* payload = reinterpret_cast<unsigned char*>(b) + kHeaderSize;
    // What the block needs is committed before anything is written: a refused commit
    // fails the allocation with the block still free in both trees.
    if (memory->reserveOnly &&
        !(rest >= kMinSplit ? memory->Commit(payload + rounded, kHeaderSize) : memory->Commit(payload, b[kSize])))
        return nullptr;
    // The remainder header of a split is written below, after the tree removals:
    // start bringing its line in now (a hint; harmless when the block goes whole).
    __builtin_prefetch(payload + rounded, 1);
    // Until b is split or handed out the journal names it, so that a recovery frees it
    // whole: taken out of both indexes, a block whose neighbours in them are gone too
    // (the heap's only free block, say) has every link word 0 and would otherwise read
    // as allocated, and the rest of the heap would be lost with it.
    mark.Set(bOff);
    RemoveBySize(b, h->sizeRoot, atRoot);
    RemoveNode(b + kAddrNodeWord, h->addrRoot, false);

    int32_t taken;
    if (rest >= kMinSplit) {
        unsigned char* split = payload + rounded;
        auto* nb = reinterpret_cast<uint32_t*>(split);
        // nb's header is made whole before b shrinks to uncover it, so an interrupted
        // split leaves blocks that tile the region; the journal names nb once b is
        // shrunk, and until then b, so a recovery frees whichever the caller cannot
        // have. Its links are stale payload bytes until the inserts
        // write them: they are cleared first, and prevSameSize names nb itself (a
        // recovery then reads nb as free and ignores its size links); the inserts
        // overwrite all four.
        nb[kSize] = static_cast<uint32_t>(rest);
        nb[kSelfOffset] = OffsetOf(nb);
        nb[kAddrRight] = 0;
        nb[kAddrLeft] = 0;
        nb[kNextSameSize] = 0;
        nb[kPrevSameSize] = OffsetOf(nb);
        b[kSize] = rounded;      // the journal still names b: a recovery here frees it
        mark.Set(OffsetOf(nb));  // b is the caller's from here on, nb is to be free
        InsertBySize(nb, h->sizeRoot);
        InsertByAddress(nb + kAddrNodeWord, h->addrRoot);
        taken = static_cast<int32_t>(rounded + kHeaderSize);
    } else {
        taken = static_cast<int32_t>(b[kSize]);
    }
    Add(h->freeBytes, -taken);
    Add(h->usedBytes, taken);
    b[kAddrRight] = 0;
    b[kSizeRight] = 0;
    b[kAddrLeft] = 0;
    b[kSizeLeft] = 0;
    b[kPrevSameSize] = 0;
    b[kNextSameSize] = 0;
    payload[rounded - 1] = 0;
    return payload;
}

// A release is taken only for a live payload pointer. What is checked, in O(1)
// plus the one address splay that the release does anyway:
//   - the header lies inside the region, at a multiple of 8 from offset 32;
//   - its selfOffset is its own offset, its size a nonzero multiple of 8 that ends
//     inside the region, and its six link words are 0 (as allocation leaves them);
//   - the block after it, unless it ends the region, has its own offset as selfOffset;
//   - it is not free itself (a second release) and no free block overlaps it: the
//     splay yields the free block P nearest below its end, which must end at or
//     before its start.
// Not detectable this way: a pointer into an allocated block's payload where the
// bytes 32 before it mimic a whole allocated header (right selfOffset, zero links)
// whose size ends on a real block boundary with no free block in between. Telling
// that apart needs a walk of the blocks from P's end, which is not O(1).
void CHeap::Free(void* p) {
    const uint32_t payloadOff = PtrToOffset(p);
    if (payloadOff == kNoOffset) return;  // null or outside the region: nothing to do, no lock
    if (journal)
        FreeWith<true>(payloadOff);
    else
        FreeWith<false>(payloadOff);
}

template <bool kJournaled>
void CHeap::FreeWith(uint32_t payloadOff) {
    CLocker locker(lock);
    if (kJournaled && !Usable()) return;
    HeapHeader* h = header;
    CJournalMark<kJournaled> mark(*this);  // the validating splay changes the tree

    const uint32_t bOff = payloadOff - kHeaderSize;
    if (payloadOff < 2 * kHeaderSize || (payloadOff & 7) != 0) {
        ++rejectedFrees;
        return;
    }
    uint32_t* b = At(bOff);
    const uint32_t bSize = b[kSize];
    const uint64_t nextEnd = static_cast<uint64_t>(payloadOff) + bSize;
    if (b[kSelfOffset] != bOff || bSize == 0 || (bSize & 7) != 0 || nextEnd > regionSize ||
        (b[kSizeRight] | b[kSizeLeft] | b[kAddrRight] | b[kAddrLeft] | b[kNextSameSize] | b[kPrevSameSize]) != 0) {
        ++rejectedFrees;
        return;
    }
    const auto nextOff = static_cast<uint32_t>(nextEnd);
    const bool last = nextOff == regionSize;
    if (!last && (nextOff + kHeaderSize > regionSize || At(nextOff)[kSelfOffset] != nextOff)) {
        ++rejectedFrees;
        return;
    }

    // One splay finds both neighbours: for the next block's offset, or, for the last
    // block of the region, for its own (so a free block before it absorbs it too).
    const uint32_t key = last ? bOff : nextOff;
    bool nextFree = false;
    uint32_t* prev = nullptr;  // address node of P, the free block nearest below key
    if (const uint32_t rOff = Splay(h->addrRoot, key)) {
        uint32_t* r = At(rOff);
        if (r[kKey] < key) {
            prev = r;
        } else if (last) {  // b itself is free, or a free block lies inside its claimed span
            ++rejectedFrees;
            return;
        } else {
            nextFree = r[kKey] == key;  // else r is the next free block above next
            prev = Resolve(r[kLeft]);
            for (uint32_t steps = stepLimit; prev && steps != 0 && Resolve(prev[kRight]); --steps)
                prev = At(prev[kRight]);
        }
    }
    uint64_t prevEnd = 0;
    if (prev) {
        const uint32_t prevOff = prev[kKey];
        prevEnd = uint64_t{prevOff} + kHeaderSize + prev[kSize - kAddrNodeWord];
        if (prevOff >= bOff || prevEnd > bOff ||  // b is free already, or overlaps a free block
            prevOff + kAddrNodeOffset != OffsetOf(prev) || !ResolveBlock(prevOff)) {  // a damaged tree
            ++rejectedFrees;
            return;
        }
    }

    mark.Set(bOff);  // from here on a recovery completes the release
    int32_t gained = static_cast<int32_t>(bSize);
    if (nextFree) {  // b absorbs the free block that follows it
        uint32_t* next = At(nextOff);
        // Absorbed first, with one store, and only then taken out of the indexes: next
        // lies inside b (which the journal names) before its removal can leave it with
        // every link word 0, which a recovery would read as allocated and lose.
        b[kSize] += next[kSize] + kHeaderSize;
        RemoveBySize(next, h->sizeRoot, false);
        RemoveNode(next + kAddrNodeWord, h->addrRoot, true);
        gained += static_cast<int32_t>(kHeaderSize);
    }
    if (prev && prevEnd == bOff) {  // the free block before b absorbs it; its address key stays
        uint32_t* pb = prev - kAddrNodeWord;
        RemoveBySize(pb, h->sizeRoot, false);
        pb[kSize] += b[kSize] + kHeaderSize;
        gained += static_cast<int32_t>(kHeaderSize);
        InsertBySize(pb, h->sizeRoot);
    } else {
        InsertBySize(b, h->sizeRoot);
        InsertByAddress(b + kAddrNodeWord, h->addrRoot);
    }
    Add(h->freeBytes, gained);
    Add(h->usedBytes, -gained);
}

char16_t* CHeap::GetStatusText(char16_t* buffer) {
    CLocker locker(lock);
    Usable();  // a refused heap still describes itself, with bounded walks
    countBudget = stepLimit;
    const uint32_t p = CountNodes(Resolve(header->addrRoot));
    countBudget = stepLimit;
    const uint32_t l = CountSizeIndex(header->sizeRoot);
    char16_t* at = AppendText(buffer, u"T=");
    at = AppendDecimal(at, static_cast<int32_t>(memory->size - 64));
    at = AppendText(at, u",F=");
    at = AppendDecimal(at, header->freeBytes);
    at = AppendText(at, u",L=");
    at = AppendDecimal(at, static_cast<int32_t>(l));
    at = AppendText(at, u",P=");
    AppendDecimal(at, static_cast<int32_t>(p));
    return buffer;
}

// Each count visits at most countBudget nodes, more than a tree of the region can
// hold, so links that loop in a damaged region end it.
uint32_t CHeap::CountNodes(const uint32_t* root) const {
    if (!root || countBudget == 0) return 0;
    --countBudget;
    return 1 + CountLeftSpine(Resolve(root[kLeft])) + CountRightSpine(Resolve(root[kRight]));
}

// The spine walkers iterate along their own direction and recurse only where a
// path turns, so a long one-sided chain costs no stack.
uint32_t CHeap::CountLeftSpine(const uint32_t* p) const {
    uint32_t count = 0;
    for (; p && countBudget != 0; p = Resolve(p[kLeft])) {
        --countBudget;
        count += 1 + CountRightSpine(Resolve(p[kRight]));
    }
    return count;
}

uint32_t CHeap::CountRightSpine(const uint32_t* p) const {
    uint32_t count = 0;
    for (; p && countBudget != 0; p = Resolve(p[kRight])) {
        --countBudget;
        count += 1 + CountLeftSpine(Resolve(p[kLeft]));
    }
    return count;
}

// Recurses by the height of the size tree, at most the number of distinct free sizes.
uint32_t CHeap::CountSizeIndex(uint32_t offset) const {
    const uint32_t* b = ResolveBlock(offset);
    if (!b || countBudget == 0) return 0;
    --countBudget;
    uint32_t count = 1;
    for (const uint32_t* f = ResolveBlock(b[kNextSameSize]); f && countBudget != 0; f = ResolveBlock(f[kNextSameSize])) {
        --countBudget;
        ++count;
    }
    if (b[kSizeLeft] != 0) count += CountSizeIndex(b[kSizeLeft]);
    if (b[kSizeRight] != 0) count += CountSizeIndex(b[kSizeRight]);
    return count;
}
