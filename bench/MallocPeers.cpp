// Running the malloc pass under another malloc in a copy of the tool.
#include "bench/MallocPeers.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>

#include "bench/BenchJson.h"
#include "sys/ChildProcess.h"

extern char** environ;

namespace bench {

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

    sys::CChildProcess child(options.program, {argv.begin() + 1, argv.end()}, env);
    if (!child.Started()) {
        row.error = child.Failure();
        return row;
    }
    std::string out;
    if (!child.ReadAll(out, kPeerDeadline)) {
        child.Kill();
        row.error = "killed after 10 minutes";
        return row;
    }
    const int code = child.Wait(kPeerDeadline).value_or(-1);
    if (code != 0) {
        row.error = child.EndSignal() ? "the run under " + std::string(peer.library) + " died of signal " +
                                            std::to_string(child.EndSignal())
                                      : "the run under " + std::string(peer.library) + " exited with status " +
                                            std::to_string(code);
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
