// Figures derived from the measured passes.
#include "bench/BenchResults.h"

#include <fmt/format.h>

#include <algorithm>

namespace bench {

double CBenchRow::MinMs() const {
    if (passNs.empty()) return 0;
    return static_cast<double>(*std::min_element(passNs.begin(), passNs.end())) / 1e6;
}

double CBenchRow::MedianMs() const {
    if (passNs.empty()) return 0;
    std::vector<uint64_t> sorted = passNs;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? static_cast<double>(sorted[n / 2])
                                : (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) / 2;
    return median / 1e6;
}

double CBenchRow::NsPerStep(int steps) const { return steps > 0 ? MedianMs() * 1e6 / steps : 0; }

double CBenchResults::RatioToMalloc(const CBenchRow& row) const {
    for (const CBenchRow& r : rows) {
        if (r.allocator != kMallocName || r.slots != row.slots) continue;
        return r.Comparable() && row.Comparable() && !r.passNs.empty() && !row.passNs.empty() ? row.MedianMs() / r.MedianMs() : 0;
    }
    return 0;
}

double CBenchResults::RatioToOneProcess(const CContentionRow& row) const {
    for (const CContentionRow& r : contention) {
        if (r.allocator != row.allocator || r.procs != 1) continue;
        return r.Comparable() && row.Comparable() && r.StepsPerSecond() > 0 ? row.StepsPerSecond() / r.StepsPerSecond() : 0;
    }
    return 0;
}

void CBenchResults::NoteFailedAllocations() {
    for (const CBenchRow& r : rows)
        if (r.failed)
            problems.push_back(fmt::format("{} {} with {} slots: {} failed allocations, so no ratio",
                                           r.allocator, r.mode, r.slots, r.failed));
    for (const CContentionRow& c : contention)
        if (c.failed)
            problems.push_back(fmt::format("{} {}, {} processes: {} failed allocations, so no ratio",
                                           c.allocator, c.mode, c.procs, c.failed));
}

}  // namespace bench
