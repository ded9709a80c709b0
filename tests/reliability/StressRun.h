// The stress run: processes that each do a number of random allocations and
// releases with payload verification on one shared heap, at the same time.
#pragma once

#include <cstdint>
#include <string>

namespace vornish::core {

struct StressResult {
    bool ok = false;
    std::string failure;      // what went wrong when not ok
    uint64_t operations = 0;  // allocations and releases of all workers
    uint64_t failedAllocs = 0;
    double seconds = 0;       // from the first start to the last exit
    uint32_t freeBlocksAfter = 0;
    uint32_t usedBlocksAfter = 0;
};

// Runs in the current object namespace; the caller chooses it (VORNISH_NAMESPACE).
StressResult RunStress(const std::string& worker, int processes, uint64_t operations, uint32_t seed);

}  // namespace vornish::core
