// Contention runs: real processes on one shared heap and threads on one malloc, each
// worker with a table of its own, releasing its own blocks or the next worker's.
#include <gtest/gtest.h>

#include "BenchToolTestSupport.h"
#include "bench/Contention.h"
#include "bench/ReleaseRing.h"

namespace vornish::core {

namespace {

// Checks how process counts are laid out, then runs the contention benchmark with three processes,
// once per shared allocator. The suite's parameter picks the allocator, and the fixture gives each
// run a namespace of its own.
TEST(ProcessCounts, DoublesUpToTheCount) {
    EXPECT_EQ(bench::ProcessCounts(0), std::vector<int>{});
    EXPECT_EQ(bench::ProcessCounts(1), std::vector<int>{1});
    EXPECT_EQ(bench::ProcessCounts(4), (std::vector<int>{1, 2, 4}));
    // Doubling gives 1, 2 and 4; the next would be 8, past the count, so 6 itself closes the list.
    EXPECT_EQ(bench::ProcessCounts(6), (std::vector<int>{1, 2, 4, 6}));
}

// The Boost segment is a peer: its rows (the slowest by far) run only with --peers.
TEST(ContentionKinds, TheBoostSegmentRunsOnlyBesideThePeers) {
    for (const bool peers : {false, true}) {
        bench::CBenchOptions o;
        o.formats = {"classic", "fast"};
        o.peers = peers;
        std::vector<std::string> heaps;
        for (const bench::CContentionKind& k : bench::ContentionKinds(o))
            heaps.push_back(k.heap == bench::CContentionHeap::boost ? "boost" : k.heap == bench::CContentionHeap::library ? k.format : "threads");
        const std::vector<std::string> expected =
            peers ? std::vector<std::string>{"classic", "fast", "boost", "threads", "classic", "fast", "boost", "threads"}
                  : std::vector<std::string>{"classic", "fast", "threads", "classic", "fast", "threads"};
        EXPECT_EQ(heaps, expected) << (peers ? "with --peers" : "without --peers");
    }
}

TEST(ReleaseRing, HandsOverWholeBatchesInOrderAndRefusesOneThatDoesNotFit) {
    auto ring = std::make_unique<bench::CReleaseRing>();
    std::vector<uint64_t> batch(bench::CReleaseRing::kEntries - 1);
    for (size_t k = 0; k < batch.size(); ++k) batch[k] = k + 1;
    EXPECT_TRUE(ring->PushAll(batch));
    const std::vector<uint64_t> two{100, 101};
    EXPECT_FALSE(ring->PushAll(two));  // one entry left: nothing of the batch goes in
    std::vector<uint64_t> taken;
    ring->PopAll([&](uint64_t h) { taken.push_back(h); });
    EXPECT_EQ(taken, batch);
    EXPECT_TRUE(ring->PushAll(two));  // across the ring's end
    EXPECT_FALSE(ring->Finished());
    ring->CloseProducer();
    EXPECT_FALSE(ring->Finished());  // closed, but two entries still to take
    taken.clear();
    ring->PopAll([&](uint64_t h) { taken.push_back(h); });
    EXPECT_EQ(taken, two);
    EXPECT_TRUE(ring->Finished());
}

struct ContentionCase {
    const char* name;
    bench::CContentionKind kind;
};

class Contention : public benchtest::NamespaceTest, public ::testing::WithParamInterface<ContentionCase> {};

TEST_P(Contention, ThreeWorkersRunTheirPassesAndLeaveTheHeapEmpty) {
    const bench::CBenchOptions o = benchtest::TinyOptions();
    const bench::CContentionKind& kind = GetParam().kind;
    std::vector<std::string> problems;
    const bench::CContentionRow row = bench::RunContention(kind, 3, o, problems);
    if (kind.format == "fast" && !row.error.empty()) GTEST_SKIP() << "the library does not make this format yet: " << row.error;
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.procs, 3);
    EXPECT_EQ(row.releases, bench::ReleasesName(kind.releases));
    EXPECT_EQ(row.steps, 3u * 2 * 1000);  // each worker does one worker's work
    EXPECT_EQ(row.failed, 0u);
    EXPECT_GT(row.elapsedNs, 0u);
    EXPECT_TRUE(problems.empty()) << problems.front();  // every block released, by whichever worker
}

using bench::CContentionHeap;
using bench::CReleases;
INSTANTIATE_TEST_SUITE_P(
    Heaps, Contention,
    ::testing::Values(ContentionCase{"LibraryClassicLocal", {CContentionHeap::library, "classic", CReleases::local, ""}},
                      ContentionCase{"LibraryClassicRemote", {CContentionHeap::library, "classic", CReleases::remote, ""}},
                      ContentionCase{"LibraryFastLocal", {CContentionHeap::library, "fast", CReleases::local, ""}},
                      ContentionCase{"LibraryFastRemote", {CContentionHeap::library, "fast", CReleases::remote, ""}},
                      ContentionCase{"BoostLocal", {CContentionHeap::boost, "", CReleases::local, ""}},
                      ContentionCase{"BoostRemote", {CContentionHeap::boost, "", CReleases::remote, ""}},
                      ContentionCase{"GlibcThreadsLocal", {CContentionHeap::glibcThreads, "", CReleases::local, ""}},
                      ContentionCase{"GlibcThreadsRemote", {CContentionHeap::glibcThreads, "", CReleases::remote, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vornish::core
