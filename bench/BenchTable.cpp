// Text tables: one line per allocator and mode, and one per contention run.
#include "bench/BenchTable.h"

#include <fmt/format.h>

#include "bench/Contenders.h"

namespace vornish::core::bench {

namespace {

// A row whose ratio is unknown shows a mark instead: passes with failed
// allocations did less work than the others and compare with nothing.
constexpr const char* kNoRatioNote =
    "\n* no ratio: failed allocations in this row or in the one it is compared with\n";

std::string Ratio(double ratio, bool& marked) {
    if (ratio > 0) return fmt::format("{:.2f}", ratio);
    marked = true;
    return "*";
}

std::string PhaseRatio(const CBenchResults& results, const CBenchRow& row, CPhase phase, bool& marked) {
    if (!row.HasPhases()) return "-";
    return Ratio(results.RatioToMalloc(row, phase), marked);
}

std::string Cached(const CBenchRow& row) { return row.allocator != kHeapName ? "-" : row.cached ? "yes" : "no"; }

std::string Workload(const CBenchRow& row) { return row.trace.empty() ? std::to_string(row.slots) : row.trace; }

}  // namespace

std::string FormatTables(const CBenchResults& results) {
    const CBenchOptions& o = results.options;
    std::string out;
    if (results.traces.empty()) {
        out = fmt::format("{} rounds of {} steps, seed {}; a pass is its steps, then the release of every block left\n",
                          o.rounds, o.steps, o.seed);
    } else {
        out = fmt::format("{} rounds of each trace; a pass is its operations, then the release of every block left\n",
                          o.rounds);
        for (const CTraceInfo& t : results.traces) {
            out += fmt::format("  {}: {} operations, median block {} B, at most {} blocks ({:.1f} MB) live, {} live at the end",
                               t.name, t.ops, t.medianSize, t.slots, static_cast<double>(t.peakBytes) / 1e6, t.liveAtEnd);
            if (t.unmatched) out += fmt::format("; {} releases of blocks from before the log skipped", t.unmatched);
            if (t.reissued) out += fmt::format("; {} addresses handed out again while live", t.reissued);
            out += "\n";
        }
    }
    out += "ratio = median time / glibc malloc's in the same process (the other mallocs: beside a glibc of their own)\n\n";
    out += fmt::format("{:<22} {:<4} {:<6} {:>14} {:>9} {:>10} {:>9} {:>7} {:>9} {:>7} {:>12} {:>7} {:>9}\n", "allocator",
                       "mode", "cached", "slots/trace", "min ms", "median ms", "ns/step", "ratio", "steps ms", "ratio",
                       "release ns/b", "ratio", "failed");
    bool marked = false;
    for (const CBenchRow& row : results.rows) {
        if (!row.error.empty()) {
            out += fmt::format("{:<22} {:<4} {:<6} {:>14}  not run: {}\n", row.allocator, row.mode, Cached(row),
                               Workload(row), row.error);
            continue;
        }
        const CPhaseFigures f = row.Figures();
        const bool phases = row.HasPhases();
        out += fmt::format("{:<22} {:<4} {:<6} {:>14} {:>9.3f} {:>10.3f} {:>9.1f} {:>7} {:>9} {:>7} {:>12} {:>7} {:>9}\n",
                           row.allocator, row.mode, Cached(row), Workload(row), row.MinMs(), f.wholeMs, row.NsPerStep(),
                           Ratio(results.RatioToMalloc(row), marked), phases ? fmt::format("{:.3f}", f.stepsMs) : "-",
                           PhaseRatio(results, row, CPhase::steps, marked),
                           phases ? fmt::format("{:.1f}", f.releaseNsPerBlock) : "-",
                           PhaseRatio(results, row, CPhase::release, marked), row.failed);
    }
    if (!results.contention.empty()) {
        out += fmt::format("\ncontention: N processes share one table of {} slots in one shared region, {} passes of {} "
                           "steps in all\n\n", o.slots, o.rounds, o.steps);
        out += fmt::format("{:<22} {:<4} {:>5} {:>16} {:>12} {:>9}\n", "allocator", "mode", "procs", "total steps/s",
                           "x 1 process", "failed");
        for (const CContentionRow& c : results.contention) {
            if (!c.error.empty()) {
                out += fmt::format("{:<22} {:<4} {:>5}  not run: {}\n", c.allocator, c.mode, c.procs, c.error);
                continue;
            }
            out += fmt::format("{:<22} {:<4} {:>5} {:>16.0f} {:>12} {:>9}\n", c.allocator, c.mode, c.procs,
                               c.StepsPerSecond(), Ratio(results.RatioToOneProcess(c), marked), c.failed);
        }
    }
    if (marked) out += kNoRatioNote;
    return out;
}

}  // namespace vornish::core::bench
