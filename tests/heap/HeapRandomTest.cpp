// Long random sequences of allocations, releases and bad releases against a shadow table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "tests/support/PrivateHeap.h"

namespace vornish::core {

namespace {

// VORNISH_HEAP_SEED replays a run; otherwise each run draws a new seed.
uint64_t Seed() {
    // Text that is not a number gives seed 0. A drawn seed comes from random_device and so has 32
    // bits, though a replayed one may use all 64.
    if (const char* s = std::getenv("VORNISH_HEAP_SEED")) return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

// A shadow of the heap: live and order hold the same payload offsets and must change together, in
// Allocate and Release. The ASSERT macros return just from the helper they stand in, so the test's
// loops ask HasFatalFailure before going on.
class HeapRandomTest : public ::testing::Test {
protected:
    struct Live {
        uint32_t n;     // bytes asked for, all patterned
        uint32_t size;  // the block's size
    };

    unsigned char* Ptr(uint32_t offset) { return h.memory.base + offset; }

    // Whether region offset o lies inside a live block (header included).
    bool InsideLive(uint32_t o) const {
        // Finds the last block whose header starts at or before o. With 32-byte headers, a block
        // with payload offset 64 and size 40 covers 32 to 103; for o = 32 the search passes key 64
        // and the step back lands on it, where lower_bound would miss it.
        auto it = live.upper_bound(o + kHeaderSize);
        if (it == live.begin()) return false;
        --it;
        return o >= it->first - kHeaderSize && o < it->first + it->second.size;
    }

    void Allocate(uint32_t n, uint64_t& liveBytes) {
        auto* p = static_cast<unsigned char*>(h.heap->Alloc(static_cast<int32_t>(n)));
        // A full or fragmented heap is no failure here: the step leaves the table and liveBytes as
        // they were.
        if (!p) return;
        liveBytes += n;
        const uint32_t offset = h.Offset(p);
        const uint32_t size = h.Word(offset - kHeaderSize);
        ASSERT_GE(size, n + 1);
        // This catches a block that starts inside a live one; the comparison with the next live
        // block catches one that starts in free space but runs too far.
        ASSERT_FALSE(InsideLive(offset - kHeaderSize)) << "block at " << offset << " overlaps a live one";
        auto next = live.lower_bound(offset);
        if (next != live.end()) {
            ASSERT_LE(offset + size, next->first - kHeaderSize) << "overlaps the next live block";
        }
        FillPattern(p, offset, n);
        live[offset] = {n, size};
        order.push_back(offset);
    }

    void Release(size_t index) {
        const uint32_t offset = order[index];
        // The payload is verified before Free, because afterwards its bytes belong to the heap.
        // The pattern depends on the offset, so it must be checked with the offset it was filled
        // with.
        ASSERT_TRUE(HasPattern(Ptr(offset), offset, live[offset].n)) << "payload at " << offset << " was overwritten";
        const uint32_t rejected = h.heap->rejectedFrees;
        h.heap->Free(Ptr(offset));
        ASSERT_EQ(h.heap->rejectedFrees, rejected) << "a live block at " << offset << " was refused";
        live.erase(offset);
        // The last entry fills the gap, which keeps removal cheap; the order of the entries has no
        // meaning.
        order[index] = order.back();
        order.pop_back();
        released.push_back(offset);
        if (released.size() > 64) released.erase(released.begin());
    }

    void BadRelease(std::mt19937_64& random) {
        unsigned char* p = nullptr;
        const char* what = "";
        switch (random() % 3) {
        case 0:  // a second release, of a block whose header no live block covers now
            // An offset handed out again since would be a valid release and would leave the table
            // wrong, so it is skipped. The loop runs to the end, so the latest release that
            // qualifies is taken.
            for (uint32_t offset : released)
                if (!InsideLive(offset - kHeaderSize)) p = Ptr(offset), what = "second release";
            break;
        case 1:  // into a live payload, 8-aligned
            if (!order.empty()) {
                const uint32_t offset = order[random() % order.size()];
                const uint32_t n = live[offset].n;
                // For n = 20 this adds 8 or 16. For n = 16 it may add 16, just past the payload
                // asked for but still inside the block, whose size is at least n + 1. Below 8 the
                // modulus would be zero.
                if (n >= 8) p = Ptr(offset + 8 * (1 + random() % (n / 8))), what = "interior";
            }
            break;
        default:  // misaligned
            if (!order.empty()) p = Ptr(order[random() % order.size()] + 1 + random() % 7), what = "misaligned";
            break;
        }
        if (!p) return;
        const std::vector<uint32_t> counters = h.Words(8, 2);
        const uint32_t rejected = h.heap->rejectedFrees;
        h.heap->Free(p);
        ASSERT_EQ(h.heap->rejectedFrees, rejected + 1) << what << " release at " << h.Offset(p) << " was taken";
        ASSERT_EQ(h.Words(8, 2), counters) << what;
        ++badReleases;
    }

    void ExpectConsistent() {
        const CHeapReport report = h.heap->Check();
        ASSERT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
        EXPECT_EQ(report.usedBlocks, live.size());
        char16_t text[64];
        const std::u16string status = h.heap->GetStatusText(text);
        const std::string count = std::to_string(report.freeBlocks);
        EXPECT_NE(status.find(u",L="), std::u16string::npos);
        // L is counted from the size tree and P from the address tree, so both must equal the
        // number of free blocks that Check found.
        const std::u16string expected = u",L=" + std::u16string(count.begin(), count.end()) + u",P=" +
                                        std::u16string(count.begin(), count.end());
        EXPECT_NE(status.find(expected), std::u16string::npos);
    }

    PrivateHeap h{3000};
    std::map<uint32_t, Live> live;  // payload offset -> what it holds
    std::vector<uint32_t> order;    // the live offsets, for a uniform random pick
    std::vector<uint32_t> released;
    int badReleases = 0;
};

TEST_F(HeapRandomTest, RandomSequencesKeepTheHeapConsistent) {
    const uint64_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set VORNISH_HEAP_SEED to replay)");
    std::mt19937_64 random(seed);
    constexpr int kSteps = 60000;
    uint64_t liveBytes = 0;
    for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
        const uint32_t r = random() % 100;
        // The limit is tested before the allocation, so one large block of up to 608192 bytes may
        // exceed it. At the limit, draws below 50 fall through to the release branch, which brings
        // the total down again.
        if (r < 50 && liveBytes < 8u << 20) {
            const uint32_t n = random() % 200 == 0 ? 8193 + random() % 600000 : 1 + random() % 8192;
            Allocate(n, liveBytes);
        } else if (r < 92 && !order.empty()) {
            const size_t index = random() % order.size();
            // The size must be read before Release erases the entry.
            liveBytes -= live[order[index]].n;
            Release(index);
        } else {
            BadRelease(random);
        }
        if (step % 2000 == 0) ExpectConsistent();
    }
    ExpectConsistent();
    // About 8% of 60000 steps, some 4800, try a bad release, and those without a candidate are not
    // counted; the bound shows that refusals were really exercised.
    EXPECT_GT(badReleases, 1000);
    while (!order.empty() && !HasFatalFailure()) Release(order.size() - 1);
    // Everything must have merged into one free block: the 64 bytes missing are the region's first
    // 32 and the block's own header.
    EXPECT_EQ(h.Blocks(), (std::vector<BlockInfo>{{32, h.Size() - 64, true}}));
    EXPECT_EQ(h.FreeBytes(), static_cast<int32_t>(h.Size() - 64));
    EXPECT_EQ(h.UsedBytes(), 0);
}

}  // namespace

}  // namespace vornish::core
