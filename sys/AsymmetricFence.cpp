// The asymmetric fences over membarrier(2).
#include "sys/AsymmetricFence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vornish::core::sys {

std::atomic<bool> g_heavyFenceWorks{false};

namespace {
long Membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0); }
}  // namespace

void EnableAsymmetricFences() {
    const bool works = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
                       Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
    g_heavyFenceWorks.store(works, std::memory_order_seq_cst);
}

void HeavyFence() {
    if (!g_heavyFenceWorks.load(std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    // A child forked without the fork handlers may not be registered yet. The hot sides
    // rely on the command, so going on without it would let them race.
    if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
        (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0 || Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)) {
        std::perror("membarrier");
        std::abort();
    }
}

}  // namespace vornish::core::sys
