// Threads' start times from /proc, and the wait for the end of a thread's start tick.
#include "sys/ThreadStart.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/Platform.h"
#include "sys/Process.h"

namespace vornish::core::sys {
namespace {

// One thread's state and start time, from /proc/TID/task/TID/stat.
CStatLine ReadThreadStat(uint32_t tid) noexcept {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", tid, tid);
    return ReadStatLine(path);
}

// Returns once the clock tick `startTicks` (clock ticks since boot as /proc counts
// them: CLOCK_BOOTTIME rounded down) has passed.
void LeaveTick(uint64_t startTicks) noexcept {
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return;
    const uint64_t tickNs = 1'000'000'000 / static_cast<uint64_t>(ticksPerSecond);
    const uint64_t endNs = (startTicks + 1) * tickNs;
    const timespec end{static_cast<time_t>(endNs / 1'000'000'000), static_cast<long>(endNs % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

constinit thread_local CThreadStart t_start;

}  // namespace

CThreadStart CurrentThreadStart() noexcept {
    const uint32_t tid = CurrentThreadId();
    if (t_start.threadId == tid) [[likely]] return t_start;
    const CStatLine stat = ReadThreadStat(tid);
    if (stat.state != 0) LeaveTick(stat.startTicks);
    t_start = {tid, stat.startTicks};
    return t_start;
}

bool ThreadHasEnded(uint32_t threadId, uint64_t word, ThreadWordOf wordOf) noexcept {
    const CStatLine stat = ReadThreadStat(threadId);
    if (stat.state == 0) return stat.missing && ReadThreadStat(CurrentThreadId()).state != 0;
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') return true;
    return wordOf(threadId, stat.startTicks) != word;
}

}  // namespace vornish::core::sys
