// Option parsing of vornish-bench: accepted values, and bad input with exit status 2.
#include <gtest/gtest.h>

#include <unistd.h>

#include "BenchToolTestSupport.h"
#include "bench/BenchOptions.h"
#include "setup/ProgramHeapContext.h"

namespace vornish::core {

namespace {

// Tests the option parser in-process through this helper, and once through the real program. The
// helper puts the program name in front of the arguments and hands the parser an argument array
// like the one main() gets. A result of -1 means the options are complete and the run can go on;
// any other value is the exit status, with the text to print in the message.
int Parse(std::vector<std::string> args, bench::CBenchOptions& options, std::string& message) {
    args.insert(args.begin(), "vornish-bench");
    std::vector<const char*> argv;
    // The pointers are taken after the insertion, because inserting at the front moves the strings
    // and would leave earlier pointers stale. They stay valid during the call, as args is the
    // helper's own copy.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return bench::ParseBenchOptions(static_cast<int>(argv.size()), argv.data(), options, message);
}

TEST(BenchOptions, DefaultsAreTheDialogsWorkloadInEveryMode) {
    bench::CBenchOptions o;
    std::string message;
    ASSERT_EQ(Parse({}, o, message), -1) << message;
    EXPECT_EQ(o.modes, (std::vector<std::string>{"t", "tc", "tm"}));
    EXPECT_EQ(o.formats, (std::vector<std::string>{"classic", "fast"}));
    EXPECT_EQ(o.rounds, 32);
    EXPECT_EQ(o.steps, 50000);
    EXPECT_EQ(o.slots, 8192u);
    EXPECT_EQ(o.seed, static_cast<uint32_t>(::getpid()));
    EXPECT_FALSE(o.peers || o.scaling || o.quiet);
    EXPECT_EQ(o.procs, 0);
    EXPECT_TRUE(o.json.empty());
}

TEST(BenchOptions, AcceptsValidValues) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const bench::CBenchOptions&)> holds;
    };
    const std::vector<Case> cases{
        {{"--mode", "tm"}, [](auto& o) { return o.modes == std::vector<std::string>{"tm"}; }},
        {{"--mode", "t,tm"}, [](auto& o) { return o.modes == std::vector<std::string>{"t", "tm"}; }},
        {{"--mode", "tc", "--mode", "tc"}, [](auto& o) { return o.modes == std::vector<std::string>{"tc"}; }},
        {{"--format", "classic"}, [](auto& o) { return o.formats == std::vector<std::string>{"classic"}; }},
        {{"--format", "fast"}, [](auto& o) { return o.formats == std::vector<std::string>{"fast"}; }},
        {{"--format", "both"}, [](auto& o) { return o.formats == std::vector<std::string>{"classic", "fast"}; }},
        {{"--rounds", "1"}, [](auto& o) { return o.rounds == 1; }},
        {{"--steps", "7"}, [](auto& o) { return o.steps == 7; }},
        {{"--slots", "1"}, [](auto& o) { return o.slots == 1; }},
        {{"--slots", "65536"}, [](auto& o) { return o.slots == 65536; }},
        {{"--seed", "0"}, [](auto& o) { return o.seed == 0; }},
        {{"--seed", "4294967295"}, [](auto& o) { return o.seed == 4294967295u; }},
        {{"--peers", "--scaling", "--quiet"}, [](auto& o) { return o.peers && o.scaling && o.quiet; }},
        {{"--procs", "4"}, [](auto& o) { return o.procs == 4; }},
        {{"--peers", "--scaling", "--procs", "8"}, [](auto& o) { return o.procs == 8 && o.scaling; }},
        {{"--slots", "262144", "--procs", "8"}, [](auto& o) { return o.slots == 262144 && o.procs == 8; }},
        {{"--pattern", "larson", "--pattern", "larson"}, [](auto& o) { return o.patterns.size() == 2; }},
        {{"--trace", "/dev/null", "--trace", "/dev/null"}, [](auto& o) { return o.traces.size() == 2; }},
        {{"--pages", "16"}, [](auto& o) { return o.pages == 16; }},
        {{"--json", "out.json"}, [](auto& o) { return o.json == "out.json"; }},
    };
    for (const Case& c : cases) {
        bench::CBenchOptions o;
        std::string message;
        EXPECT_EQ(Parse(c.args, o, message), -1) << c.args[0] << ": " << message;
        EXPECT_TRUE(c.holds(o)) << c.args[0];
    }
}

TEST(BenchOptions, RejectsBadValuesWithOneLineAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases{
        {"--slots", "0"},       {"--slots", "3"},      {"--slots", "1000"},   {"--slots", "524288"},
        {"--slots", "-8"},      {"--slots", "many"},   {"--rounds", "-1"},    {"--rounds", "0"},
        {"--steps", "0"},       {"--steps", "-5"},     {"--mode", "x"},       {"--mode", "t,tx"},
        {"--procs", "0"},       {"--procs", "65"},     {"--pages", "0"},      {"--seed", "-1"},
        {"--bogus"},            {"extra"},             {"--rounds"},          {"--pattern", "lars"},
        {"--trace", "/nonexistent/trace"}, {"--format", "classic,fast"}, {"--format", "new"},
    };
    for (const auto& args : cases) {
        bench::CBenchOptions o;
        std::string message;
        EXPECT_EQ(Parse(args, o, message), 2) << args[0];
        EXPECT_EQ(message.rfind("vornish-bench: ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

TEST(BenchOptions, HelpExitsWithZero) {
    bench::CBenchOptions o;
    std::string message;
    EXPECT_EQ(Parse({"--help"}, o, message), 0);
    EXPECT_NE(message.find("--slots"), std::string::npos);
}

TEST(BenchOptions, TheProgramExitsWithTwoOnBadInput) {
    const benchtest::ProgramRun run = benchtest::RunProgram({"--slots", "3"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_TRUE(run.out.empty());
    // The parser's message has no line break of its own, yet on stderr it must come out as a
    // single line.
    ASSERT_EQ(benchtest::Lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("--slots"), std::string::npos);
}

TEST(RegionPages, GrowsWithTheTableAndStopsBelowTwoGigabytes) {
    EXPECT_EQ(bench::RegionPages(8192), CHeapTest::kBenchmarkPages);
    EXPECT_EQ(bench::RegionPages(1024), CHeapTest::kBenchmarkPages);
    EXPECT_GT(bench::RegionPages(65536), 7 * CHeapTest::kBenchmarkPages);
    EXPECT_GT(bench::RegionPages(262144), 0);  // the largest --slots
    EXPECT_EQ(bench::RegionPages(1u << 20), 0);
}

}  // namespace

}  // namespace vornish::core
