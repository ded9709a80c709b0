// The SIGBUS handler for watched shared views and its table of views.
#include "sys/RegionFault.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vornish::core::sys {
namespace {

// A slot is free while base is 0; its size and name are written before base is
// published, and base is cleared before the slot is reused, so the handler reads a
// consistent entry with plain lock-free loads.
struct CWatchedView {
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> size{0};
    char name[96] = {};
};

constexpr int kWatchSlots = 32;
CWatchedView g_views[kWatchSlots];
std::mutex g_viewsMutex;  // serialises writers; the handler never takes it
struct sigaction g_previous {};
std::once_flag g_installed;

void Write(const char* s) {
    for (size_t left = std::strlen(s); left > 0;) {
        const ssize_t n = ::write(STDERR_FILENO, s, left);
        if (n <= 0) return;
        s += n;
        left -= static_cast<size_t>(n);
    }
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (const CWatchedView& view : g_views) {
        const uintptr_t base = view.base.load(std::memory_order_acquire);
        if (base == 0 || address < base || address - base >= view.size.load(std::memory_order_relaxed)) continue;
        Write(program_invocation_short_name);
        Write(": the shared region ");
        Write(view.name);
        // A sparse region also faults where its filesystem (/dev/shm) has no page left.
        Write(" was truncated under this process, or its filesystem is full; ending\n");
        ::_exit(kRegionShrankExitCode);
    }
    if (g_previous.sa_flags & SA_SIGINFO) {
        g_previous.sa_sigaction(signal, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
    } else {
        // Not ours: the default action, when the faulting access runs again.
        ::sigaction(SIGBUS, &g_previous, nullptr);
    }
}

void Install() {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

bool WatchRegion(const void* base, size_t size, const char* name) {
    std::call_once(g_installed, Install);
    const std::lock_guard<std::mutex> hold(g_viewsMutex);
    for (CWatchedView& view : g_views) {
        if (view.base.load(std::memory_order_relaxed) != 0) continue;
        std::strncpy(view.name, name ? name : "", sizeof view.name - 1);
        view.size.store(size, std::memory_order_relaxed);
        view.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
        return true;
    }
    return false;
}

void UnwatchRegion(const void* base) {
    const std::lock_guard<std::mutex> hold(g_viewsMutex);
    for (CWatchedView& view : g_views)
        if (view.base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base)) view.base.store(0, std::memory_order_release);
}

}  // namespace vornish::core::sys
