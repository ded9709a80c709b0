// A small contention run inside the suite: 8 processes on one shared heap at once,
// with payload verification; vornish-contention runs the long one.
#include <gtest/gtest.h>

#include <random>

#include "tests/reliability/Contention.h"
#include "tests/support/TestNamespace.h"

TEST(Contention, ProcessesAllocatingAtOnceKeepPayloadsAndLeaveOneFreeBlock) {
    TestNamespace ns("contention");
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const ContentionResult r = RunContention(VORNISH_RELIABILITY_WORKER, 8, 20000, seed);
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.operations, 8u * 20000u);
    EXPECT_EQ(r.usedBlocksAfter, 0u);
    EXPECT_EQ(r.freeBlocksAfter, 1u);  // every release coalesced with its free neighbours
}
