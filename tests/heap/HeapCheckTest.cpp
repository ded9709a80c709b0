// The integrity check: clean heaps pass, each kind of damage is found where it is.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/PrivateHeap.h"

namespace vornish::core {

namespace {

// Blocks at 32 (a, allocated), 168 (b, free), 408 (c, allocated), 744 (d, free, size 64),
// 840 (guard), 888 (e, free, size 64), 984 (guard), then the free rest.
class HeapCheckTest : public ::testing::Test {
protected:
    // Sizes round up to the next multiple of 8 above the request and each block adds a 32-byte
    // header: 100 gives 104, so b starts at 32 + 32 + 104 = 168. The guards of 16 bytes keep d and
    // e from merging with each other or with the rest.
    void SetUp() override {
        void* a = h.heap->Alloc(100);
        void* b = h.heap->Alloc(200);
        h.heap->Alloc(300);
        void* d = h.heap->Alloc(56);
        h.heap->Alloc(8);
        void* e = h.heap->Alloc(56);
        h.heap->Alloc(8);
        (void)a;
        h.heap->Free(b);
        h.heap->Free(d);
        h.heap->Free(e);  // d and e: one size chain
        ASSERT_EQ(h.Blocks()[3], (BlockInfo{744, 64, true}));
        ASSERT_EQ(h.Blocks()[5], (BlockInfo{888, 64, true}));
    }
    PrivateHeap h{30};
};

TEST_F(HeapCheckTest, CleanHeapPasses) {
    const CHeapReport report = h.heap->Check();
    EXPECT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
    EXPECT_EQ(report.faults, 0u);
    // Free are b, d, e and the rest; allocated are a, c and the two guards.
    EXPECT_EQ(report.freeBlocks, 4u);
    EXPECT_EQ(report.usedBlocks, 4u);
}

TEST_F(HeapCheckTest, FindsEachKindOfDamage) {
    const uint32_t s = h.Size();
    // The word at +24 links to the next block of the same size and the one at +28 back to the
    // previous. Of the two chained blocks only the head has a next link, so the test reads which
    // one it is instead of assuming an order.
    const uint32_t headOfChain = h.Word(744 + 24) ? 744 : 888;
    const uint32_t follower = headOfChain == 744 ? 888 : 744;
    // Each case overwrites the one word at offset; faultAt is where the check must locate the
    // damage, and 0xFFFFFFFF leaves the place open. Address links point 12 bytes into a block, so
    // 172 would mean a block at 160, where none starts.
    const struct { const char* what; uint32_t offset; uint32_t word; uint32_t faultAt; } cases[] = {
        {"selfOffset of an allocated block", 32 + 12, 40, 32},
        {"size not a multiple of 8", 408, 301, 408},
        {"size running past the region", 408, s, 408},
        {"allocated block with a link", 32 + 16, 180, 32},
        {"address link to no block", 168 + 16, 172, 168 + 16},
        {"address tree cycle", h.heap->header->addrRoot + 4, h.heap->header->addrRoot, 0xFFFFFFFF},
        {"chain back link", follower + 28, 32, follower},
        {"chain cycle", follower + 24, headOfChain, headOfChain},
        {"counters disagree", 12, static_cast<uint32_t>(h.UsedBytes() + 8), 8},
        {"free blocks missing from the size index", 0, 0, 0xFFFFFFFF},
        {"size chain head with a prevSameSize", headOfChain + 28, 32, headOfChain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t saved = h.Word(c.offset);
        h.SetWord(c.offset, c.word);
        const CHeapReport report = h.heap->Check();
        EXPECT_FALSE(report.ok);
        EXPECT_GE(report.faults, 1u);
        EXPECT_FALSE(report.fault.empty());
        if (c.faultAt != 0xFFFFFFFF) {
            EXPECT_EQ(report.faultOffset, c.faultAt) << report.fault;
        }
        // The damage is undone and the heap must pass again, so that no case inherits a fault from
        // the one before.
        h.SetWord(c.offset, saved);
        ASSERT_TRUE(h.heap->Check().ok);
    }
}

TEST_F(HeapCheckTest, FindsAdjacentFreeBlocks) {
    // Make the allocated guard after d look free: put it into both indexes.
    const uint32_t guard = 840;
    uint32_t& sizeRoot = h.heap->header->sizeRoot;
    uint32_t& addrRoot = h.heap->header->addrRoot;
    CSplayTrees trees(h.memory.base, h.Size());
    // The two indexes use different nodes of one block: the size node is at the block's start, the
    // address node 12 bytes in.
    trees.InsertBySize(trees.At(guard), sizeRoot);
    trees.InsertByAddress(trees.At(guard + 12), addrRoot);
    h.heap->header->freeBytes += 8;
    h.heap->header->usedBytes -= 8;
    const CHeapReport report = h.heap->Check();
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.fault, "two adjacent free blocks");
    // d ends at 744 + 32 + 64 = 840, where the guard starts. The fault is placed at the second
    // block of the pair.
    EXPECT_EQ(report.faultOffset, guard);
}

TEST(HeapCheck, GarbageRegionsAreReportedWithoutCrashing) {
    // The fixed seed gives the same 200 regions on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        PrivateHeap h(2);
        for (uint32_t o = 0; o < h.Size(); o += 4) {
            // Mostly plausible words: small offsets, multiples of 8, sometimes anything.
            const uint32_t r = random();
            // In a region of 8192 bytes, r = 1000 is stored as it is, r = 9 becomes the offset 8,
            // and r = 1001 becomes 489. Plausible offsets lead the check further along the links
            // than pure noise would.
            h.SetWord(o, r % 4 == 0 ? r : (r % 3 == 0 ? (r % h.Size()) & ~7u : r % 512));
        }
        const CHeapReport report = h.heap->Check();
        EXPECT_FALSE(report.ok);
    }
}

}  // namespace

}  // namespace vornish::core
