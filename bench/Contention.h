// Contention: several real processes allocating in one shared region at once.
#pragma once

#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchResults.h"

namespace vornish::core::bench {

enum class CSharedAllocator { heap, boost };

// Process counts of --procs n: 1, 2, 4, ... up to n, and n itself.
std::vector<int> ProcessCounts(int procs);

// `procs` forked processes open the shared region of `allocator` (the heap in
// mode tm, or the Boost shared segment), wait at a common start, and run
// options.rounds passes over one table of options.slots slots, which they share
// out: process k takes every procs-th slot from k and its part of each pass's
// options.steps steps, drawn from a sequence of its own (the seed plus k). So the
// blocks and the work stay those of one process however many run, and the
// figure tells what the lock costs. This process makes the region
// beforehand and checks afterwards that it is empty again, adding to `problems`.
CContentionRow RunContention(CSharedAllocator allocator, int procs, const CBenchOptions& options,
                             std::vector<std::string>& problems);

}  // namespace vornish::core::bench
