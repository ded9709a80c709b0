// The vornish program as a real process: without a display, and ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "heap/HeapTest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StoppedHolder.h"
#include "tests/support/TestNamespace.h"

namespace {

// The exit status and the combined output of a shell command.
std::pair<int, std::string> RunCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, out};
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// Whether `pid` has its own handler for `signal` (the SigCgt mask of /proc/pid/status).
bool Catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

const std::string kProgram = VORNISH_PROGRAM;

TEST(Program, WithoutADisplayItSaysSoAndExitsWith1) {
    const auto [status, out] = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + kProgram + " /t");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("vornish: no display available"), std::string::npos) << out;
}

TEST(Program, ADisplayThatCannotBeReachedEndsWith1NotACrash) {
    TestNamespace ns("app-nodisplay");
    const auto [status, out] =
        RunCommand("env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=/nonexistent/x11:0 " + kProgram + " /tm");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("vornish: no display available"), std::string::npos) << out;
    EXPECT_TRUE(ns.Leftovers().empty());
}

// Started with Qt's own -platform option before the switch: the option is Qt's, the
// switch is still the first argument. A SIGTERM ends the dialog like its Cancel
// command, so the teardown removes the named objects and the exit status is 0.
TEST(Program, TermEndsTheBenchmarkThroughItsTeardown) {
    TestNamespace ns("app-term");
    ::unsetenv("QT_QPA_PLATFORM");
    ChildProcess child(kProgram, {"-platform", "offscreen", "/tm"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUntil([&] { return Catches(child.Pid(), SIGTERM) && ns.Exists("heap_test_shm"); }));
    // The benchmark's region (10,000 pages), not the demonstration's, and no group.
    struct stat region {};
    ASSERT_EQ(::stat(ns.File("heap_test_shm").c_str(), &region), 0);
    EXPECT_EQ(region.st_size, static_cast<off_t>(CHeapTest::kBenchmarkPages) * ::sysconf(_SC_PAGESIZE));
    EXPECT_FALSE(ns.Exists("heal_l_0"));

    ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_FALSE(ns.Exists("heap_test_shm"));
    EXPECT_FALSE(ns.Exists("heap_test_lock"));
}

TEST(Program, IntEndsTheDialogToo) {
    TestNamespace ns("app-int");
    ChildProcess child(kProgram, {"-platform", "offscreen", "/t"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUntil([&] { return Catches(child.Pid(), SIGINT); }));
    ASSERT_EQ(::kill(child.Pid(), SIGINT), 0);
    EXPECT_EQ(child.Wait(), 0);
}

// While the program waits for a heap lock whose holder is stopped, its dialog's event
// loop never runs; SIGTERM and SIGINT must still end it (with the signal's default
// action, as nothing can be torn down without that lock).
struct Waiting {
    const char* name;
    std::vector<std::string> args;
    int signal;
};

void PrintTo(const Waiting& w, std::ostream* os) { *os << w.name; }

class WaitingForAStoppedHolder : public ::testing::TestWithParam<Waiting> {};

TEST_P(WaitingForAStoppedHolder, EndsOnTheSignal) {
    TestNamespace ns("app-stopped");
    StoppedHolder holder;
    ASSERT_TRUE(holder.Ready());
    std::vector<std::string> args{"-platform", "offscreen"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ChildProcess child(kProgram, args);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUntil([&] { return Catches(child.Pid(), GetParam().signal); }));
    ASSERT_EQ(::kill(child.Pid(), GetParam().signal), 0);
    EXPECT_EQ(child.Wait(), 128 + GetParam().signal) << "the program did not end while it waited for the lock";
}

INSTANTIATE_TEST_SUITE_P(Signals, WaitingForAStoppedHolder,
                         ::testing::Values(Waiting{"BenchmarkTerm", {"/tm"}, SIGTERM},
                                           Waiting{"DemonstrationInt", {}, SIGINT}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
