// jemalloc, mimalloc and tcmalloc as the malloc of the malloc pass: the tool runs
// a copy of itself with the library in LD_PRELOAD and takes the row it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchResults.h"

namespace bench {

struct CMallocPeer {
    const char* name;     // the row's allocator
    const char* library;  // what LD_PRELOAD loads
    const char* symbol;   // a symbol only that library defines: proof that it is in use
};

const std::vector<CMallocPeer>& MallocPeers();

// Times the malloc pass of `options` with `slots` slots in a copy of this program
// that runs under the peer's malloc, on the same seed and so the same steps.
CBenchRow RunMallocPeer(const CMallocPeer& peer, const CBenchOptions& options, uint32_t slots);

// In that copy: empty when `name` is a known peer whose malloc this process runs with.
std::string CheckMallocPeer(const std::string& name);

}  // namespace bench
