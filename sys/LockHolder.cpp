// The holder word of a process lock and the liveness of the thread it names, from /proc.
#include "sys/LockHolder.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/Process.h"

namespace vornish::core {
namespace {

// One thread's state and start time, from /proc/TID/task/TID/stat.
sys::CStatLine ReadThreadStat(uint32_t tid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", tid, tid);
    return sys::ReadStatLine(path);
}

// Returns once the clock tick in which the calling thread started (`startTicks`, clock
// ticks since boot as /proc counts them: CLOCK_BOOTTIME rounded down) has passed.
void LeaveStartTick(uint64_t startTicks) {
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return;
    const uint64_t tickNs = 1'000'000'000 / static_cast<uint64_t>(ticksPerSecond);
    const uint64_t endNs = (startTicks + 1) * tickNs;
    const timespec end{static_cast<time_t>(endNs / 1'000'000'000), static_cast<long>(endNs % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

}  // namespace

// A thread takes no process lock within the clock tick in which it started. A later
// thread that gets the same id starts after the holder died, so after the holder's first
// take, so in a later tick: its start time, and with it its holder word, differ from
// the dead holder's however soon the id is given again. (Without that wait a holder
// that lived less than a tick, its id reused in that tick, looked alive while the new
// thread lived, and that thread's own take counted as a nested take of the dead
// holder's lock.) The wait costs only threads that take a lock within about 10 ms of
// their start, once.
uint64_t FetchHolderWord(uint32_t tid) {
    const sys::CStatLine stat = ReadThreadStat(tid);
    if (stat.state != 0) LeaveStartTick(stat.startTicks);
    t_holderWord = MakeHolderWord(tid, stat.startTicks);
    return t_holderWord;
}

bool HolderHasEnded(uint64_t word) {
    const sys::CStatLine stat = ReadThreadStat(static_cast<uint32_t>(word));
    if (stat.state == 0) return stat.missing && ReadThreadStat(sys::CurrentThreadId()).state != 0;
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') return true;
    return MakeHolderWord(static_cast<uint32_t>(word), stat.startTicks) != word;
}

uint64_t PidNamespace() {
    struct stat info {};
    return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

}  // namespace vornish::core
