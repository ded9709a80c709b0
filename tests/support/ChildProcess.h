// Test support: helper programs run as real child processes (header-only).
//
//   ChildProcess child(VORNISH_SYS_HELPER, {"serve"});  // posix_spawn, same environment
//   child.WriteLine("enter heap_test_lock");            // to the child's standard input
//   child.ReadLine();                                    // its next output line, or nullopt
//   child.Kill();                                        // SIGKILL and reap
//   child.Wait();                                        // exit code (128 + signal if killed)
//   WaitUntil([&] { return ...; });                      // poll a condition
//
// The child's standard input and output are one end of a socket pair, so a child whose
// test died reads end-of-file, and writing to a child that died raises no SIGPIPE. Its
// standard error goes to the test's. Every wait polls with a generous deadline
// (kDeadline unless given) and never relies on a fixed sleep, so tests pass on a
// loaded machine. The destructor kills and reaps a child that still runs.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline constexpr std::chrono::milliseconds kDeadline{60000};

// Polls `condition` until it holds (true) or the deadline passes (false).
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    auto pause = std::chrono::microseconds(100);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
        posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
        const int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(sv[1]);
        if (r != 0) {
            pid = -1;
            ::close(sv[0]);
            return;
        }
        channel = sv[0];
    }

    ~ChildProcess() {
        if (pid > 0 && !exitCode) Kill();
        if (channel >= 0) ::close(channel);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }

    bool WriteLine(const std::string& line) {
        const std::string s = line + "\n";
        return channel >= 0 && ::send(channel, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }

    // The child's next output line without its '\n'; nullopt at end of output or when
    // the deadline passes first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (channel < 0 || left.count() <= 0) return std::nullopt;
            pollfd p{channel, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(channel, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Exit code, 128 + signal for a killed child, -1 when it was reaped elsewhere;
    // nullopt when it still runs at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds deadline = kDeadline) {
        if (exitCode || pid <= 0) return exitCode;
        WaitUntil([&] {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            else if (r < 0 && errno == ECHILD) exitCode = -1;
            return exitCode.has_value();
        }, deadline);
        return exitCode;
    }

    std::optional<int> Kill(int signal = SIGKILL) {
        if (pid > 0 && !exitCode) ::kill(pid, signal);
        return Wait();
    }

private:
    pid_t pid = -1;
    int channel = -1;
    std::string buffer;
    std::optional<int> exitCode;
};
