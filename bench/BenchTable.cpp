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

// A ratio above zero prints with two decimals, so 1.257 becomes 1.26. Zero, a negative value or
// NaN fails the test and prints as the mark. `marked` is set here but not cleared, so one flag can
// be passed through many cells and still tell whether the note is needed.
std::string Ratio(double ratio, bool& marked) {
    if (ratio > 0) return fmt::format("{:.2f}", ratio);
    marked = true;
    return "*";
}

std::string PhaseRatio(const CBenchResults& results, const CBenchRow& row, CPhase phase, bool& marked) {
    if (!row.HasPhases()) return "-";
    // A trace that leaves no block at its end has no final release to compare.
    if (phase == CPhase::release && row.Figures().releaseNsPerBlock == 0) return "-";
    return Ratio(results.RatioToMalloc(row, phase), marked);
}

// Both say "-" for the allocators that are not ours.
std::string Cached(const CBenchRow& row) { return row.format.empty() ? "-" : row.cached ? "yes" : "no"; }
std::string Format(const CBenchRow& row) { return row.format.empty() ? "-" : row.format; }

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
    out += "ratio = median time / that of a glibc malloc timed alternately with the row, pass by pass, in its process\n\n";
    out += fmt::format("{:<22} {:<4} {:<7} {:<6} {:>14} {:>9} {:>10} {:>9} {:>7} {:>9} {:>7} {:>12} {:>7} {:>9}\n", "allocator",
                       "mode", "format", "cached", "slots/trace", "min ms", "median ms", "ns/step", "ratio", "steps ms", "ratio",
                       "release ns/b", "ratio", "failed");
    bool marked = false;
    for (const CBenchRow& row : results.rows) {
        if (!row.error.empty()) {
            out += fmt::format("{:<22} {:<4} {:<7} {:<6} {:>14}  could not run: {}\n", row.allocator, row.mode, Format(row),
                               Cached(row), Workload(row), row.error);
            continue;
        }
        const CPhaseFigures f = row.Figures();
        const bool phases = row.HasPhases();
        out += fmt::format("{:<22} {:<4} {:<7} {:<6} {:>14} {:>9.3f} {:>10.3f} {:>9.1f} {:>7} {:>9} {:>7} {:>12} {:>7} {:>9}\n",
                           row.allocator, row.mode, Format(row), Cached(row), Workload(row), row.MinMs(), f.wholeMs, row.NsPerStep(),
                           Ratio(results.RatioToMalloc(row), marked), phases ? fmt::format("{:.3f}", f.stepsMs) : "-",
                           PhaseRatio(results, row, CPhase::steps, marked),
                           phases ? fmt::format("{:.1f}", f.releaseNsPerBlock) : "-",
                           PhaseRatio(results, row, CPhase::release, marked), row.failed);
    }
    if (!results.contention.empty()) {
        out += fmt::format("\ncontention: N workers (processes on one shared region, mode tm, or threads of one process), "
                           "each with a table of {} slots and {} passes of {} steps of its own; releases by the worker "
                           "itself (local) or by the next one, through a ring (remote); ratio = total steps/s over N "
                           "times one worker's\n\n", o.slots, o.rounds, o.steps);
        out += fmt::format("{:<22} {:<7} {:<7} {:<8} {:>5} {:>16} {:>7} {:>9}\n", "allocator", "mode", "format", "releases",
                           "N", "total steps/s", "ratio", "failed");
        for (const CContentionRow& c : results.contention) {
            const std::string format = c.format.empty() ? "-" : c.format;
            if (!c.error.empty()) {
                out += fmt::format("{:<22} {:<7} {:<7} {:<8} {:>5}  could not run: {}\n", c.allocator, c.mode, format,
                                   c.releases, c.procs, c.error);
                continue;
            }
            out += fmt::format("{:<22} {:<7} {:<7} {:<8} {:>5} {:>16.0f} {:>7} {:>9}\n", c.allocator, c.mode, format,
                               c.releases, c.procs, c.StepsPerSecond(), Ratio(results.RatioToOneProcess(c), marked),
                               c.failed);
        }
    }
    if (marked) out += kNoRatioNote;
    return out;
}

}  // namespace vornish::core::bench
