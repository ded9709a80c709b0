// Workers on one shared heap are killed with SIGKILL at random moments, most of
// them while they hold the heap's lock, and replaced by new ones. After each kill the
// controller verifies and releases the blocks the killed worker recorded, so the heap
// does not fill up and the test keeps testing however long it runs. The lock must
// never be stuck, every payload must stay intact, allocations must rarely fail, and at
// the end the heap must pass its check holding no block but those that kills in the
// middle of an allocation or release may have left. VORNISH_CRASH_SECONDS sets the
// time per case (default 4), VORNISH_SEED replays a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/reliability/ControllerHeap.h"
#include "tests/reliability/WorkerPool.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

uint32_t Seed() {
    const char* fixed = std::getenv("VORNISH_SEED");
    return fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
}

std::chrono::milliseconds RunTime() {
    const char* s = std::getenv("VORNISH_CRASH_SECONDS");
    return std::chrono::milliseconds(static_cast<int64_t>(1000 * (s ? std::atof(s) : 4.0)));
}

// Spins until the worker holds the heap lock, for at most a second (it may be
// waiting for the lock, or still in its set-up).
void HoldsTheLockSoon(const WorkerStats& stats) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (stats.insideLock.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

class CrashTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashTest, KilledWorkersLeaveAConsistentHeapAndAFreeLock) {
    const size_t processes = static_cast<size_t>(GetParam());
    const uint32_t seed = Seed();
    SCOPED_TRACE("VORNISH_SEED=" + std::to_string(seed));
    TestNamespace ns("crash");
    const CControllerHeap controller;
    CHeap* heap = controller.heap;
    ASSERT_NE(heap, nullptr) << controller.Failure();
    CWorkerPool pool(VORNISH_RELIABILITY_WORKER, "crash", processes, 0, seed);
    ASSERT_TRUE(pool.Valid());
    for (size_t i = 0; i < processes; ++i) ASSERT_TRUE(pool.Start(i));
    ASSERT_TRUE(WaitUntil([&] {
        for (size_t i = 0; i < processes; ++i)
            if (!pool.Stats(i).ready.load()) return false;
        return true;
    })) << "workers did not finish their set-up";

    std::mt19937 random(seed);
    // The run lasts RunTime(), and longer on a slow machine until one kill has landed
    // inside the lock (what the test is for), at most a deadline more.
    const auto end = std::chrono::steady_clock::now() + RunTime();
    const auto last = end + kDeadline;
    for (auto now = std::chrono::steady_clock::now();
         now < end || (pool.Totals().killedInsideLock == 0 && now < last); now = std::chrono::steady_clock::now()) {
        // A random moment: the workers run on for up to 20 ms before the next kill;
        // every other kill also waits (briefly) for the victim to hold the heap lock.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        const size_t victim = random() % processes;
        if (random() % 2 == 0) HoldsTheLockSoon(pool.Stats(victim));
        ASSERT_TRUE(pool.Kill(victim)) << "the worker in slot " << victim << " ended by itself";
        ASSERT_TRUE(UnderLockWithin(heap, kDeadline, [&] {
            pool.ReleaseBlocksOf(victim, heap);
            return true;
        })) << "the heap lock is stuck after a kill";
        ASSERT_TRUE(pool.Start(victim));
    }

    // The survivors verify every payload, release them all and end with 0.
    for (size_t i = 0; i < processes; ++i) pool.Worker(i).WriteLine("stop");
    for (size_t i = 0; i < processes; ++i) EXPECT_EQ(pool.Finish(i, kDeadline), 0) << "worker in slot " << i;

    // One more operation repairs what the last kill may have interrupted.
    const auto report = UnderLockWithin(heap, kDeadline, [heap] {
        heap->Free(heap->Alloc(8));
        return heap->Check();
    });
    ASSERT_TRUE(report) << "the heap lock is stuck at the end";
    EXPECT_TRUE(report->ok) << report->fault << " at region offset " << report->faultOffset;

    const PoolTotals& t = pool.Totals();
    const auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("crash test, %zu processes: %llu operations, %llu workers started, %llu killed (%llu inside the lock, "
                "%llu during an allocation or release), %llu interrupted operations found (%llu rebuilds), "
                "%llu abandoned lock takes, %llu failed allocations, %llu blocks of killed workers released, "
                "%u blocks left in use\n",
                processes, n(t.operations), n(t.started), n(t.killed), n(t.killedInsideLock), n(t.killedInFlight),
                n(t.recoveries), n(t.rebuilds), n(t.abandoned), n(t.failedAllocs), n(t.releasedForKilled),
                report->usedBlocks);
    EXPECT_GT(t.killedInsideLock, 0u) << "no kill landed inside the lock";
    EXPECT_EQ(t.damagedPayloads, 0u) << "blocks of killed workers had lost their pattern";
    EXPECT_EQ(heap->rejectedFrees, 0u) << "a killed worker's table named a block that was not live";
    // Each kill during an allocation or release may leave one block that no table
    // records; every other block of a killed worker must have been released.
    EXPECT_LE(report->usedBlocks, t.killedInFlight) << "killed workers' blocks stayed allocated";
    // Failed allocations leave before the journal is touched: a run made of them
    // would no longer test recovery.
    EXPECT_LE(t.failedAllocs, t.operations / 100) << "the heap filled up";
}

INSTANTIATE_TEST_SUITE_P(Processes, CrashTest, ::testing::Values(4, 8), ::testing::PrintToStringParamName());

}  // namespace

}  // namespace vornish::core
