// The release of a block (CHeap::ValidateRelease and CHeap::FreeWith): shared by
// Free (Heap.cpp) and by the releases that answer whether they were taken
// (HeapRelease.cpp), each translation unit with its own copies, so that adding the
// answering ones leaves the code of the program's Free as it was.
#pragma once

#include "heap/BlockView.h"
#include "heap/Heap.h"
#include "heap/HeapCounters.h"

namespace vornish::core {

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
[[gnu::always_inline]] inline bool CHeap::ValidateRelease(uint32_t payloadOff, CRelease& r) {
    if (payloadOff < 2 * kHeaderSize || (payloadOff & 7) != 0) [[unlikely]]
        return false;
    r.bOff = payloadOff - kHeaderSize;
    const CBlockView b(At(r.bOff));
    r.bSize = b.Size();
    const uint64_t nextEnd = static_cast<uint64_t>(payloadOff) + r.bSize;
    if (b.SelfOffset() != r.bOff || r.bSize == 0 || (r.bSize & 7) != 0 || nextEnd > regionSize || !b.HasNoLinks())
        [[unlikely]] return false;
    r.nextOff = static_cast<uint32_t>(nextEnd);
    const bool last = r.nextOff == regionSize;
    if (!last && (r.nextOff + kHeaderSize > regionSize || CBlockView(At(r.nextOff)).SelfOffset() != r.nextOff)) [[unlikely]]
        return false;

    // One splay finds both neighbours: for the next block's offset, or, for the last
    // block of the region, for its own (so a free block before it absorbs it too).
    const uint32_t key = last ? r.bOff : r.nextOff;
    uint32_t* prev = nullptr;  // address node of P, the free block nearest below key
    if (const uint32_t rootOff = Splay(header->addrRoot, key)) {
        uint32_t* root = At(rootOff);
        if (root[kKey] < key) {
            prev = root;
        } else if (last) {  // b itself is free, or a free block lies inside its claimed span
            return false;
        } else {
            r.nextFree = root[kKey] == key;  // else root is the next free block above next
            prev = Resolve(root[kLeft]);
            for (uint32_t steps = stepLimit; prev && steps != 0 && Resolve(prev[kRight]); --steps) prev = At(prev[kRight]);
        }
    }
    if (prev) {
        const uint32_t prevOff = prev[kKey];
        r.prevEnd = CBlockView::OfAddrNode(prev).NextOffset(prevOff);
        if (prevOff >= r.bOff || r.prevEnd > r.bOff ||  // b is free already, or overlaps a free block
            prevOff + kAddrNodeOffset != OffsetOf(prev) || !ResolveBlock(prevOff))  // a damaged tree
            return false;
        r.prev = prev;
    }
    return true;
}

// Answer(x) is x for Release's copy and void(x), nothing, for Free's, whose end
// stays a plain fall-through (a return there changed the code of the whole release).
template <bool kJournaled, bool kAnswer>
std::conditional_t<kAnswer, bool, void> CHeap::FreeWith(uint32_t payloadOff) {
    using Answer = std::conditional_t<kAnswer, bool, void>;
    CLocker locker(lock);
    if (kJournaled && !Usable()) return Answer(false);
    HeapHeader* h = header;
    CJournalMark<kJournaled> mark(*this);  // the validating splay changes the tree
    CRelease r;
    if (!ValidateRelease(payloadOff, r)) [[unlikely]] {
        ++rejectedFrees;
        return Answer(false);
    }

    mark.Set(r.bOff);  // from here on a recovery completes the release
    const CBlockView b(At(r.bOff));
    uint32_t gained = r.bSize;
    if (r.nextFree) {  // b absorbs the free block that follows it
        const CBlockView next(At(r.nextOff));
        // From here the journal names next and the block before it, b: next's removal
        // can leave it with every link word 0 (the heap's only other free block, say),
        // which a recovery would otherwise read as allocated, losing the rest of the
        // heap; after the absorbing store the name covers b, which then holds next.
        mark.Set(r.nextOff | kWithPrevious);
        RemoveBySize(next.SizeNode(), h->sizeRoot, false);
        RemoveNode(next.AddrNode(), h->addrRoot, true);
        b.Size() += next.Size() + kHeaderSize;
        gained += kHeaderSize;
    }
    if (r.prev && r.prevEnd == r.bOff) {  // the free block before b absorbs it; its address key stays
        const CBlockView pb = CBlockView::OfAddrNode(r.prev);
        RemoveBySize(pb.SizeNode(), h->sizeRoot, false);
        pb.Size() += b.Size() + kHeaderSize;
        gained += kHeaderSize;
        InsertBySize(pb.SizeNode(), h->sizeRoot);
    } else {
        InsertBySize(b.SizeNode(), h->sizeRoot);
        InsertByAddress(b.AddrNode(), h->addrRoot);
    }
    Add(h->freeBytes, gained);
    Subtract(h->usedBytes, gained);
    if constexpr (kAnswer) return true;
}

}  // namespace vornish::core
