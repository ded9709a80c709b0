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
#include <cstdlib>
#include <cstring>

#include "bench/BenchJson.h"
#include "bench/BenchRun.h"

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

std::vector<CBenchRow> RunMallocPeer(const CMallocPeer& peer, const CBenchOptions& options,
                                     const std::vector<CWorkload>& workloads) {
    std::vector<std::string> argv{"vornish-bench", "--malloc-peer", peer.name, "--slots", std::to_string(options.slots),
                                  "--rounds", std::to_string(options.rounds), "--steps", std::to_string(options.steps),
                                  "--seed", std::to_string(options.seed), "--quiet"};
    if (options.scaling) argv.push_back("--scaling");
    for (const std::string& t : options.traces) argv.insert(argv.end(), {"--trace", t});
    for (const std::string& p : options.patterns) argv.insert(argv.end(), {"--pattern", p});
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    env.push_back(std::string("LD_PRELOAD=") + peer.library);

    std::string out, failure;
    const int status = RunCollecting(options.program, argv, env, out, failure);
    if (status >= 0 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        failure = WIFEXITED(status) ? "the run under " + std::string(peer.library) + " exited with status " +
                                          std::to_string(WEXITSTATUS(status))
                                    : "the run under " + std::string(peer.library) + " died of signal " +
                                          std::to_string(WTERMSIG(status));
    std::vector<CBenchRow> rows;
    if (failure.empty()) {
        try {
            const nlohmann::json parsed = nlohmann::json::parse(out);
            for (const nlohmann::json& j : parsed.at("rows")) rows.push_back(RowFromJson(j));
            return rows;
        } catch (const nlohmann::json::exception& e) {
            failure = std::string("unreadable rows from the run under ") + peer.library + ": " + e.what();
            rows.clear();
        }
    }
    for (const CWorkload& w : workloads) {
        CBenchRow row;
        row.allocator = peer.name;
        row.mode = "-";
        row.slots = w.slots;
        if (w.trace) row.trace = w.trace->name;
        row.error = failure;
        rows.push_back(row);
    }
    return rows;
}

LibcAllocator LibcOwnMalloc() {
    static const LibcAllocator own = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* alloc = libc ? ::dlsym(libc, "malloc") : nullptr;
        void* release = libc ? ::dlsym(libc, "free") : nullptr;
        if (!alloc || !release) return LibcAllocator{std::malloc, std::free};  // not glibc: the C library's own
        return LibcAllocator{reinterpret_cast<void* (*)(size_t)>(alloc), reinterpret_cast<void (*)(void*)>(release)};
    }();
    return own;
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
