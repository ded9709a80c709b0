// The library's heaps with the per-thread cache: which heaps have it, that released
// blocks stay allocated in the region until a check or the figures give them back,
// and that a second release of a cached block is refused and counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace {

// The cache is the classic format's; the fast format's threads own slabs instead.
vornish::options Classic() {
    vornish::options o;
    o.format = vornish::format::classic;
    return o;
}

// usedBytes, the fourth word of the region's header.
int32_t UsedBytesWord(const vornish::heap& h) {
    int32_t used;
    std::memcpy(&used, static_cast<const unsigned char*>(h.region_base()) + 12, sizeof used);
    return used;
}

struct CacheCase {
    const char* what;
    std::optional<bool> cached;
    bool threadSafe;
    bool expectCached;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.what; }

class PrivateHeapCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(PrivateHeapCache, KeepsReleasedBlocksAllocatedUntilTheFiguresAreTaken) {
    const CacheCase& c = GetParam();
    vornish::options opts = Classic();
    opts.cached = c.cached;
    opts.thread_safe = c.threadSafe;
    vornish::private_heap h(1 << 20, opts);
    void* p = h.allocate(100);
    ASSERT_NE(p, nullptr);
    const int32_t used = UsedBytesWord(h);
    h.deallocate(p);
    EXPECT_EQ(UsedBytesWord(h) == used, c.expectCached) << "used bytes in the region after the release";
    EXPECT_EQ(h.allocate(100), p) << "the same size comes back to the same block either way";
    h.deallocate(p);
    const vornish::heap_stats s = h.stats();
    EXPECT_EQ(s.used_bytes, 0u) << "the figures see the cache given back";
    EXPECT_EQ(UsedBytesWord(h), 0);
    EXPECT_TRUE(h.check().ok);
}

INSTANTIATE_TEST_SUITE_P(Options, PrivateHeapCache,
                         ::testing::Values(CacheCase{"ByDefault", std::nullopt, true, true},
                                           CacheCase{"TurnedOff", false, true, false},
                                           CacheCase{"WithoutALockByDefault", std::nullopt, false, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// Another thread could give a cache back at its end while this one uses a heap
// without a lock: asking for both is refused, whatever memory the heap is over.
TEST(PrivateHeapCache, ACacheWithoutALockIsRefused) {
    vornish::options opts = Classic();
    opts.thread_safe = false;
    opts.cached = true;
    std::error_code ec;
    EXPECT_FALSE(vornish::private_heap::create(1 << 20, opts, ec));
    EXPECT_EQ(ec, vornish::errc::invalid_options);
    alignas(8) static unsigned char memory[1 << 12];
    EXPECT_FALSE(vornish::private_heap::create(memory, sizeof memory, opts, ec));
    EXPECT_EQ(ec, vornish::errc::invalid_options);
}

TEST(PrivateHeapCache, ASecondReleaseOfACachedBlockIsRefusedAndCounted) {
    vornish::private_heap h(1 << 20, Classic());
    void* p = h.allocate(48);
    h.deallocate(p);
    h.deallocate(p);
    void* q = h.allocate(48);
    void* r = h.allocate(48);
    EXPECT_EQ(q, p);
    EXPECT_NE(r, p) << "the block was handed out twice";
    EXPECT_EQ(h.stats().rejected_releases, 1u);
}

// Two handles of one shared heap in this process: what one handle's cache holds is an
// allocated block to the other, until the first handle's check gives it back.
TEST(SharedHeapCache, IsAnOptionAndOtherHandlesSeeItsBlocksAllocated) {
    TestNamespace ns("lib-cache");
    vornish::options cachedOpts = Classic();
    cachedOpts.cached = true;
    vornish::shared_heap a = vornish::shared_heap::open_or_create("cached", 1 << 20, cachedOpts);
    vornish::shared_heap b = vornish::shared_heap::open("cached", Classic());
    const std::size_t before = b.stats().used_bytes;
    void* p = a.allocate(200);
    ASSERT_NE(p, nullptr);
    a.deallocate(p);
    EXPECT_GT(b.stats().used_bytes, before) << "the cached block stays allocated in the region";
    EXPECT_TRUE(b.check().ok) << "and the region is consistent meanwhile";
    EXPECT_TRUE(a.check().ok);
    EXPECT_EQ(b.stats().used_bytes, before) << "a's check gave its cache back";

    void* q = b.allocate(200);  // the uncached handle releases at once
    const std::size_t held = b.stats().used_bytes;
    b.deallocate(q);
    EXPECT_LT(b.stats().used_bytes, held);
}

}  // namespace
