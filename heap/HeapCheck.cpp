// CHeap::Check: a read-only walk of the blocks, both trees, the chains and the counters.
#include <cstring>
#include <vector>

#include "heap/Heap.h"

namespace {

// Marks per 8-byte unit of the region, one byte each.
constexpr uint8_t kBlockStart = 1;
constexpr uint8_t kInAddressTree = 2;
constexpr uint8_t kInSizeIndex = 4;

class CHeapChecker {
public:
    CHeapChecker(const unsigned char* base, uint32_t size) : base(base), size(size), marks(size / 8) {}

    CHeapReport Run(const HeapHeader& header) {
        const uint32_t end = WalkBlocks();
        WalkAddressTree(header.addrRoot);
        WalkSizeIndex(header.sizeRoot);
        int64_t freeSum = CrossCheck(end);
        if (static_cast<int64_t>(header.freeBytes) + header.usedBytes != static_cast<int64_t>(size) - 64)
            Fault(8, "freeBytes + usedBytes differs from the region size - 64");
        if (header.freeBytes != freeSum) Fault(8, "freeBytes differs from the sum of the free blocks' sizes");
        return report;
    }

private:
    uint32_t Word(uint32_t offset) const {
        uint32_t w;
        std::memcpy(&w, base + offset, 4);
        return w;
    }
    void Fault(uint32_t offset, const char* what) {
        if (report.ok) {
            report.ok = false;
            report.faultOffset = offset;
            report.fault = what;
        }
        ++report.faults;
    }
    bool IsBlock(uint32_t o) const { return o >= kHeaderSize && o < size && o % 8 == 0 && (marks[o / 8] & kBlockStart); }

    // Tiling from offset 32; returns where the readable blocks end.
    uint32_t WalkBlocks() {
        uint32_t o = kHeaderSize;
        while (o < size) {
            if (static_cast<uint64_t>(o) + kHeaderSize > size) {
                Fault(o, "block header runs past the region's end");
                return o;
            }
            const uint32_t blockSize = Word(o);
            if (Word(o + 12) != o) Fault(o, "selfOffset differs from the block's offset");
            if (blockSize == 0 || blockSize % 8 != 0) {
                Fault(o, "block size is not a nonzero multiple of 8");
                return o;
            }
            if (static_cast<uint64_t>(o) + kHeaderSize + blockSize > size) {
                Fault(o, "block runs past the region's end");
                return o;
            }
            marks[o / 8] |= kBlockStart;
            o += kHeaderSize + blockSize;
        }
        return o;
    }

    struct Pending {
        uint32_t node;
        uint32_t from;  // the offset whose word held the link, for the report
        uint64_t low;   // keys must lie in (low, high)
        uint64_t high;
    };

    void WalkAddressTree(uint32_t root) {
        std::vector<Pending> stack;
        if (root != 0) stack.push_back({root, 4, 0, UINT64_MAX});
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            if (p.node < kAddrNodeOffset || !IsBlock(p.node - kAddrNodeOffset)) {
                Fault(p.from, "address link names no block");
                continue;
            }
            const uint32_t block = p.node - kAddrNodeOffset;
            if (marks[block / 8] & kInAddressTree) {
                Fault(block, "block reached twice in the address tree");
                continue;
            }
            marks[block / 8] |= kInAddressTree;
            const uint32_t key = Word(p.node);
            if (key <= p.low || key >= p.high) Fault(block, "address tree out of order");
            if (const uint32_t r = Word(p.node + 4)) stack.push_back({r, p.node + 4, key, p.high});
            if (const uint32_t l = Word(p.node + 8)) stack.push_back({l, p.node + 8, p.low, key});
        }
    }

    void WalkSizeIndex(uint32_t root) {
        std::vector<Pending> stack;
        if (root != 0) stack.push_back({root, 0, 0, UINT64_MAX});
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            if (!IsBlock(p.node)) {
                Fault(p.from, "size link names no block");
                continue;
            }
            if (marks[p.node / 8] & kInSizeIndex) {
                Fault(p.node, "block reached twice in the size index");
                continue;
            }
            marks[p.node / 8] |= kInSizeIndex;
            const uint32_t key = Word(p.node);
            if (key <= p.low || key >= p.high) Fault(p.node, "size tree out of order");
            if (Word(p.node + 28) != 0) Fault(p.node, "chain head has a prevSameSize");
            WalkChain(p.node, key);
            if (const uint32_t r = Word(p.node + 4)) stack.push_back({r, p.node + 4, key, p.high});
            if (const uint32_t l = Word(p.node + 8)) stack.push_back({l, p.node + 8, p.low, key});
        }
    }

    void WalkChain(uint32_t head, uint32_t blockSize) {
        uint32_t prev = head;
        for (uint32_t f = Word(head + 24); f != 0; prev = f, f = Word(f + 24)) {
            if (!IsBlock(f)) {
                Fault(prev + 24, "chain link names no block");
                return;
            }
            if (marks[f / 8] & kInSizeIndex) {
                Fault(f, "block reached twice in the size index");
                return;
            }
            marks[f / 8] |= kInSizeIndex;
            if (Word(f + 28) != prev) Fault(f, "chain back link differs from the previous block");
            if (Word(f) != blockSize) Fault(f, "chain follower's size differs from its head's");
        }
    }

    // Every block is free in both indexes or allocated in neither; returns the free bytes.
    int64_t CrossCheck(uint32_t end) {
        int64_t freeSum = 0;
        bool prevFree = false;
        for (uint32_t o = kHeaderSize; o < end; o += kHeaderSize + Word(o)) {
            const uint8_t m = marks[o / 8];
            const bool inAddress = m & kInAddressTree, inSize = m & kInSizeIndex;
            if (inAddress != inSize) Fault(o, inAddress ? "free block missing from the size index"
                                                        : "free block missing from the address tree");
            const bool isFree = inAddress || inSize;
            if (isFree) {
                ++report.freeBlocks;
                freeSum += Word(o);
                if (prevFree) Fault(o, "two adjacent free blocks");
            } else {
                ++report.usedBlocks;
                for (uint32_t w : {4u, 8u, 16u, 20u, 24u, 28u})
                    if (Word(o + w) != 0) {
                        Fault(o, "allocated block with a nonzero link word");
                        break;
                    }
            }
            prevFree = isFree;
        }
        return freeSum;
    }

    const unsigned char* base;
    uint32_t size;
    std::vector<uint8_t> marks;
    CHeapReport report;
};

}  // namespace

CHeapReport CHeap::Check() const {
    CLocker locker(lock);
    if (memory->size < 2 * kHeaderSize) {
        CHeapReport report;
        report.ok = false;
        report.fault = "region too small for a heap";
        report.faults = 1;
        return report;
    }
    return CHeapChecker(memory->base, memory->size).Run(*header);
}
