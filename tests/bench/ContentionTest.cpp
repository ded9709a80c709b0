// Contention runs: real processes on one shared region, the region empty afterwards.
#include <gtest/gtest.h>

#include "BenchToolTestSupport.h"
#include "bench/Contention.h"

namespace vornish::core {

namespace {

TEST(ProcessCounts, DoublesUpToTheCount) {
    EXPECT_EQ(bench::ProcessCounts(0), std::vector<int>{});
    EXPECT_EQ(bench::ProcessCounts(1), std::vector<int>{1});
    EXPECT_EQ(bench::ProcessCounts(4), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(bench::ProcessCounts(6), (std::vector<int>{1, 2, 4, 6}));
}

class Contention : public benchtest::NamespaceTest, public ::testing::WithParamInterface<bench::CSharedAllocator> {};

TEST_P(Contention, ThreeProcessesRunTheirPassesAndLeaveTheRegionEmpty) {
    const bench::CBenchOptions o = benchtest::TinyOptions();
    std::vector<std::string> problems;
    const bench::CContentionRow row = bench::RunContention(GetParam(), 3, o, problems);
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.procs, 3);
    EXPECT_EQ(row.steps, 2u * 1000);  // the processes share each pass's steps, as they share the table
    EXPECT_EQ(row.failed, 0u);
    EXPECT_GT(row.elapsedNs, 0u);
    EXPECT_TRUE(problems.empty()) << problems.front();
}

INSTANTIATE_TEST_SUITE_P(Allocators, Contention,
                         ::testing::Values(bench::CSharedAllocator::heap, bench::CSharedAllocator::boost),
                         [](const auto& info) { return std::string(info.param == bench::CSharedAllocator::heap ? "Heap" : "Boost"); });

}  // namespace

}  // namespace vornish::core
