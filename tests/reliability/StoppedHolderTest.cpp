// A stopped holder of the heap's lock: the tools give up after their --lock-wait and
// name the holder, instead of waiting forever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/StoppedHolder.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

struct Tool {
    const char* name;
    std::string command;  // run with its standard error joined to its output
};

void PrintTo(const Tool& t, std::ostream* os) { *os << t.name; }

class StoppedHolderTool : public ::testing::TestWithParam<Tool> {};

TEST_P(StoppedHolderTool, GivesUpNamingTheHolder) {
    TestNamespace ns("stopped");
    StoppedHolder holder;
    ASSERT_TRUE(holder.Ready());
    ChildProcess tool("/bin/sh", {"-c", GetParam().command + " 2>&1"});
    ASSERT_TRUE(tool.Started());
    std::string output;
    while (const auto line = tool.ReadLine()) output += *line + "\n";
    ASSERT_EQ(tool.Wait(), 1) << output;
    EXPECT_NE(output.find("held by process " + std::to_string(holder.Pid())), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, StoppedHolderTool,
    ::testing::Values(Tool{"Inspector", std::string(VORNISH_INSPECT) + " --lock-wait 1"},
                      Tool{"InspectorJson", std::string(VORNISH_INSPECT) + " --json --lock-wait 1"},
                      Tool{"BenchSharedMode", std::string(VORNISH_BENCH) +
                                                  " --mode tm --rounds 1 --steps 10 --slots 64 --quiet --lock-wait 1"}),
    [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace vornish::core
