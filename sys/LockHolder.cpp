// The holder word of a process lock and the liveness of the thread it names, from /proc.
#include "sys/LockHolder.h"

#include <sys/stat.h>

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

}  // namespace

uint64_t FetchHolderWord(uint32_t tid) {
    t_holderWord = MakeHolderWord(tid, ReadThreadStat(tid).startTicks);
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
