// Who holds a process lock: the holder word that names a thread, and whether that
// thread has ended (a waiter takes the lock over only then).
#pragma once

#include <cstdint>

#include "sys/Platform.h"

namespace vornish::core {

// The holder word of the thread `tid` that started at `startTicks` (clock ticks since
// boot): the thread id in the low half, the low 32 bits of the start time in the high half.
inline uint64_t MakeHolderWord(uint32_t tid, uint64_t startTicks) {
    return static_cast<uint64_t>(static_cast<uint32_t>(startTicks)) << 32 | tid;
}

// The calling thread's holder word, cached per thread (a forked child's thread has
// another id, so the cache is checked against the current id).
inline constinit thread_local uint64_t t_holderWord = 0;
uint64_t FetchHolderWord(uint32_t tid);

inline uint64_t HolderWord() {
    const uint32_t tid = sys::CurrentThreadId();
    const uint64_t word = t_holderWord;
    return static_cast<uint32_t>(word) == tid ? word : FetchHolderWord(tid);
}

// Whether the thread that `word` names has ended: it is gone or a zombie, or its
// thread id now belongs to a thread that started at another time. Without a readable
// /proc (the caller's own entry cannot be read either) nothing is known, and the
// holder counts as alive.
bool HolderHasEnded(uint64_t word);

// The inode of the calling process's pid namespace, 0 when /proc cannot tell.
uint64_t PidNamespace();

}  // namespace vornish::core
