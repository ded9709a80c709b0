// The vornish program as a real process: without a display, ended by a signal, its
// information switches, and the copies of a group on the offscreen platform.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "setup/ProgramHeapContext.h"
#include "tests/app/ProgramProcesses.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StoppedHolder.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

const std::string kProgram = VORNISH_PROGRAM;

TEST(Program, WithoutADisplayItSaysSoAndExitsWith1) {
    const auto [status, out] = RunCommandMerged("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + kProgram + " /t");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("vornish: no display available"), std::string::npos) << out;
}

TEST(Program, ADisplayThatCannotBeReachedEndsWith1NotACrash) {
    TestNamespace ns("app-nodisplay");
    const auto [status, out] =
        RunCommandMerged("env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=/nonexistent/x11:0 " + kProgram + " /tm");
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

// --help and --version answer at once, without a display and without touching a
// shared object; any other spelling keeps its old meaning (here: the demonstration,
// which needs a display).
TEST(Program, HelpAndVersionAnswerOnStandardOutput) {
    struct Case {
        const char* argument;
        int status;
        const char* output;
    } const cases[] = {
        {"--help",
         0,
         "Shared Vornish Version 1.0\n\nUsage:\nvornish /t:   Test without locking\n"
         "vornish /tc:  Test with CRITICAL_SECTION locking\nvornish /tm: Test with MUTEX locking\n"},
        {"--version", 0, "vornish " VORNISH_VERSION "\n"},
        {"--HELP", 1, "vornish: no display available (set DISPLAY or QT_QPA_PLATFORM=offscreen)\n"},
        {"-help", 1, "vornish: no display available (set DISPLAY or QT_QPA_PLATFORM=offscreen)\n"},
        {"--version=1", 1, "vornish: no display available (set DISPLAY or QT_QPA_PLATFORM=offscreen)\n"},
    };
    for (const Case& c : cases) {
        TestNamespace ns("app-info");
        const auto [status, out] =
            RunCommandMerged("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + kProgram + " " + c.argument);
        EXPECT_EQ(status, c.status) << c.argument;
        EXPECT_EQ(out, c.output) << c.argument;
        EXPECT_TRUE(ns.Leftovers().empty()) << c.argument;
    }
}

// The group started with Qt's -platform option and no display: the copies get the same
// option (and no argument of the program's own), carry the program's name rather than
// "exe", and the group fills up; it ends cleanly, members first.
TEST(Group, CopiesRunOnThePlatformOfTheirStarterUnderTheProgramsName) {
    TestNamespace ns("app-copies");
    CGroupGuard guard(kProgram, ns);
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(v);  // each test runs in a process of its own
    ChildProcess first(kProgram, {"-platform", "offscreen"});
    ASSERT_TRUE(first.Started());
    // Settled: four members, each with its dialog up (it catches SIGTERM from then on).
    const auto settled = [&] {
        const std::vector<pid_t> now = ProgramMembers(kProgram, ns);
        return now.size() == 4 && std::ranges::all_of(now, [](pid_t p) { return Catches(p, SIGTERM); });
    };
    ASSERT_TRUE(WaitUntil(settled)) << ProgramMembers(kProgram, ns).size() << " members";
    const std::vector<pid_t> members = ProgramMembers(kProgram, ns);
    for (pid_t p : members) {
        EXPECT_EQ(ReadProcFile(p, "comm"), "vornish\n") << "pid " << p;
        const std::vector<std::string> words = CommandLineOf(p);
        ASSERT_EQ(words.size(), 3u) << "pid " << p;
        EXPECT_EQ(words[1], "-platform");
        EXPECT_EQ(words[2], "offscreen");
    }

    for (pid_t p : members)
        if (p != first.Pid()) ::kill(p, SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return ProgramMembers(kProgram, ns) == std::vector<pid_t>{first.Pid()}; }));
    ASSERT_EQ(::kill(first.Pid(), SIGTERM), 0);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_TRUE(WaitUntil([&] { return ns.Leftovers().empty(); }));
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

}  // namespace vornish::core
