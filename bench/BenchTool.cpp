// vornish-bench: parses the options, runs the benchmark, prints and writes the results.
#include "bench/BenchTool.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/BenchJson.h"
#include "bench/BenchRun.h"
#include "bench/BenchTable.h"
#include "bench/Contention.h"
#include "bench/MallocPeers.h"
#include "sys/Lock.h"
#include "bench/ResultFile.h"

namespace vornish::core::bench {

namespace {

// The copy of the tool under another malloc: that malloc beside glibc's on every
// workload, its rows as JSON on stdout.
int RunAsMallocPeer(const CBenchOptions& options, const std::vector<CTrace>& traces) {
    if (const std::string fault = CheckMallocPeer(options.mallocPeer); !fault.empty()) {
        fmt::print(stderr, "vornish-bench: {}\n", fault);
        return 1;
    }
    std::vector<std::string> problems;
    if (options.contentionThreads) {
        nlohmann::json contention = nlohmann::json::array();
        for (const CReleases releases : {CReleases::local, CReleases::remote})
            for (const int n : ProcessCounts(options.procs))
                contention.push_back(ContentionToJson(
                    RunContention({CContentionHeap::mallocThreads, "", releases, options.mallocPeer}, n, options, problems)));
        fmt::print("{}\n", nlohmann::json{{"rows", nlohmann::json::array()}, {"contention", contention}}.dump());
        return 0;
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const CWorkload& w : Workloads(options, traces))
        for (const CBenchRow& row : RunWorkload(options, w, nullptr, problems, nullptr)) rows.push_back(RowToJson(row));
    fmt::print("{}\n", nlohmann::json{{"rows", rows}}.dump());
    return 0;
}

// A heap lock that stays held for --lock-wait seconds has a stopped or hung holder: the
// run ends with the holder's pid instead of waiting forever.
int g_lockWait = 0;

void OnLockWaitTimeout(const std::string& lock, uint32_t holder) {
    fmt::print(stderr, "vornish-bench: the lock {} has been held by process {} for {} s (stopped?); giving up\n", lock,
               holder, g_lockWait);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int RunBenchTool(int argc, const char* const* argv) {
    CBenchOptions options;
    std::string message;
    if (const int status = ParseBenchOptions(argc, argv, options, message); status >= 0) {
        std::fputs((message + "\n").c_str(), status == 0 ? stdout : stderr);
        return status;
    }
    std::vector<CTrace> traces;
    if (std::string fault; !LoadTraces(options, traces, fault)) {
        fmt::print(stderr, "vornish-bench: {}\n", fault);
        return 2;
    }
    SettleLibcMalloc();
    if (!options.mallocPeer.empty()) return RunAsMallocPeer(options, traces);
    g_lockWait = options.lockWait;
    CProcessLock::SetWaitLimit(std::chrono::seconds(options.lockWait), OnLockWaitTimeout);

    CResultFile json;
    if (!options.json.empty()) {
        if (const std::string fault = json.Open(options.json); !fault.empty()) {
            fmt::print(stderr, "vornish-bench: {}\n", fault);
            return 1;
        }
    }
    const CBenchResults results = RunBenchmark(options, traces);
    // With the JSON on the standard output the tables go to stderr, so that the output parses.
    fmt::print(json.IsStandardOutput() ? stderr : stdout, "{}", FormatTables(results));
    std::fflush(stdout);
    int status = 0;
    if (!options.json.empty()) {
        if (const std::string fault = json.Write(ResultsToJson(results).dump(2) + '\n'); !fault.empty()) {
            fmt::print(stderr, "vornish-bench: {}\n", fault);
            status = 1;
        }
    }
    for (const std::string& problem : results.problems) fmt::print(stderr, "vornish-bench: {}\n", problem);
    bool anyNotRun = false;
    for (const CBenchRow& row : results.rows) anyNotRun |= !row.error.empty();
    for (const CContentionRow& row : results.contention) anyNotRun |= !row.error.empty();
    if (anyNotRun || !results.problems.empty()) status = 1;
    return status;
}

}  // namespace vornish::core::bench
