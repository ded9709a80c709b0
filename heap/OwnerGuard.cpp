// COwnerGuard: the visitor's barrier over every thread of the process.
#include "heap/OwnerGuard.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

std::atomic<bool> COwnerGuard::g_asymmetric{false};

namespace {
long Membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0); }
}  // namespace

// Called with no owner inside any guard that uses the result: before the first cache
// exists, and in a forked child, whose one thread is the caller.
void COwnerGuard::Prepare() {
#if !defined(__SANITIZE_THREAD__)
    g_asymmetric.store(Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0, std::memory_order_relaxed);
#endif
}

void COwnerGuard::HeavyFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_asymmetric.load(std::memory_order_relaxed)) Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}
