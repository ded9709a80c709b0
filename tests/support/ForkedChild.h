// Test support: a forked child that runs a function and exits with what it returns
// (header-only).
//
//   ForkedChild child([&] { ...; return 0; });  // pid -1 if the fork failed
//   child.Wait();                                // its exit code (128 + signal if killed)
//
// The destructor kills and reaps a child that has not been waited for.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class ForkedChild {
public:
    template <class Body>
    explicit ForkedChild(Body&& body) : pid(::fork()) {
        if (pid == 0) ::_exit(body());
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Waits until the child ends and reaps it: its exit code, 128 + the signal that
    // ended it, or -1 when there is no child to wait for.
    int Wait() {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid = -1;
};
