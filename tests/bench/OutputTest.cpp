// The program's JSON output: it parses and holds a row for every allocator, mode and size.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "BenchToolTestSupport.h"

namespace vornish::core {

namespace {

// Runs the real program and checks what it leaves behind: the JSON document, the text on both
// streams and the exit status. The fixture's namespace string also goes into the names of the
// files under /tmp, so that tests do not share a path.
class Output : public benchtest::NamespaceTest {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizer's runtime refuses a malloc preloaded before it
#else
constexpr bool kSanitized = false;
#endif

TEST_F(Output, JsonHoldsEveryRowOfAFullRun) {
    const std::string path = "/tmp/vornish-bench-" + ns + ".json";
    const benchtest::ProgramRun run = benchtest::RunProgram(
        {"--rounds", "2", "--steps", "1000", "--seed", "9", "--peers", "--scaling", "--procs", "2", "--format", "classic",
         "--json", path});
    if (!kSanitized) {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << run.err;
    const nlohmann::json j = nlohmann::json::parse(in);
    std::remove(path.c_str());

    std::set<std::string> rows;
    std::set<std::string> sequences;
    for (const auto& row : j.at("rows")) {
        const std::string name = row.at("allocator").get<std::string>() + " " + row.at("mode").get<std::string>() + " " +
                                 (row.at("cached").get<bool>() ? "cached " : "") + std::to_string(row.at("slots").get<uint32_t>());
        rows.insert(name);
        const bool preloaded = row.at("mode") == "-" && row.at("allocator") != "glibc malloc";
        if (kSanitized && preloaded) continue;
        EXPECT_FALSE(row.contains("error")) << name << ": " << row.value("error", "");
        EXPECT_EQ(row.at("pass_ns").size(), 2u) << name;
        EXPECT_EQ(row.at("failed"), 0) << name;
        EXPECT_GT(row.value("ns_per_step", 0.0), 0) << name;
        sequences.insert(row.at("sequence").get<std::string>() + " " + std::to_string(row.at("slots").get<uint32_t>()));
    }
    std::set<std::string> expected;
    for (const char* slots : {"1024", "8192", "65536"})
        for (const char* name : {"glibc malloc -", "vornish t", "vornish tc", "vornish tm", "vornish library t",
                                 "vornish library tc", "vornish library tm", "vornish library tc cached",
                                 "vornish library tm cached", "boost rbtree_best_fit t", "boost rbtree_best_fit tm",
                                 "jemalloc -", "mimalloc -", "tcmalloc -"})
            expected.insert(std::string(name) + " " + slots);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(sequences.size(), 3u);  // one step sequence per table size, whatever the allocator

    std::set<std::string> contention;
    for (const auto& c : j.at("contention")) {
        const std::string name = c.at("allocator").get<std::string>() + " " + c.at("mode").get<std::string>() + " " +
                                 c.at("releases").get<std::string>() + " " + std::to_string(c.at("procs").get<int>());
        contention.insert(name);
        if (kSanitized && c.at("allocator") == "mimalloc") continue;
        EXPECT_FALSE(c.contains("error")) << name << ": " << c.value("error", "");
        EXPECT_EQ(c.at("steps"), c.at("procs").get<int>() * 2 * 1000) << name;  // one worker's work each
        if (c.at("procs") == 2) {
            EXPECT_GT(c.value("ratio_to_n_times_one", 0.0), 0) << name;
        }
    }
    std::set<std::string> expectedContention;
    for (const char* releases : {"local", "remote"})
        for (const char* procs : {"1", "2"})
            for (const char* name : {"vornish library tm", "boost rbtree_best_fit tm", "glibc malloc threads", "mimalloc threads"})
                expectedContention.insert(std::string(name) + " " + releases + " " + procs);
    EXPECT_EQ(contention, expectedContention);
    EXPECT_TRUE(j.at("problems").empty()) << j.at("problems").dump();
}

TEST_F(Output, TheTableHasALinePerRow) {
    const benchtest::ProgramRun run =
        benchtest::RunProgram({"--rounds", "2", "--steps", "1000", "--mode", "t,tc", "--format", "classic"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    int rows = 0;
    for (const std::string& line : benchtest::Lines(run.out))
        rows += line.rfind("glibc malloc ", 0) == 0 || line.rfind("vornish ", 0) == 0;
    EXPECT_EQ(rows, 6) << run.out;  // glibc; the program's t and tc; the library's t, tc, and tc with its cache
    EXPECT_TRUE(run.err.empty()) << run.err;  // no progress bar when stderr is not a terminal
}

TEST_F(Output, JsonToTheStandardOutputIsAllThatGoesThere) {
    const benchtest::ProgramRun run =
        benchtest::RunProgram({"--rounds", "1", "--steps", "100", "--mode", "t", "--format", "classic", "--json", "-"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << run.out;
    EXPECT_EQ(j.at("rows").size(), 3u);
    EXPECT_NE(run.err.find("glibc malloc "), std::string::npos) << run.err;  // the table, on stderr
    EXPECT_FALSE(std::ifstream("-")) << "wrote a file named -";
}

TEST_F(Output, AJsonPathThatCannotBeWrittenFailsWithAMessage) {
    const std::string missing = "/tmp/vornish-bench-" + ns + "-missing/out.json";
    struct Case {
        std::string path, message;
        bool runs;  // false: refused before the run, so no table
    };
    const Case cases[]{
        {missing, "vornish-bench: cannot open " + missing + ": No such file or directory", false},
        {"/tmp", "vornish-bench: cannot open /tmp: Is a directory", false},
        {"/dev/full", "vornish-bench: cannot write /dev/full: No space left on device", true},
    };
    for (const Case& c : cases) {
        const benchtest::ProgramRun run =
            benchtest::RunProgram({"--rounds", "1", "--steps", "100", "--mode", "t", "--format", "classic", "--json", c.path});
        EXPECT_EQ(run.exitStatus, 1) << c.path;
        EXPECT_EQ(benchtest::Lines(run.err), std::vector<std::string>{c.message}) << c.path;
        EXPECT_EQ(run.out.find("glibc malloc ") != std::string::npos, c.runs) << c.path << ": " << run.out;
    }
}

TEST_F(Output, VersionAndHelpEndInOneNewline) {
    for (const char* option : {"--version", "--help"}) {
        const benchtest::ProgramRun run = benchtest::RunProgram({option});
        EXPECT_EQ(run.exitStatus, 0) << option;
        EXPECT_TRUE(run.err.empty()) << option << ": " << run.err;
        // This must stop the test on failure, because the checks below read the last two
        // characters.
        ASSERT_GE(run.out.size(), 2u) << option;
        EXPECT_EQ(run.out.back(), '\n') << option;
        EXPECT_NE(run.out[run.out.size() - 2], '\n') << option << " ends in a blank line";
    }
    // The version macro has to be a string literal, since it is joined with its neighbours at
    // compile time.
    EXPECT_EQ(benchtest::RunProgram({"--version"}).out, "vornish-bench " VORNISH_VERSION "\n");
}

}  // namespace

}  // namespace vornish::core
