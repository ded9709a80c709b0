// The processor's spin-wait hint, for the spins of the locks before they sleep.
#pragma once

namespace vornish::core {

// Tells the processor that this thread spins: it gives the core to its sibling thread
// meanwhile, and leaves the loop without the pipeline flush of a mispredicted exit.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace vornish::core
