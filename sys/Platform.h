// The small platform helpers that stand in for the Win32 calls: ids, tick count, liveness.
#pragma once

#include <cstdint>

namespace sys {

namespace detail {
inline constinit thread_local uint32_t t_threadId = 0;  // 0 until the thread first asks
uint32_t FetchThreadId();                               // asks the kernel and caches it
}  // namespace detail

// The kernel's thread id of the calling thread (never 0), cached per thread so
// that the lock's re-entry test costs no system call, nor even a call.
inline uint32_t CurrentThreadId() {
    const uint32_t t = detail::t_threadId;
    return t != 0 ? t : detail::FetchThreadId();
}

uint32_t CurrentProcessId();

// Milliseconds of CLOCK_MONOTONIC as a 32-bit counter that wraps like GetTickCount;
// elapsed times are unsigned differences.
uint32_t GetTickCount();

// The system's page size in bytes.
uint32_t PageSize();

}  // namespace sys
