// Tiny runs in each mode: the heap ends as formatted, every allocator runs the same steps.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "BenchToolTestSupport.h"
#include "bench/Allocators.h"
#include "bench/BenchRun.h"
#include "bench/Contender.h"
#include "bench/HeapContext.h"
#include "bench/StepSequence.h"

namespace vornish::core {

namespace {

// Runs small workloads in-process and through the real program, and checks that the figures rest
// on equal work. One part drives the heap directly in each of its modes and looks at its header
// afterwards. Another records the slot indices handed to each allocator and compares them with a
// sequence rebuilt from the same seed. The last starves the heap of memory and follows the
// failures into the exit status, the table and the JSON.
class TinyRun : public benchtest::NamespaceTest, public ::testing::WithParamInterface<int> {};

TEST_P(TinyRun, EndsWithAnEmptyTableAndTheHeapAsFormatted) {
    const int mode = GetParam();
    bench::CHeapContext context(ProgramHeapMode(mode), bench::RegionPages(8192));
    CHeap* heap = context.Heap();
    ASSERT_NE(heap, nullptr) << context.Failure();
    ASSERT_TRUE(context.Created());
    bench::TContender<bench::HeapAllocator> contender("vornish", "t", 8192, bench::HeapAllocator{heap, heap});
    bench::CStepSequence sequence(777, 8192, 1000);
    for (int round = 0; round < 2; ++round) contender.Pass(sequence.NextRound(), nullptr);

    EXPECT_EQ(contender.bytesInUse, 0);  // every entry is null again: sizes are at least 1
    EXPECT_EQ(contender.failed, 0u);
    EXPECT_TRUE(heap->Check().ok) << heap->Check().fault;
    const HeapHeader& h = *heap->header;
    const uint32_t size = heap->memory->size;
    EXPECT_EQ(h.sizeRoot, 32u);
    EXPECT_EQ(h.addrRoot, 44u);
    EXPECT_EQ(h.freeBytes, static_cast<int32_t>(size - 64));
    EXPECT_EQ(h.usedBytes, 0);
    EXPECT_EQ(bench::FormattedStateFault(*heap), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, TinyRun, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(info.param == 0 ? "t" : info.param == 1 ? "tc" : "tm"); });

class TinyTable : public benchtest::NamespaceTest {};

TEST_F(TinyTable, EveryAllocatorOfTheProcessRunsTheSameSteps) {
    bench::CBenchOptions o = benchtest::TinyOptions();
    o.peers = true;
    std::map<std::string, std::vector<uint32_t>> seen;
    const bench::StepRecorder recorder = [&](const bench::CContender& c, uint32_t i) {
        seen[c.allocator + " " + c.mode + " " + c.format + (c.cached ? " cached" : "")].push_back(i);
    };
    std::vector<std::string> problems;
    const std::vector<bench::CBenchRow> rows = bench::RunTable(o, o.slots, &recorder, problems, nullptr);
    EXPECT_TRUE(problems.empty()) << problems.front();

    bench::CStepSequence expected(o.seed, o.slots, o.steps);
    std::vector<uint32_t> steps;
    for (int r = 0; r < o.rounds; ++r)
        for (uint32_t i : expected.NextRound()) steps.push_back(i);
    // glibc malloc, the program's heap in t, tc and tm, the library's classic heaps (t,
    // tc, tm, and tc and tm cached), Boost private and shared; the fast heaps when
    // the library makes them. The references of the rows run other steps of their own.
    std::set<std::string> ran;
    for (const bench::CBenchRow& row : rows)
        if (row.error.empty()) ran.insert(row.allocator + " " + row.mode + " " + row.format + (row.cached ? " cached" : ""));
    EXPECT_GE(ran.size(), 11u);
    EXPECT_EQ(seen.size(), ran.size());
    for (const auto& [name, indices] : seen) EXPECT_EQ(indices, steps) << name;
    for (const bench::CBenchRow& row : rows) {
        if (row.format == "fast" && !row.error.empty()) continue;  // not made by the library yet
        EXPECT_EQ(row.error, "") << row.allocator << " " << row.mode;
        EXPECT_EQ(row.passNs.size(), 2u) << row.allocator << " " << row.mode;
        EXPECT_EQ(row.failed, 0u) << row.allocator << " " << row.mode;
        EXPECT_EQ(row.sequence, expected.Digest());
        // Every row but glibc's own has a glibc of its own, timed in the same rounds.
        if (&row == &rows.front()) {
            EXPECT_FALSE(row.reference.has_value());
            continue;
        }
        ASSERT_TRUE(row.reference.has_value()) << row.allocator << " " << row.mode;
        EXPECT_GT(row.reference->wholeMs, 0) << row.allocator << " " << row.mode;
        EXPECT_GT(row.reference->releaseNsPerBlock, 0) << row.allocator << " " << row.mode;
    }
}

TEST_F(TinyTable, ATooSmallRegionCountsItsFailedAllocationsAndGivesNoRatio) {
    const std::string path = "/tmp/vornish-bench-" + ns + ".json";
    const benchtest::ProgramRun run = benchtest::RunProgram(
        {"--mode", "t", "--format", "classic", "--pages", "1", "--rounds", "2", "--steps", "1000", "--seed", "5", "--json", path});
    std::ifstream in(path);
    const nlohmann::json j = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json{};
    std::remove(path.c_str());
    EXPECT_EQ(run.exitStatus, 1) << run.err;  // the passes did less work than malloc's: no honest figure
    EXPECT_NE(run.err.find("vornish t classic with 8192 slots: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Failed"), std::string::npos);
    const std::vector<std::string> lines = benchtest::Lines(run.out);
    EXPECT_LT(lines.size(), 10u) << run.out;
    bool counted = false;
    for (const std::string& line : lines) {
        if (line.rfind("vornish ", 0) != 0) continue;
        std::istringstream fields(line.substr(22));
        std::string mode, format, cached, slots, minMs, medianMs, nsPerStep, ratio, stepsMs, stepsRatio, releaseNs, releaseRatio;
        long failed = 0;
        fields >> mode >> format >> cached >> slots >> minMs >> medianMs >> nsPerStep >> ratio >> stepsMs >> stepsRatio >> releaseNs >>
            releaseRatio >> failed;
        EXPECT_EQ(cached, "no") << line;
        EXPECT_EQ(ratio, "*") << line;
        EXPECT_EQ(stepsRatio, "*") << line;
        EXPECT_EQ(releaseRatio, "*") << line;
        EXPECT_GT(failed, 1000);  // one page holds a handful of the 2,000 blocks asked for
        counted = true;
    }
    EXPECT_TRUE(counted) << run.out;
    EXPECT_NE(run.out.find("\n* no ratio"), std::string::npos) << run.out;

    ASSERT_TRUE(j.is_object()) << run.err;
    ASSERT_EQ(j.at("rows").size(), 3u);  // glibc malloc, the program's heap and the library's
    EXPECT_TRUE(j["rows"][0].contains("ratio_to_malloc"));  // glibc malloc, which failed nothing
    for (int k : {1, 2}) {
        EXPECT_FALSE(j["rows"][k].contains("ratio_to_malloc")) << j["rows"][k].dump();
        EXPECT_GT(j["rows"][k].at("failed").get<uint64_t>(), 1000u);
    }
    EXPECT_EQ(j.at("problems").size(), 2u) << j.at("problems").dump();
}

}  // namespace

}  // namespace vornish::core
