// Allocation and release: the worked examples, bad input and rejected releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "tests/support/PrivateHeap.h"
#include "tests/support/RefusedPages.h"

namespace vornish::core {

namespace {

// Counts how often the primitive is taken.
class CountingLock : public CLock {
public:
    int locks = 0;

protected:
    void Lock() override { ++locks; }
    void Unlock() override {}
};

TEST(HeapAlloc, FirstAllocationAndItsRelease) {
    PrivateHeap h(3000);
    const uint32_t s = h.Size();
    auto* p = static_cast<unsigned char*>(h.heap->Alloc(100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h.Offset(p), 64u);
    EXPECT_EQ(h.Words(32, 8), (std::vector<uint32_t>{104, 0, 0, 32, 0, 0, 0, 0}));
    EXPECT_EQ(h.Words(168, 8), (std::vector<uint32_t>{s - 200, 0, 0, 168, 0, 0, 0, 0}));
    EXPECT_EQ(h.Words(0, 4), (std::vector<uint32_t>{168, 180, s - 200, 136}));
    EXPECT_EQ(p[103], 0);

    h.heap->Free(p);
    EXPECT_EQ(h.Words(0, 8), (std::vector<uint32_t>{32, 44, s - 64, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.Words(32, 8), (std::vector<uint32_t>{s - 64, 0, 0, 32, 0, 0, 0, 0}));
}

TEST(HeapAlloc, RoundsUpToTheNextMultipleOfEightAboveN) {
    const struct { int32_t n; uint32_t size; } cases[] = {{1, 8}, {7, 8}, {8, 16}, {9, 16}, {100, 104}, {8191, 8192}};
    for (const auto& c : cases) {
        PrivateHeap h(3);
        auto* p = static_cast<unsigned char*>(h.heap->Alloc(c.n));
        ASSERT_NE(p, nullptr) << c.n;
        EXPECT_EQ(h.Word(h.Offset(p) - 32), c.size) << c.n;
        EXPECT_EQ(p[c.size - 1], 0) << c.n;
    }
}

TEST(HeapAlloc, BadSizesChangeNothing) {
    PrivateHeap h(3000);
    const int32_t s = static_cast<int32_t>(h.Size());
    const std::vector<uint32_t> before = h.Words(0, 16);
    for (int32_t n : {0, -1, -8, INT_MIN, INT_MAX, INT_MAX - 7, INT_MAX - 8, s, s - 96}) {
        EXPECT_EQ(h.heap->Alloc(n), nullptr) << n;
        EXPECT_EQ(h.Words(0, 16), before) << n;
    }
}

TEST(HeapAlloc, LargestRequestTakesTheWholeRegion) {
    PrivateHeap h(1);  // freeBytes 4032: n' = 4000 leaves a rest below 8
    ASSERT_NE(h.heap->Alloc(3999), nullptr);
    EXPECT_EQ(h.Word(32), 4032u);
    EXPECT_EQ(h.FreeBytes(), 0);
    EXPECT_EQ(h.UsedBytes(), 4032);
    EXPECT_EQ(h.Words(0, 2), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(h.heap->Alloc(1), nullptr);
}

// A free block of `freeSize` bytes at 32, an allocated guard after it, then the rest.
PrivateHeap WithFreeBlockOf(int32_t freeSize) {
    PrivateHeap h(3000);
    void* a = h.heap->Alloc(freeSize - 8);
    h.heap->Alloc(8);
    h.heap->Free(a);
    return h;
}

TEST(HeapAlloc, BestFitSplitsOnlyWhenTheRestHoldsEightBytes) {
    const struct { uint32_t freeSize; uint32_t size; bool split; } cases[] = {
        {136, 136, false},  // rest 0: handed out whole
        {144, 104, true},   // rest 8: split off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freeSize);
        PrivateHeap h = WithFreeBlockOf(static_cast<int32_t>(c.freeSize));
        ASSERT_EQ(h.Word(32), c.freeSize);
        const int32_t freeBefore = h.FreeBytes();
        void* p = h.heap->Alloc(100);
        EXPECT_EQ(h.Offset(p), 64u);
        EXPECT_EQ(h.Word(32), c.size);
        EXPECT_EQ(h.FreeBytes(), freeBefore - 136);
        if (c.split) {
            EXPECT_EQ(h.Word(168), 8u);
            EXPECT_EQ(h.Word(168 + 12), 168u);
        }
    }
}

TEST(HeapAlloc, ExactFitIsRefusedWhenFreeBytesEqualsTheSize) {
    PrivateHeap h(1);
    ASSERT_NE(h.heap->Alloc(3991), nullptr);  // leaves one free block of 8 bytes
    ASSERT_EQ(h.FreeBytes(), 8);
    const std::vector<uint32_t> before = h.Words(0, 4);
    EXPECT_EQ(h.heap->Alloc(1), nullptr);
    EXPECT_EQ(h.Words(0, 4), before);
}

TEST(HeapAlloc, ChainHeadIsTakenFirstAndFollowersInReverseInsertionOrder) {
    PrivateHeap h(3000);
    void* blocks[3];
    for (void*& b : blocks) {
        b = h.heap->Alloc(56);  // size 64
        h.heap->Alloc(8);       // guard
    }
    for (void* b : blocks) h.heap->Free(b);  // chain A, C, B
    EXPECT_EQ(h.heap->Alloc(56), blocks[0]);
    EXPECT_EQ(h.Word(h.Offset(blocks[2]) - 32 + 28), 0u) << "the first follower heads the chain";
    EXPECT_EQ(h.heap->Alloc(56), blocks[2]);
    EXPECT_EQ(h.heap->Alloc(56), blocks[1]);
}

TEST(HeapFree, ThreeWayCoalescingKeepsTheLowerBlock) {
    PrivateHeap h(3000);
    void* a = h.heap->Alloc(100);
    void* b = h.heap->Alloc(100);
    void* c = h.heap->Alloc(100);
    void* d = h.heap->Alloc(100);
    h.heap->Free(a);
    h.heap->Free(c);
    const int32_t freeBefore = h.FreeBytes(), usedBefore = h.UsedBytes();
    h.heap->Free(b);
    EXPECT_EQ(h.FreeBytes(), freeBefore + 104 + 64);
    EXPECT_EQ(h.UsedBytes(), usedBefore - 104 - 64);
    const uint32_t dOff = h.Offset(d) - 32;
    EXPECT_EQ(h.Blocks(), (std::vector<BlockInfo>{
                              {32, 3 * 104 + 64, true}, {dOff, 104, false}, {dOff + 136, h.Size() - dOff - 168, true}}));
    EXPECT_TRUE(h.heap->Check().ok);
}

TEST(HeapFree, LastBlockOfTheRegionIsAbsorbedByTheFreeBlockBeforeIt) {
    for (bool lastFirst : {false, true}) {
        SCOPED_TRACE(lastFirst);
        PrivateHeap h(1);
        void* a = h.heap->Alloc(100);
        void* g = h.heap->Alloc(100);
        h.heap->Free(a);
        void* b = h.heap->Alloc(3753);  // takes the rest whole: the region's last block
        ASSERT_EQ(h.Offset(b), 304u + 32u);
        ASSERT_EQ(h.Word(304), h.Size() - 304 - 32);
        h.heap->Free(lastFirst ? b : g);
        h.heap->Free(lastFirst ? g : b);  // g first: the last block has a free block just before it
        EXPECT_EQ(h.Blocks(), (std::vector<BlockInfo>{{32, 4032, true}}));
        EXPECT_EQ(h.Words(0, 4), (std::vector<uint32_t>{32, 44, 4032, 0}));
    }
}

TEST(HeapAlloc, LockIsTakenOncePerCallAndNotForTrivialInput) {
    PrivateHeap h(1);
    CountingLock lock;
    CHeap heap(&h.memory, &lock, false, nullptr);
    lock.locks = 0;  // attaching takes the lock once
    heap.Alloc(0);
    heap.Alloc(-5);
    heap.Free(nullptr);
    int outside = 0;
    heap.Free(&outside);
    EXPECT_EQ(lock.locks, 0);
    void* p = heap.Alloc(10);
    heap.Free(p);
    EXPECT_EQ(lock.locks, 2);
    EXPECT_EQ(lock.ownerThreadId, 0u);
}

// Releases of pointers that are not live payloads: nothing changes but the count.
class RejectedFree : public ::testing::Test {
protected:
    void SetUp() override {
        a = Alloc(100);
        b = Alloc(200);
        c = Alloc(300);
        d = Alloc(50);
        e = Alloc(50);
        guard = Alloc(50);
        h.heap->Free(b);  // a free block between a and c
        h.heap->Free(d);  // d free, then e coalesces into it: e's old header stays inside d
        h.heap->Free(e);
        FillPattern(a, h.Offset(a), 100);
        FillPattern(c, h.Offset(c), 300);
    }
    unsigned char* Alloc(int32_t n) { return static_cast<unsigned char*>(h.heap->Alloc(n)); }

    PrivateHeap h{3000};
    unsigned char *a, *b, *c, *d, *e, *guard;
};

TEST_F(RejectedFree, ChangesNothing) {
    unsigned char* base = h.memory.base;
    const uint32_t cOff = h.Offset(c) - 32;
    const uint32_t fake = cOff + 32 + 64;  // a made-up header inside c's payload
    const struct { const char* what; unsigned char* p; std::vector<std::pair<uint32_t, uint32_t>> words; } cases[] = {
        {"into the heap header", base + 16, {}},
        {"into the first block header", base + 40, {}},
        {"misaligned", a + 1, {}},
        {"misaligned by a word", a + 4, {}},
        {"interior", a + 8, {}},
        {"interior", a + 16, {}},
        {"interior", a + 24, {}},
        {"interior", a + 64, {}},
        {"second release", b, {}},
        {"into a free block", b + 8, {}},
        {"into a free block", b + 48, {}},
        {"second release of a coalesced block", e, {}},
        {"released pointer of a coalesced block", d, {}},
        {"last byte of the region", base + h.Size() - 8, {}},
        {"made-up header spanning a free block", c + 64 + 32,
         {{fake, 4096}, {fake + 12, fake}, {fake + 32 + 4096 + 12, fake + 32 + 4096}}},
        {"made-up header running past the region", c + 64 + 32, {{fake, h.Size()}, {fake + 12, fake}}},
        {"made-up header with links", c + 64 + 32, {{fake, 8}, {fake + 12, fake}, {fake + 16, 44}, {fake + 40 + 12, fake + 40}}},
        {"made-up header whose next block disagrees", c + 64 + 32, {{fake, 8}, {fake + 12, fake}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        FillPattern(c, h.Offset(c), 300);
        for (const auto& [offset, word] : t.words) h.SetWord(offset, word);
        const std::vector<BlockInfo> blocks = h.Blocks();
        const std::vector<uint32_t> counters = h.Words(8, 2);
        const uint32_t rejected = h.heap->rejectedFrees;
        std::vector<unsigned char> payloads(c, c + 300);
        h.heap->Free(t.p);
        EXPECT_EQ(h.heap->rejectedFrees, rejected + 1);
        EXPECT_EQ(h.Blocks(), blocks);
        EXPECT_EQ(h.Words(8, 2), counters);
        EXPECT_TRUE(HasPattern(a, h.Offset(a), 100));
        EXPECT_EQ(std::vector<unsigned char>(c, c + 300), payloads);
        EXPECT_TRUE(h.heap->Check().ok);
    }
    // The live blocks are still released normally.
    h.heap->Free(a);
    h.heap->Free(c);
    EXPECT_EQ(h.heap->rejectedFrees, std::size(cases));
}

TEST_F(RejectedFree, NullAndOutsidePointersAreIgnoredWithoutCounting) {
    int outside = 0;
    const std::vector<BlockInfo> blocks = h.Blocks();
    h.heap->Free(nullptr);
    h.heap->Free(&outside);
    h.heap->Free(h.memory.base + h.Size());
    EXPECT_EQ(h.Blocks(), blocks);
    EXPECT_EQ(h.heap->rejectedFrees, 0u);
}

}  // namespace

namespace {

// On a region that commits on demand, allocation commits every header it writes
// and every payload it hands out before they are touched.
TEST(HeapAlloc, ReserveOnlyRegionIsCommittedBeforeUse) {
    CVirtualMemory memory;
    memory.reserveOnly = true;
    ASSERT_TRUE(memory.Create(3000));
    ASSERT_LT(memory.committedEnd, memory.base + memory.size);
    CHeap heap(&memory, nullptr, true, nullptr);
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 2500; ++i) {
        auto* p = static_cast<unsigned char*>(heap.Alloc(4000));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, 4000);
        blocks.push_back(p);
    }
    EXPECT_GT(memory.committedEnd, blocks.back() + 4000);
    for (size_t i = 0; i < blocks.size(); i += 2) heap.Free(blocks[i]);
    EXPECT_NE(heap.Alloc(3000), nullptr);  // a whole freed block, handed out again
    const CHeapReport report = heap.Check();
    EXPECT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
}

// A commit that the system refuses fails the allocation that needs it, before the
// heap writes a byte: the region stays as it was, and once the pages can be committed
// the same request succeeds. Before, the heap wrote into the refused pages (a fault).
TEST(HeapAlloc, ARefusedCommitGivesNullAndChangesNothing) {
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the whole block" : "a split");
        CVirtualMemory memory;
        memory.reserveOnly = true;
        ASSERT_TRUE(memory.Create(120));  // the first 10 pages are committed
        CHeap heap(&memory, nullptr, true, nullptr);
        auto* first = static_cast<unsigned char*>(heap.Alloc(100));
        ASSERT_NE(first, nullptr);
        const int32_t freeSize = heap.header->freeBytes;  // one free block after the first
        // rest 0: handed out whole; else the split's new header lies past the committed pages
        const int32_t request = whole ? freeSize - 32 - 1 : 20 * static_cast<int32_t>(memory.pageSize);
        const std::vector<unsigned char> before(memory.base, memory.committedEnd);
        unsigned char* const end = memory.committedEnd;
        {
            CRefusedPages refused(end, memory.base + memory.size);
            ASSERT_TRUE(refused.ok);
            EXPECT_EQ(heap.Alloc(request), nullptr);
            EXPECT_EQ(memory.committedEnd, end);
            EXPECT_TRUE(std::equal(before.begin(), before.end(), memory.base)) << "the heap wrote while refused";
            const CHeapReport report = heap.Check();
            EXPECT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
        }
        auto* p = static_cast<unsigned char*>(heap.Alloc(request));
        ASSERT_NE(p, nullptr) << memory.Error().Text();
        std::memset(p, 0x5A, static_cast<size_t>(request));
        heap.Free(p);
        heap.Free(first);
        EXPECT_EQ(heap.header->freeBytes, static_cast<int32_t>(memory.size - 64));
    }
}

}  // namespace

}  // namespace vornish::core
