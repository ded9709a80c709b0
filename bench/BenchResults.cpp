// Figures derived from the measured passes.
#include "bench/BenchResults.h"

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
        if (r.allocator != kMallocName || r.slots != row.slots || r.passNs.empty() || row.passNs.empty()) continue;
        return row.MedianMs() / r.MedianMs();
    }
    return 0;
}

double CBenchResults::RatioToOneProcess(const CContentionRow& row) const {
    for (const CContentionRow& r : contention) {
        if (r.allocator != row.allocator || r.procs != 1 || r.StepsPerSecond() == 0) continue;
        return row.StepsPerSecond() / r.StepsPerSecond();
    }
    return 0;
}

}  // namespace bench
