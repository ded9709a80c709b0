// Threads of one process on one fast heap: blocks that one thread allocates and others
// release (the remote bitmaps), threads that end while others release their blocks,
// and the users' lock. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fast/FastHeap.h"
#include "fast/RegionMapping.h"
#include "tests/support/PayloadPattern.h"

using namespace vornish::core::fast;

namespace {

constexpr int kThreads = 6;

struct FastThreadsTest : ::testing::Test {
    FastThreadsTest() : mapping(256 << 20) {
        EXPECT_TRUE(CFastHeap::Format(mapping.base, mapping.size));
        heap = std::make_unique<CFastHeap>(mapping.base, mapping.size);
    }
    uint32_t Offset(const void* p) const { return static_cast<uint32_t>(static_cast<const unsigned char*>(p) - mapping.base); }
    CRegionMapping mapping;
    std::unique_ptr<CFastHeap> heap;
};

// A ring of mailboxes: each thread allocates, patterns and posts blocks to the next
// thread, which checks and releases them; every release crosses threads.
TEST_F(FastThreadsTest, BlocksReleasedByOtherThreadsKeepTheirPayloadsAndComeBack) {
    constexpr int kRounds = 4000;
    constexpr int kBatch = 16;
    struct CMailbox {
        std::atomic<void*> slots[kBatch];
    };
    std::vector<CMailbox> boxes(kThreads);
    for (auto& b : boxes)
        for (auto& s : b.slots) s.store(nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            CMailbox& mine = boxes[t];
            CMailbox& next = boxes[(t + 1) % kThreads];
            for (int round = 0; round < kRounds; ++round) {
                for (auto& slot : mine.slots) {
                    void* p = slot.exchange(nullptr, std::memory_order_acquire);
                    if (!p) continue;
                    const uint32_t n = std::min<uint64_t>(heap->UsableSize(p), 32);
                    if (n == 0 || !HasPattern(static_cast<unsigned char*>(p), Offset(p), n)) failures.fetch_add(1);
                    if (!heap->Free(p)) failures.fetch_add(1);
                }
                for (auto& slot : next.slots) {
                    if (slot.load(std::memory_order_relaxed)) continue;
                    const uint32_t n = random() % 50 == 0 ? 40000 + random() % 30000 : 1 + random() % 500;
                    auto* p = static_cast<unsigned char*>(heap->Alloc(n));
                    if (!p) {
                        failures.fetch_add(1);
                        continue;
                    }
                    FillPattern(p, Offset(p), static_cast<uint32_t>(std::min<uint64_t>(heap->UsableSize(p), 32)));
                    slot.store(p, std::memory_order_release);  // only this thread fills the next box
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto& b : boxes)
        for (auto& s : b.slots)
            if (void* p = s.load()) {
                EXPECT_TRUE(heap->Free(p));
            }
    EXPECT_EQ(heap->Figures().rejectedReleases, 0u);
    const CFastReport r = heap->Check();
    EXPECT_TRUE(r.ok) << r.fault;
    heap->Trim();
    const CFastFigures f = heap->Figures();
    EXPECT_EQ(f.usedBlocks, 0u) << "every block came back";
    EXPECT_EQ(f.slabs, 0u) << "the ended threads' slabs went back to the units";
}

// Two threads release one block at once: one release is taken, the other refused.
TEST_F(FastThreadsTest, RacingSecondReleasesAreRefusedOnce) {
    constexpr int kBlocks = 20000;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(heap->Alloc(24));
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (void* p : blocks) taken.fetch_add(heap->Free(p) ? 1 : 0);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), kBlocks);
    EXPECT_EQ(heap->Figures().rejectedReleases, uint64_t{kBlocks});
    EXPECT_TRUE(heap->Check().ok);
}

// The users' lock excludes the threads, recursively for its holder.
TEST_F(FastThreadsTest, TheUsersLockExcludesOtherThreads) {
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_TRUE(heap->UserLock().EnterWithin(std::chrono::milliseconds::max()));
                ASSERT_TRUE(heap->UserLock().EnterWithin(std::chrono::milliseconds(0)));
                const int64_t seen = counter;
                counter = seen + 1;
                heap->UserLock().Leave();
                heap->UserLock().Leave();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, int64_t{kThreads} * 2000);
}

}  // namespace
