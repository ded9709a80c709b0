// Allocation traces: the mtrace log parsed into slot operations, its errors, and their replay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <streambuf>
#include <sys/mman.h>
#include <unistd.h>

#include "BenchToolTestSupport.h"
#include "bench/Trace.h"
#include "bench/TraceReplay.h"

namespace vornish::core {

namespace {

using bench::CTraceOpKind;

// Uses EXPECT, not ASSERT, because a fatal assertion cannot stand in a function that returns a
// value. When parsing fails, the error is reported and the test goes on with whatever the trace
// then holds.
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
            out += "r" + std::to_string(op.slot) + ":" + std::to_string(op.size) + "/" + std::to_string(op.held) + " ";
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
        "@ ./a.out:[0x1] > 0x90 0x2000\n"                              // moved: it held 0x1000 bytes
        "< 0x90\n"
        "> 0x90 0x8\n"                                                 // shrunk in place: it held 0x2000
        "! 0x90 0x100000\n"                                            // failed realloc keeps its block
        "- 0x777\n"                                                    // from before the log: skipped
        "+ 0x50 0x30\n"                                                // 0x50 again without its release
        "= End\n");
    EXPECT_EQ(Ops(trace), "a0:32 a1:4096 f0 a0:1 r1:8192/4096 r1:8/8192 f0 a0:48 ");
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
        // Quoted with every byte that is not printable ASCII escaped, and only its start.
        {"+ 0x10 0x8\n\x1b]2;owned\x07\x1b[31m\"\\\n", "t:2: not an mtrace line: \"\\x1b]2;owned\\x07\\x1b[31m\\x22\\x5c\""},
        {"- 0x10 " + std::string(100, 'y') + "\n",
         "t:1: unexpected text after the operation: \"" + std::string(80, 'y') + "\"..."},
        {"+ 0x10 0x8 \xff\xfe\n", "t:1: unexpected text after the operation: \"\\xff\\xfe\""},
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

// A stream of one line that is `length` bytes long, made as it is read; counts
// what its reader took.
class CLongLine : public std::streambuf {
public:
    CLongLine(std::string start, uint64_t length) : head(std::move(start)), left(length) {}
    uint64_t taken = 0;

protected:
    int_type underflow() override {
        if (left == 0) return traits_type::eof();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
        for (size_t k = 0; k < n; ++k) {
            const uint64_t at = taken + k;
            chunk[k] = at < head.size() ? head[at] : 'x';
        }
        left -= n;
        taken += n;
        setg(chunk, chunk, chunk + n);
        return traits_type::to_int_type(chunk[0]);
    }

private:
    std::string head;
    uint64_t left;
    char chunk[4096];
};

TEST(Trace, ALineLongerThanTheBoundIsRefusedWithoutBeingReadWhole) {
    // A line that starts well and goes on for 256 MB: no more than the bound is
    // read, and the error quotes only its start.
    CLongLine line("+ 0x10 0x8 ", 256ull << 20);
    std::istream in(&line);
    bench::CTrace trace;
    std::string error;
    EXPECT_FALSE(bench::ParseTrace(in, "t", trace, error));
    EXPECT_EQ(error, "t:1: a line longer than 65536 bytes: \"+ 0x10 0x8 " + std::string(69, 'x') + "\"...");
    EXPECT_LT(line.taken, 1u << 20);

    // One at the bound is read as a line.
    std::istringstream fits("+ 0x10 0x8" + std::string(bench::kMaxTraceLine - 10, ' ') + "\n- 0x10\n");
    EXPECT_FALSE(bench::ParseTrace(fits, "t", trace, error));
    EXPECT_EQ(error.rfind("t:1: unexpected text after the operation: ", 0), 0u) << error.substr(0, 200);
}

// Hands out blocks filled with the number of the allocation, and logs each call.
struct FillingAllocator {
    std::vector<std::string> calls;
    // Blocks stay here after Free, so no address is handed out twice and a block's index plus 1
    // remains its number for the whole test.
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    void* Alloc(int32_t size) {
        blocks.push_back(std::make_unique<unsigned char[]>(static_cast<size_t>(size)));
        // The block is already in the list when it is filled, so the first one is filled with 1,
        // not 0.
        std::fill_n(blocks.back().get(), size, static_cast<unsigned char>(blocks.size()));
        calls.push_back("alloc " + std::to_string(size));
        return blocks.back().get();
    }
    // Only logs the number of the block and releases no memory. A pointer that matches no block
    // adds no entry, which then shows as a missing call in the comparison.
    void Free(void* p) {
        for (size_t k = 0; k < blocks.size(); ++k)
            if (blocks[k].get() == p) calls.push_back("free #" + std::to_string(k + 1));
    }
};

TEST(TraceReplay, AReallocIsAnAllocationACopyAndARelease) {
    // The realloc moves the block from 0x10 to 0x20 but keeps slot 0, so 0x30 gets slot 1 and the
    // table needs two entries.
    const bench::CTrace trace = Parse("+ 0x10 0x4\n< 0x10\n> 0x20 0x6\n+ 0x30 0x2\n- 0x30\n");
    std::vector<unsigned char*> table(trace.slots, nullptr);
    FillingAllocator a;
    uint64_t failed = 0;
    bench::ReplayOps(trace.ops, table, a, failed);
    // The new block is requested before the old one is released, because the copy needs both at
    // once.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"alloc 4", "alloc 6", "free #1", "alloc 2", "free #3"}));
    ASSERT_NE(table[0], nullptr);
    // The first four bytes come from block 1 and overwrite the 2s of block 2; the remaining two
    // keep the fill of the new block.
    EXPECT_EQ(std::vector<unsigned char>(table[0], table[0] + 6), (std::vector<unsigned char>{1, 1, 1, 1, 2, 2}));
    EXPECT_EQ(table[1], nullptr);
    EXPECT_EQ(failed, 0u);
    a.calls.clear();
    // Only slot 0 still holds a block. The empty entry of slot 1 is neither counted nor passed to
    // Free.
    EXPECT_EQ(bench::ReleaseBlocks(table, a), 1u);
    EXPECT_EQ(a.calls, std::vector<std::string>{"free #2"});
}

TEST(TraceReplay, FailedAllocationsAreCountedAndAFailedReallocKeepsItsBlock) {
    struct Refusing {
        unsigned char block[8]{};
        int left = 1;
        // Serves the first request and refuses the later ones. The block's 8 bytes cover the 4
        // that the trace asks for first.
        void* Alloc(int32_t) { return left-- > 0 ? block : nullptr; }
        // The one block stays live through the replay, so a call here would mean that the failed
        // realloc gave up its old block.
        void Free(void*) { ADD_FAILURE() << "nothing to release"; }
    } a;
    const bench::CTrace trace = Parse("+ 0x10 0x4\n< 0x10\n> 0x20 0x6\n+ 0x30 0x2\n");
    std::vector<unsigned char*> table(trace.slots, nullptr);
    uint64_t failed = 0;
    bench::ReplayOps(trace.ops, table, a, failed);
    // One failure is the realloc to 6 bytes, the other the allocation of 2 bytes for slot 1.
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(table[0], a.block);
    EXPECT_EQ(table[1], nullptr);
}

// Blocks that end where an inaccessible page begins, so that a read past a block's
// end faults; allocations above `largest` bytes fail.
class CGuardedAllocator {
public:
    explicit CGuardedAllocator(size_t maxSize) : largest(maxSize) {}
    ~CGuardedAllocator() {
        for (const auto& [base, bytes] : mappings) ::munmap(base, bytes);
    }
    void* Alloc(int32_t size) {
        if (static_cast<size_t>(size) > largest) return nullptr;
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t usable = (static_cast<size_t>(size) + page - 1) / page * page;
        void* base = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        auto* bytes = static_cast<unsigned char*>(base);
        ::mprotect(bytes + usable, page, PROT_NONE);
        mappings.emplace_back(base, usable + page);
        unsigned char* block = bytes + usable - static_cast<size_t>(size);
        std::fill_n(block, size, static_cast<unsigned char>(mappings.size()));
        return block;
    }
    void Free(void*) {}

private:
    size_t largest;
    std::vector<std::pair<void*, size_t>> mappings;
};

TEST(TraceReplay, AReallocAfterAFailedOneCopiesOnlyWhatTheSlotHolds) {
    // The realloc to 1 MiB fails and the slot keeps its 16 bytes; the next realloc
    // must copy those 16, not the 32 of the size the log gave the slot.
    const bench::CTrace trace = Parse("+ 0x10 0x10\n< 0x10\n> 0x20 0x100000\n< 0x20\n> 0x30 0x20\n");
    std::vector<unsigned char*> table(trace.slots, nullptr);
    CGuardedAllocator a(4096);
    uint64_t failed = 0;
    bench::ReplayOps(trace.ops, table, a, failed);
    EXPECT_EQ(failed, 1u);
    ASSERT_NE(table[0], nullptr);
    EXPECT_EQ(std::vector<unsigned char>(table[0], table[0] + 32),
              [] {
                  std::vector<unsigned char> v(32, 2);  // the 32-byte block, its first 16 copied from block 1
                  std::fill_n(v.begin(), 16, 1);
                  return v;
              }());
}

TEST(LarsonTrace, FillsTheTableThenReplacesRandomBlocksWithinTheSizes) {
    const bench::CTrace trace = bench::MakeLarsonTrace(5, 100, 8, 1000, 1000);
    // 100 allocations fill the table, then 1000 replacements follow, each a release and an
    // allocation: 2100 operations.
    ASSERT_EQ(trace.ops.size(), 100u + 2 * 1000);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(trace.ops[i].slot, i);
    // Steps over pairs. Both halves must name the same slot, otherwise an allocation would land in
    // a slot that still holds a block.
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
    // The same arguments must give the same trace, so that runs can be compared; another first
    // argument must give a different one.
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
        const std::string name = row.at("allocator").get<std::string>() + " " + row.at("mode").get<std::string>() +
                                 (row.contains("format") ? " " + row.at("format").get<std::string>() : "") +
                                 (cached ? " cached" : "");
        rows.insert(name);
        // A preloaded malloc under a sanitizer, or a format that the library does not
        // make yet; the set of rows still counts.
        if (row.contains("error")) continue;
        EXPECT_EQ(row.at("trace"), "jq-small.mtrace") << name;
        EXPECT_EQ(row.at("failed"), 0) << name;
        EXPECT_EQ(row.at("steps_ns").size(), 2u) << name;
        EXPECT_GT(row.at("released_blocks")[0].get<uint64_t>(), 0u) << name;  // jq leaves blocks at its exit
        EXPECT_GT(row.value("ratio_to_malloc", 0.0), 0) << name;
        EXPECT_EQ(row.at("sequence"), j.at("rows")[0].at("sequence")) << name;
    }
    std::set<std::string> expected{"glibc malloc -", "boost rbtree_best_fit t", "boost rbtree_best_fit tm", "jemalloc -",
                                   "mimalloc -", "tcmalloc -"};
    for (const std::string format : {"classic", "fast"})  // the library's heaps, as a user makes them
        for (const std::string kind : {"t #", "tc #", "tm #", "tc # cached", "tm # cached"})
            expected.insert("vornish library " + kind.substr(0, kind.find('#')) + format + kind.substr(kind.find('#') + 1));
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(j.at("problems").empty()) << j.at("problems").dump();  // the heaps ended as formatted, caches given back
}

TEST_F(TraceRun, TheRecordingScriptLogsAProgramThatTheToolThenReads) {
    const std::string path = "/tmp/vornish-bench-" + ns + "-ls.mtrace";
    // The redirection stands outside the quoted arguments and so applies to the whole script; the
    // output of ls and any message of the script are dropped, and only the exit status tells of a
    // failure.
    const std::string command = std::string("VORNISH_MTRACE_LIB='") + VORNISH_MTRACE_LIB + "' '" + VORNISH_RECORD_TRACE +
                                "' -o '" + path + "' -- ls -l / > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    bench::CTrace trace;
    std::string error;
    const bool loaded = bench::LoadTrace(path, trace, error);
    // Removed before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the file behind.
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << command;
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(trace.name, "vornish-bench-" + ns + "-ls.mtrace");
    EXPECT_GT(trace.ops.size(), 10u);  // ls allocates for every entry it lists
    EXPECT_GT(trace.slots, 0u);
}

// A file of the test's own under /tmp with `text` in it, removed at the end.
class CTraceFile {
public:
    CTraceFile(const std::string& ns, const std::string& text) : path("/tmp/vornish-bench-" + ns + ".mtrace") {
        std::ofstream(path) << text;
    }
    ~CTraceFile() { std::remove(path.c_str()); }
    const std::string path;
};

TEST_F(TraceRun, AReallocAfterAFailedOneReadsNothingOutsideItsBlock) {
    // The 30 MB realloc fails in the 40 MB heap, so the slot keeps its 15.7 MB block
    // near the region's end; the 20 MB realloc after it must not copy 20 MB out of it.
    const CTraceFile trace(ns, "+ 0x1000 0x1800000\n+ 0x2000 0xF0FF50\n- 0x1000\n< 0x2000\n> 0x3000 0x1E00000\n"
                               "< 0x3000\n> 0x4000 0x1400000\n- 0x4000\n");
    const benchtest::ProgramRun run = benchtest::RunProgram(
        {"--trace", trace.path, "--mode", "t", "--format", "classic", "--rounds", "1", "--quiet", "--pages", "10000"});
    EXPECT_EQ(run.exitStatus, 1) << run.err;  // ended by itself, with the failed allocation reported
    EXPECT_NE(run.err.find("vornish library t classic with 2 slots: 1 failed allocations"), std::string::npos) << run.err;
}

TEST_F(TraceRun, RowsThatCouldNotRunSayWhatTheyWereAskedFor) {
    // Two blocks of 2 GiB: more than a heap region holds, so no heap row runs.
    const CTraceFile trace(ns, "+ 0x10 0x7fffff00\n+ 0x20 0x7fffff00\n");
    const benchtest::ProgramRun run = benchtest::RunProgram({"--trace", trace.path, "--rounds", "1", "--json", "-"});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    const nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << run.out << run.err;
    std::set<std::string> notRun;
    for (const auto& row : j.at("rows")) {
        if (!row.contains("error")) continue;
        notRun.insert(row.at("mode").get<std::string>() + " " + row.value("format", "-") + " " +
                      (row.at("cached").get<bool>() ? "cached" : "uncached"));
        EXPECT_EQ(row.at("error"), "the trace needs a heap region over 2 GiB");
    }
    EXPECT_EQ(notRun, (std::set<std::string>{"t classic uncached", "tc classic uncached", "tm classic uncached",
                                             "tc classic cached", "tm classic cached", "t fast uncached",
                                             "tc fast uncached", "tm fast uncached", "tc fast cached", "tm fast cached"}));
    bool tableSaysCached = false;  // the table says so too
    for (const std::string& line : benchtest::Lines(run.err))
        tableSaysCached |= line.rfind("vornish library ", 0) == 0 && line.find(" tc   classic yes ") != std::string::npos &&
                           line.find("could not run: the trace needs a heap region over 2 GiB") != std::string::npos;
    EXPECT_TRUE(tableSaysCached) << run.err;
}

TEST_F(TraceRun, AMalformedTraceStopsTheToolWithItsLine) {
    const std::string path = "/tmp/vornish-bench-" + ns + ".mtrace";
    {
        // The inner scope closes the stream, which writes the text to the file before the tool
        // opens it.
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
