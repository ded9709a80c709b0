// Child processes through posix_spawn or fork, their output through a socket pair.
#include "proc/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vornish::core::proc {

namespace {

std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    auto pause = std::chrono::microseconds(100);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

CChildProcess::CChildProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::vector<std::string>>& environment, ErrorStream errors) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        failure = std::string("socketpair: ") + std::strerror(errno);
        return;
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = Pointers(words);
    std::vector<std::string> variables = environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = Pointers(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    if (errors == ErrorStream::WithOutput) posix_spawn_file_actions_adddup2(&actions, sv[1], 2);
    const int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (r != 0) {
        pid = -1;
        ::close(sv[0]);
        failure = std::string("posix_spawn: ") + std::strerror(r);
        return;
    }
    channel = sv[0];
}

CChildProcess::CChildProcess(const std::function<void()>& body) {
    pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    if (pid < 0) failure = std::string("fork: ") + std::strerror(errno);
}

CChildProcess::~CChildProcess() {
    if (pid > 0 && !exitCode) Kill();
    if (channel >= 0) ::close(channel);
}

bool CChildProcess::WriteLine(const std::string& line) {
    const std::string s = line + "\n";
    return channel >= 0 && ::send(channel, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::optional<std::string> CChildProcess::ReadLine(std::chrono::milliseconds deadline) {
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

bool CChildProcess::ReadAll(std::string& out, std::chrono::milliseconds deadline) {
    out += buffer;
    buffer.clear();
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (channel < 0) return true;
        if (left.count() <= 0) return false;
        pollfd p{channel, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return true;
        if (r == 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(channel, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;  // end of output
        out.append(chunk, static_cast<size_t>(n));
    }
}

bool CChildProcess::Reap(int options) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (r == pid) {
        endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        exitCode = WIFSIGNALED(status) ? 128 + endSignal : WEXITSTATUS(status);
    } else if (r < 0 && errno == ECHILD) {
        exitCode = -1;
    }
    return exitCode.has_value();
}

bool CChildProcess::Running() { return pid > 0 && !exitCode && !Reap(WNOHANG); }

std::optional<int> CChildProcess::Wait(std::chrono::milliseconds deadline) {
    if (exitCode || pid <= 0) return exitCode;
    WaitUntil([&] { return Reap(WNOHANG); }, deadline);
    return exitCode;
}

std::optional<int> CChildProcess::Kill(int signal) {
    if (pid > 0 && !exitCode) ::kill(pid, signal);
    return Wait();
}

}  // namespace vornish::core::proc
