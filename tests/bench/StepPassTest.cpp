// The step pass: free then allocate, sizes by slot, failures counted, table released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "bench/StepPass.h"
#include "bench/StepSequence.h"

namespace vornish::core {

namespace {

// Hands out fake blocks and records what it is asked; fails while `full` is set.
struct RecordingAllocator {
    std::vector<std::string> calls;
    // Each block is one byte whatever size is asked for, and its index serves as its number in the
    // log. A test can therefore make at most 64 successful allocations.
    std::vector<unsigned char> arena = std::vector<unsigned char>(64);
    // Freed blocks are not handed out again, so a number stands for one allocation throughout a
    // test.
    size_t next = 0;
    bool full = false;
    void* Alloc(int32_t size) {
        calls.push_back("alloc " + std::to_string(size));
        return full ? nullptr : &arena[next++];
    }
    // The distance from the start of the arena gives back the number of the block.
    void Free(void* p) { calls.push_back("free " + std::to_string(static_cast<unsigned char*>(p) - arena.data())); }
};

// The size is the slot modulo 8192, plus 1: slot 65535 leaves 8191 and gets 8192 bytes.
TEST(StepPass, SizesRepeatEvery8192Slots) {
    EXPECT_EQ(bench::SlotSize(0), 1);
    EXPECT_EQ(bench::SlotSize(8191), 8192);
    EXPECT_EQ(bench::SlotSize(8192), 1);
    EXPECT_EQ(bench::SlotSize(65535), 8192);
}

TEST(StepPass, FreesTheSlotsBlockBeforeAllocatingAndReleasesAllAtTheEnd) {
    std::vector<unsigned char*> table(16384, nullptr);
    const std::vector<uint32_t> steps{3, 3, 8195, 0};
    size_t k = 0;
    RecordingAllocator a;
    int32_t inUse = 0;
    int failures = 0;
    bench::RunSteps(table, 4, [&] { return steps[k++]; }, a, inUse, [&](int32_t) { ++failures; });
    // The second visit of slot 3 frees block 0 before it asks for a new one. Slot 8195 has the
    // same size, 4, but is another slot, so nothing is freed for it.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"alloc 4", "free 0", "alloc 4", "alloc 4", "alloc 1"}));
    EXPECT_EQ(inUse, 4 + 4 + 1);
    EXPECT_EQ(failures, 0);
    a.calls.clear();
    bench::ReleaseTable(table, a, inUse);
    // Release goes by slot, not by age: slot 0 holds block 3, slot 3 block 1 and slot 8195 block
    // 2.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"free 3", "free 1", "free 2"}));
    EXPECT_EQ(inUse, 0);
    for (unsigned char* p : table) EXPECT_EQ(p, nullptr);
}

TEST(StepPass, AFailedAllocationIsCountedAndLeavesTheSlotEmpty) {
    std::vector<unsigned char*> table(8, nullptr);
    const std::vector<uint32_t> steps{5, 5};
    size_t k = 0;
    RecordingAllocator a;
    a.full = true;
    int32_t inUse = 0;
    std::vector<int32_t> failed;
    bench::RunSteps(table, 2, [&] { return steps[k++]; }, a, inUse, [&](int32_t size) { failed.push_back(size); });
    EXPECT_EQ(a.calls, (std::vector<std::string>{"alloc 6", "alloc 6"}));  // nothing to free on the second visit
    EXPECT_EQ(failed, (std::vector<int32_t>{6, 6}));
    // A failed allocation adds nothing to the byte count; otherwise the count could not return to
    // 0 at release.
    EXPECT_EQ(inUse, 0);
}

TEST(StepPass, TheSlicesOfSeveralProcessesHoldTheWholeTablesBlocksOnce) {
    for (uint32_t procs : {1u, 2u, 3u, 8u}) {
        std::vector<int> seen(8192, 0);
        for (uint32_t k = 0; k < procs; ++k) {
            const bench::CSlotSlice slice{procs, k};
            // The first processes take one slot more when the division leaves a remainder: for 3
            // processes the shares are 2731, 2731 and 2730.
            const uint32_t share = 8192 / procs + (k < 8192 % procs ? 1 : 0);
            // Size() runs from 1 to 8192, so size - 1 marks one entry. A gap or an overlap between
            // slices would leave a count other than 1.
            for (uint32_t j = 0; j < share; ++j) ++seen[static_cast<size_t>(slice.Size(j) - 1)];
        }
        EXPECT_EQ(seen, std::vector<int>(8192, 1)) << procs << " processes";
    }
}

TEST(StepPass, ASlicedTableAllocatesTheSizesOfItsSlots) {
    std::vector<unsigned char*> table(4, nullptr);
    const std::vector<uint32_t> steps{0, 3};
    size_t k = 0;
    RecordingAllocator a;
    int32_t inUse = 0;
    bench::RunSteps(table, 2, [&] { return steps[k++]; }, a, inUse, [](int32_t) {}, bench::NoStepHook{}, bench::CSlotSlice{4, 1});
    // Local slot j of process 1 out of 4 stands for slot 4 * j + 1 of the whole table: 0 becomes 1
    // and 3 becomes 13.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"alloc 2", "alloc 14"}));  // slots 1 and 13 of the whole table
    // Release needs the same slice, as it works out from the slot how many bytes to subtract. The
    // result is the number of blocks freed.
    EXPECT_EQ(bench::ReleaseTable(table, a, inUse, bench::CSlotSlice{4, 1}), 2u);
    EXPECT_EQ(inUse, 0);
}

TEST(StepSequence, TheSameSeedDrawsTheSameRoundsBelowTheSlotCount) {
    bench::CStepSequence a(99, 1024, 500), b(99, 1024, 500), c(100, 1024, 500);
    bench::CStepSequence odd(99, 1000, 500);  // not a power of two, as a process's share of a table can be
    for (int round = 0; round < 3; ++round) {
        for (uint32_t i : odd.NextRound()) EXPECT_LT(i, 1000u);
        const auto ra = a.NextRound();
        const std::vector<uint32_t> copy(ra.begin(), ra.end());
        const auto rb = b.NextRound();
        EXPECT_EQ(copy, std::vector<uint32_t>(rb.begin(), rb.end()));
        for (uint32_t i : copy) EXPECT_LT(i, 1024u);
        // The third sequence has to draw as many rounds as the others, so that the digests differ
        // because of the seed and not the length.
        c.NextRound();
    }
    EXPECT_EQ(a.Digest(), b.Digest());
    EXPECT_NE(a.Digest(), c.Digest());
}

TEST(StepSequence, DrawsWhatRandDrawsAfterSrandWithTheSeed) {
    bench::CStepSequence sequence(4242, 8192, 1000);
    std::srand(4242);
    // The mask keeps the low 13 bits, the remainder by 8192. The whole round is drawn after
    // srand() and before the first rand() here, so the sequence must keep a generator of its own:
    // draws from the global one would shift the values compared.
    for (uint32_t i : sequence.NextRound()) EXPECT_EQ(i, static_cast<uint32_t>(std::rand() & 0x1FFF));
}

}  // namespace

}  // namespace vornish::core
