// Four real processes allocating and releasing in one shared heap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "setup/ProgramHeapContext.h"
#include "tests/support/PrivateHeap.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

TEST(HeapProcesses, FourProcessesShareOneHeap) {
    TestNamespace ns("heap-processes");
    uint64_t seed = std::random_device{}();
    // A given seed replays each worker's arguments, but not how the four processes interleave.
    if (const char* s = std::getenv("VORNISH_HEAP_SEED")) seed = std::strtoull(s, nullptr, 10);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set VORNISH_HEAP_SEED to replay)");

    CHeapTest context;
    CHeap* heap = context.Setup(2, false);
    ASSERT_NE(heap, nullptr) << context.failure;
    struct Release {
        CHeapTest& context;
        ~Release() { context.Release(); }
    } release{context};  // also when an assertion ends the test early
    // This process must have created the region; the workers then report created=0, which shows
    // that they joined it.
    ASSERT_TRUE(static_cast<CSharedMemory*>(context.memory)->created);

    // Declared after release, so the child objects are destroyed before the heap is released, even
    // on an early exit.
    std::vector<std::unique_ptr<ChildProcess>> workers;
    for (int i = 0; i < 4; ++i) {
        workers.push_back(std::make_unique<ChildProcess>(VORNISH_HEAP_WORKER,
                                                         std::vector<std::string>{std::to_string(seed + i), "150000"}));
        ASSERT_TRUE(workers.back()->Started());
    }
    // All four must be ready before the first "go" is sent. Otherwise an early worker could run
    // through many of its steps alone.
    for (auto& w : workers) EXPECT_EQ(w->ReadLine(), "ready created=0");
    for (auto& w : workers) ASSERT_TRUE(w->WriteLine("go"));
    for (auto& w : workers) {
        // 150,000 steps each under one cross-process lock: minutes on a loaded 2-core machine.
        const std::optional<std::string> done = w->ReadLine(std::chrono::minutes(5));
        ASSERT_TRUE(done.has_value());
        // Searching back from position 0 makes this a prefix test, so whatever follows the fault
        // count is ignored.
        EXPECT_EQ(done->rfind("done faults=0 ", 0), 0u) << *done;
        EXPECT_EQ(w->Wait(), 0);
    }

    const CHeapReport report = heap->Check();
    EXPECT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
    // With every worker gone, nothing may stay allocated and the free blocks must have merged into
    // one, leaving only the two 32-byte headers outside freeBytes.
    EXPECT_EQ(report.usedBlocks, 0u);
    EXPECT_EQ(report.freeBlocks, 1u);
    EXPECT_EQ(heap->header->freeBytes, static_cast<int32_t>(heap->memory->size - 64));
    EXPECT_EQ(heap->header->usedBytes, 0);
}

}  // namespace

}  // namespace vornish::core
