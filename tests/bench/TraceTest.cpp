// Allocation traces: the mtrace log parsed into slot operations, its errors, and their replay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "BenchToolTestSupport.h"
#include "bench/Trace.h"
#include "bench/TraceReplay.h"

namespace vornish::core {

namespace {

using bench::CTraceOpKind;

bench::CTrace Parse(const std::string& text) {
    std::istringstream in(text);
    bench::CTrace trace;
    std::string error;
    EXPECT_TRUE(bench::ParseTrace(in, "t", trace, error)) << error;
    return trace;
}

std::string Ops(const bench::CTrace& trace) {
    std::string out;
    for (const bench::CTraceOp& op : trace.ops) {
        if (op.kind == CTraceOpKind::alloc) out += "a" + std::to_string(op.slot) + ":" + std::to_string(op.size) + " ";
        if (op.kind == CTraceOpKind::release) out += "f" + std::to_string(op.slot) + " ";
        if (op.kind == CTraceOpKind::realloc)
            out += "r" + std::to_string(op.slot) + ":" + std::to_string(op.size) + "/" + std::to_string(op.copy) + " ";
    }
    return out;
}

TEST(Trace, EveryFormOfTheLogBecomesSlotOperations) {
    const bench::CTrace trace = Parse(
        "= Start\n"
        "@ /usr/bin/prog:[0x1234] + 0x10 0x20\n"                       // slot 0
        "@ /lib/libc.so.6:(_IO_file_doallocate+0x8c)[0x758cc] + 0x40 0x1000\n"  // slot 1
        "+ (nil) 0x7fffffff\n"                                         // failed: nothing
        "@ [0x99] - 0x10\n"                                            // slot 0 free again
        "- (nil)\n"
        "+ 0x50 0\n"                                                   // malloc(0): slot 0 reused, 1 byte
        "@ ./a.out:[0x1] < 0x40\n"
        "@ ./a.out:[0x1] > 0x90 0x2000\n"                              // moved: 0x1000 bytes copied
        "< 0x90\n"
        "> 0x90 0x8\n"                                                 // shrunk in place: 8 copied
        "! 0x90 0x100000\n"                                            // failed realloc keeps its block
        "- 0x777\n"                                                    // from before the log: skipped
        "+ 0x50 0x30\n"                                                // 0x50 again without its release
        "= End\n");
    EXPECT_EQ(Ops(trace), "a0:32 a1:4096 f0 a0:1 r1:8192/4096 r1:8/8 f0 a0:48 ");
    EXPECT_EQ(trace.slots, 2u);
    EXPECT_EQ(trace.peakBytes, 8193u);
    EXPECT_EQ(trace.liveAtEnd, 2u);
    EXPECT_EQ(trace.unmatched, 1u);
    EXPECT_EQ(trace.reissued, 1u);
    EXPECT_EQ(trace.name, "t");
}

TEST(Trace, AMalformedLogIsRefusedWithItsLineNumber) {
    struct Case {
        std::string text, error;
    };
    const Case cases[]{
        {"+ 0x10 0x8\n* 0x10\n", "t:2: not an mtrace line: \"* 0x10\""},
        {"+ 0x10\n", "t:1: a size that is not hexadecimal"},
        {"= Start\n+ 0xzz 0x8\n", "t:2: an address that is not hexadecimal"},
        {"- 0x10 0x8\n", "t:1: unexpected text after the operation: \"0x8\""},
        {"@ /usr/bin/prog:[0x1234 + 0x10 0x8\n", "t:1: a caller without its closing \"] \""},
        {"< 0x10\n+ 0x20 0x8\n", "t:2: the realloc of line 1 has no \"> NEW SIZE\" line"},
        {"+ 0x10 0x8\n< 0x10\n", "t:2: the realloc of line 2 has no \"> NEW SIZE\" line"},
        {"> 0x10 0x8\n", "t:1: \"> NEW SIZE\" without the \"< OLD\" line of its realloc"},
        {"+ 0x10 0x80000000\n", "t:1: a block of 2147483648 bytes, more than the replay can ask for"},
        {"garbage\n", "t:1: not an mtrace line: \"garbage\""},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        bench::CTrace trace;
        std::string error;
        EXPECT_FALSE(bench::ParseTrace(in, "t", trace, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    bench::CTrace trace;
    std::string error;
    EXPECT_FALSE(bench::LoadTrace("/nonexistent/x.mtrace", trace, error));
    EXPECT_EQ(error, "cannot open /nonexistent/x.mtrace: No such file or directory");
}

// Hands out blocks filled with the number of the allocation, and logs each call.
struct FillingAllocator {
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    void* Alloc(int32_t size) {
        blocks.push_back(std::make_unique<unsigned char[]>(static_cast<size_t>(size)));
        std::fill_n(blocks.back().get(), size, static_cast<unsigned char>(blocks.size()));
        calls.push_back("alloc " + std::to_string(size));
        return blocks.back().get();
    }
    void Free(void* p) {
        for (size_t k = 0; k < blocks.size(); ++k)
            if (blocks[k].get() == p) calls.push_back("free #" + std::to_string(k + 1));
    }
};

TEST(TraceReplay, AReallocIsAnAllocationACopyAndARelease) {
    const bench::CTrace trace = Parse("+ 0x10 0x4\n< 0x10\n> 0x20 0x6\n+ 0x30 0x2\n- 0x30\n");
    std::vector<unsigned char*> table(trace.slots, nullptr);
    FillingAllocator a;
    uint64_t failed = 0;
    bench::ReplayOps(trace.ops, table, a, failed);
    EXPECT_EQ(a.calls, (std::vector<std::string>{"alloc 4", "alloc 6", "free #1", "alloc 2", "free #3"}));
    ASSERT_NE(table[0], nullptr);
    EXPECT_EQ(std::vector<unsigned char>(table[0], table[0] + 6), (std::vector<unsigned char>{1, 1, 1, 1, 2, 2}));
    EXPECT_EQ(table[1], nullptr);
    EXPECT_EQ(failed, 0u);
    a.calls.clear();
    EXPECT_EQ(bench::ReleaseBlocks(table, a), 1u);
    EXPECT_EQ(a.calls, std::vector<std::string>{"free #2"});
}

TEST(TraceReplay, FailedAllocationsAreCountedAndAFailedReallocKeepsItsBlock) {
    struct Refusing {
        unsigned char block[8]{};
        int left = 1;
        void* Alloc(int32_t) { return left-- > 0 ? block : nullptr; }
        void Free(void*) { ADD_FAILURE() << "nothing to release"; }
    } a;
    const bench::CTrace trace = Parse("+ 0x10 0x4\n< 0x10\n> 0x20 0x6\n+ 0x30 0x2\n");
    std::vector<unsigned char*> table(trace.slots, nullptr);
    uint64_t failed = 0;
    bench::ReplayOps(trace.ops, table, a, failed);
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(table[0], a.block);
    EXPECT_EQ(table[1], nullptr);
}

TEST(LarsonTrace, FillsTheTableThenReplacesRandomBlocksWithinTheSizes) {
    const bench::CTrace trace = bench::MakeLarsonTrace(5, 100, 8, 1000, 1000);
    ASSERT_EQ(trace.ops.size(), 100u + 2 * 1000);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(trace.ops[i].slot, i);
    for (size_t k = 100; k < trace.ops.size(); k += 2) {
        EXPECT_EQ(trace.ops[k].kind, CTraceOpKind::release);
        EXPECT_EQ(trace.ops[k + 1].kind, CTraceOpKind::alloc);
        EXPECT_EQ(trace.ops[k].slot, trace.ops[k + 1].slot);
    }
    for (const bench::CTraceOp& op : trace.ops) {
        if (op.kind == CTraceOpKind::alloc) {
            EXPECT_TRUE(op.size >= 8 && op.size <= 1000) << op.size;
        }
    }
    EXPECT_EQ(trace.Digest(), bench::MakeLarsonTrace(5, 100, 8, 1000, 1000).Digest());
    EXPECT_NE(trace.Digest(), bench::MakeLarsonTrace(6, 100, 8, 1000, 1000).Digest());
}

class TraceRun : public benchtest::NamespaceTest {};

TEST_F(TraceRun, ARecordedTraceRunsThroughEveryAllocatorAndLeavesThemEmpty) {
    const std::string trace = VORNISH_TEST_DATA_DIR "/jq-small.mtrace";
    const benchtest::ProgramRun run = benchtest::RunProgram({"--trace", trace, "--peers", "--rounds", "2", "--json", "-"});
    const nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << run.out << run.err;
    std::set<std::string> rows;
    for (const auto& row : j.at("rows")) {
        const bool cached = row.at("cached").get<bool>();
        const std::string name =
            row.at("allocator").get<std::string>() + " " + row.at("mode").get<std::string>() + (cached ? " cached" : "");
        rows.insert(name);
        if (row.contains("error")) continue;  // a preloaded malloc under a sanitizer; the set of rows still counts
        EXPECT_EQ(row.at("trace"), "jq-small.mtrace") << name;
        EXPECT_EQ(row.at("failed"), 0) << name;
        EXPECT_EQ(row.at("steps_ns").size(), 2u) << name;
        EXPECT_GT(row.at("released_blocks")[0].get<uint64_t>(), 0u) << name;  // jq leaves blocks at its exit
        EXPECT_GT(row.value("ratio_to_malloc", 0.0), 0) << name;
        EXPECT_EQ(row.at("sequence"), j.at("rows")[0].at("sequence")) << name;
    }
    EXPECT_EQ(rows, (std::set<std::string>{"glibc malloc -", "vornish t", "vornish tc", "vornish tm",
                                           "vornish t cached", "vornish tc cached", "vornish tm cached",
                                           "boost rbtree_best_fit t", "boost rbtree_best_fit tm", "jemalloc -",
                                           "mimalloc -", "tcmalloc -"}));
    EXPECT_TRUE(j.at("problems").empty()) << j.at("problems").dump();  // the heaps ended as formatted, caches given back
}

TEST_F(TraceRun, TheRecordingScriptLogsAProgramThatTheToolThenReads) {
    const std::string path = "/tmp/vornish-bench-" + ns + "-ls.mtrace";
    const std::string command = std::string("VORNISH_MTRACE_LIB='") + VORNISH_MTRACE_LIB + "' '" + VORNISH_RECORD_TRACE +
                                "' -o '" + path + "' -- ls -l / > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    bench::CTrace trace;
    std::string error;
    const bool loaded = bench::LoadTrace(path, trace, error);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << command;
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(trace.name, "vornish-bench-" + ns + "-ls.mtrace");
    EXPECT_GT(trace.ops.size(), 10u);  // ls allocates for every entry it lists
    EXPECT_GT(trace.slots, 0u);
}

TEST_F(TraceRun, AMalformedTraceStopsTheToolWithItsLine) {
    const std::string path = "/tmp/vornish-bench-" + ns + ".mtrace";
    {
        std::ofstream out(path);
        out << "= Start\n+ 0x10 0x8\n- 0x10 junk\n";
    }
    const benchtest::ProgramRun run = benchtest::RunProgram({"--trace", path, "--rounds", "1"});
    std::remove(path.c_str());
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(benchtest::Lines(run.err),
              std::vector<std::string>{"vornish-bench: " + path + ":3: unexpected text after the operation: \"junk\""});
}

}  // namespace

}  // namespace vornish::core
