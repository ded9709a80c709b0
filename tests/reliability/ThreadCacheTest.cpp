// The per-thread cache in front of a heap: consistency across threads, its bound,
// its flushes (on demand, at thread exit, before a check, at teardown) and refused releases.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "heap/CachedHeap.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PayloadPattern.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

uint64_t Seed() {
    if (const char* s = std::getenv("VORNISH_HEAP_SEED")) return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

// A heap over a private region with a thread lock, the cache in front of it.
class CachedHeapTest : public ::testing::Test {
protected:
    static constexpr int32_t kPages = 2048;
    CachedHeapTest() {
        memory.Create(kPages);
        heap = std::make_unique<CHeap>(&memory, &lock, true, nullptr);
    }

    int32_t FreeBytes() const { return heap->header->freeBytes; }
    int32_t Whole() const { return static_cast<int32_t>(memory.size - 64); }
    uint32_t Offset(const void* p) const { return heap->PtrToOffset(p); }

    CThreadLock lock;
    CVirtualMemory memory;
    std::unique_ptr<CHeap> heap;
};

// Each thread allocates and releases at random through the cache, with a payload
// pattern per block that is verified before release: a block handed out twice, or
// written by the cache while live, breaks a pattern. Another thread checks meanwhile.
TEST_F(CachedHeapTest, ThreadsKeepTheHeapConsistent) {
    const uint64_t seed = Seed();
    SCOPED_TRACE("VORNISH_HEAP_SEED=" + std::to_string(seed));
    CCachedHeap cached(*heap, 16 * 1024);
    constexpr int kThreads = 4;
    std::atomic<int> faults{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(seed + t);
            std::vector<std::pair<unsigned char*, uint32_t>> live;
            for (int step = 0; step < 20000; ++step) {
                if (live.size() < 200 && (live.empty() || rng() % 2)) {
                    const uint32_t n = 1 + static_cast<uint32_t>(rng() % (rng() % 8 == 0 ? 3000 : 200));
                    auto* p = static_cast<unsigned char*>(cached.Alloc(static_cast<int32_t>(n)));
                    if (!p) continue;
                    FillPattern(p, Offset(p), n);
                    live.emplace_back(p, n);
                } else {
                    const size_t i = rng() % live.size();
                    if (!HasPattern(live[i].first, Offset(live[i].first), live[i].second)) ++faults;
                    cached.Free(live[i].first);
                    live[i] = live.back();
                    live.pop_back();
                }
            }
            for (auto& [p, n] : live) {
                if (!HasPattern(p, Offset(p), n)) ++faults;
                cached.Free(p);
            }
            --running;
        });
    }
    int checks = 0;
    while (running.load() != 0 || checks == 0) {
        const CHeapReport report = cached.Check();
        EXPECT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
        ++checks;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(faults.load(), 0) << "payloads were overwritten";
    EXPECT_EQ(cached.RejectedFrees(), 0u);
    EXPECT_EQ(heap->rejectedFrees, 0u);
    EXPECT_TRUE(heap->Check().ok) << "the ended threads' caches went back to a consistent heap";
    EXPECT_EQ(FreeBytes(), Whole()) << "every block went back when its thread ended";
}

TEST_F(CachedHeapTest, ReleasedBlockComesBackWithoutTheTrees) {
    CCachedHeap cached(*heap);
    void* p = cached.Alloc(100);
    ASSERT_NE(p, nullptr);
    const int32_t used = heap->header->usedBytes;
    const uint32_t cachedBefore = cached.CachedBytes();  // the rest of the miss's run
    cached.Free(p);
    EXPECT_EQ(heap->header->usedBytes, used) << "a cached block stays allocated in the region";
    EXPECT_EQ(cached.CachedBytes(), cachedBefore + 104u + 32u);
    EXPECT_TRUE(heap->Check().ok);
    EXPECT_EQ(cached.Alloc(100), p) << "the same rounded size takes the cached block";
    EXPECT_EQ(static_cast<unsigned char*>(p)[103], 0) << "the last byte of the rounded size is cleared, as by CHeap::Alloc";
    EXPECT_EQ(cached.CachedBytes(), cachedBefore);
    void* q = cached.Alloc(200);  // another size: from the heap
    EXPECT_NE(q, p);
    cached.Free(p);
    cached.Free(q);
    cached.Flush();
    EXPECT_EQ(cached.CachedBytes(), 0u);
    EXPECT_EQ(FreeBytes(), Whole());
}

// Allocations that only take make the misses cut ever longer runs of adjacent blocks;
// each is a whole block of a valid region that the heap without a cache releases.
TEST_F(CachedHeapTest, RunBlocksAreWholeBlocksThatTheUncachedHeapReleases) {
    CCachedHeap cached(*heap);
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) {
        blocks.push_back(cached.Alloc(40));
        ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_GT(cached.CachedBytes(), 0u) << "the last run's rest waits in the cache";
    int adjacent = 0;
    for (size_t i = 1; i < blocks.size(); ++i) adjacent += Offset(blocks[i]) == Offset(blocks[i - 1]) + 48 + 32;
    EXPECT_GT(adjacent, 250) << "the blocks come in runs";
    const CHeapReport report = heap->Check();
    EXPECT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
    for (void* p : blocks) heap->Free(p);
    EXPECT_EQ(heap->rejectedFrees, 0u);
    cached.Flush();
    EXPECT_EQ(FreeBytes(), Whole());
    EXPECT_TRUE(heap->Check().ok);
}

// Above the exact classes a request takes a block of its class's size, and that block
// comes back for any request of the class; a released block of no class's size goes
// to the heap.
TEST_F(CachedHeapTest, LargerClassesRoundUpToTheirSize) {
    CCachedHeap cached(*heap);
    const struct { int32_t n, other; uint32_t size; } cases[] = {
        {1024, 1279, 1280}, {1500, 1290, 1536}, {1600, 1791, 1792}, {2047, 1800, 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        void* p = cached.Alloc(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(heap->UsableSize(p), c.size);
        cached.Free(p);
        EXPECT_EQ(cached.Alloc(c.other), p);
        cached.Free(p);
    }
    void* odd = heap->Alloc(1287);  // 1,288 bytes: no class's size
    const int32_t before = FreeBytes();
    const uint32_t cachedBefore = cached.CachedBytes();
    cached.Free(odd);
    EXPECT_GT(FreeBytes(), before);
    EXPECT_EQ(cached.CachedBytes(), cachedBefore);
    EXPECT_TRUE(cached.Check().ok);
    cached.Flush();
    EXPECT_EQ(FreeBytes(), Whole());
}

TEST_F(CachedHeapTest, LargeBlocksBypassTheCache) {
    CCachedHeap cached(*heap);
    void* p = cached.Alloc(CThreadCache::kLargestSize);  // rounds above the largest class
    ASSERT_NE(p, nullptr);
    cached.Free(p);
    EXPECT_EQ(cached.CachedBytes(), 0u);
    EXPECT_EQ(FreeBytes(), Whole());
}

// A region that the cache holds almost whole: a request that only the cached blocks
// could serve takes them back from every cache and succeeds, whether it is larger than
// every class or of a class that is empty.
TEST(CachedHeapFull, AnAllocationThatNeedsTheCachedBlocksTakesThemBack) {
    for (const int32_t request : {int32_t{2000}, int32_t{100 * 1024}}) {
        SCOPED_TRACE(request);
        CThreadLock lock;
        CVirtualMemory memory;
        ASSERT_TRUE(memory.Create(64));
        CHeap heap(&memory, &lock, true, nullptr);
        CCachedHeap cached(heap);
        ASSERT_GT(cached.bound, memory.size) << "the cache may hold the whole region";
        std::vector<void*> blocks;
        while (void* p = cached.Alloc(static_cast<int32_t>(968 + 8 * (blocks.size() % 8)))) blocks.push_back(p);
        ASSERT_GT(blocks.size(), 100u);
        for (void* p : blocks) cached.Free(p);
        void* q = cached.Alloc(request);
        ASSERT_NE(q, nullptr);
        cached.Free(q);
        EXPECT_TRUE(cached.Check().ok);
        EXPECT_EQ(heap.header->freeBytes, static_cast<int32_t>(memory.size - 64));
    }
}

// However the releases are spread over sizes, a thread's cache never holds more than
// its bound, and giving it back frees no more than that in the region: what a process
// killed at that moment would lose.
TEST_F(CachedHeapTest, BoundHolds) {
    struct Case {
        const char* what;
        uint32_t bound;
        uint32_t sizes;  // distinct sizes released, from 8 up in steps of 8
    };
    for (const Case& c : {Case{"one size", 4096, 1}, Case{"many sizes", 4096, 128}, Case{"large bound", 65536, 40},
                          Case{"bound below one block", 16, 4}}) {
        SCOPED_TRACE(c.what);
        CCachedHeap cached(*heap, c.bound);
        std::vector<void*> blocks;
        for (int i = 0; i < 600; ++i) {
            blocks.push_back(cached.Alloc(static_cast<int32_t>(8 * (i % c.sizes + 1) - 1)));
            ASSERT_NE(blocks.back(), nullptr);
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            cached.Free(blocks[i]);
            ASSERT_LE(cached.CachedBytes(), c.bound);
            if (i % 150 == 149) {
                const int32_t before = FreeBytes();
                cached.Flush();
                EXPECT_LE(FreeBytes() - before, static_cast<int32_t>(c.bound));
            }
        }
        EXPECT_TRUE(heap->Check().ok);
    }
    EXPECT_EQ(FreeBytes(), Whole()) << "each cache went back at its destruction";
}

TEST_F(CachedHeapTest, CheckSeesEveryThreadFlushed) {
    CCachedHeap cached(*heap);
    std::atomic<bool> released{false};
    std::atomic<bool> checked{false};
    std::thread other([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 50; ++i) blocks.push_back(cached.Alloc(40));
        for (void* p : blocks) cached.Free(p);
        released = true;
        while (!checked) std::this_thread::yield();  // the cache is flushed while this thread lives
    });
    while (!released) std::this_thread::yield();
    EXPECT_GT(heap->header->usedBytes, 0) << "the other thread's cache holds its blocks";
    EXPECT_TRUE(cached.Check().ok);
    EXPECT_EQ(heap->header->usedBytes, 0) << "the check gave every cache back first";
    checked = true;
    other.join();
}

TEST_F(CachedHeapTest, ThreadExitGivesItsCacheBack) {
    CCachedHeap cached(*heap);
    std::thread([&] {
        for (int i = 0; i < 20; ++i) cached.Free(cached.Alloc(24 + 8 * i));
        EXPECT_GT(cached.CachedBytes(), 0u);
    }).join();
    EXPECT_EQ(FreeBytes(), Whole());
    EXPECT_TRUE(heap->Check().ok);
}

TEST_F(CachedHeapTest, TeardownGivesEveryCacheBack) {
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    std::thread other;
    {
        CCachedHeap cached(*heap);
        cached.Free(cached.Alloc(64));
        other = std::thread([&] {
            cached.Free(cached.Alloc(32));
            done = true;
            while (!release) std::this_thread::yield();  // ends after the heap went
        });
        while (!done) std::this_thread::yield();
    }
    EXPECT_EQ(FreeBytes(), Whole()) << "both threads' caches went back at destruction";
    release = true;
    other.join();
    EXPECT_EQ(FreeBytes(), Whole());
}

// A second release of a cached block, from any thread, is refused: the block enters
// no cache twice and is handed out once. After the cache gave it back, the heap
// refuses it. Pointers that are no block's payload are refused as by CHeap::Free.
TEST_F(CachedHeapTest, BadReleasesAreRefused) {
    CCachedHeap cached(*heap);
    auto* p = static_cast<unsigned char*>(cached.Alloc(48));
    auto* keep = static_cast<unsigned char*>(cached.Alloc(48));  // keeps p from joining the free rest
    cached.Free(p);
    cached.Free(p);
    EXPECT_EQ(cached.RejectedFrees(), 1u);
    std::thread([&] { cached.Free(p); }).join();
    EXPECT_EQ(cached.RejectedFrees(), 2u) << "a release on another thread of a block in this thread's cache";
    EXPECT_EQ(cached.Alloc(48), p);
    EXPECT_NE(cached.Alloc(48), p) << "the block was cached once";

    cached.Free(p);
    cached.Flush();
    const uint32_t heapRejected = heap->rejectedFrees;
    cached.Free(p);
    EXPECT_EQ(heap->rejectedFrees, heapRejected + 1) << "a release of a block that the cache gave back to the heap";
    EXPECT_EQ(cached.CachedBytes(), 0u);

    for (unsigned char* bad : {keep + 8, keep - 16, keep + 1}) {
        const uint32_t before = heap->rejectedFrees;
        cached.Free(bad);
        EXPECT_EQ(heap->rejectedFrees, before + 1) << "offset " << Offset(bad);
    }
    cached.Free(nullptr);
    EXPECT_EQ(cached.CachedBytes(), 0u);
    EXPECT_TRUE(cached.Check().ok);
}

// In a shared region a cached block is the parent's: a forked child must neither hand
// it out nor give it back, while the parent keeps using it.
TEST(CachedSharedHeap, AForkedChildLeavesItsParentsCacheAlone) {
    TestNamespace ns("cachefork");
    CProcessLock lock(u"heap_test_lock");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    CSharedMemory memory;
    ASSERT_TRUE(memory.Create(256, "heap_test_shm")) << memory.Error().Text();
    CHeap heap(&memory, &lock, true, lock.Journal());
    CCachedHeap cached(heap);
    void* p = cached.Alloc(64);
    ASSERT_NE(p, nullptr);
    cached.Free(p);
    const int32_t used = heap.header->usedBytes;

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // 1: the parent's block handed out; 2: the parent's block given back.
        void* q = cached.Alloc(64);
        const int status = q == p ? 1 : 0;
        cached.Free(q);
        cached.FlushAll();
        ::_exit(status != 0 ? status : heap.header->usedBytes != used ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child took the parent's cached block; 2: it gave it back";
    EXPECT_EQ(cached.Alloc(64), p) << "the parent's cache still holds its block";
    EXPECT_TRUE(cached.Check().ok);
}

// A process killed at random moments while it cuts runs and releases stretches of
// them (most of its time is inside those operations, under the lock) leaves a region
// that the journal-driven recovery makes usable and that passes its check; at worst
// the dead process's blocks stay allocated.
TEST(CachedSharedHeap, AProcessKilledInRunOperationsLeavesARepairableHeap) {
    TestNamespace ns("cacherun");
    CProcessLock lock(u"heap_test_lock");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    CSharedMemory memory;
    ASSERT_TRUE(memory.Create(1024, "heap_test_shm")) << memory.Error().Text();
    CHeap heap(&memory, &lock, true, lock.Journal());
    void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* progress = new (shared) std::atomic<uint64_t>(0);
    const uint64_t seed = Seed();
    SCOPED_TRACE("VORNISH_HEAP_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    for (int kill = 0; kill < 12; ++kill) {
        progress->store(0);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            std::mt19937 r(static_cast<uint32_t>(::getpid()));
            std::vector<uint32_t> kept;
            for (;;) {
                uint32_t run[16];
                const uint32_t got = heap.AllocRun(8 * (1 + r() % 32), 1 + r() % 16, run);
                kept.insert(kept.end(), run, run + got);
                if (kept.size() > 48 || got == 0) {
                    heap.FreeRun(kept.data(), static_cast<uint32_t>(kept.size()));
                    kept.clear();
                }
                progress->fetch_add(1);
            }
        }
        const uint64_t target = 1 + random() % 3000;
        const bool reached = WaitUntil([&] { return progress->load() >= target; });
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        ASSERT_TRUE(reached) << "the child made no progress";
        ASSERT_TRUE(heap.RecoverIfInterrupted()) << "after kill " << kill;
        CHeapReport report;
        {
            CLocker locker(&lock);
            report = heap.Check();
        }
        ASSERT_TRUE(report.ok) << report.fault << " at " << report.faultOffset << " after kill " << kill;
    }
    void* p = heap.Alloc(100);
    EXPECT_NE(p, nullptr) << "the heap still serves";
    heap.Free(p);
    std::printf("runs killed 12 times: %u interrupted operations found, %u rebuilds\n", heap.recoveries, heap.rebuilds);
    ::munmap(shared, sizeof(std::atomic<uint64_t>));
}

}  // namespace

}  // namespace vornish::core
