// Test support: a process that holds the heap's lock and is stopped (header-only).
//
//   StoppedHolder holder;     // forks; the child sets up the shared heap (mode 2),
//   holder.Ready();           //   enters the heap's lock and stops itself with SIGSTOP
//   holder.Pid();
//
// The destructor kills and reaps the child, which leaves the lock abandoned.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup/ProgramHeapContext.h"

namespace vornish::core {

class StoppedHolder {
public:
    StoppedHolder() {
        pid = ::fork();
        if (pid != 0) return;
        static CHeapTest context;  // large: kept off the stack
        if (!context.Setup(2, false)) ::_exit(2);
        context.lock->Enter();
        ::raise(SIGSTOP);
        ::_exit(0);  // only when continued, which the tests never do
    }
    ~StoppedHolder() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;

    // Waits until the child holds the lock and has stopped; false if it ended instead.
    bool Ready() {
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    }
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
};

}  // namespace vornish::core
