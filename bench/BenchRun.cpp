// RunBenchmark: allocators side by side on the same steps.
#include "bench/BenchRun.h"

#include <fmt/format.h>

#include <memory>

#include "bench/Allocators.h"
#include "bench/Contenders.h"
#include "bench/Contention.h"
#include "bench/MallocPeers.h"
#include "bench/Progress.h"
#include "bench/StepSequence.h"

namespace bench {

namespace {

uint64_t TableUnits(const CBenchOptions& o) {
    const uint64_t inProcess = o.mallocPeer.empty() ? 1 + o.modes.size() + (o.peers ? 2 : 0) : 1;
    const uint64_t peers = o.peers && o.mallocPeer.empty() ? MallocPeers().size() : 0;
    return static_cast<uint64_t>(o.rounds) * (inProcess + peers);
}

}  // namespace

std::vector<CBenchRow> RunTable(const CBenchOptions& o, uint32_t slots, const StepRecorder* recorder,
                                std::vector<std::string>& problems, CProgress* progress) {
    const int32_t pages = o.pages ? o.pages : RegionPages(slots, 1);
    std::vector<CBenchRow> rows;
    std::vector<std::unique_ptr<CContender>> contenders;
    auto add = [&](const std::string& allocator, const std::string& mode, std::unique_ptr<CContender> c, std::string error) {
        CBenchRow row;
        row.allocator = allocator;
        row.mode = mode;
        row.slots = slots;
        row.error = std::move(error);
        rows.push_back(row);
        contenders.push_back(std::move(c));
    };

    const std::string mallocName = o.mallocPeer.empty() ? kMallocName : o.mallocPeer;
    add(mallocName, "-", std::make_unique<TContender<MallocAllocator>>(mallocName, "-", slots, MallocAllocator{}), "");
    if (o.mallocPeer.empty()) {
        for (const std::string& mode : o.modes) {
            std::string error;
            auto c = MakeHeapContender(mode, slots, pages, CRegionUse::create, error);
            add(kHeapName, mode, std::move(c), error);
        }
        if (o.peers) {
            std::string error;
            auto c = MakeBoostPrivateContender(slots, pages, error);
            add(kBoostName, "t", std::move(c), error);
            error.clear();
            c = MakeBoostSharedContender(slots, pages, CRegionUse::create, error);
            add(kBoostName, "tm", std::move(c), error);
        }
    }

    CStepSequence sequence(o.seed, slots, o.steps);
    for (int round = 0; round < o.rounds; ++round) {
        const auto indices = sequence.NextRound();
        for (size_t k = 0; k < contenders.size(); ++k) {
            if (!contenders[k]) continue;
            rows[k].passNs.push_back(contenders[k]->Pass(indices, recorder));
            if (progress) progress->Advance(1, fmt::format("{} slots, round {}/{}", slots, round + 1, o.rounds));
        }
    }
    for (size_t k = 0; k < contenders.size(); ++k) {
        rows[k].sequence = sequence.Digest();
        if (!contenders[k]) continue;
        rows[k].failed = contenders[k]->failed;
        if (!contenders[k]->checkEmpty) continue;
        if (const std::string fault = contenders[k]->checkEmpty(); !fault.empty())
            problems.push_back(fmt::format("{} {} with {} slots: not empty after the run: {}", rows[k].allocator,
                                           rows[k].mode, slots, fault));
    }
    return rows;
}

CBenchResults RunBenchmark(const CBenchOptions& o, const StepRecorder* recorder) {
    CBenchResults results;
    results.options = o;
    const std::vector<uint32_t> sizes = o.scaling ? kScalingSlots : std::vector<uint32_t>{o.slots};
    const std::vector<int> counts = ProcessCounts(o.procs);
    CProgress progress(TableUnits(o) * sizes.size() + 2 * counts.size() * static_cast<uint64_t>(o.rounds), !o.quiet);

    for (uint32_t slots : sizes) {
        std::vector<CBenchRow> rows = RunTable(o, slots, recorder, results.problems, &progress);
        if (o.peers && o.mallocPeer.empty()) {
            for (const CMallocPeer& peer : MallocPeers()) {
                progress.Advance(0, fmt::format("{} slots, {}", slots, peer.name));
                CBenchRow row = RunMallocPeer(peer, o, slots);
                if (row.error.empty() && row.sequence != rows.front().sequence)
                    results.problems.push_back(fmt::format("{} ran other steps ({}, not {})", peer.name, row.sequence,
                                                           rows.front().sequence));
                rows.push_back(row);
                progress.Advance(static_cast<uint64_t>(o.rounds), peer.name);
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

}  // namespace bench
