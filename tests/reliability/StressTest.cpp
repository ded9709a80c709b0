// A small stress run inside the suite: 8 processes on one shared heap at once,
// with payload verification; vornish-stress runs the long one.
#include <gtest/gtest.h>

#include <random>

#include "tests/reliability/StressRun.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

TEST(Stress, ProcessesAllocatingAtOnceKeepPayloadsAndLeaveOneFreeBlock) {
    TestNamespace ns("stress");
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const StressResult r = RunStress(VORNISH_RELIABILITY_WORKER, 8, 20000, seed);
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.operations, 8u * 20000u);
    EXPECT_EQ(r.usedBlocksAfter, 0u);
    EXPECT_EQ(r.freeBlocksAfter, 1u);  // every release coalesced with its free neighbours
}

}  // namespace vornish::core
