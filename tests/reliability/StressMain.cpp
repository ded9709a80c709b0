// vornish-stress: the long stress run outside the suite.
//
//   vornish-stress [--processes=8] [--operations=1000000] [--seed=N]
//
// Runs in an object namespace of its own and prints the figures.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/reliability/StressRun.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

int RunStressProgram(int argc, char** argv) {
    int processes = 8;
    uint64_t operations = 1000000;
    uint32_t seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--processes=", 12) == 0) processes = std::atoi(argv[i] + 12);
        else if (std::strncmp(argv[i], "--operations=", 13) == 0) operations = std::strtoull(argv[i] + 13, nullptr, 10);
        else if (std::strncmp(argv[i], "--seed=", 7) == 0) seed = static_cast<uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
        else {
            std::fprintf(stderr, "usage: vornish-stress [--processes=8] [--operations=1000000] [--seed=N]\n");
            return 2;
        }
    }
    if (processes < 1 || processes > 64) {
        std::fprintf(stderr, "vornish-stress: 1 to 64 processes\n");
        return 2;
    }
    TestNamespace ns("stress");
    const StressResult r = RunStress(VORNISH_RELIABILITY_WORKER, processes, operations, seed);
    std::printf("%d processes x %llu operations, seed %u: %s\n", processes, static_cast<unsigned long long>(operations),
                seed, r.ok ? "payloads intact, check passed" : r.failure.c_str());
    std::printf("operations %llu, failed allocations %llu, %.2f s, %.0f operations/s; afterwards %u free and %u used blocks\n",
                static_cast<unsigned long long>(r.operations), static_cast<unsigned long long>(r.failedAllocs), r.seconds,
                r.seconds > 0 ? static_cast<double>(r.operations) / r.seconds : 0.0, r.freeBlocksAfter, r.usedBlocksAfter);
    return r.ok ? 0 : 1;
}

}  // namespace vornish::core

int main(int argc, char** argv) { return vornish::core::RunStressProgram(argc, argv); }
