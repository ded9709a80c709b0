// The holder word of a process lock and the liveness of the thread it names.
#include "sys/LockHolder.h"

#include <sys/stat.h>

#include "sys/ThreadStart.h"

namespace vornish::core {

// The tick rule of CurrentThreadStart makes the word of a later thread with the same
// id differ from a dead holder's, so that waiters never wait on the living impostor and
// the impostor's own take is no nested take of the dead holder's lock.
uint64_t FetchHolderWord(uint32_t tid) {
    t_holderWord = MakeHolderWord(tid, sys::CurrentThreadStart().startTicks);
    return t_holderWord;
}

bool HolderHasEnded(uint64_t word) { return sys::ThreadHasEnded(static_cast<uint32_t>(word), word, MakeHolderWord); }

uint64_t PidNamespace() {
    struct stat info {};
    return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

}  // namespace vornish::core
