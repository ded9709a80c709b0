// Running the other mallocs in copies of the tool, each beside glibc's own malloc.
#include "bench/MallocPeers.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bench/BenchJson.h"
#include "bench/BenchRun.h"
#include "bench/Contention.h"
#include "proc/ChildProcess.h"

// Gets figures for another malloc by running this program again with that library preloaded and
// reading rows back as JSON. RunMallocPeer, in the parent, builds the arguments and environment,
// waits for the child and turns a failure into error rows. CheckMallocPeer and LibcOwnMalloc work
// on the process they are called in: the first looks for the peer's symbol, the second finds the C
// library's own functions behind a preloaded malloc.
extern char** environ;

namespace vornish::core::bench {

namespace {

// Given in full to ReadAll and again to Wait. The failure text in RunMallocPeer spells out the 10
// minutes, so change both together.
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

namespace {

// Runs this program with `args` under the peer's malloc; its output in `out`, or
// why it failed.
std::string RunUnderPeer(const CMallocPeer& peer, const CBenchOptions& options, const std::vector<std::string>& args,
                         nlohmann::json& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    env.push_back(std::string("LD_PRELOAD=") + peer.library);

    std::string text;
    proc::CChildProcess child(options.program, args, env);
    if (!child.Started()) return child.Failure();
    if (!child.ReadAll(text, kPeerDeadline)) {
        child.Kill();
        return "killed after 10 minutes";
    }
    if (const int code = child.Wait(kPeerDeadline).value_or(-1); code != 0)
        return child.EndSignal() ? "the run under " + std::string(peer.library) + " died of signal " +
                                       std::to_string(child.EndSignal())
                                 : "the run under " + std::string(peer.library) + " exited with status " + std::to_string(code);
    try {
        out = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::string("unreadable rows from the run under ") + peer.library + ": " + e.what();
    }
    return {};
}

std::vector<std::string> CommonArgs(const CMallocPeer& peer, const CBenchOptions& options) {
    return {"--malloc-peer", peer.name, "--slots", std::to_string(options.slots), "--rounds", std::to_string(options.rounds),
            "--steps", std::to_string(options.steps), "--seed", std::to_string(options.seed), "--quiet"};
}

}  // namespace

std::vector<CBenchRow> RunMallocPeer(const CMallocPeer& peer, const CBenchOptions& options,
                                     const std::vector<CWorkload>& workloads) {
    std::vector<std::string> args = CommonArgs(peer, options);
    if (options.scaling) args.push_back("--scaling");
    for (const std::string& t : options.traces) args.insert(args.end(), {"--trace", t});
    for (const std::string& p : options.patterns) args.insert(args.end(), {"--pattern", p});
    nlohmann::json out;
    std::string failure = RunUnderPeer(peer, options, args, out);
    std::vector<CBenchRow> rows;
    if (failure.empty()) {
        try {
            for (const nlohmann::json& j : out.at("rows")) rows.push_back(RowFromJson(j));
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

std::vector<CContentionRow> RunMallocPeerContention(const CMallocPeer& peer, const CBenchOptions& options) {
    std::vector<std::string> args = CommonArgs(peer, options);
    args.insert(args.end(), {"--procs", std::to_string(options.procs), "--contention-threads"});
    nlohmann::json out;
    std::string failure = RunUnderPeer(peer, options, args, out);
    std::vector<CContentionRow> rows;
    if (failure.empty()) {
        try {
            for (const nlohmann::json& j : out.at("contention")) rows.push_back(ContentionFromJson(j));
            return rows;
        } catch (const nlohmann::json::exception& e) {
            failure = std::string("unreadable rows from the run under ") + peer.library + ": " + e.what();
            rows.clear();
        }
    }
    for (const CReleases releases : {CReleases::local, CReleases::remote}) {
        for (const int n : ProcessCounts(options.procs)) {
            CContentionRow row;
            row.allocator = peer.name;
            row.mode = "threads";
            row.releases = ReleasesName(releases);
            row.procs = n;
            row.slots = options.slots;
            row.error = failure;
            rows.push_back(row);
        }
    }
    return rows;
}

const CMallocPeer& MallocPeer(const std::string& name) {
    for (const CMallocPeer& peer : MallocPeers())
        if (name == peer.name) return peer;
    return MallocPeers().front();
}

LibcAllocator LibcOwnMalloc() {
    static const LibcAllocator own = [] {
        // RTLD_NOLOAD yields a handle only if glibc is already in the process and loads nothing
        // new. Lookups through that handle start in glibc, not in the preloaded library.
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* alloc = libc ? ::dlsym(libc, "malloc") : nullptr;
        void* release = libc ? ::dlsym(libc, "free") : nullptr;
        if (!alloc || !release) return LibcAllocator{std::malloc, std::free};  // not glibc: the C library's own
        return LibcAllocator{reinterpret_cast<void* (*)(size_t)>(alloc), reinterpret_cast<void (*)(void*)>(release)};
    }();
    return own;
}

void SettleLibcMalloc() {
    constexpr size_t kLargestThreshold = size_t{32} << 20;  // glibc's bound on 64-bit systems
    const LibcAllocator own = LibcOwnMalloc();
    own.free(own.alloc(kLargestThreshold - (size_t{1} << 20)));  // an mmapped block, then its release
}

std::string CheckMallocPeer(const std::string& name) {
    for (const CMallocPeer& peer : MallocPeers()) {
        if (name != peer.name) continue;
        // RTLD_DEFAULT searches the whole process, so a preload that the loader skipped shows up
        // here as a missing symbol.
        if (::dlsym(RTLD_DEFAULT, peer.symbol) == nullptr) return std::string(peer.library) + " is not loaded";
        return {};
    }
    return "unknown malloc " + name;
}

}  // namespace vornish::core::bench
