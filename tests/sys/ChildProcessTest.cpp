// The one child-process runner: output, environment, exit codes, signals and deadlines.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proc/ChildProcess.h"

namespace vornish::core {

namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsAProgramWithTheEnvironmentItIsGiven) {
    proc::CChildProcess child("/usr/bin/env", {}, std::vector<std::string>{"VORNISH_CHILD=1", "OTHER=two"});
    ASSERT_TRUE(child.Started()) << child.Failure();
    std::string out;
    EXPECT_TRUE(child.ReadAll(out));
    EXPECT_EQ(out, "VORNISH_CHILD=1\nOTHER=two\n");
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.EndSignal(), 0);
}

// Standard error stays the parent's unless asked to join the output, in the order written.
TEST(ChildProcess, StandardErrorJoinsTheOutputWhenAsked) {
    using Errors = proc::CChildProcess::ErrorStream;
    for (const auto& [errors, expected] : {std::pair{Errors::Parents, "out\n"}, std::pair{Errors::WithOutput, "out\nerr\n"}}) {
        proc::CChildProcess child("/bin/sh", {"-c", "echo out; echo err >&2"}, std::nullopt, errors);
        ASSERT_TRUE(child.Started()) << child.Failure();
        std::string out;
        EXPECT_TRUE(child.ReadAll(out));
        EXPECT_EQ(out, expected);
        EXPECT_EQ(child.Wait(), 0);
    }
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhy) {
    proc::CChildProcess child("/nonexistent/vornish-no-such-program", {});
    EXPECT_FALSE(child.Started());
    EXPECT_FALSE(child.Failure().empty());
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.Wait(), std::nullopt);
}

// How each end of a child reads: its own exit code, or 128 + the signal that ended it.
TEST(ChildProcess, TellsHowTheChildEnded) {
    struct Case {
        const char* what;
        std::function<void()> body;
        int signal;  // sent by the parent; 0 for none
        int code;
        int endSignal;
    };
    const Case cases[] = {
        {"body returns", [] {}, 0, 0, 0},
        {"body exits", [] { ::_exit(7); }, 0, 7, 0},
        {"terminated", [] { ::pause(); }, SIGTERM, 128 + SIGTERM, SIGTERM},
        {"killed", [] { ::pause(); }, SIGKILL, 128 + SIGKILL, SIGKILL},
    };
    for (const Case& c : cases) {
        proc::CChildProcess child(c.body);
        ASSERT_TRUE(child.Started()) << c.what << ": " << child.Failure();
        const std::optional<int> code = c.signal ? child.Kill(c.signal) : child.Wait();
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(child.EndSignal(), c.endSignal) << c.what;
        EXPECT_FALSE(child.Running()) << c.what;
    }
}

// A silent child: the read gives up at its deadline and the child keeps running
// until its owner ends, which kills and reaps it.
TEST(ChildProcess, AReadGivesUpAtItsDeadline) {
    pid_t pid = 0;
    {
        proc::CChildProcess child("/bin/sleep", {"60"});
        ASSERT_TRUE(child.Started()) << child.Failure();
        pid = child.Pid();
        EXPECT_EQ(child.ReadLine(20ms), std::nullopt);
        std::string out;
        EXPECT_FALSE(child.ReadAll(out, 20ms));
        EXPECT_TRUE(child.Running());
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the destructor reaped the child";
}

TEST(ChildProcess, LinesGoBothWays) {
    proc::CChildProcess child("/bin/cat", {});
    ASSERT_TRUE(child.Started()) << child.Failure();
    EXPECT_TRUE(child.WriteLine("one"));
    EXPECT_TRUE(child.WriteLine("two"));
    EXPECT_EQ(child.ReadLine(), "one");
    EXPECT_EQ(child.ReadLine(), "two");
    EXPECT_EQ(child.Kill(), 128 + SIGKILL);
    EXPECT_FALSE(child.WriteLine("after the end")) << "no SIGPIPE, only a failed write";
}

}  // namespace

}  // namespace vornish::core
