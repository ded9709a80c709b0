// RunBenchmark: allocators side by side on the same steps or the same trace.
#include "bench/BenchRun.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "bench/Allocators.h"
#include "bench/Contenders.h"
#include "bench/Contention.h"
#include "bench/LibraryHeaps.h"
#include "bench/MallocPeers.h"
#include "bench/Progress.h"
#include "bench/StepSequence.h"
#include "sys/Platform.h"

namespace vornish::core::bench {

namespace {

// Timed passes of one workload in this process per round: glibc malloc's own row,
// and each other row beside a glibc reference of its own.
uint64_t WorkloadUnits(const CBenchOptions& o, bool trace) {
    if (!o.mallocPeer.empty()) return 2 * static_cast<uint64_t>(o.rounds);
    const bool classic = std::find(o.formats.begin(), o.formats.end(), "classic") != o.formats.end();
    const uint64_t others = (trace || !classic ? 0 : o.modes.size()) + LibraryHeapKinds(o.formats, o.modes).size() +
                            (o.peers ? 2 : 0);
    return static_cast<uint64_t>(o.rounds) * (1 + 2 * others);
}

std::string WorkloadName(const CWorkload& w) { return w.trace ? w.trace->name : fmt::format("{} slots", w.slots); }

// A trace is matched by name alone. A table also requires an empty trace name, because a trace row
// carries a slot count too and could otherwise pass for a table of that size.
bool SameWorkload(const CBenchRow& row, const CWorkload& w) {
    return w.trace ? row.trace == w.trace->name : row.trace.empty() && row.slots == w.slots;
}

}  // namespace

// Stops at the first log that fails to load and leaves the earlier ones in the vector, so the
// traces are complete only when this returns true. Logs come before patterns, whatever their order
// on the command line.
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

// Traces replace the table sizes altogether. The workloads point into the caller's vector, which
// must stay alive and must not grow while they are in use.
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
    const std::size_t regionBytes = static_cast<std::size_t>(pages) * sys::PageSize();
    // A fast region keeps each class in slabs of its own, partly filled and with each
    // thread's spares: twice the classic room and 64 MiB more, reserved sparse (only
    // what is used becomes resident), below the 2 GiB that a heap may have today.
    const std::size_t fastRegionBytes =
        o.pages ? regionBytes : std::min<std::size_t>(regionBytes * 2 + (std::size_t{64} << 20), (std::size_t{1} << 31) - (std::size_t{1} << 20));

    // Each row with its contender, and (but for glibc malloc's own row) a glibc malloc
    // of its own that runs alternately with it, pass by pass, as its reference.
    std::vector<CBenchRow> rows;
    std::vector<std::unique_ptr<CContender>> contenders;
    std::vector<std::unique_ptr<CContender>> references;
    std::vector<CBenchRow> referenceRows;
    auto add = [&](const std::string& allocator, const std::string& mode, bool cached, const std::string& format,
                   std::unique_ptr<CContender> c, std::string error, bool referenced = true) {
        CBenchRow row;
        row.allocator = allocator;
        row.mode = mode;
        row.slots = w.slots;
        row.cached = cached;  // what was asked for, also when it could not run
        row.format = format;
        row.steps = w.trace ? w.trace->ops.size() : static_cast<uint64_t>(o.steps);
        if (w.trace) row.trace = w.trace->name;
        row.error = std::move(error);
        rows.push_back(row);
        references.push_back(c && referenced ? std::make_unique<TContender<LibcAllocator>>(kMallocName, "-", w.slots,
                                                                                             LibcOwnMalloc())
                                             : nullptr);
        referenceRows.emplace_back();
        contenders.push_back(std::move(c));
    };
    auto addRegion = [&](const std::string& allocator, const std::string& mode, bool cached, const std::string& format,
                         auto make) {
        if (!pagesError.empty()) return add(allocator, mode, cached, format, nullptr, pagesError);
        std::string error;
        auto c = make(error);
        add(allocator, mode, cached, format, std::move(c), error);
    };

    const bool classic = std::find(o.formats.begin(), o.formats.end(), "classic") != o.formats.end();
    if (!o.mallocPeer.empty()) {
        // A copy under another malloc: that malloc, with glibc's own entry points beside it.
        add(o.mallocPeer, "-", false, "",
            std::make_unique<TContender<MallocAllocator>>(o.mallocPeer, "-", w.slots, MallocAllocator{}), "");
    } else {
        add(kMallocName, "-", false, "",
            std::make_unique<TContender<LibcAllocator>>(kMallocName, "-", w.slots, LibcOwnMalloc()), "", false);
        // The program's own heap in its modes, on the program's own pattern only.
        if (!w.trace && classic)
            for (const std::string& mode : o.modes)
                addRegion(kHeapName, mode, false, "classic",
                          [&](std::string& e) { return MakeHeapContender(mode, w.slots, pages, CRegionUse::create, e); });
        // The library's heaps as its users make them, in each format, with and without the cache.
        for (const CLibraryHeapKind& kind : LibraryHeapKinds(o.formats, o.modes))
            addRegion(kLibraryName, kind.mode, kind.cached, FormatName(kind.format),
                      [&](std::string& e) {
                          return MakeLibraryContender(kind, w.slots, kind.format == vornish::format::fast ? fastRegionBytes : regionBytes, e);
                      });
        if (o.peers) {
            addRegion(kBoostName, "t", false, "", [&](std::string& e) { return MakeBoostPrivateContender(w.slots, pages, e); });
            addRegion(kBoostName, "tm", false, "",
                      [&](std::string& e) { return MakeBoostSharedContender(w.slots, pages, CRegionUse::create, e); });
        }
    }

    CStepSequence sequence(o.seed, w.trace ? 1 : w.slots, w.trace ? 0 : o.steps);
    const std::string name = WorkloadName(w);
    for (int round = 0; round < o.rounds; ++round) {
        const auto indices = w.trace ? std::span<const uint32_t>{} : sequence.NextRound();
        auto pass = [&](CContender& c, CBenchRow& row, const StepRecorder* seen) {
            row.AddPass(w.trace ? c.Replay(*w.trace) : c.Pass(indices, seen));
            if (progress) progress->Advance(1, fmt::format("{}, round {}/{}", name, round + 1, o.rounds));
        };
        for (size_t k = 0; k < contenders.size(); ++k) {
            if (!contenders[k]) continue;
            // Which of the two goes first alternates, so neither always finds the
            // caches as the other left them.
            const bool referenceFirst = references[k] && round % 2 == 1;
            if (referenceFirst) pass(*references[k], referenceRows[k], nullptr);
            pass(*contenders[k], rows[k], recorder);
            if (references[k] && !referenceFirst) pass(*references[k], referenceRows[k], nullptr);
        }
    }
    const std::string digest = w.trace ? w.trace->Digest() : sequence.Digest();
    for (size_t k = 0; k < contenders.size(); ++k) {
        rows[k].sequence = digest;
        if (!contenders[k]) continue;
        rows[k].failed = contenders[k]->failed;
        if (references[k]) {
            // None to compare with (all 0) when the reference failed allocations.
            referenceRows[k].failed = references[k]->failed;
            rows[k].reference = referenceRows[k].Comparable() ? referenceRows[k].Figures() : CPhaseFigures{};
        }
        if (!contenders[k]->checkEmpty) continue;
        if (const std::string fault = contenders[k]->checkEmpty(); !fault.empty())
            problems.push_back(fmt::format("{} {}{} on {}: not empty after the run: {}", rows[k].allocator, rows[k].mode,
                                           rows[k].format.empty() ? "" : " " + rows[k].format, name, fault));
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
    uint64_t units = 0;
    for (const CWorkload& w : workloads) units += WorkloadUnits(o, w.trace != nullptr);
    const uint64_t peerUnits = o.peers ? MallocPeers().size() * 2 * static_cast<uint64_t>(o.rounds) * workloads.size() : 0;
    CProgress progress(units + peerUnits + ContentionKinds(o).size() * counts.size(),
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
    for (const CContentionKind& kind : ContentionKinds(o)) {
        for (int n : counts) {
            const std::string what = fmt::format("contention, {} workers", n);
            progress.Advance(0, what);
            results.contention.push_back(RunContention(kind, n, o, results.problems));
            progress.Advance(1, what);
        }
    }
    // mimalloc's threads, in a copy of this program under it.
    if (!counts.empty())
        for (const CContentionRow& row : RunMallocPeerContention(MallocPeer("mimalloc"), o)) results.contention.push_back(row);
    results.NoteFailedAllocations();
    return results;
}

}  // namespace vornish::core::bench
