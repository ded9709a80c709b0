// jemalloc, mimalloc and tcmalloc: the tool runs a copy of itself with the library
// in LD_PRELOAD, which times it beside glibc's own malloc, and takes the rows it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/Allocators.h"
#include "bench/BenchOptions.h"
#include "bench/BenchResults.h"

namespace vornish::core::bench {

struct CMallocPeer {
    const char* name;     // the row's allocator
    const char* library;  // what LD_PRELOAD loads
    const char* symbol;   // a symbol only that library defines: proof that it is in use
};

const std::vector<CMallocPeer>& MallocPeers();

struct CWorkload;

// Times the peer's malloc on every workload of `options` in a copy of this program
// that runs under it, on the same seed and traces and so the same steps, each
// row with the glibc malloc timed beside it in that copy as its reference. A copy
// that fails gives a row with the error for each workload.
std::vector<CBenchRow> RunMallocPeer(const CMallocPeer& peer, const CBenchOptions& options,
                                     const std::vector<CWorkload>& workloads);

// Times the peer's malloc in N threads of a copy of this program under it, with
// local and with remote releases, for N in ProcessCounts(options.procs); a copy that
// fails gives rows with the error.
std::vector<CContentionRow> RunMallocPeerContention(const CMallocPeer& peer, const CBenchOptions& options);

// The peer of that name (one of MallocPeers()).
const CMallocPeer& MallocPeer(const std::string& name);

// glibc's own malloc and free, looked up in glibc itself rather than in the
// process's scope, where a preloaded malloc comes first.
LibcAllocator LibcOwnMalloc();

// glibc's malloc raises its mmap threshold (and its trim threshold, twice that) to the
// largest mmapped block freed so far, up to 32 MiB, so what a process allocated before
// decides whether a trace's large blocks are mmapped, and the heap's top trimmed, on
// every release. Raised to that bound before anything is timed, the reference behaves
// alike in the tool and in each copy under a peer, whatever they allocated for
// themselves (the sqlite trace's reference ran 2.2 times slower in a peer's copy).
void SettleLibcMalloc();

// In that copy: empty when `name` is a known peer whose malloc this process runs with.
std::string CheckMallocPeer(const std::string& name);

}  // namespace vornish::core::bench
