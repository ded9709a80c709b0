// The asymmetric fence pair: of two threads that each store a flag, fence and load the
// other's flag, at least one sees the other's store. Without the fences the processor's
// store buffer lets both read the old value.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sys/AsymmetricFence.h"

namespace vornish::core {

namespace {

// Rounds of the store-then-load race between a light and a heavy side, which meet at a
// barrier before each so that their stores and loads overlap; returns how many rounds
// ended with both sides reading the other's old value.
int RoundsWhereBothMissed(int rounds) {
    std::atomic<int> light{0}, heavy{0};
    std::atomic<int> arrived{0};
    std::vector<char> lightSaw(rounds + 1), heavySaw(rounds + 1);
    const auto meet = [&](int r) {
        arrived.fetch_add(1, std::memory_order_acq_rel);
        while (arrived.load(std::memory_order_acquire) < 2 * r) {}
    };
    std::thread lightSide([&] {
        for (int r = 1; r <= rounds; ++r) {
            meet(r);
            light.store(r, std::memory_order_relaxed);
            sys::LightFence();
            lightSaw[r] = heavy.load(std::memory_order_relaxed) == r;
        }
    });
    for (int r = 1; r <= rounds; ++r) {
        meet(r);
        heavy.store(r, std::memory_order_relaxed);
        sys::HeavyFence();
        heavySaw[r] = light.load(std::memory_order_relaxed) == r;
    }
    lightSide.join();
    int bothMissed = 0;
    for (int r = 1; r <= rounds; ++r) bothMissed += !lightSaw[r] && !heavySaw[r];
    return bothMissed;
}

class AsymmetricFence : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        sys::EnableAsymmetricFences();
        works = sys::g_heavyFenceWorks.load();
        if (GetParam() && !works) GTEST_SKIP() << "membarrier does not serve this process";
        sys::g_heavyFenceWorks.store(GetParam());  // no thread uses the fences now
    }
    void TearDown() override { sys::g_heavyFenceWorks.store(works); }
    bool works = false;
};

TEST_P(AsymmetricFence, LetsNoStoreHideBehindALoad) { EXPECT_EQ(RoundsWhereBothMissed(20000), 0); }

INSTANTIATE_TEST_SUITE_P(Fences, AsymmetricFence, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Membarrier" : "FullFences"; });

}  // namespace

}  // namespace vornish::core
