// A thread told apart from every other thread that had or will have its id: its start
// time, and the rule that keeps a dead lock holder's start time its own.
#pragma once

#include <cstdint>

namespace vornish::core::sys {

// A thread as /proc names it: its id and its start time in clock ticks since boot
// (startTicks 0 when /proc could not be read).
struct CThreadStart {
    uint32_t threadId = 0;
    uint64_t startTicks = 0;
};

// The calling thread's, read once per thread and cached (a forked child's thread has
// another id, so it reads its own). The first call of a thread returns only once the
// clock tick in which the thread started has passed. Callers ask before a thread's
// first take of a lock, so a later thread that gets the same id (which happens only
// after the holder died, so after that take) starts in a later tick: its start time
// differs from the dead holder's however soon the id is given again. Without the wait
// a holder that lived less than a tick, its id reused within it, looked alive as long
// as the new thread lived, and the new thread's own take looked like the holder's.
// The wait costs only threads that take a lock within about 10 ms of their start, once.
CThreadStart CurrentThreadStart() noexcept;

// What a lock word makes of a thread's id and start time.
using ThreadWordOf = uint64_t (*)(uint32_t threadId, uint64_t startTicks);

// Whether the thread that `word` names (made by `wordOf` from the thread's id
// `threadId` and its start time) has ended: the id belongs to no thread, to a zombie,
// or to a thread whose word is another. Without a readable /proc (the caller's own
// entry cannot be read either) nothing is known, and the thread counts as running.
bool ThreadHasEnded(uint32_t threadId, uint64_t word, ThreadWordOf wordOf) noexcept;

}  // namespace vornish::core::sys
