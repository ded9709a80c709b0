// The small platform helpers that stand in for the Win32 calls: ids, tick count, liveness.
#pragma once

#include <cstdint>

namespace sys {

// The kernel's thread id of the calling thread (never 0), cached per thread so
// that the lock's re-entry test costs no system call.
uint32_t CurrentThreadId();

uint32_t CurrentProcessId();

// Milliseconds of CLOCK_MONOTONIC as a 32-bit counter that wraps like GetTickCount;
// elapsed times are unsigned differences.
uint32_t GetTickCount();

// The system's page size in bytes.
uint32_t PageSize();

}  // namespace sys
