// CBlockView: the words of one block header by name, and the walks over a region's
// blocks and trees that Check, Recovery, the inspector's snapshot and the tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "heap/HeapFormat.h"

namespace vornish::core {

// Word indexes of a BlockHeader: the one set of names for its words.
inline constexpr int kSize = offsetof(BlockHeader, size) / 4;
inline constexpr int kSizeRight = offsetof(BlockHeader, sizeRight) / 4;
inline constexpr int kSizeLeft = offsetof(BlockHeader, sizeLeft) / 4;
inline constexpr int kSelfOffset = offsetof(BlockHeader, selfOffset) / 4;
inline constexpr int kAddrRight = offsetof(BlockHeader, addrRight) / 4;
inline constexpr int kAddrLeft = offsetof(BlockHeader, addrLeft) / 4;
inline constexpr int kNextSameSize = offsetof(BlockHeader, nextSameSize) / 4;
inline constexpr int kPrevSameSize = offsetof(BlockHeader, prevSameSize) / 4;
// The address node starts at selfOffset: its key, right and left are selfOffset,
// addrRight and addrLeft, as the size node's are size, sizeRight and sizeLeft.
inline constexpr int kAddrNodeWord = kSelfOffset;
static_assert(kAddrNodeWord * 4 == kAddrNodeOffset && kAddrRight == kAddrNodeWord + 1 && kAddrLeft == kAddrNodeWord + 2);
static_assert(kSize == 0 && kSizeRight == 1 && kSizeLeft == 2);

// A view over the eight words of the block header at `words` (uint32_t, or const
// uint32_t for reading). It holds only the pointer: accesses compile to the plain
// word loads and stores.
template <class Word>
class CBlockViewOf {
    static_assert(std::is_same_v<std::remove_const_t<Word>, uint32_t>);

public:
    explicit CBlockViewOf(Word* words) : w(words) {}
    // The block whose address node is at `node`.
    static CBlockViewOf OfAddrNode(Word* node) { return CBlockViewOf(node - kAddrNodeWord); }

    Word* Words() const { return w; }
    Word* SizeNode() const { return w; }
    Word* AddrNode() const { return w + kAddrNodeWord; }

    Word& Size() const { return w[kSize]; }
    Word& SizeRight() const { return w[kSizeRight]; }
    Word& SizeLeft() const { return w[kSizeLeft]; }
    Word& SelfOffset() const { return w[kSelfOffset]; }
    Word& AddrRight() const { return w[kAddrRight]; }
    Word& AddrLeft() const { return w[kAddrLeft]; }
    Word& NextSameSize() const { return w[kNextSameSize]; }
    Word& PrevSameSize() const { return w[kPrevSameSize]; }

    // All six link words 0: how an allocated block keeps them.
    bool HasNoLinks() const {
        return (w[kSizeRight] | w[kSizeLeft] | w[kAddrRight] | w[kAddrLeft] | w[kNextSameSize] | w[kPrevSameSize]) == 0;
    }
    // The offset of the block that follows this one, when this one lies at `offset`.
    uint64_t NextOffset(uint32_t offset) const { return uint64_t{offset} + kHeaderSize + w[kSize]; }

private:
    Word* w;
};
using CBlockView = CBlockViewOf<uint32_t>;
using CConstBlockView = CBlockViewOf<const uint32_t>;

// The words of a region [base, base + size) for the walks below; base is 8-aligned.
struct CRegionWords {
    const unsigned char* base;
    uint32_t size;

    // True when a whole block header fits at o: o >= 32, a multiple of 8, o + 32 <= size.
    bool HoldsHeader(uint64_t o) const { return o >= kHeaderSize && o % 8 == 0 && o + kHeaderSize <= size; }
    CConstBlockView Block(uint32_t o) const { return CConstBlockView(reinterpret_cast<const uint32_t*>(base + o)); }
    // The payload bytes of the allocated block whose payload lies at payloadOff, 0 when
    // the header there does not describe an allocated block inside the region (a cheap
    // test: it does not search the indexes). kNoOffset, odd, gives 0.
    uint32_t AllocatedSizeAt(uint32_t payloadOff) const {
        if (payloadOff < 2 * kHeaderSize || payloadOff % 8 != 0 || payloadOff >= size) return 0;
        const uint32_t o = payloadOff - kHeaderSize;
        const CConstBlockView b = Block(o);
        const bool whole = b.SelfOffset() == o && b.Size() != 0 && b.Size() % 8 == 0 && b.NextOffset(o) <= size && b.HasNoLinks();
        return whole ? b.Size() : 0;
    }
};

// Why a walk of the blocks stopped before the region's end.
inline constexpr const char* kHeaderPastEnd = "block header runs past the region's end";
inline constexpr const char* kBadBlockSize = "block size is not a nonzero multiple of 8";
inline constexpr const char* kBlockPastEnd = "block runs past the region's end";

struct CBlockWalkEnd {
    uint32_t offset;    // where the walk stopped: the region's size when it reached the end
    const char* fault;  // why it stopped early, null when it reached the end
};

// The tiling from offset 32: visit(offset, block) for every block whose header and
// payload lie inside the region, in address order. Stops at the first block whose
// header or payload would reach past the region's end or whose size is not a
// nonzero multiple of 8; every step moves at least 40 bytes, so it ends.
template <class Visit>
CBlockWalkEnd WalkBlocks(CRegionWords region, Visit visit) {
    uint32_t o = kHeaderSize;
    while (o < region.size) {
        if (uint64_t{o} + kHeaderSize > region.size) return {o, kHeaderPastEnd};
        const CConstBlockView b = region.Block(o);
        if (b.Size() == 0 || b.Size() % 8 != 0) return {o, kBadBlockSize};
        const uint64_t next = b.NextOffset(o);
        if (next > region.size) return {o, kBlockPastEnd};
        visit(o, b);
        o = static_cast<uint32_t>(next);
    }
    return {o, nullptr};
}

// One node of a tree walk: the block, the offset of the word that linked to it (4,
// a root word of the heap header, for the root), and the open interval that its key
// must lie in for the tree to be in order.
struct CTreeStep {
    uint32_t block;
    uint32_t from;
    uint64_t low;
    uint64_t high;
};

// Depth first over a tree whose nodes lie `nodeOffset` bytes into their blocks (0:
// the size tree, kAddrNodeOffset: the address tree), from the link `root` held in
// the word at `rootFrom`, left subtrees first. A link that names no whole block
// header inside the region goes to badLink(from, link); every other node goes to
// visit(step), which returns whether to follow the node's links (a caller refuses a
// node that it has seen, so that a loop ends). At most as many nodes as the region
// can hold blocks are visited, each at most once when visit refuses what it saw.
template <class Visit, class BadLink>
void WalkTree(CRegionWords region, uint32_t root, uint32_t rootFrom, uint32_t nodeOffset, Visit visit, BadLink badLink) {
    std::vector<CTreeStep> pending;
    if (root != 0) pending.push_back({root, rootFrom, 0, UINT64_MAX});
    // Each block is visited once at most and pushes two links: the pops are bounded by that.
    for (uint32_t budget = 2 * (region.size / (kHeaderSize + 8) + 1) + 1; !pending.empty() && budget != 0; --budget) {
        CTreeStep step = pending.back();
        pending.pop_back();
        const uint32_t link = step.block;
        if (link < nodeOffset || !region.HoldsHeader(link - nodeOffset)) {
            badLink(step.from, link);
            continue;
        }
        step.block = link - nodeOffset;
        if (!visit(step)) continue;
        const auto* node = reinterpret_cast<const uint32_t*>(region.base + link);
        const uint32_t key = node[0];
        if (const uint32_t r = node[1]) pending.push_back({r, link + 4, key, step.high});
        if (const uint32_t l = node[2]) pending.push_back({l, link + 8, step.low, key});
    }
}

}  // namespace vornish::core
