// Contention: several workers allocating at once, N processes on one shared heap
// or N threads of one process on its malloc, each releasing its own blocks or
// handing them to another worker to release.
#pragma once

#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchResults.h"

namespace vornish::core::bench {

// Who releases a block: the worker that allocated it, or the next worker (k + 1
// mod N), to which the block goes through a ring in shared memory.
enum class CReleases { local, remote };
const char* ReleasesName(CReleases releases);

// What the workers allocate in: the library's shared heap of one format or the
// Boost segment, in processes; glibc's malloc or the process's own malloc (a
// preloaded peer's), in threads.
enum class CContentionHeap { library, boost, glibcThreads, mallocThreads };

struct CContentionKind {
    CContentionHeap heap;
    std::string format;  // "classic" or "fast" for the library's heap
    CReleases releases;
    std::string mallocName;  // the row's allocator for mallocThreads
};

// Worker counts of --procs n: 1, 2, 4, ... up to n, and n itself.
std::vector<int> ProcessCounts(int procs);

// `workers` processes (forked; they open the heap that this process made
// beforehand and checks afterwards, adding to `problems`) or threads start together
// and each runs options.rounds passes of options.steps steps over a table of
// options.slots slots of its own, drawn from a sequence of its own (the seed plus
// its index): each worker does one process's work, so that the total rate over N
// times one worker's tells how far the heap scales.
CContentionRow RunContention(const CContentionKind& kind, int workers, const CBenchOptions& options,
                             std::vector<std::string>& problems);

// The rows of --procs: every worker count for the library's heap in each format,
// the Boost segment (with --peers) and glibc's malloc in threads, each with local and
// with remote releases. mimalloc's rows come from a copy of this program under it.
std::vector<CContentionKind> ContentionKinds(const CBenchOptions& options);

}  // namespace vornish::core::bench
