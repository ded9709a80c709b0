// Process liveness and starting a copy of the program.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "sys/Process.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"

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

TEST(StartCopyOfSelf, StartsTheSameProgramWithoutArguments) {
    TestNamespace ns("copy");
    ChildProcess helper(VORNISH_SYS_HELPER, {"serve"});
    ASSERT_TRUE(helper.WriteLine("copy-check " + ns.File("copy-pid")));
    EXPECT_EQ(helper.ReadLine(), "copy ok");
}

}  // namespace
