// Figures derived from the measured passes.
#include "bench/BenchResults.h"

#include <fmt/format.h>

#include <algorithm>

#include "bench/Contender.h"

namespace vornish::core::bench {

namespace {

// Derives medians and ratios from the raw times that the rows collect round by round. AddPass
// stores one entry per round, Figures reduces the entries to medians on request, and the ratio
// methods divide the figures of two rows. A ratio of 0 means that there is nothing to compare.
// NoteFailedAllocations belongs after the last measurement, since it reads the final failure
// counts.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianMsOf(const std::vector<uint64_t>& ns) { return Median(std::vector<double>(ns.begin(), ns.end())) / 1e6; }

double Pick(const CPhaseFigures& f, CPhase phase) {
    return phase == CPhase::whole ? f.wholeMs : phase == CPhase::steps ? f.stepsMs : f.releaseNsPerBlock;
}

}  // namespace

void CBenchRow::AddPass(const CPassTime& time) {
    passNs.push_back(time.stepsNs + time.releaseNs);
    stepsNs.push_back(time.stepsNs);
    releaseNs.push_back(time.releaseNs);
    releasedBlocks.push_back(time.releasedBlocks);
}

CPhaseFigures CBenchRow::Figures() const {
    CPhaseFigures f;
    f.wholeMs = MedianMs();
    if (!HasPhases()) return f;
    f.stepsMs = MedianMsOf(stepsNs);
    std::vector<double> perBlock;
    // A round that released no blocks has no time per block and is skipped, which also avoids
    // dividing by zero. If no round is left, the median is 0.
    for (size_t k = 0; k < releaseNs.size() && k < releasedBlocks.size(); ++k)
        if (releasedBlocks[k]) perBlock.push_back(static_cast<double>(releaseNs[k]) / static_cast<double>(releasedBlocks[k]));
    f.releaseNsPerBlock = Median(perBlock);
    return f;
}

double CBenchRow::MinMs() const {
    if (passNs.empty()) return 0;
    return static_cast<double>(*std::min_element(passNs.begin(), passNs.end())) / 1e6;
}

double CBenchRow::MedianMs() const { return MedianMsOf(passNs); }

double CBenchRow::NsPerStep() const { return steps > 0 ? MedianMs() * 1e6 / static_cast<double>(steps) : 0; }

double CBenchResults::RatioToMalloc(const CBenchRow& row, CPhase phase) const {
    if (!row.Comparable() || row.passNs.empty()) return 0;
    const double own = Pick(row.Figures(), phase);
    // The row's own reference wins, since it was measured in the same process. If its figure is 0
    // the answer is 0, with no fallback to the rows below.
    if (row.reference) {
        const double ref = Pick(*row.reference, phase);
        return own > 0 && ref > 0 ? own / ref : 0;
    }
    // The first glibc row of the same workload decides, even when it is not comparable. A median
    // of 12 ms against its 8 ms gives 1.5, so above 1 is slower than malloc.
    for (const CBenchRow& r : rows) {
        if (r.allocator != kMallocName || r.reference || r.slots != row.slots || r.trace != row.trace) continue;
        const double ref = Pick(r.Figures(), phase);
        return r.Comparable() && own > 0 && ref > 0 ? own / ref : 0;
    }
    return 0;
}

double CBenchResults::RatioToOneProcess(const CContentionRow& row) const {
    for (const CContentionRow& r : contention) {
        if (!r.SameKind(row) || r.procs != 1) continue;
        return r.Comparable() && row.Comparable() && r.StepsPerSecond() > 0
                   ? row.StepsPerSecond() / (row.procs * r.StepsPerSecond())
                   : 0;
    }
    return 0;
}

void CBenchResults::NoteFailedAllocations() {
    for (const CBenchRow& r : rows)
        if (r.failed)
            problems.push_back(fmt::format("{} {}{} with {} slots: {} failed allocations, so no ratio", r.allocator, r.mode,
                                           r.format.empty() ? "" : " " + r.format, r.slots, r.failed));
    for (const CContentionRow& c : contention)
        if (c.failed)
            problems.push_back(fmt::format("{} {}{}, {} workers, {} releases: {} failed allocations, so no ratio", c.allocator,
                                           c.mode, c.format.empty() ? "" : " " + c.format, c.procs, c.releases, c.failed));
}

}  // namespace vornish::core::bench
