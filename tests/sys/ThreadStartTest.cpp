// A thread's start time and the tick rule: the first ask of a thread returns only
// after the tick it started in, and a lock word's thread counts as ended exactly when
// /proc says so.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "sys/Platform.h"
#include "sys/ThreadStart.h"

namespace vornish::core::sys {
namespace {

uint64_t BootTicksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto perSecond = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<uint64_t>(now.tv_sec) * perSecond + static_cast<uint64_t>(now.tv_nsec) * perSecond / 1'000'000'000;
}

// A word that keeps the whole start time, so that the tests see what the rule compares.
uint64_t WordOf(uint32_t threadId, uint64_t startTicks) { return startTicks << 32 | threadId; }

TEST(ThreadStart, AFreshThreadsFirstAskReturnsAfterItsStartTick) {
    for (int i = 0; i < 20; ++i) {  // threads that start in all parts of a tick
        CThreadStart start;
        uint64_t after = 0;
        std::thread([&] {
            start = CurrentThreadStart();
            after = BootTicksNow();
        }).join();
        ASSERT_NE(start.startTicks, 0u) << "/proc gave no start time";
        EXPECT_GT(after, start.startTicks) << "returned within the tick the thread started in";
    }
    const CThreadStart mine = CurrentThreadStart();
    EXPECT_EQ(mine.threadId, CurrentThreadId());
    EXPECT_EQ(CurrentThreadStart().startTicks, mine.startTicks) << "cached";
}

TEST(ThreadStart, AForkedChildsThreadHasItsOwn) {
    const CThreadStart parent = CurrentThreadStart();
    const pid_t child = ::fork();
    if (child == 0) {
        const CThreadStart own = CurrentThreadStart();
        const bool right = own.threadId == static_cast<uint32_t>(::getpid()) && own.startTicks >= parent.startTicks &&
                           BootTicksNow() > own.startTicks;
        ::_exit(right ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's thread";
}

TEST(ThreadStart, AThreadCountsAsEndedExactlyWhenProcSaysSo) {
    const CThreadStart mine = CurrentThreadStart();
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);  // ended, its entry kept
    const pid_t reaped = ::fork();
    if (reaped == 0) ::_exit(0);
    ASSERT_GT(reaped, 0);
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    struct Case {
        const char* what;
        uint32_t threadId;
        uint64_t word;
        bool ended;
    };
    const Case cases[] = {
        {"this thread, its own word", mine.threadId, WordOf(mine.threadId, mine.startTicks), false},
        {"this thread's id with an earlier start", mine.threadId, WordOf(mine.threadId, mine.startTicks - 1), true},
        {"a zombie", static_cast<uint32_t>(zombie), WordOf(static_cast<uint32_t>(zombie), 0), true},
        {"a reaped child", static_cast<uint32_t>(reaped), WordOf(static_cast<uint32_t>(reaped), 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ThreadHasEnded(c.threadId, c.word, WordOf), c.ended);
    }
    ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

}  // namespace
}  // namespace vornish::core::sys
