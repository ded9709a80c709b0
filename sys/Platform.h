// The small platform helpers that stand in for the Win32 calls: ids, tick count, liveness.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornish::core::sys {

namespace detail {
inline constinit thread_local uint32_t t_threadId = 0;  // 0 until the thread first asks
uint32_t FetchThreadId();                               // asks the kernel and caches it
inline constinit std::atomic<uint32_t> g_processId{0};  // 0 until asked, and again in a forked child
uint32_t FetchProcessId();                              // asks the kernel and caches it
}  // namespace detail

// The kernel's thread id of the calling thread (never 0), cached per thread so
// that the lock's re-entry test costs no system call, nor even a call.
inline uint32_t CurrentThreadId() {
    const uint32_t t = detail::t_threadId;
    return t != 0 ? t : detail::FetchThreadId();
}

// The process id, cached (glibc asks the kernel at every getpid), so that a lock can
// record its holder without a system call.
inline uint32_t CurrentProcessId() {
    const uint32_t p = detail::g_processId.load(std::memory_order_relaxed);
    return p != 0 ? p : detail::FetchProcessId();
}

// Milliseconds of CLOCK_MONOTONIC as a 32-bit counter that wraps like GetTickCount;
// elapsed times are unsigned differences.
uint32_t GetTickCount();

// The system's page size in bytes.
uint32_t PageSize();

}  // namespace vornish::core::sys
