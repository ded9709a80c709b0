// Runs of blocks cut from one free block, and stretches of adjacent blocks released
// as one: the operations that a cache in front of the heap uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/PrivateHeap.h"

namespace vornish::core {

namespace {

constexpr uint32_t kSize = 40;                  // payload bytes of each block of the runs
constexpr uint32_t kSpan = kSize + kHeaderSize;  // a block with its header

constexpr uint32_t kSpare = 32;  // a free block too small for the runs, at offset 32

// Makes the heap's free blocks a spare one of kSpare payload bytes (so that the run
// never needs every free byte, which the heap refuses) and one of `hole` payload
// bytes: between two allocated blocks, or at the region's end. Returns the hole's offset.
uint32_t ShapeHole(PrivateHeap& h, uint32_t hole, bool atEnd) {
    void* spare = h->Alloc(kSpare - 1);
    EXPECT_NE(h->Alloc(7), nullptr);
    uint32_t at;
    if (atEnd) {
        const uint32_t before = static_cast<uint32_t>(h.FreeBytes()) - hole - kHeaderSize;
        EXPECT_NE(h->Alloc(static_cast<int32_t>(before - 1)), nullptr);
        at = h.Size() - hole - kHeaderSize;
    } else {
        void* a = h->Alloc(static_cast<int32_t>(hole - 1));
        EXPECT_NE(h->Alloc(7), nullptr);  // keeps the hole from the rest
        EXPECT_NE(h->Alloc(static_cast<int32_t>(h->LargestFreeBlock() - kHeaderSize - 1)), nullptr);  // the rest, whole
        h->Free(a);
        at = h.Offset(a) - kHeaderSize;
    }
    h->Free(spare);
    return at;
}

struct RunCase {
    const char* what;
    uint32_t hole;      // payload bytes of the one free block
    bool atEnd;         // the free block ends at the region's end
    uint32_t count;     // blocks asked for
    uint32_t got;       // blocks cut
    uint32_t lastSize;  // payload bytes of the last block cut
    uint32_t rest;      // payload bytes of the free block left, 0 for none
};

class HeapRuns : public ::testing::TestWithParam<RunCase> {};

// Each block of a run is a whole allocated block that Free takes one by one, and the
// region passes Check after the cut and after every release.
TEST_P(HeapRuns, CutAdjacentWholeBlocksFromOneFreeBlock) {
    const RunCase& c = GetParam();
    PrivateHeap h(64);
    const uint32_t hole = ShapeHole(h, c.hole, c.atEnd);
    const int32_t freeBefore = h.FreeBytes();
    ASSERT_EQ(freeBefore, static_cast<int32_t>(c.hole + kSpare));
    std::vector<uint32_t> blocks(c.count);
    ASSERT_EQ(h->AllocRun(kSize, c.count, blocks.data()), c.got);
    ASSERT_TRUE(h->Check().ok) << h->Check().fault;
    for (uint32_t i = 0; i < c.got; ++i) {
        EXPECT_EQ(blocks[i], hole + i * kSpan) << "block " << i;
        EXPECT_EQ(h->UsableSize(h.memory.base + blocks[i] + kHeaderSize), i + 1 < c.got ? kSize : c.lastSize) << i;
    }
    std::vector<BlockInfo> expectFree{{kHeaderSize, kSpare, true}};
    if (c.rest != 0) expectFree.push_back({hole + c.got * kSpan, c.rest, true});
    std::vector<BlockInfo> free;
    for (const BlockInfo& b : h.Blocks())
        if (b.free) free.push_back(b);
    EXPECT_EQ(free, expectFree);

    std::mt19937 random(c.count);
    std::shuffle(blocks.begin(), blocks.begin() + c.got, random);
    for (uint32_t i = 0; i < c.got; ++i) {
        h->Free(h.memory.base + blocks[i] + kHeaderSize);
        ASSERT_TRUE(h->Check().ok) << "after releasing " << i + 1;
    }
    EXPECT_EQ(h->rejectedFrees, 0u);
    EXPECT_EQ(h.FreeBytes(), freeBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HeapRuns,
    ::testing::Values(RunCase{"ExactFit", 8 * kSpan - kHeaderSize, false, 8, 8, kSize, 0},
                      RunCase{"Remainder", 8 * kSpan + 64, false, 8, 8, kSize, 64},
                      RunCase{"RemainderTooSmallToStayFree", 8 * kSpan - kHeaderSize + 24, false, 8, 8, kSize + 24, 0},
                      RunCase{"AtTheRegionsEnd", 8 * kSpan - kHeaderSize, true, 8, 8, kSize, 0},
                      RunCase{"RemainderAtTheRegionsEnd", 8 * kSpan + 8, true, 8, 8, kSize, 8},
                      RunCase{"TooSmallForTheRunTakesOneBlock", 5 * kSpan, false, 8, 1, kSize, 5 * kSpan - kSpan},
                      RunCase{"OneBlock", 3 * kSpan, false, 1, 1, kSize, 2 * kSpan}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(HeapRuns, AFullRegionCutsNothing) {
    PrivateHeap h(3);
    ASSERT_NE(h->Alloc(static_cast<int32_t>(h->LargestFreeBlock() - kHeaderSize - 1)), nullptr);
    ASSERT_EQ(h.FreeBytes(), 0);
    uint32_t blocks[4];
    EXPECT_EQ(h->AllocRun(kSize, 4, blocks), 0u);
    EXPECT_TRUE(h->Check().ok);
}

struct ReleaseCase {
    const char* what;
    std::vector<uint32_t> released;  // indexes into a run of 8 blocks (8: a bad offset)
    uint32_t rejected;               // releases that Free refuses
    uint32_t freeBlocks;             // free blocks afterwards (the run's rest is one)
};

class HeapRunRelease : public ::testing::TestWithParam<ReleaseCase> {};

// Released together in any order, adjacent blocks become one free block that joins
// its free neighbours; the blocks kept stay allocated and whole; what Free refuses
// alone it refuses in a batch too.
TEST_P(HeapRunRelease, JoinsAdjacentBlocksAndTheirFreeNeighbours) {
    const ReleaseCase& c = GetParam();
    PrivateHeap h(64);
    std::vector<uint32_t> run(8);
    ASSERT_EQ(h->AllocRun(kSize, 8, run.data()), 8u);
    std::vector<uint32_t> batch;
    for (uint32_t i : c.released) batch.push_back(i < 8 ? run[i] : run[0] + 4);
    std::reverse(batch.begin(), batch.end());
    h->FreeRun(batch.data(), static_cast<uint32_t>(batch.size()));
    const CHeapReport report = h->Check();
    ASSERT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
    EXPECT_EQ(h->rejectedFrees, c.rejected);
    EXPECT_EQ(report.freeBlocks, c.freeBlocks);
    for (uint32_t i = 0; i < 8; ++i) {
        const bool released = std::find(c.released.begin(), c.released.end(), i) != c.released.end();
        if (!released) {
            EXPECT_EQ(h->UsableSize(h.memory.base + run[i] + kHeaderSize), kSize) << "kept block " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, HeapRunRelease,
    ::testing::Values(ReleaseCase{"TheWholeRun", {3, 0, 7, 1, 6, 2, 5, 4}, 0, 1},
                      ReleaseCase{"WithGaps", {0, 1, 2, 4, 5, 7}, 0, 3},
                      ReleaseCase{"TwiceTheSameBlock", {2, 3, 3}, 1, 2},
                      ReleaseCase{"ABadOffset", {8, 1, 2}, 1, 2}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

}  // namespace vornish::core
