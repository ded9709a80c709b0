// Thread and process ids, the tick count and the page size on Linux.
#include "Platform.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace vornish::core::sys {
namespace {

// A forked child's thread and the child itself have new ids; forget the parent's.
[[maybe_unused]] const int g_atforkRegistered = pthread_atfork(nullptr, nullptr, [] {
    detail::t_threadId = 0;
    detail::g_processId.store(0, std::memory_order_relaxed);
});

}  // namespace

uint32_t detail::FetchThreadId() {
    t_threadId = static_cast<uint32_t>(::gettid());
    return t_threadId;
}

uint32_t detail::FetchProcessId() {
    const auto p = static_cast<uint32_t>(::getpid());
    g_processId.store(p, std::memory_order_relaxed);
    return p;
}

uint32_t GetTickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint32_t PageSize() { return static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace vornish::core::sys
