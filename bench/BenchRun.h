// The whole run of the benchmark tool: the tables or traces, the peers and the contention.
#pragma once

#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchResults.h"
#include "bench/Contender.h"
#include "bench/Trace.h"

namespace vornish::core::bench {

class CProgress;

// What one table of rows measures: the random steps over a table of `slots`
// slots, or the replay of `trace`.
struct CWorkload {
    uint32_t slots = 0;
    const CTrace* trace = nullptr;
};

// The traces that --trace and --pattern name, in that order. False with
// "FILE:LINE: what is wrong" (or why the file cannot be read) in `error`.
bool LoadTraces(const CBenchOptions& options, std::vector<CTrace>& traces, std::string& error);

// The workloads of a run: each trace when there are any, else each table size.
std::vector<CWorkload> Workloads(const CBenchOptions& options, const std::vector<CTrace>& traces);

// Runs what `options` asks for over `traces` (from LoadTraces). Each round runs
// the workload through every allocator in turn: glibc malloc, the program's heap in
// each mode (random steps only), the library's heaps in each format and mode, and
// with --peers the Boost segments; the other mallocs run in copies of this program.
// Every row but glibc malloc's own runs alternately with a glibc malloc of its own,
// its reference. `recorder`, when given, sees every step of the rows that run in
// this process (not of their references).
CBenchResults RunBenchmark(const CBenchOptions& options, const std::vector<CTrace>& traces = {},
                           const StepRecorder* recorder = nullptr);

// The rows of one workload for the allocators of this process (in a copy under
// another malloc: that malloc's row alone, with its reference). An allocator that
// does not end empty is added to `problems`. `progress` may be null.
std::vector<CBenchRow> RunWorkload(const CBenchOptions& options, const CWorkload& workload, const StepRecorder* recorder,
                                   std::vector<std::string>& problems, CProgress* progress);

// RunWorkload over the random steps of a table of `slots` slots.
std::vector<CBenchRow> RunTable(const CBenchOptions& options, uint32_t slots, const StepRecorder* recorder,
                                std::vector<std::string>& problems, CProgress* progress);

}  // namespace vornish::core::bench
