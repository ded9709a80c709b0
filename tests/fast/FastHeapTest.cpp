// The fast format in one process: blocks of every class, large blocks, refused
// releases, the check's findings, recovery of a dead lock holder, sparse regions.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fast/FastHeap.h"
#include "fast/FastThread.h"
#include "fast/RegionMapping.h"
#include "tests/support/PayloadPattern.h"
#include "tests/support/ResidentBytes.h"

using namespace vornish::core::fast;

namespace {

struct FastHeapTest : ::testing::Test {
    explicit FastHeapTest(uint64_t bytes = 64 << 20) : mapping(bytes) {
        EXPECT_TRUE(CFastHeap::Format(mapping.base, mapping.size));
        heap = std::make_unique<CFastHeap>(mapping.base, mapping.size);
    }
    uint64_t Offset(const void* p) const { return static_cast<const unsigned char*>(p) - mapping.base; }
    uint64_t Rejected() { return heap->Figures().rejectedReleases; }
    void ExpectCheckOk() {
        const CFastReport r = heap->Check();
        EXPECT_TRUE(r.ok) << r.fault << " at " << r.faultOffset;
    }
    CRegionMapping mapping;
    std::unique_ptr<CFastHeap> heap;
};

TEST(FastClasses, EveryRequestFitsItsClassWithinGlibcGranularityOrAnEighth) {
    for (uint64_t n = 1; n <= kLargestSmall; ++n) {
        const uint32_t c = ClassOf(n);
        ASSERT_LT(c, kClassCount);
        const uint32_t size = ClassSizeOf(c);
        ASSERT_GE(size, n);
        if (c > 0) {
            ASSERT_LT(ClassSizeOf(c - 1), n) << n;
        }
        if (n <= 512) {
            ASSERT_LE(size, (n + 8 + 15) / 16 * 16) << "glibc chunk for " << n;
        } else {
            ASSERT_LE(size, n + n / 8 + 1) << n;
        }
    }
}

// A release finds its block by one multiplication; every offset of every slab shape
// (and of its first unit through the head copy) must give the division's answer, and a
// refusal for every offset inside a block.
TEST(FastClasses, EveryOffsetInASlabGivesItsBlockOrARefusal) {
    for (uint32_t c = 0; c < kClassCount; ++c) {
        const CSlabShape& shape = kShapes[c];
        for (uint64_t at = 0; at < uint64_t{shape.spanUnits} * kUnitSize; ++at) {
            uint64_t i = ~uint64_t{0};
            const uint64_t d = at - shape.firstBlock;
            const bool start = at >= shape.firstBlock && d < shape.blocksBytes && d % shape.blockSize == 0;
            ASSERT_EQ(BlockIndexAt(shape, at, i), start) << "class " << c << " offset " << at;
            if (start) {
                ASSERT_EQ(i, d / shape.blockSize) << "class " << c << " offset " << at;
            }
            if (at >= kUnitSize) continue;
            uint64_t j = ~uint64_t{0};
            ASSERT_EQ(HeadBlockIndexAt(kHeadCopies[c], at, j), start) << "head copy, class " << c << " offset " << at;
            if (start) {
                ASSERT_EQ(j, i) << "head copy, class " << c << " offset " << at;
            }
        }
    }
}

TEST_F(FastHeapTest, BlocksOfEverySizeAreDistinctWritableAndComeBack) {
    std::vector<std::pair<unsigned char*, uint32_t>> blocks;
    for (uint32_t n : {1u, 8u, 16u, 17u, 24u, 100u, 512u, 513u, 1000u, 4096u, 8000u, 20000u, 32768u, 32769u, 200000u}) {
        for (int k = 0; k < 20; ++k) {
            auto* p = static_cast<unsigned char*>(heap->Alloc(n));
            ASSERT_NE(p, nullptr) << n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
            EXPECT_GE(heap->UsableSize(p), n);
            FillPattern(p, static_cast<uint32_t>(Offset(p)), n);
            blocks.push_back({p, n});
        }
    }
    ExpectCheckOk();
    for (auto [p, n] : blocks) EXPECT_TRUE(HasPattern(p, static_cast<uint32_t>(Offset(p)), n)) << n;
    for (auto [p, n] : blocks) heap->Free(p);
    EXPECT_EQ(Rejected(), 0u);
    ExpectCheckOk();
    for (auto [p, n] : blocks) EXPECT_EQ(heap->UsableSize(p), 0u) << n;
}

TEST_F(FastHeapTest, AlignedAllocationsHoldTheirAlignment) {
    for (uint64_t alignment = 1; alignment <= 4096; alignment *= 2)
        for (uint64_t n : {1u, 24u, 100u, 3000u, 40000u}) {
            void* p = heap->AllocAligned(n, alignment);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << n << " at " << alignment;
            EXPECT_GE(heap->UsableSize(p), n);
            heap->Free(p);
        }
    EXPECT_EQ(heap->AllocAligned(8, 24), nullptr);
    EXPECT_EQ(heap->AllocAligned(8, 1 << 20), nullptr);
    EXPECT_EQ(Rejected(), 0u);
}

// Every kind of bad release is refused, counted, and leaves the heap whole.
TEST_F(FastHeapTest, BadReleasesAreRefusedAndCounted) {
    auto* small = static_cast<unsigned char*>(heap->Alloc(48));
    auto* large = static_cast<unsigned char*>(heap->Alloc(300000));
    auto* freed = static_cast<unsigned char*>(heap->Alloc(48));
    heap->Free(freed);
    unsigned char outside[64];
    struct Case {
        const char* what;
        void* p;
    };
    const Case cases[] = {
        {"outside the region", outside},
        {"before the region", mapping.base - 64},
        {"the header", mapping.base + 128},
        {"the middle of a small block", small + 16},
        {"one byte into a small block", small + 1},
        {"the middle of a large block", large + 4096},
        {"a unit inside a large block", large + kUnitSize},
        {"a small block already free", freed},
        {"a slab's header", small - (Offset(small) & (kUnitSize - 1))},
        {"a free unit", mapping.base + mapping.size - kUnitSize},
    };
    uint64_t expected = 0;
    for (const Case& c : cases) {
        heap->Free(c.p);
        EXPECT_EQ(Rejected(), ++expected) << c.what;
    }
    heap->Free(large);
    heap->Free(large);
    EXPECT_EQ(Rejected(), ++expected) << "a large block already free";
    EXPECT_TRUE(heap->Free(nullptr));
    EXPECT_EQ(Rejected(), expected) << "null";
    EXPECT_NE(heap->UsableSize(small), 0u);
    heap->Free(small);
    EXPECT_EQ(Rejected(), expected);
    ExpectCheckOk();
}

// A release reads this process's copy of its unit's slab shape. When the slab goes and
// one of another class takes its unit, releases must follow the new class: its blocks
// come back whole, and a start of the old class inside one of the new is refused.
TEST_F(FastHeapTest, ReleasesFollowAUnitIntoItsNextClass) {
    std::vector<void*> old;
    for (int i = 0; i < 8; ++i) old.push_back(heap->Alloc(48));
    const uint64_t unit = Offset(old[0]) >> kUnitShift;
    for (void* p : old) heap->Free(p);
    heap->ReleaseThread();  // the emptied slab goes back to the units
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(static_cast<unsigned char*>(heap->Alloc(80)));
    ASSERT_EQ(Offset(blocks[0]) >> kUnitShift, unit) << "the new slab takes the freed unit";
    unsigned char* inside = nullptr;  // a block start of the old class inside a block of the new
    for (void* p : old)
        if ((Offset(p) - Offset(blocks[0])) % 80 != 0 && p > blocks[0] && p < blocks.back()) inside = static_cast<unsigned char*>(p);
    ASSERT_NE(inside, nullptr);
    heap->Free(inside);
    EXPECT_EQ(Rejected(), 1u);
    for (unsigned char* p : blocks) EXPECT_EQ(heap->UsableSize(p), 80u);
    for (unsigned char* p : blocks) heap->Free(p);
    EXPECT_EQ(Rejected(), 1u);
    ExpectCheckOk();
    for (unsigned char* p : blocks) EXPECT_EQ(heap->Alloc(80), p) << "every block came back to its bit";
}

TEST_F(FastHeapTest, RandomOperationsKeepEveryPayloadAndTheCheck) {
    const unsigned seed = std::getenv("VORNISH_SEED") ? std::atoi(std::getenv("VORNISH_SEED")) : std::random_device{}();
    SCOPED_TRACE("VORNISH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::pair<unsigned char*, uint32_t>> live;
    for (int step = 0; step < 200000; ++step) {
        if (live.empty() || random() % 100 < 55) {
            const uint32_t n = random() % 100 < 97 ? 1 + random() % 600 : 1 + random() % 150000;
            auto* p = static_cast<unsigned char*>(heap->Alloc(n));
            if (!p) continue;
            const uint32_t keep = n < 64 ? n : 64;
            FillPattern(p, static_cast<uint32_t>(Offset(p)), keep);
            live.push_back({p, keep});
        } else {
            const size_t i = random() % live.size();
            auto [p, n] = live[i];
            ASSERT_TRUE(HasPattern(p, static_cast<uint32_t>(Offset(p)), n)) << "step " << step;
            heap->Free(p);
            live[i] = live.back();
            live.pop_back();
        }
        if (step % 50000 == 0) ExpectCheckOk();
    }
    EXPECT_EQ(Rejected(), 0u);
    ExpectCheckOk();
    for (auto [p, n] : live) heap->Free(p);
    heap->ReleaseThread();
    heap->Trim();
    const CFastFigures f = heap->Figures();
    EXPECT_EQ(f.usedBlocks, 0u);
    EXPECT_EQ(f.slabs, 0u) << "every empty slab went back to the units";
    EXPECT_EQ(f.freeRuns, 1u);
    EXPECT_EQ(f.freeBytes, f.capacity);
}

TEST_F(FastHeapTest, ExhaustionGivesNullAndFreedRoomIsUsedAgain) {
    std::vector<void*> blocks;
    while (void* p = heap->Alloc(1 << 20)) blocks.push_back(p);
    EXPECT_FALSE(blocks.empty());
    std::vector<void*> small;
    while (void* p = heap->Alloc(100)) small.push_back(p);
    EXPECT_EQ(heap->Alloc(1 << 20), nullptr);
    for (void* p : small) heap->Free(p);
    heap->ReleaseThread();
    EXPECT_NE(heap->Alloc(200), nullptr) << "the slabs of the released small blocks";
    void* one = blocks.back();
    blocks.pop_back();
    heap->Free(one);
    EXPECT_NE(heap->Alloc(1 << 20), nullptr);
    ExpectCheckOk();
}

// A release from another thread goes through the remote bits and comes back to the owner.
TEST_F(FastHeapTest, ReleasesFromAnotherThreadReachTheOwner) {
    std::vector<void*> blocks;
    for (int i = 0; i < 10000; ++i) blocks.push_back(heap->Alloc(32));
    std::thread([&] {
        for (void* p : blocks) heap->Free(p);
        heap->Free(blocks[0]);  // a second release, seen in the remote bits
    }).join();
    EXPECT_EQ(Rejected(), 1u);
    heap->Free(blocks.back());  // the owner's release of a block of its current slab, already released
    EXPECT_EQ(Rejected(), 2u);
    ExpectCheckOk();
    for (int i = 0; i < 10000; ++i) ASSERT_NE(heap->Alloc(32), nullptr);
    EXPECT_LE(heap->Figures().slabs, 6u) << "the released blocks were used again";
}

// The owner keeps the slabs it filled: blocks it releases into an older slab, or that
// other threads release there, are used again before any new slab.
TEST_F(FastHeapTest, AThreadUsesItsOwnOlderSlabsAgain) {
    const uint32_t perSlab = kShapes[ClassOf(64)].blockCount;
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < 3 * perSlab; ++i) blocks.push_back(heap->Alloc(64));
    const uint64_t slabs = heap->Figures().slabs;
    EXPECT_EQ(slabs, 3u);
    for (uint32_t i = 0; i < perSlab; i += 2) heap->Free(blocks[i]);  // the oldest slab, by its owner
    std::thread([&] {
        for (uint32_t i = perSlab; i < 2 * perSlab; i += 2) heap->Free(blocks[i]);  // the second, by another thread
    }).join();
    for (uint32_t i = 0; i < perSlab; ++i) ASSERT_NE(heap->Alloc(64), nullptr);
    EXPECT_EQ(heap->Figures().slabs, slabs) << "no new slab while the thread's own had room";
    EXPECT_EQ(Rejected(), 0u);
    ExpectCheckOk();
}

// A thread keeps the slabs it emptied as spares; they go back when units run out for
// its large blocks, and when it ends.
TEST_F(FastHeapTest, EmptiedSparesGoBackWhenUnitsRunOutAndAtTheThreadsEnd) {
    const uint32_t perSlab = kShapes[ClassOf(kLargestSmall)].blockCount;
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < 12 * perSlab; ++i) blocks.push_back(heap->Alloc(kLargestSmall));
    for (void* p : blocks) heap->Free(p);
    EXPECT_EQ(heap->Figures().slabs, 12u) << "the emptied slabs stay the thread's";
    std::vector<void*> large;
    while (void* p = heap->Alloc(1 << 20)) large.push_back(p);
    EXPECT_LE(heap->Figures().slabs, 1u) << "only the slab it allocates from is left";
    for (void* p : large) heap->Free(p);
    std::thread([&] {
        std::vector<void*> own;
        for (uint32_t i = 0; i < 12 * perSlab; ++i) own.push_back(heap->Alloc(kLargestSmall));
        for (void* p : own) heap->Free(p);
    }).join();
    heap->ReleaseThread();
    heap->Trim();
    EXPECT_EQ(heap->Figures().slabs, 0u) << "the ended thread's spares went back";
    EXPECT_EQ(Rejected(), 0u);
    ExpectCheckOk();
}

// The check finds a damaged record, each where it lies.
TEST_F(FastHeapTest, CheckFindsDamage) {
    void* small = heap->Alloc(64);
    void* large = heap->Alloc(200000);
    ExpectCheckOk();
    auto* map = reinterpret_cast<uint64_t*>(mapping.base + heap->header->mapOffset);
    const uint64_t smallUnit = Offset(small) >> kUnitShift, largeUnit = Offset(large) >> kUnitShift;
    struct Case {
        const char* what;
        void* at;
        uint64_t value;
        size_t width;
        const char* says;
    };
    auto* slab = reinterpret_cast<CSlabHeader*>(mapping.base + (smallUnit << kUnitShift));
    const Case cases[] = {
        {"a map entry of no kind", &map[largeUnit], 0x77, 8, "no head"},
        {"a slab header's class", &slab->sizeClass, 9, 4, "header"},
        {"a spare bit set", FreeBitsOf(slab, smallUnit) + kShapes[ClassOf(64)].bitmapWords - 1, ~0ull, 8, "beyond"},
        {"a class list", &heap->header->classHead[3], 999999, 4, "fast region"},
    };
    for (const Case& c : cases) {
        uint64_t saved = 0;
        std::memcpy(&saved, c.at, c.width);
        std::memcpy(c.at, &c.value, c.width);
        const CFastReport r = heap->Check();
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_NE(r.fault.find(c.says), std::string::npos) << c.what << ": " << r.fault;
        std::memcpy(c.at, &saved, c.width);
    }
    ExpectCheckOk();
}

// A holder of the heap lock that died mid-change: the next taker rebuilds the index
// from the map's heads, and the check passes again.
TEST_F(FastHeapTest, ADeadLockHolderIsTakenOverAndTheIndexRebuilt) {
    std::vector<void*> blocks;
    for (int i = 0; i < 5000; ++i) blocks.push_back(heap->Alloc(i % 50 == 0 ? 70000 : 48 + i % 400));
    for (size_t i = 0; i < blocks.size(); i += 3) heap->Free(blocks[i]);
    const pid_t child = fork();
    if (child == 0) {
        // Takes the lock and scrambles the index, as a kill in the middle of a change would.
        heap->HeapLock().Take();
        for (uint32_t& h : heap->header->binHead) h = 0;
        heap->header->classHead[5] = static_cast<uint32_t>(heap->header->firstUnit);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // In a forked child the region is a copy: do the same here, under a dead identity.
    heap->header->heapLock.store(uint64_t{0x7FFFFFF0} | uint64_t{1} << 32);
    for (uint32_t& h : heap->header->binHead) h = 0;
    const uint64_t recoveries = heap->Figures().recoveries;
    EXPECT_EQ(recoveries, 1u);
    ExpectCheckOk();
    for (size_t i = 1; i < blocks.size(); i += 3) heap->Free(blocks[i]);
    EXPECT_NE(heap->Alloc(1 << 20), nullptr);
    ExpectCheckOk();
    EXPECT_EQ(Rejected(), 0u);
}

// A slab header overwritten when the lock's holder died: the rebuild writes it again with
// every block allocated, so that a block that may be live is never handed out again.
TEST_F(FastHeapTest, ARebuildWritesADamagedSlabHeaderAgainWithEveryBlockAllocated) {
    void* live = heap->Alloc(64);
    const uint32_t c = ClassOf(64);
    const uint64_t unit = Offset(live) >> kUnitShift;
    auto* slab = reinterpret_cast<CSlabHeader*>(mapping.base + (unit << kUnitShift));
    slab->blockSize = 0;
    slab->unit = 0;
    heap->header->heapLock.store(uint64_t{0x7FFFFFF0} | uint64_t{1} << 32);  // a dead holder
    EXPECT_EQ(heap->Figures().recoveries, 1u);
    ExpectCheckOk();
    EXPECT_EQ(slab->blockSize, kShapes[c].blockSize);
    EXPECT_EQ(slab->unit, unit);
    EXPECT_EQ(slab->owner.load(), 0u) << "unowned, in its class's list";
    EXPECT_EQ(FreeCountOf(slab, c), 0u) << "every block taken as allocated";
    void* next = heap->Alloc(64);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(Offset(next) >> kUnitShift, unit);
}

TEST(FastRegion, ALargeRegionIsMadeSparseAndFast) {
    constexpr uint64_t kSize = uint64_t{64} << 30;
    const uint64_t before = ProcessResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    CRegionMapping mapping(kSize);
    ASSERT_NE(mapping.base, nullptr) << mapping.error;
    ASSERT_TRUE(CFastHeap::Format(mapping.base, mapping.size));
    CFastHeap heap(mapping.base, mapping.size);
    void* p = heap.Alloc(100);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(p, nullptr);
    const uint64_t grew = ProcessResidentBytes() - before;
    EXPECT_LT(grew, uint64_t{16} << 20);
    RecordProperty("made_in_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    RecordProperty("resident_bytes", std::to_string(grew));
    void* big = heap.Alloc(uint64_t{40} << 30);
    EXPECT_NE(big, nullptr) << "a block of 40 GiB";
    heap.Free(big);
    heap.Free(p);
    EXPECT_TRUE(heap.Check().ok);
}

TEST(FastRegion, TheOpenerRefusesWhatIsNotAWholeFastRegion) {
    CRegionMapping mapping(4 << 20);
    ASSERT_TRUE(CFastHeap::Format(mapping.base, mapping.size));
    EXPECT_EQ(CFastHeap::Refusal(mapping.base, mapping.size), nullptr);
    auto* h = reinterpret_cast<CFastHeader*>(mapping.base);
    struct Case {
        const char* what;
        void (*damage)(CFastHeader*);
    };
    const Case cases[] = {
        {"magic", [](CFastHeader* h) { h->magic ^= 1; }},
        {"version", [](CFastHeader* h) { h->version = 99; }},
        {"size", [](CFastHeader* h) { h->regionSize = uint64_t{1} << 50; }},
        {"map offset", [](CFastHeader* h) { h->mapOffset += 8; }},
        {"high water", [](CFastHeader* h) { h->highWater = 1 << 30; }},
        {"unfinished", [](CFastHeader* h) { h->formatted = 0; }},
        {"bin", [](CFastHeader* h) { h->binHead[3] = 1 << 20; }},
    };
    std::vector<unsigned char> saved(mapping.base, mapping.base + kHeaderSize);
    for (const Case& c : cases) {
        c.damage(h);
        EXPECT_NE(CFastHeap::Refusal(mapping.base, mapping.size), nullptr) << c.what;
        std::memcpy(mapping.base, saved.data(), saved.size());
    }
    EXPECT_EQ(CFastHeap::Refusal(mapping.base, mapping.size), nullptr);
    EXPECT_FALSE(CFastHeap::Format(mapping.base, kMinRegionSize - 1));
}

}  // namespace
