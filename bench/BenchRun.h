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

class CProgress;

// The rows of one table size for the allocators of this process (not the runs
// under other mallocs), each with the digest of its steps. An allocator that does
// not end empty is added to `problems`. `progress` may be null.
std::vector<CBenchRow> RunTable(const CBenchOptions& options, uint32_t slots, const StepRecorder* recorder,
                                std::vector<std::string>& problems, CProgress* progress);

}  // namespace bench
