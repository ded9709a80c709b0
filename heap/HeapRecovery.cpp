// CHeap::Recover: rebuilds the indexes that a holder of the heap's lock left half
// changed when it died.
//
// Why the blocks still tile the region: a block's size changes only by single
// 32-bit stores (the coalescing ones, and the split's, which comes after the new
// header is whole), so the walk from offset 32 meets whole headers at any moment.
//
// Which blocks are free: an allocated block has its six link words 0 from its
// allocation to its release, and no free block links to it. A free block links to
// others or is linked to: from a root, a parent in either tree, or the block before
// it in its chain; a splay that was cut short leaves at most a few nodes without a
// parent in that tree, and those still stand in the other index, which was not
// being changed. So a block is free when one of its link words is not 0 or a link
// word or root names it, counting a block's size links only when its prevSameSize
// is 0 (a chain follower's size links are stale), and when the journal names it
// (the new block of a split, a block being allocated or released; for a release
// that absorbs the free block after it, that block and the one before it, or after
// the absorbing store the block that holds it). Blocks of the dead holder's
// operation may come out either way; every block that a live process holds comes
// out allocated. The operations keep the write order that this relies on (see the
// split in Alloc and the notes in SplayTrees.h).
//
// The rebuild keeps that reading true while it runs, so a holder that dies in a
// recovery leaves it to the next: every free block first gets prevSameSize = its own
// offset (free, size links ignored), then adjacent free blocks are joined by single
// size stores, then the roots are cleared and the blocks inserted again.
#include <algorithm>
#include <vector>

#include "heap/Heap.h"

namespace vornish::core {

bool CHeap::Recover() {
    CLocker locker(lock);
    return Rebuild();
}

bool CHeap::RecoverLocked() {
    ++recoveries;
    if (Check().ok) {  // cut short before it changed anything, or after it was done
        Mark(0);
        return true;
    }
    return Rebuild();
}

bool CHeap::Rebuild() {
    const uint32_t named = journal ? journal->load(std::memory_order_relaxed) : 0;
    const auto refuse = [this] {
        Mark(kRefused);
        return false;
    };
    if (regionSize < 2 * kHeaderSize) return refuse();

    std::vector<uint32_t> blocks;  // offsets in increasing order
    bool tiled = true;
    const CBlockWalkEnd end = WalkBlocks(CRegionWords{regionBase, regionSize}, [&](uint32_t o, CConstBlockView b) {
        tiled = tiled && b.SelfOffset() == o;
        blocks.push_back(o);
    });
    if (end.fault || !tiled) return refuse();

    std::vector<uint8_t> isFree(blocks.size(), 0);
    const auto name = [&](uint32_t target) {
        const auto at = std::lower_bound(blocks.begin(), blocks.end(), target);
        if (at != blocks.end() && *at == target) isFree[static_cast<size_t>(at - blocks.begin())] = 1;
    };
    const auto nameNode = [&](uint32_t addressNode) {
        if (addressNode >= kAddrNodeOffset) name(addressNode - kAddrNodeOffset);
    };
    name(header->sizeRoot);
    nameNode(header->addrRoot);
    if (named != kInProgress && named != kRefused) {
        const uint32_t o = named & ~kWithPrevious;
        if ((named & kWithPrevious) == 0) {
            name(o);
        } else if (const auto after = std::upper_bound(blocks.begin(), blocks.end(), o); after != blocks.begin()) {
            const auto holder = after - 1;  // the block that starts at or holds o
            isFree[static_cast<size_t>(holder - blocks.begin())] = 1;
            if (*holder == o && holder != blocks.begin()) isFree[static_cast<size_t>(holder - blocks.begin()) - 1] = 1;
        }
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        const CBlockView b(At(blocks[i]));
        const bool follower = b.PrevSameSize() != 0;
        const uint32_t sizeRight = follower ? 0 : b.SizeRight(), sizeLeft = follower ? 0 : b.SizeLeft();
        if ((sizeRight | sizeLeft | b.AddrRight() | b.AddrLeft() | b.NextSameSize() | b.PrevSameSize()) != 0) isFree[i] = 1;
        for (uint32_t target : {sizeRight, sizeLeft, b.NextSameSize(), b.PrevSameSize()}) name(target);
        nameNode(b.AddrRight());
        nameNode(b.AddrLeft());
    }

    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!isFree[i]) continue;
        const CBlockView b(At(blocks[i]));
        b.PrevSameSize() = blocks[i];
        std::atomic_signal_fence(std::memory_order_seq_cst);
        b.AddrRight() = 0;
        b.AddrLeft() = 0;
        b.NextSameSize() = 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::vector<uint32_t> free;  // one block per run of adjacent free blocks
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!isFree[i]) continue;
        if (i > 0 && isFree[i - 1]) CBlockView(At(free.back())).Size() += kHeaderSize + CBlockView(At(blocks[i])).Size();
        else free.push_back(blocks[i]);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    header->sizeRoot = 0;
    header->addrRoot = 0;
    int64_t freeBytes = 0;
    for (uint32_t o : free) {
        const CBlockView b(At(o));
        InsertByAddress(b.AddrNode(), header->addrRoot);
        InsertBySize(b.SizeNode(), header->sizeRoot);
        freeBytes += b.Size();
    }
    header->freeBytes = static_cast<int32_t>(freeBytes);
    header->usedBytes = static_cast<int32_t>(int64_t{FreshFreeBytes(regionSize)} - freeBytes);
    ++rebuilds;
    if (!Check().ok) return refuse();
    Mark(0);
    return true;
}

}  // namespace vornish::core
