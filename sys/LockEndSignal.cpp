// An ending signal and long waits for process locks meet here: a handler that only asks
// the event loop to end the process would never be answered by a thread stuck in a wait.
#include "sys/LockEndSignal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "sys/Lock.h"

namespace vornish::core {
namespace {

// The two meet like Dekker's two flags (sequentially consistent): the handler records the
// signal and then looks for waiters, a waiter counts itself and then looks for a signal,
// so one of the two always sees the other.
std::atomic<int> g_waiters{0};    // threads of this process that wait long
std::atomic<int> g_endSignal{0};  // an ending signal that the event loop has not taken in

[[noreturn]] void EndBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered at once, or when the handler that runs this returns
    ::_exit(128 + signal);
}

}  // namespace

CWaitingLong::CWaitingLong() {
    g_waiters.fetch_add(1);
    if (const int signal = g_endSignal.load()) EndBySignal(signal);
}

CWaitingLong::~CWaitingLong() { g_waiters.fetch_sub(1); }

void CProcessLock::EndOnSignalWhileWaiting(int signal) {
    g_endSignal.store(signal);
    if (g_waiters.load() != 0) EndBySignal(signal);
}

void CProcessLock::EndSignalTakenIn() { g_endSignal.store(0); }

}  // namespace vornish::core
