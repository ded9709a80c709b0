// Process liveness and starting a copy of the program.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "sys/Process.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

TEST(IsProcessAlive, TrueOnlyForLiveProcessesOfThisExecutable) {
    EXPECT_TRUE(sys::IsProcessAlive(static_cast<uint32_t>(::getpid())));
    EXPECT_FALSE(sys::IsProcessAlive(0));
    EXPECT_FALSE(sys::IsProcessAlive(0xFFFFFFFFu));
    EXPECT_FALSE(sys::IsProcessAlive(static_cast<uint32_t>(INT32_MAX)));
    ChildProcess other("/bin/sleep", {"60"});  // alive, but another program
    ASSERT_TRUE(other.Started());
    EXPECT_FALSE(sys::IsProcessAlive(static_cast<uint32_t>(other.Pid())));
}

TEST(IsProcessAlive, ReapsAChildThatEnded) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto pid = static_cast<uint32_t>(child);
    EXPECT_TRUE(sys::IsProcessAlive(pid)) << "a forked child runs this executable";
    ::kill(child, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return !sys::IsProcessAlive(pid); })) << "an ended child is no zombie member";
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "IsProcessAlive reaped it";
}

// What the process table tells: another program by its executable's name, also
// after that file was replaced; an ended process that was not reaped yet is ending.
TEST(ReadProcessEntry, TellsStateAndExecutable) {
    const auto self = sys::ReadProcessEntry(static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(self.state, sys::CProcessEntry::Running);
    EXPECT_TRUE(self.sameExecutable);
    EXPECT_EQ(self.executableName, "vornish-sys-tests");
    EXPECT_EQ(sys::ReadProcessEntry(0).state, sys::CProcessEntry::Gone);
    EXPECT_EQ(sys::ReadProcessEntry(static_cast<uint32_t>(INT32_MAX)).state, sys::CProcessEntry::Gone);

    // A copy of sleep named vornish whose file is gone: a member whose program was rebuilt.
    char dir[] = "/tmp/vornish-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::filesystem::path program = std::filesystem::path(dir) / "vornish";
    std::filesystem::copy_file("/bin/sleep", program);
    ChildProcess renamed(program, {"60"});
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(renamed.Started());
    const auto pid = static_cast<uint32_t>(renamed.Pid());
    // Until the child has run exec, it is still a copy of this test.
    EXPECT_TRUE(WaitUntil([&] { return sys::ReadProcessEntry(pid).executableName == "vornish"; }));
    EXPECT_TRUE(sys::RunsProgram(pid, "vornish"));
    EXPECT_FALSE(sys::RunsProgram(pid, "sleep"));
    EXPECT_FALSE(sys::IsProcessAlive(pid));
    EXPECT_FALSE(sys::RunsProgram(static_cast<uint32_t>(::getpid()), "vornish"));

    ::kill(renamed.Pid(), SIGKILL);  // not reaped: a zombie
    EXPECT_TRUE(WaitUntil([&] { return sys::ReadProcessEntry(pid).state == sys::CProcessEntry::Ending; }));
    EXPECT_FALSE(sys::RunsProgram(pid, "vornish"));
}

TEST(StartCopyOfSelf, StartsTheSameProgramWithoutArguments) {
    TestNamespace ns("copy");
    ChildProcess helper(VORNISH_SYS_HELPER, {"serve"});
    ASSERT_TRUE(helper.WriteLine("copy-check " + ns.File("copy-pid")));
    EXPECT_EQ(helper.ReadLine(), "copy ok");
}

}  // namespace

}  // namespace vornish::core
