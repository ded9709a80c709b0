// Recovery of a heap whose lock holder died in the middle of an operation.
//
// A forked child allocates and releases in a shared region with nothing but heap
// operations under the lock, so that most kills land inside one; after each kill
// the parent's next operation finds the journal, repairs the heap, and the parent's
// own blocks keep their patterns. VORNISH_SEED replays a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "heap/Heap.h"
#include "setup/ProgramHeapContext.h"
#include "proc/ChildProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PayloadPattern.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// A region that a forked child shares with its parent.
class CSharedAnonymousMemory : public CMemory {
public:
    explicit CSharedAnonymousMemory(uint32_t bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base = static_cast<unsigned char*>(p);
        SetRegionSize(bytes);
        committedEnd = base + size;
    }
    ~CSharedAnonymousMemory() override {
        if (base) ::munmap(base, size);
    }
    bool Commit(unsigned char*, uint32_t) override { return true; }
    void Free() override {}
};

struct Block {
    unsigned char* p;
    uint32_t n;
};

void Fill(const CHeap& heap, const Block& b, uint32_t owner) {
    const uint32_t at = heap.PtrToOffset(b.p);
    FillPattern(b.p, at, b.n, owner);
}

bool Intact(const CHeap& heap, const Block& b, uint32_t owner) {
    const uint32_t at = heap.PtrToOffset(b.p);
    return HasPattern(b.p, at, b.n, owner);
}

// VORNISH_SEED, or a fresh seed.
uint32_t Seed() {
    const char* fixed = std::getenv("VORNISH_SEED");
    return fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
}

// The child: random allocations and releases, forever, each under the lock; `steps`
// tells the parent that it has started.
[[noreturn]] void Churn(CHeap& heap, uint32_t seed, std::atomic<uint64_t>& steps) {
    std::mt19937 random(seed);
    std::vector<void*> mine;
    for (;; steps.fetch_add(1, std::memory_order_relaxed)) {
        if (mine.size() < 4 || (mine.size() < 16 && random() % 2 == 0)) {
            if (void* p = heap.Alloc(static_cast<int32_t>(1 + random() % 256))) mine.push_back(p);
        } else {
            const size_t i = random() % mine.size();
            heap.Free(mine[i]);
            mine[i] = mine.back();
            mine.pop_back();
        }
    }
}

TEST(Recovery, ChildrenKilledInsideHeapOperationsLeaveAHeapThatTheNextTakerRepairs) {
    TestNamespace ns("recovery");
    const uint32_t seed = Seed();
    SCOPED_TRACE("VORNISH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    CSharedAnonymousMemory region(1024 * 4096);  // room for what the killed children leak
    ASSERT_NE(region.base, nullptr);
    CProcessLock lock(u"heap_test_lock");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    CHeap heap(&region, &lock, true, lock.Journal());
    const auto owner = static_cast<uint32_t>(::getpid());
    std::vector<Block> mine;
    for (uint32_t i = 0; i < 24; ++i) {
        const Block b{static_cast<unsigned char*>(heap.Alloc(static_cast<int32_t>(16 + 24 * i))), 16 + 24 * i};
        ASSERT_NE(b.p, nullptr);
        Fill(heap, b, owner);
        mine.push_back(b);
    }

    CSharedAnonymousMemory stepsPage(4096);
    ASSERT_NE(stepsPage.base, nullptr);
    auto& steps = *new (stepsPage.base) std::atomic<uint64_t>(0);

    // At least kKills kills, and more (up to kMaxKills) while none has cut an operation
    // in a way that needs a rebuild: on a loaded machine many kills land between steps.
    constexpr int kKills = 200;
    constexpr int kMaxKills = 5000;
    int kill = 0;
    for (; kill < kKills || (heap.rebuilds == 0 && kill < kMaxKills); ++kill) {
        steps.store(0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) Churn(heap, seed + static_cast<uint32_t>(kill), steps);
        // Once it runs, let it go on for a random moment (0 to 3 ms), then kill it
        // wherever it is.
        ASSERT_TRUE(proc::WaitUntil([&] { return steps.load() > 0; }, std::chrono::seconds(60)))
            << "the child of kill " << kill << " never started";
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        // The parent's next operations find the journal and repair what the kill cut.
        const size_t i = random() % mine.size();
        ASSERT_TRUE(Intact(heap, mine[i], owner)) << "after kill " << kill;
        heap.Free(mine[i].p);
        mine[i].p = static_cast<unsigned char*>(heap.Alloc(static_cast<int32_t>(mine[i].n)));
        ASSERT_NE(mine[i].p, nullptr) << "after kill " << kill;
        Fill(heap, mine[i], owner);
        const CHeapReport report = heap.Check();
        ASSERT_TRUE(report.ok) << "after kill " << kill << ": " << report.fault << " at " << report.faultOffset;
        ASSERT_FALSE(heap.Refused());
    }
    for (const Block& b : mine) EXPECT_TRUE(Intact(heap, b, owner));
    std::printf("recovery: %d children killed, %u interrupted operations found, %u rebuilds\n", kill, heap.recoveries,
                heap.rebuilds);
    EXPECT_GT(heap.rebuilds, 0u) << "no kill left the heap inconsistent; the test did not reach its case";
}

// A child that holds one block at a time leaves the heap one free block between its
// calls, which every allocation takes out of both indexes before it splits it. A kill
// there costs at most the child's block: before, the block had every link word 0 in
// that moment, the recovery read it as allocated, and the rest of the heap was lost.
TEST(Recovery, AKillInsideAnAllocationOfTheOnlyFreeBlockCostsAtMostTheChildsBlock) {
    TestNamespace ns("recovery-only-block");
    const uint32_t seed = Seed();
    SCOPED_TRACE("VORNISH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    CSharedAnonymousMemory region(256 * 4096);
    CSharedAnonymousMemory progress(4096);  // the child's count of allocations
    ASSERT_NE(region.base, nullptr);
    ASSERT_NE(progress.base, nullptr);
    auto* steps = reinterpret_cast<std::atomic<uint32_t>*>(progress.base);
    CProcessLock lock(u"heap_test_lock");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    CHeap heap(&region, &lock, true, lock.Journal());
    constexpr int32_t kLargest = 256;
    for (int kill = 0; kill < 300; ++kill) {
        const int32_t before = heap.header->freeBytes;
        const uint32_t start = steps->load();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (std::mt19937 r(seed + static_cast<uint32_t>(kill));;) {
                heap.Free(heap.Alloc(static_cast<int32_t>(1 + r() % kLargest)));
                steps->fetch_add(1);
            }
        }
        const uint32_t wanted = start + 1 + random() % 64;  // a random moment of its run
        ASSERT_TRUE(WaitUntil([&] { return steps->load() >= wanted; })) << "kill " << kill;
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(heap.RecoverIfInterrupted()) << "kill " << kill;
        ASSERT_TRUE(heap.Check().ok) << "kill " << kill << ": " << heap.Check().fault;
        ASSERT_GE(heap.header->freeBytes, before - (kLargest + 8 + 32)) << "kill " << kill;
    }
}

// A region whose blocks no longer tile it cannot be rebuilt: the heap refuses it
// (hands out nothing, takes nothing back) until it is formatted again.
TEST(Recovery, AHeapThatCannotBeRebuiltIsRefusedUntilFormatted) {
    TestNamespace ns("refused");
    CVirtualMemory region;
    ASSERT_TRUE(region.Create(4));
    CProcessLock lock(u"heap_test_lock");  // its journal is shared by every heap on the lock
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    CHeap heap(&region, &lock, true, lock.Journal());
    void* kept = heap.Alloc(100);
    ASSERT_NE(kept, nullptr);
    auto* first = reinterpret_cast<BlockHeader*>(region.base + kHeaderSize);
    first->size = 12;  // not a multiple of 8: the walk of the blocks breaks
    heap.journal->store(CHeap::kInProgress);

    EXPECT_EQ(heap.Alloc(8), nullptr);
    EXPECT_TRUE(heap.Refused());
    const int32_t freeBytes = heap.header->freeBytes;
    heap.Free(kept);
    EXPECT_EQ(heap.header->freeBytes, freeBytes);
    char16_t text[64];
    EXPECT_EQ(std::u16string(heap.GetStatusText(text)).substr(0, 2), u"T=");

    CHeap formatted(&region, &lock, true, lock.Journal());
    EXPECT_FALSE(heap.Refused());
    EXPECT_NE(formatted.Alloc(8), nullptr);
}

// A process that comes to a shared heap refused after a crash fails its set-up with
// a reason, instead of joining a heap that will never hand anything out.
TEST(Recovery, ASetUpOnARefusedSharedHeapFails) {
    TestNamespace ns("refusedsetup");
    CHeapTest first;
    ASSERT_NE(first.Setup(2, false), nullptr) << first.failure;
    first.heap->journal->store(CHeap::kRefused);

    CHeapTest second;
    EXPECT_EQ(second.Setup(2, false), nullptr);
    EXPECT_EQ(g_pHeap, nullptr);
    EXPECT_NE(second.failure.find("refused"), std::string::npos) << second.failure;
    second.Release();
    first.Release();
    EXPECT_TRUE(ns.Leftovers().empty()) << "the last user removes the region and the lock";
}

}  // namespace

}  // namespace vornish::core
