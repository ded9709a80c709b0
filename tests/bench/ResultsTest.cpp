// Ratios of the results: a row with failed allocations compares with nothing.
#include <gtest/gtest.h>

#include "bench/BenchJson.h"
#include "bench/BenchTable.h"

namespace {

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
    row.allocator = "vornish";
    row.mode = "tm";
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
        results.contention = {Contention(1, 1000, c.oneProcessFailed), Contention(2, 1500, c.twoProcessesFailed)};
        const bench::CBenchRow& heap = results.rows[1];
        const bench::CContentionRow& two = results.contention[1];
        EXPECT_EQ(results.RatioToMalloc(heap), c.heapRatio ? 0.5 : 0) << c.what;
        EXPECT_EQ(results.RatioToOneProcess(two), c.twoProcessesRatio ? 1.5 : 0) << c.what;

        const nlohmann::json j = bench::ResultsToJson(results);
        EXPECT_EQ(j["rows"][1].contains("ratio_to_malloc"), c.heapRatio) << c.what;
        EXPECT_EQ(j["contention"][1].contains("ratio_to_one_process"), c.twoProcessesRatio) << c.what;

        const std::string table = bench::FormatTables(results);
        const bool marked = !c.heapRatio || !c.twoProcessesRatio;
        EXPECT_EQ(table.find("\n* no ratio: ") != std::string::npos, marked) << c.what << "\n" << table;
        EXPECT_EQ(table.find("    0.50 ") != std::string::npos, c.heapRatio) << c.what << "\n" << table;
        EXPECT_EQ(table.find("        1.50 ") != std::string::npos, c.twoProcessesRatio) << c.what << "\n" << table;

        results.NoteFailedAllocations();
        const size_t failedRows = (c.mallocFailed > 0) + (c.heapFailed > 0) + (c.oneProcessFailed > 0) + (c.twoProcessesFailed > 0);
        EXPECT_EQ(results.problems.size(), failedRows) << c.what;
    }
}

}  // namespace
