// The whole run of the benchmark tool: the tables, the peers and the contention.
#pragma once

#include "bench/BenchOptions.h"
#include "bench/BenchResults.h"
#include "bench/Contender.h"

namespace bench {

// Runs what `options` asks for. Each round draws one sequence of slot indices
// and runs it through every allocator in turn: glibc malloc, the heap in each
// mode, and with --peers the Boost segments and the other mallocs. `recorder`,
// when given, sees every step of the allocators that run in this process.
CBenchResults RunBenchmark(const CBenchOptions& options, const StepRecorder* recorder = nullptr);

// The rows of one table size for the allocators of this process (no runs under
// other mallocs); the digest of the steps goes to `sequence`.
std::vector<CBenchRow> RunTable(const CBenchOptions& options, uint32_t slots, const StepRecorder* recorder,
                                std::vector<std::string>& problems, class CProgress* progress);

}  // namespace bench
