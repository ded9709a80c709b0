// How a harness reports a fault: a message, then abort so that the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/FuzzRegion.h"

namespace vornish::core {

void FuzzFault(const char* what, const char* detail) {
    std::fprintf(stderr, "fuzz fault: %s %s\n", what, detail);
    std::abort();
}

}  // namespace vornish::core
