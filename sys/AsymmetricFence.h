// A fence pair for a hot path and a rare one: the hot side's half is a compiler barrier,
// the rare side pays with a system call.
#pragma once

#include <atomic>

namespace vornish::core::sys {

// Set while membarrier(2)'s private expedited command serves this process.
extern std::atomic<bool> g_heavyFenceWorks;

// LightFence on one thread and HeavyFence on another act as two full fences: of two
// threads that each store a flag, fence and then load the other's flag, at least one
// sees the other's store. LightFence is a compiler barrier while membarrier serves the
// process, a full fence otherwise; HeavyFence then interrupts, with membarrier, every
// CPU that runs a thread of this process (microseconds).
inline void LightFence() {
    if (g_heavyFenceWorks.load(std::memory_order_relaxed)) [[likely]]
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}
void HeavyFence();

// Registers the process for membarrier's private expedited command and sets
// g_heavyFenceWorks when that works. Call it while no thread uses the fences (before
// the first, and in a forked child before it starts threads); safe to call again.
void EnableAsymmetricFences();

}  // namespace vornish::core::sys
