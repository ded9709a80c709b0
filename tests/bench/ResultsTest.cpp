// Ratios of the results: per phase, against the right glibc row, none for a row with failed allocations.
#include <gtest/gtest.h>

#include "bench/BenchJson.h"
#include "bench/Contender.h"
#include "bench/BenchTable.h"

namespace vornish::core {

namespace {

// Builds result rows by hand, so that ratios, JSON and table text can be checked against known
// figures without a benchmark run. Rows go into a results object, which finds the reference for a
// row and answers 0 when there is none to use. The same results are then turned into JSON, where a
// missing ratio has no key, and into a table, where a footnote explains it. Both passes get the
// same time, so it makes no difference to a ratio which pass is picked.
bench::CBenchRow Row(const std::string& allocator, uint64_t passNs, uint64_t failed) {
    bench::CBenchRow row;
    row.allocator = allocator;
    row.mode = allocator == bench::kMallocName ? "-" : "t";
    row.slots = 8192;
    row.passNs = {passNs, passNs};
    row.failed = failed;
    return row;
}

bench::CContentionRow Contention(int procs, uint64_t steps, uint64_t failed) {
    bench::CContentionRow row;
    row.allocator = "vornish library";
    row.mode = "tm";
    row.format = "classic";
    row.releases = "local";
    row.procs = procs;
    row.slots = 8192;
    row.steps = steps;
    row.elapsedNs = 1000000000;
    row.failed = failed;
    return row;
}

TEST(BenchResults, OnlyRowsWithoutFailedAllocationsGetARatio) {
    struct Case {
        const char* what;
        uint64_t mallocFailed, heapFailed, oneProcessFailed, twoProcessesFailed;
        bool heapRatio, twoProcessesRatio;
    };
    const Case cases[]{
        {"nothing failed", 0, 0, 0, 0, true, true},
        {"the heap failed", 0, 5, 0, 0, false, true},
        {"malloc, the reference, failed", 3, 0, 0, 0, false, true},
        {"two processes failed", 0, 0, 0, 7, true, false},
        {"one process, the reference, failed", 0, 0, 7, 0, true, false},
    };
    for (const Case& c : cases) {
        bench::CBenchResults results;
        results.options.steps = 1000;
        results.rows = {Row(bench::kMallocName, 4000000, c.mallocFailed), Row("vornish", 2000000, c.heapFailed)};
        results.contention = {Contention(1, 1000, c.oneProcessFailed), Contention(2, 3000, c.twoProcessesFailed)};
        const bench::CBenchRow& heap = results.rows[1];
        const bench::CContentionRow& two = results.contention[1];
        EXPECT_EQ(results.RatioToMalloc(heap), c.heapRatio ? 0.5 : 0) << c.what;
        EXPECT_EQ(results.RatioToOneProcess(two), c.twoProcessesRatio ? 1.5 : 0) << c.what;  // 3,000 over 2 x 1,000

        const nlohmann::json j = bench::ResultsToJson(results);
        EXPECT_EQ(j["rows"][1].contains("ratio_to_malloc"), c.heapRatio) << c.what;
        EXPECT_EQ(j["contention"][1].contains("ratio_to_n_times_one"), c.twoProcessesRatio) << c.what;

        const std::string table = bench::FormatTables(results);
        const bool marked = !c.heapRatio || !c.twoProcessesRatio;
        EXPECT_EQ(table.find("\n* no ratio: ") != std::string::npos, marked) << c.what << "\n" << table;
        EXPECT_EQ(table.find("    0.50 ") != std::string::npos, c.heapRatio) << c.what << "\n" << table;
        EXPECT_EQ(table.find("            3000    1.50 ") != std::string::npos, c.twoProcessesRatio) << c.what << "\n" << table;

        results.NoteFailedAllocations();
        const size_t failedRows = (c.mallocFailed > 0) + (c.heapFailed > 0) + (c.oneProcessFailed > 0) + (c.twoProcessesFailed > 0);
        EXPECT_EQ(results.problems.size(), failedRows) << c.what;
    }
}

}  // namespace

namespace {

// A row with both phases timed: `steps` and `release` ns in each of two passes, 4 blocks released.
bench::CBenchRow PhasedRow(const std::string& allocator, const std::string& trace, uint64_t steps, uint64_t release) {
    bench::CBenchRow row = Row(allocator, 0, 0);
    row.trace = trace;
    // Row() has already put in two passes of 0 ns; without the clear, AddPass would append to them
    // and the row would hold four whole times but two of each phase.
    row.passNs.clear();
    for (int pass = 0; pass < 2; ++pass) row.AddPass({steps, release, 4});
    return row;
}

TEST(BenchResults, EachPhaseComparesWithGlibcOnTheSameWorkloadInTheSameProcess) {
    bench::CBenchResults results;
    // Two glibc rows with different traces test the choice of reference: the heap's steps on "a"
    // give 3000 / 1000 = 3, but against "b" they would give 0.75.
    results.rows = {PhasedRow(bench::kMallocName, "a", 1000, 400), PhasedRow(bench::kMallocName, "b", 4000, 4000),
                    PhasedRow("vornish", "a", 3000, 800)};
    bench::CBenchRow peer = PhasedRow("jemalloc", "a", 500, 100);
    peer.reference = bench::CPhaseFigures{0.005, 0.004, 250};  // its own glibc: 5 us a pass, 4 us of steps, 250 ns a block
    results.rows.push_back(peer);
    bench::CBenchRow refFailed = PhasedRow("mimalloc", "a", 500, 100);
    // A reference that is present but empty must not fall back to the glibc row for "a" in the
    // table; the expected ratios for this row are 0.
    refFailed.reference = bench::CPhaseFigures{};  // the glibc beside it failed: nothing to compare with
    results.rows.push_back(refFailed);

    struct Case {
        size_t row;
        bench::CPhase phase;
        double ratio;
    };
    // A whole pass is steps plus release, so the heap has 3000 + 800 against 1000 + 400. Release
    // is compared per block: the peer's 100 ns over 4 blocks are 25 ns, against 250 in its own
    // reference, hence 0.1. Row 1 is glibc measured against itself.
    const Case cases[]{
        {2, bench::CPhase::whole, 3800.0 / 1400},  {2, bench::CPhase::steps, 3.0},  {2, bench::CPhase::release, 2.0},
        {3, bench::CPhase::whole, 600.0 / 5000},   {3, bench::CPhase::steps, 0.125}, {3, bench::CPhase::release, 0.1},
        {4, bench::CPhase::whole, 0},              {4, bench::CPhase::steps, 0},     {1, bench::CPhase::steps, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(results.RatioToMalloc(results.rows[c.row], c.phase), c.ratio)
            << results.rows[c.row].allocator << " phase " << static_cast<int>(c.phase);
}

TEST(BenchJson, ARowComesBackWholeFromACopyOfTheTool) {
    bench::CBenchRow row = PhasedRow("tcmalloc", "cc1plus.mtrace", 700, 90);
    row.cached = true;
    row.steps = 3816183;
    row.sequence = "00ff";
    row.reference = bench::CPhaseFigures{0.002, 0.0015, 30};
    const bench::CBenchRow back = bench::RowFromJson(bench::RowToJson(row));
    EXPECT_EQ(back.trace, row.trace);
    EXPECT_EQ(back.cached, true);
    EXPECT_EQ(back.steps, row.steps);
    EXPECT_EQ(back.passNs, row.passNs);
    EXPECT_EQ(back.stepsNs, row.stepsNs);
    EXPECT_EQ(back.releaseNs, row.releaseNs);
    EXPECT_EQ(back.releasedBlocks, row.releasedBlocks);
    EXPECT_EQ(back.sequence, row.sequence);
    ASSERT_TRUE(back.reference.has_value());
    EXPECT_EQ(back.reference->wholeMs, 0.002);
    EXPECT_EQ(back.reference->stepsMs, 0.0015);
    EXPECT_EQ(back.reference->releaseNsPerBlock, 30);
    EXPECT_FALSE(bench::RowFromJson(bench::RowToJson(PhasedRow("jemalloc", "", 1, 1))).reference.has_value());
    row.format = "fast";
    EXPECT_EQ(bench::RowFromJson(bench::RowToJson(row)).format, "fast");
    EXPECT_FALSE(bench::RowToJson(PhasedRow("jemalloc", "", 1, 1)).contains("format"));  // a heap of ours has one
}

TEST(BenchJson, AContentionRowComesBackWhole) {
    bench::CContentionRow row;
    row.allocator = "mimalloc";
    row.mode = "threads";
    row.releases = "remote";
    row.procs = 4;
    row.slots = 8192;
    row.steps = 400000;
    row.elapsedNs = 123456789;
    row.failed = 2;
    row.error = "x";
    const bench::CContentionRow back = bench::ContentionFromJson(bench::ContentionToJson(row));
    EXPECT_TRUE(back.SameKind(row));
    EXPECT_EQ(back.format, "");
    EXPECT_EQ(back.procs, 4);
    EXPECT_EQ(back.slots, 8192u);
    EXPECT_EQ(back.steps, 400000u);
    EXPECT_EQ(back.elapsedNs, 123456789u);
    EXPECT_EQ(back.failed, 2u);
    EXPECT_EQ(back.error, "x");
}

TEST(BenchTable, ATraceThatLeavesNoBlockHasNoReleaseRatioAndNoMark) {
    bench::CBenchResults results;
    results.traces = {{"t", 10, 1, 8, 8, 0, 0, 0}};
    results.rows = {PhasedRow(bench::kMallocName, "t", 1000, 0), PhasedRow("vornish library", "t", 2000, 0)};
    for (bench::CBenchRow& row : results.rows) row.releasedBlocks = {0, 0};
    const std::string table = bench::FormatTables(results);
    EXPECT_EQ(table.find("* no ratio"), std::string::npos) << table;
    EXPECT_NE(table.find("     0.0       -"), std::string::npos) << table;
}

}  // namespace

}  // namespace vornish::core
