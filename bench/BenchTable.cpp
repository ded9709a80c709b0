// Text tables: one line per allocator and mode, and one per contention run.
#include "bench/BenchTable.h"

#include <fmt/format.h>

namespace bench {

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

}  // namespace

std::string FormatTables(const CBenchResults& results) {
    const CBenchOptions& o = results.options;
    std::string out = fmt::format("{} rounds of {} steps, seed {}; ratio = ns per step / glibc malloc's\n\n", o.rounds,
                                  o.steps, o.seed);
    out += fmt::format("{:<22} {:<4} {:>6} {:>9} {:>10} {:>9} {:>7} {:>9}\n", "allocator", "mode", "slots", "min ms",
                       "median ms", "ns/step", "ratio", "failed");
    bool marked = false;
    for (const CBenchRow& row : results.rows) {
        if (!row.error.empty()) {
            out += fmt::format("{:<22} {:<4} {:>6}  not run: {}\n", row.allocator, row.mode, row.slots, row.error);
            continue;
        }
        out += fmt::format("{:<22} {:<4} {:>6} {:>9.3f} {:>10.3f} {:>9.1f} {:>7} {:>9}\n", row.allocator, row.mode,
                           row.slots, row.MinMs(), row.MedianMs(), row.NsPerStep(o.steps),
                           Ratio(results.RatioToMalloc(row), marked), row.failed);
    }
    if (!results.contention.empty()) {
        out += fmt::format("\ncontention: N processes on one shared region, {} slots and {} passes each\n\n", o.slots,
                           o.rounds);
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

}  // namespace bench
