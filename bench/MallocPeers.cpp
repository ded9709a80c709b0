// Running the other mallocs in copies of the tool, each beside glibc's own malloc.
#include "bench/MallocPeers.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bench/BenchJson.h"
#include "bench/BenchRun.h"
#include "proc/ChildProcess.h"

extern char** environ;

namespace vornish::core::bench {

namespace {

constexpr auto kPeerDeadline = std::chrono::minutes(10);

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

    std::string failure, out;
    proc::CChildProcess child(options.program, {argv.begin() + 1, argv.end()}, env);
    if (!child.Started()) {
        failure = child.Failure();
    } else if (!child.ReadAll(out, kPeerDeadline)) {
        child.Kill();
        failure = "killed after 10 minutes";
    } else if (const int code = child.Wait(kPeerDeadline).value_or(-1); code != 0) {
        failure = child.EndSignal() ? "the run under " + std::string(peer.library) + " died of signal " +
                                          std::to_string(child.EndSignal())
                                    : "the run under " + std::string(peer.library) + " exited with status " +
                                          std::to_string(code);
    }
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

}  // namespace vornish::core::bench
