// How a thread waits for a process lock that another thread holds: spins, naps, the
// tenure it leaves a busy holder, and when it gives up.
#pragma once

#include <chrono>
#include <cstdint>

#include "sys/CpuRelax.h"
#include "sys/Lock.h"
#include "sys/ProcessMutexObject.h"

namespace vornish::core {

using LockClock = std::chrono::steady_clock;

// Takes the held lock of `record` for the holder word `me`: 0, kLockTakenOver (from a
// holder that had ended), or kLockTimedOut once the lock has not been taken by anyone
// for `limit` (zero: no such limit) or at `giveUpAt`; then `holding` says who held it.
int WaitForLock(ProcessMutexObject* record, uint64_t me, std::chrono::milliseconds limit, LockClock::time_point giveUpAt,
                CProcessLock::CHolding& holding);

}  // namespace vornish::core
