// CHeap: attach and format, allocation and Free.
#include "heap/Heap.h"

#include <sys/mman.h>

#include "heap/HeapRelease.h"

namespace vornish::core {

namespace {
constexpr uint32_t kMinSplit = 8;  // the smallest free block that a split leaves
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
    header->freeBytes = static_cast<int32_t>(FreshFreeBytes(memory->size));
    const CBlockView first(At(kHeaderSize));
    *reinterpret_cast<BlockHeader*>(first.Words()) = BlockHeader{};  // every link 0
    first.Size() = static_cast<uint32_t>(header->freeBytes);
    first.SelfOffset() = kHeaderSize;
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
    if (static_cast<int64_t>(rounded) > static_cast<int64_t>(h->freeBytes) - 32) [[unlikely]]
        return nullptr;
    CJournalMark<kJournaled> mark(*this);  // even the first splay changes the tree

    // Best fit: after the splay the root is the smallest size >= rounded, or the
    // greatest size below it, whose right subtree then starts with the best fit.
    const uint32_t rootOff = Splay(h->sizeRoot, rounded);
    if (rootOff == 0) [[unlikely]]
        return nullptr;
    CBlockView b(At(rootOff));
    const bool atRoot = b.Size() >= rounded;
    if (!atRoot) {
        uint32_t* right = Resolve(b.SizeRight());
        if (!right) return nullptr;
        b = CBlockView(right);
        for (uint32_t steps = stepLimit; steps != 0 && Resolve(b.SizeLeft()); --steps) b = CBlockView(At(b.SizeLeft()));
    }
    // Always true in a consistent region; in a damaged one the block could be
    // smaller than asked for or reach past the region's end.
    const uint32_t bOff = OffsetOf(b.Words());
    if (!ResolveBlock(bOff) || (bOff & 7) != 0 || b.SelfOffset() != bOff || b.Size() < rounded ||
        b.NextOffset(bOff) > regionSize) [[unlikely]]
        return nullptr;

    // b's size is read here once: in a damaged region the removals below may rewrite
    // its word, so what follows them derives the size from rest.
    const int64_t rest = static_cast<int64_t>(b.Size()) - (rounded + kHeaderSize);
    auto* payload = reinterpret_cast<unsigned char*>(b.Words()) + kHeaderSize;
    // What the block needs is committed before anything is written: a refused commit
    // fails the allocation with the block still free in both trees.
    if (memory->reserveOnly &&
        !(rest >= kMinSplit ? memory->Commit(payload + rounded, kHeaderSize) : memory->Commit(payload, b.Size())))
        return nullptr;
    // The remainder header of a split is written below, after the tree removals:
    // start bringing its line in now (a hint; harmless when the block goes whole).
    __builtin_prefetch(payload + rounded, 1);
    // Until b is split or handed out the journal names it, so that a recovery frees it
    // whole: taken out of both indexes, a block whose neighbours in them are gone too
    // (the heap's only free block, say) has every link word 0 and would otherwise read
    // as allocated, and the rest of the heap would be lost with it.
    mark.Set(bOff);
    RemoveBySize(b.SizeNode(), h->sizeRoot, atRoot);
    RemoveNode(b.AddrNode(), h->addrRoot, false);

    uint32_t taken;
    if (rest >= kMinSplit) {
        unsigned char* split = payload + rounded;
        CBlockView nb(reinterpret_cast<uint32_t*>(split));
        // nb's header is made whole before b shrinks to uncover it, so an interrupted
        // split leaves blocks that tile the region; the journal names b until it has
        // shrunk and nb from then on, so a recovery frees whichever the caller cannot
        // have. Its links are stale payload bytes until the inserts
        // write them: they are cleared first, and prevSameSize names nb itself (a
        // recovery then reads nb as free and ignores its size links); the inserts
        // overwrite all four.
        const uint32_t nbOff = OffsetOf(nb.Words());
        nb.Size() = static_cast<uint32_t>(rest);
        nb.SelfOffset() = nbOff;
        nb.AddrRight() = 0;
        nb.AddrLeft() = 0;
        nb.NextSameSize() = 0;
        nb.PrevSameSize() = nbOff;
        b.Size() = rounded;  // the journal still names b: a recovery here frees it
        mark.Set(nbOff);     // b is the caller's from here on, nb is to be free
        InsertBySize(nb.SizeNode(), h->sizeRoot);
        InsertByAddress(nb.AddrNode(), h->addrRoot);
        taken = rounded + kHeaderSize;
    } else {
        taken = static_cast<uint32_t>(rest) + rounded + kHeaderSize;  // b's whole size
    }
    Subtract(h->freeBytes, taken);
    Add(h->usedBytes, taken);
    b.AddrRight() = 0;
    b.SizeRight() = 0;
    b.AddrLeft() = 0;
    b.SizeLeft() = 0;
    b.PrevSameSize() = 0;
    b.NextSameSize() = 0;
    payload[rounded - 1] = 0;
    return payload;
}

void CHeap::Free(void* p) {
    const uint32_t payloadOff = PtrToOffset(p);
    if (payloadOff == kNoOffset) return;  // null or outside the region: nothing to do, no lock
    if (journal)
        FreeWith<true, false>(payloadOff);
    else
        FreeWith<false, false>(payloadOff);
}

}  // namespace vornish::core
