// Who holds a lock in a region: a thread named so that a later thread with the same
// id, in this boot or after a restart, is not taken for it.
#pragma once

#include <cstdint>

namespace vornish::core {

// A thread's identity as a lock word holds it: the thread id in the low 32 bits (at
// most 30 of them used), a hash of the thread's start time and of the boot's id in the
// high 32. Never 0.
using ThreadIdentity = uint64_t;

inline constexpr uint32_t kThreadIdBits = 0x3FFFFFFFu;

inline uint32_t ThreadIdOf(ThreadIdentity identity) { return static_cast<uint32_t>(identity) & kThreadIdBits; }

// The calling thread's identity, worked out at its first call (one read of /proc, and
// the wait for the end of the thread's start tick: sys/ThreadStart.h) and cached per
// thread; a forked child's thread gets its own.
ThreadIdentity CurrentThreadIdentity() noexcept;

// Whether the thread that `identity` names has ended: its id belongs to no thread,
// to a zombie, or to a thread that started at another time or in another boot.
// Without a readable /proc nothing is known and the thread counts as running.
bool ThreadHasEnded(ThreadIdentity identity) noexcept;

}  // namespace vornish::core
