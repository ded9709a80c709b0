// The benchmark's passes without a window: release of the table, failed allocations,
// the elapsed time across a wrap of the tick counter, and the order of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchmarkView.h"
#include "setup/ProgramHeapContext.h"
#include "tests/support/PrivateHeap.h"

namespace vornish::core {

namespace {

bool TableEmpty(const CHeapTest& t) {
    return std::all_of(std::begin(t.blocks), std::end(t.blocks), [](const unsigned char* b) { return b == nullptr; });
}

// A private heap of `pages` pages without a lock, made the context's heap.
class PassTest : public testing::Test {
protected:
    void MakeHeap(int32_t pages) {
        heap = std::make_unique<PrivateHeap>(pages);
        ASSERT_NE(heap->memory.base, nullptr);
        context->heap = heap->get();
    }

    void ExpectFormatted() const {
        const HeapHeader& h = *(*heap)->header;
        EXPECT_EQ(h.sizeRoot, kHeaderSize);
        EXPECT_EQ(h.addrRoot, kHeaderSize + kAddrNodeOffset);
        EXPECT_EQ(h.freeBytes, static_cast<int32_t>(heap->Size() - 64));
        EXPECT_EQ(h.usedBytes, 0);
        const CHeapReport report = (*heap)->Check();
        EXPECT_TRUE(report.ok) << report.fault << " at " << report.faultOffset;
        EXPECT_EQ(report.freeBlocks, 1u);
        EXPECT_EQ(report.usedBlocks, 0u);
    }

    std::unique_ptr<CHeapTest> context = std::make_unique<CHeapTest>();  // 64 KB: not on the stack
    std::unique_ptr<PrivateHeap> heap;
};

TEST_F(PassTest, MallocPassLeavesTheTableEmpty) {
    context->plan.steps = 20000;
    context->TimePass(nullptr);
    EXPECT_TRUE(TableEmpty(*context));
    EXPECT_EQ(context->bytesInUse, 0);
}

TEST_F(PassTest, HeapPassGivesEveryBlockBack) {
    MakeHeap(CHeapTest::kBenchmarkPages);
    context->plan.steps = 20000;
    testing::internal::CaptureStdout();
    context->TimePass(heap->get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(TableEmpty(*context));
    EXPECT_EQ(context->bytesInUse, 0);
    ExpectFormatted();
}

// On a one-page heap most allocations fail: each is reported, its entry stays null and
// a later visit of it releases nothing (so bytesInUse ends at 0, never below).
TEST_F(PassTest, FailedAllocationsAreReportedAndLeaveEntriesNull) {
    MakeHeap(1);
    context->plan.steps = 3000;
    testing::internal::CaptureStdout();
    context->TimePass(heap->get());
    std::istringstream out(testing::internal::GetCapturedStdout());
    int failures = 0;
    for (std::string word; out >> word;) {
        ASSERT_EQ(word, "Failed");
        int size = 0;
        ASSERT_TRUE(out >> size);
        EXPECT_GE(size, 1);
        EXPECT_LE(size, CHeapTest::kBlockCount);
        ++failures;
    }
    EXPECT_GT(failures, 2000);
    EXPECT_LT(failures, 3000);  // the small sizes still fit
    EXPECT_TRUE(TableEmpty(*context));
    EXPECT_EQ(context->bytesInUse, 0);
    ExpectFormatted();
}

TEST_F(PassTest, ReleaseAllFreesEveryEntryThroughTheGivenAllocator) {
    MakeHeap(CHeapTest::kBenchmarkPages);
    for (int i : {0, 100, 8191}) {
        context->blocks[i] = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(i + 1)));
        context->bytesInUse += i + 1;
    }
    context->ReleaseAll(nullptr);
    EXPECT_TRUE(TableEmpty(*context));
    EXPECT_EQ(context->bytesInUse, 0);

    for (int i : {0, 7, 4095, 8191}) {
        context->blocks[i] = static_cast<unsigned char*>((*heap)->Alloc(i + 1));
        ASSERT_NE(context->blocks[i], nullptr);
        context->bytesInUse += i + 1;
    }
    context->ReleaseAll(heap->get());
    EXPECT_TRUE(TableEmpty(*context));
    EXPECT_EQ(context->bytesInUse, 0);
    ExpectFormatted();
}

// A clock that yields a given sequence of readings.
std::vector<uint32_t> g_readings;
size_t g_nextReading = 0;
uint32_t FakeTickCount() { return g_readings.at(g_nextReading++); }

void UseFakeClock(CHeapTest& t, std::vector<uint32_t> readings) {
    g_readings = std::move(readings);
    g_nextReading = 0;
    t.plan.tickCount = FakeTickCount;
}

TEST_F(PassTest, ElapsedTimeAcrossAWrapOfTheCounterIsTheUnsignedDifference) {
    context->plan.steps = 10;
    UseFakeClock(*context, {0xFFFFFFF0u, 0x00000010u});
    EXPECT_EQ(context->TimePass(nullptr), 0x20u);
}

// Records the calls a run makes on its view.
class RecordingView : public CBenchmarkView {
public:
    void ShowProgress() override { calls += 'S'; }
    void ProcessPendingEvents() override { calls += 'P'; }
    std::string calls;
};

TEST_F(PassTest, RunShowsProgressBeforeEachRoundAndAddsBothPassesToTheTotals) {
    MakeHeap(CHeapTest::kBenchmarkPages);
    context->plan.rounds = 3;
    context->plan.steps = 100;
    // Per round: a malloc pass of 5 ms, then a heap pass of 9 ms.
    UseFakeClock(*context, {0, 5, 5, 14, 14, 19, 19, 28, 28, 33, 33, 42});
    RecordingView view;
    uint32_t mallocTotal = 100;
    uint32_t heapTotal = 200;
    EXPECT_EQ(context->Run(view, mallocTotal, heapTotal), 3u);
    EXPECT_EQ(view.calls, "SPSPSP");
    EXPECT_EQ(mallocTotal, 115u);
    EXPECT_EQ(heapTotal, 227u);
    EXPECT_TRUE(TableEmpty(*context));
    ExpectFormatted();
}

}  // namespace

}  // namespace vornish::core
