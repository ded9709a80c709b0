// RunBenchmark: allocators side by side on the same steps or the same trace.
#include "bench/BenchRun.h"

#include <fmt/format.h>

#include <memory>

#include "bench/Allocators.h"
#include "bench/Contenders.h"
#include "bench/Contention.h"
#include "bench/MallocPeers.h"
#include "bench/Progress.h"
#include "bench/StepSequence.h"

namespace vornish::core::bench {

namespace {

uint64_t WorkloadUnits(const CBenchOptions& o) {
    const uint64_t inProcess = o.mallocPeer.empty() ? 1 + o.modes.size() + (o.peers ? 2 : 0) : 2;
    return static_cast<uint64_t>(o.rounds) * inProcess;
}

std::string WorkloadName(const CWorkload& w) { return w.trace ? w.trace->name : fmt::format("{} slots", w.slots); }

bool SameWorkload(const CBenchRow& row, const CWorkload& w) {
    return w.trace ? row.trace == w.trace->name : row.trace.empty() && row.slots == w.slots;
}

}  // namespace

bool LoadTraces(const CBenchOptions& o, std::vector<CTrace>& traces, std::string& error) {
    traces.clear();
    traces.reserve(o.traces.size() + o.patterns.size());
    for (const std::string& path : o.traces) {
        CTrace trace;
        if (!LoadTrace(path, trace, error)) return false;
        traces.push_back(std::move(trace));
    }
    for (const std::string& pattern : o.patterns) {
        if (pattern != "larson") {
            error = "unknown pattern " + pattern;
            return false;
        }
        traces.push_back(MakeLarsonTrace(o.seed));
    }
    return true;
}

std::vector<CWorkload> Workloads(const CBenchOptions& o, const std::vector<CTrace>& traces) {
    std::vector<CWorkload> workloads;
    for (const CTrace& t : traces) workloads.push_back({t.slots, &t});
    if (!workloads.empty()) return workloads;
    for (uint32_t slots : o.scaling ? kScalingSlots : std::vector<uint32_t>{o.slots}) workloads.push_back({slots, nullptr});
    return workloads;
}

std::vector<CBenchRow> RunWorkload(const CBenchOptions& o, const CWorkload& w, const StepRecorder* recorder,
                                   std::vector<std::string>& problems, CProgress* progress) {
    int32_t pages = o.pages;
    std::string pagesError;
    if (!pages) pages = w.trace ? w.trace->RegionPages() : RegionPages(w.slots);
    if (!pages) pagesError = "the trace needs a heap region over 2 GiB";

    std::vector<CBenchRow> rows;
    std::vector<std::unique_ptr<CContender>> contenders;
    auto add = [&](const std::string& allocator, const std::string& mode, std::unique_ptr<CContender> c, std::string error) {
        CBenchRow row;
        row.allocator = allocator;
        row.mode = mode;
        row.slots = w.slots;
        row.cached = c && c->cached;
        row.steps = w.trace ? w.trace->ops.size() : static_cast<uint64_t>(o.steps);
        if (w.trace) row.trace = w.trace->name;
        row.error = std::move(error);
        rows.push_back(row);
        contenders.push_back(std::move(c));
    };
    auto addRegion = [&](const std::string& allocator, const std::string& mode, auto make) {
        if (!pagesError.empty()) return add(allocator, mode, nullptr, pagesError);
        std::string error;
        auto c = make(error);
        add(allocator, mode, std::move(c), error);
    };

    // glibc malloc first; in a copy under another malloc, glibc's own entry points
    // give the reference and the process's malloc is the peer.
    add(kMallocName, "-", std::make_unique<TContender<LibcAllocator>>(kMallocName, "-", w.slots, LibcOwnMalloc()), "");
    if (!o.mallocPeer.empty()) {
        add(o.mallocPeer, "-", std::make_unique<TContender<MallocAllocator>>(o.mallocPeer, "-", w.slots, MallocAllocator{}), "");
    } else {
        for (const std::string& mode : o.modes)
            addRegion(kHeapName, mode, [&](std::string& e) { return MakeHeapContender(mode, w.slots, pages, CRegionUse::create, e); });
        // A trace is a real program's work, which the library's heaps run with their
        // cache: every mode once more with it.
        if (w.trace)
            for (const std::string& mode : o.modes)
                addRegion(kHeapName, mode, [&](std::string& e) { return MakeCachedHeapContender(mode, w.slots, pages, e); });
        if (o.peers) {
            addRegion(kBoostName, "t", [&](std::string& e) { return MakeBoostPrivateContender(w.slots, pages, e); });
            addRegion(kBoostName, "tm",
                      [&](std::string& e) { return MakeBoostSharedContender(w.slots, pages, CRegionUse::create, e); });
        }
    }

    CStepSequence sequence(o.seed, w.trace ? 1 : w.slots, w.trace ? 0 : o.steps);
    for (int round = 0; round < o.rounds; ++round) {
        const auto indices = w.trace ? std::span<const uint32_t>{} : sequence.NextRound();
        for (size_t k = 0; k < contenders.size(); ++k) {
            if (!contenders[k]) continue;
            rows[k].AddPass(w.trace ? contenders[k]->Replay(*w.trace) : contenders[k]->Pass(indices, recorder));
            if (progress) progress->Advance(1, fmt::format("{}, round {}/{}", WorkloadName(w), round + 1, o.rounds));
        }
    }
    const std::string digest = w.trace ? w.trace->Digest() : sequence.Digest();
    for (size_t k = 0; k < contenders.size(); ++k) {
        rows[k].sequence = digest;
        if (!contenders[k]) continue;
        rows[k].failed = contenders[k]->failed;
        if (!contenders[k]->checkEmpty) continue;
        if (const std::string fault = contenders[k]->checkEmpty(); !fault.empty())
            problems.push_back(fmt::format("{} {} on {}: not empty after the run: {}", rows[k].allocator, rows[k].mode,
                                           WorkloadName(w), fault));
    }
    if (!o.mallocPeer.empty()) {
        // The peer's row alone, with the glibc malloc it ran beside as its reference
        // (none to compare with, all 0, when that one could not run or failed).
        rows[1].reference = rows[0].Comparable() ? rows[0].Figures() : CPhaseFigures{};
        rows.erase(rows.begin());
    }
    return rows;
}

std::vector<CBenchRow> RunTable(const CBenchOptions& o, uint32_t slots, const StepRecorder* recorder,
                                std::vector<std::string>& problems, CProgress* progress) {
    return RunWorkload(o, CWorkload{slots, nullptr}, recorder, problems, progress);
}

CBenchResults RunBenchmark(const CBenchOptions& o, const std::vector<CTrace>& traces, const StepRecorder* recorder) {
    CBenchResults results;
    results.options = o;
    for (const CTrace& t : traces)
        results.traces.push_back(
            {t.name, t.ops.size(), t.slots, t.MedianSize(), t.peakBytes, t.liveAtEnd, t.unmatched, t.reissued});
    const std::vector<CWorkload> workloads = Workloads(o, traces);
    const std::vector<int> counts = ProcessCounts(o.procs);
    const uint64_t peerUnits = o.peers ? MallocPeers().size() * 2 * static_cast<uint64_t>(o.rounds) * workloads.size() : 0;
    CProgress progress(WorkloadUnits(o) * workloads.size() + peerUnits + 2 * counts.size() * static_cast<uint64_t>(o.rounds),
                       !o.quiet);

    // The other mallocs first, each in a copy of this program over every workload.
    std::vector<std::vector<CBenchRow>> peerRows;
    if (o.peers) {
        for (const CMallocPeer& peer : MallocPeers()) {
            progress.Advance(0, peer.name);
            peerRows.push_back(RunMallocPeer(peer, o, workloads));
            progress.Advance(2 * static_cast<uint64_t>(o.rounds) * workloads.size(), peer.name);
        }
    }
    for (const CWorkload& w : workloads) {
        std::vector<CBenchRow> rows = RunWorkload(o, w, recorder, results.problems, &progress);
        for (const std::vector<CBenchRow>& ofPeer : peerRows) {
            for (const CBenchRow& row : ofPeer) {
                if (!SameWorkload(row, w)) continue;
                if (row.error.empty() && row.sequence != rows.front().sequence)
                    results.problems.push_back(fmt::format("{} ran other steps on {} ({}, not {})", row.allocator,
                                                           WorkloadName(w), row.sequence, rows.front().sequence));
                rows.push_back(row);
            }
        }
        results.rows.insert(results.rows.end(), rows.begin(), rows.end());
    }
    for (CSharedAllocator a : {CSharedAllocator::heap, CSharedAllocator::boost}) {
        for (int n : counts) {
            progress.Advance(0, fmt::format("contention, {} processes", n));
            results.contention.push_back(RunContention(a, n, o, results.problems));
            progress.Advance(static_cast<uint64_t>(o.rounds), fmt::format("contention, {} processes", n));
        }
    }
    results.NoteFailedAllocations();
    return results;
}

}  // namespace vornish::core::bench
