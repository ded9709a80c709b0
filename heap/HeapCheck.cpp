// CHeap::Check: a read-only walk of the blocks, both trees, the chains and the counters.
#include <vector>

#include "heap/Heap.h"

namespace vornish::core {

namespace {

// Marks per 8-byte unit of the region, one byte each.
constexpr uint8_t kBlockStart = 1;
// The two index flags are separate bits because a free block must end up with both, an allocated
// block with neither. Finding a flag already set also reveals a link that loops or two links that
// share a block.
constexpr uint8_t kInAddressTree = 2;
constexpr uint8_t kInSizeIndex = 4;

// Good for one Run only: marks and report accumulate and are not reset.
class CHeapChecker {
public:
    // A region of 1 MiB takes 131072 bytes of marks while the check runs.
    explicit CHeapChecker(CRegionWords region) : region(region), marks(region.size / 8) {}

    // The order matters: the tree walks accept only blocks that MarkBlocks has marked, and
    // CrossCheck compares the flags that both walks leave.
    CHeapReport Run(const HeapHeader& header) {
        const uint32_t end = MarkBlocks();
        WalkAddressTree(header.addrRoot);
        WalkSizeIndex(header.sizeRoot);
        int64_t freeSum = CrossCheck(end);
        // Summed in 64 bits, since damaged counters could overflow 32. For a region of 1024 bytes
        // a fresh heap has 960 free; Alloc(10) rounds to 16 and moves 16 + 32 to used, giving 912
        // + 48 = 960.
        if (static_cast<int64_t>(header.freeBytes) + header.usedBytes != int64_t{FreshFreeBytes(region.size)})
            Fault(8, "freeBytes + usedBytes differs from the region size - 64");
        // Also catches an allocation cut short after its block left both indexes with all links 0:
        // CrossCheck takes that block for allocated, but freeBytes still includes it.
        if (header.freeBytes != freeSum) Fault(8, "freeBytes differs from the sum of the free blocks' sizes");
        return report;
    }

private:
    void Fault(uint32_t offset, const char* what) {
        if (report.ok) {
            report.ok = false;
            report.faultOffset = offset;
            report.fault = what;
        }
        ++report.faults;
    }
    // The range tests come first, as o may be any value from a damaged link.
    bool IsBlock(uint32_t o) const { return o >= kHeaderSize && o < region.size && o % 8 == 0 && (marks[o / 8] & kBlockStart); }

    // Tiling from offset 32; returns where the readable blocks end.
    uint32_t MarkBlocks() {
        const CBlockWalkEnd end = WalkBlocks(region, [this](uint32_t o, CConstBlockView b) {
            if (b.SelfOffset() != o) Fault(o, "selfOffset differs from the block's offset");
            marks[o / 8] |= kBlockStart;
        });
        if (end.fault) {
            // The selfOffset of the block that stops the walk is checked too, where its header lies inside.
            if (uint64_t{end.offset} + kHeaderSize <= region.size && region.Block(end.offset).SelfOffset() != end.offset)
                Fault(end.offset, "selfOffset differs from the block's offset");
            Fault(end.offset, end.fault);
        }
        // CrossCheck stops here too, so it steps only over sizes that this walk accepted.
        return end.offset;
    }

    // Visits a node of the tree that `flag` marks, unless it is no block of the tiling
    // or was reached before.
    bool Enter(const CTreeStep& step, uint8_t flag, const char* noBlock, const char* twice) {
        if (!IsBlock(step.block)) {
            Fault(step.from, noBlock);
            return false;
        }
        if (marks[step.block / 8] & flag) {
            Fault(step.block, twice);
            return false;
        }
        // Set before the walk descends, so a looping link meets its own mark and the walk ends.
        marks[step.block / 8] |= flag;
        return true;
    }

    // Address links name a node kAddrNodeOffset bytes into its block, size links the block's
    // start; hence the different last offsets given to WalkTree.
    void WalkAddressTree(uint32_t root) {
        constexpr const char* kNoBlock = "address link names no block";
        WalkTree(
            region, root, 4, kAddrNodeOffset,
            [&](const CTreeStep& step) {
                if (!Enter(step, kInAddressTree, kNoBlock, "block reached twice in the address tree")) return false;
                const uint32_t key = region.Block(step.block).SelfOffset();
                // The bounds come from all ancestors, not just the parent: under root 320, a right
                // child 400 of the left child 96 is above 96 but still a fault.
                if (key <= step.low || key >= step.high) Fault(step.block, "address tree out of order");
                return true;
            },
            [&](uint32_t from, uint32_t) { Fault(from, kNoBlock); });
    }

    void WalkSizeIndex(uint32_t root) {
        constexpr const char* kNoBlock = "size link names no block";
        WalkTree(
            region, root, 0, 0,
            [&](const CTreeStep& step) {
                if (!Enter(step, kInSizeIndex, kNoBlock, "block reached twice in the size index")) return false;
                const CConstBlockView b = region.Block(step.block);
                // Equal keys are faults too, because blocks of one size share a single tree node
                // and the others hang on its chain.
                if (b.Size() <= step.low || b.Size() >= step.high) Fault(step.block, "size tree out of order");
                if (b.PrevSameSize() != 0) Fault(step.block, "chain head has a prevSameSize");
                WalkChain(step.block, b.Size());
                return true;
            },
            [&](uint32_t from, uint32_t) { Fault(from, kNoBlock); });
    }

    void WalkChain(uint32_t head, uint32_t blockSize) {
        uint32_t prev = head;
        for (uint32_t f = region.Block(head).NextSameSize(); f != 0; prev = f, f = region.Block(f).NextSameSize()) {
            if (!IsBlock(f)) {
                Fault(prev + 4 * kNextSameSize, "chain link names no block");
                return;
            }
            if (marks[f / 8] & kInSizeIndex) {
                Fault(f, "block reached twice in the size index");
                return;
            }
            // The same flag as for tree nodes, so a follower that is also linked into the tree, or
            // a chain that circles, is found.
            marks[f / 8] |= kInSizeIndex;
            const CConstBlockView b = region.Block(f);
            if (b.PrevSameSize() != prev) Fault(f, "chain back link differs from the previous block");
            if (b.Size() != blockSize) Fault(f, "chain follower's size differs from its head's");
        }
    }

    // Every block is free in both indexes or allocated in neither; returns the free bytes.
    int64_t CrossCheck(uint32_t end) {
        int64_t freeSum = 0;
        bool prevFree = false;
        for (uint32_t o = kHeaderSize; o < end; o += kHeaderSize + region.Block(o).Size()) {
            const CConstBlockView b = region.Block(o);
            const uint8_t m = marks[o / 8];
            const bool inAddress = m & kInAddressTree, inSize = m & kInSizeIndex;
            if (inAddress != inSize) Fault(o, inAddress ? "free block missing from the size index"
                                                        : "free block missing from the address tree");
            // One index is enough to count as free here, so a half-indexed block still enters the
            // sum.
            const bool isFree = inAddress || inSize;
            if (isFree) {
                ++report.freeBlocks;
                freeSum += b.Size();
                // A release joins its block with free neighbours on both sides, so a consistent
                // heap has no such pair.
                if (prevFree) Fault(o, "two adjacent free blocks");
            } else {
                ++report.usedBlocks;
                // A split interrupted before its inserts shows up here: the remainder is in
                // neither index, but its prevSameSize names itself.
                if (!b.HasNoLinks()) Fault(o, "allocated block with a nonzero link word");
            }
            prevFree = isFree;
        }
        return freeSum;
    }

    CRegionWords region;
    std::vector<uint8_t> marks;
    CHeapReport report;
};

}  // namespace

CHeapReport CHeap::Check() const {
    CLocker locker(lock);
    // Tested before the header is read: the heap header and the first block's header take 32 bytes
    // each.
    if (memory->size < 2 * kHeaderSize) {
        CHeapReport report;
        report.ok = false;
        report.fault = "region too small for a heap";
        report.faults = 1;
        return report;
    }
    return CHeapChecker(CRegionWords{memory->base, memory->size}).Run(*header);
}

}  // namespace vornish::core
