// Running the malloc pass under another malloc in a copy of the tool.
#include "bench/MallocPeers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "bench/BenchJson.h"

extern char** environ;

namespace bench {

namespace {

constexpr auto kPeerDeadline = std::chrono::minutes(10);

// Runs `argv` with `env`, collecting its standard output; returns its wait status,
// or -1 when it could not be started or had to be killed at the deadline.
int RunCollecting(const std::string& program, const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& out,
                  std::string& failure) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        failure = std::string("posix_spawn: ") + std::strerror(spawned);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPeerDeadline;
    char buffer[4096];
    bool killed = false;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        failure = "killed after 10 minutes";
        return -1;
    }
    return status;
}

}  // namespace

const std::vector<CMallocPeer>& MallocPeers() {
    static const std::vector<CMallocPeer> peers{
        {"jemalloc", "libjemalloc.so.2", "mallctl"},
        {"mimalloc", "libmimalloc.so.2", "mi_malloc"},
        {"tcmalloc", "libtcmalloc_minimal.so.4", "tc_malloc"},
    };
    return peers;
}

CBenchRow RunMallocPeer(const CMallocPeer& peer, const CBenchOptions& options, uint32_t slots) {
    CBenchRow row;
    row.allocator = peer.name;
    row.mode = "-";
    row.slots = slots;
    const std::vector<std::string> argv{"vornish-bench", "--malloc-peer", peer.name, "--slots", std::to_string(slots),
                                        "--rounds", std::to_string(options.rounds), "--steps", std::to_string(options.steps),
                                        "--seed", std::to_string(options.seed), "--quiet"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    env.push_back(std::string("LD_PRELOAD=") + peer.library);

    std::string out, failure;
    const int status = RunCollecting(options.program, argv, env, out, failure);
    if (status < 0) {
        row.error = failure;
        return row;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        row.error = WIFEXITED(status) ? "the run under " + std::string(peer.library) + " exited with status " +
                                            std::to_string(WEXITSTATUS(status))
                                      : "the run under " + std::string(peer.library) + " died of signal " +
                                            std::to_string(WTERMSIG(status));
        return row;
    }
    try {
        return RowFromJson(nlohmann::json::parse(out));
    } catch (const nlohmann::json::exception& e) {
        row.error = std::string("unreadable row from the run under ") + peer.library + ": " + e.what();
        return row;
    }
}

std::string CheckMallocPeer(const std::string& name) {
    for (const CMallocPeer& peer : MallocPeers()) {
        if (name != peer.name) continue;
        if (::dlsym(RTLD_DEFAULT, peer.symbol) == nullptr) return std::string(peer.library) + " is not loaded";
        return {};
    }
    return "unknown malloc " + name;
}

}  // namespace bench
