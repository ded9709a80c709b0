// Region objects: sizes, Free, and the reserve-only Commit arithmetic.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sys/FileMemory.h"
#include "sys/Memory.h"
#include "tests/support/RefusedPages.h"
#include "tests/support/TestDirectory.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// Asked from a temporary region object instead of assumed to be 4096, since the sizes and offsets
// in these tests are multiples of it.
const uint32_t kPage = [] { return CVirtualMemory().pageSize; }();

struct SizeCase {
    // Signed, because zero and negative requests are cases too; both must give one page.
    int32_t pages;
    uint32_t expectedPages;
};

// Found by GoogleTest through the argument's type, so a failure shows the page count and not the
// raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.pages << " pages"; }

class RegionSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RegionSize, IsAWholeNumberOfPagesAndAtLeastOne) {
    TestNamespace ns("size");
    CVirtualMemory privateRegion;
    CSharedMemory sharedRegion;
    ASSERT_TRUE(privateRegion.Create(GetParam().pages));
    ASSERT_TRUE(sharedRegion.Create(GetParam().pages)) << sharedRegion.Error().Text();
    // The casts give both list elements one type, so the same checks run on either kind through
    // the common base.
    for (const CMemory* m : {static_cast<CMemory*>(&privateRegion), static_cast<CMemory*>(&sharedRegion)}) {
        EXPECT_EQ(m->size, GetParam().expectedPages * kPage);
        // reserveOnly is left unset, so creation commits the whole region and not just its first
        // part.
        EXPECT_EQ(m->committedEnd, m->base + m->size);
        m->base[m->size - 1] = 1;  // usable to the last byte
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, RegionSize,
                         ::testing::Values(SizeCase{0, 1}, SizeCase{-1, 1}, SizeCase{3000, 3000}, SizeCase{10000, 10000}),
                         [](const auto& info) {
                             // Test names may not hold a minus sign, so -1 becomes "Minus1Pages".
                             const int32_t pages = info.param.pages;
                             return (pages < 0 ? "Minus" + std::to_string(-pages) : std::to_string(pages)) + "Pages";
                         });

// A region beyond 4 GiB: bytes holds its size, the classic heap's 32-bit view stops at
// the last whole page below 4 GiB, and both ends of the region are usable.
TEST(RegionSize, BeyondFourGiBKeepsSixtyFourBitsAndAThirtyTwoBitView) {
    TestNamespace ns("big");
    TestDirectory dir("big");
    constexpr uint64_t kBytes = uint64_t{64} << 30;
    const auto pages = static_cast<int32_t>(kBytes / kPage);
    CVirtualMemory privateRegion;
    CSharedMemory sharedRegion;
    sharedRegion.hugePages = false;  // huge pages would be filled at once
    CFileMemory fileRegion;
    fileRegion.reserveStorage = false;
    ASSERT_TRUE(privateRegion.Create(pages)) << privateRegion.Error().Text();
    ASSERT_TRUE(sharedRegion.Create(pages)) << sharedRegion.Error().Text();
    ASSERT_TRUE(fileRegion.Create(dir.Path("big.heap"), kBytes, false)) << fileRegion.Error().Text();
    fileRegion.EndSetUp();
    const uint32_t largestView = static_cast<uint32_t>((uint64_t{1} << 32) - kPage);
    for (CMemory* m : {static_cast<CMemory*>(&privateRegion), static_cast<CMemory*>(&sharedRegion), static_cast<CMemory*>(&fileRegion)}) {
        EXPECT_EQ(m->bytes, kBytes);
        EXPECT_EQ(m->size, largestView);
        EXPECT_EQ(m->committedEnd, m->base + m->bytes);
        m->base[0] = 1;
        m->base[m->bytes - 1] = 1;  // usable to the last byte
        m->Free();
        EXPECT_EQ(m->bytes, 0u);
        EXPECT_EQ(m->size, 0u);
    }
    EXPECT_TRUE(ns.Leftovers().empty());
}

TEST(RegionSize, ThatWouldWrapIsRefused) {
    TestNamespace ns("wrap");
    CVirtualMemory privateRegion;
    CSharedMemory sharedRegion;
    // With 4096-byte pages this is 2^43 - 4096 bytes. Cut to 32 bits it would be 0xFFFFF000, a
    // size that looks possible, so the overflow has to be caught before the multiplication's
    // result is used.
    EXPECT_FALSE(privateRegion.Create(INT32_MAX));
    EXPECT_FALSE(sharedRegion.Create(INT32_MAX));
    EXPECT_EQ(privateRegion.base, nullptr);
    EXPECT_EQ(sharedRegion.base, nullptr);
    EXPECT_TRUE(privateRegion.Error());
    // The refused shared region must leave no file in the namespace, its guard included.
    EXPECT_TRUE(ns.Leftovers().empty());
}

TEST(RegionFree, TwiceReleasesOnce) {
    TestNamespace ns("free");
    std::vector<std::unique_ptr<CMemory>> regions;
    // The raw pointers keep the derived types, whose Create is needed below; the vector owns the
    // objects and frees them through CMemory.
    auto* privateRegion = new CVirtualMemory;
    auto* sharedRegion = new CSharedMemory;
    regions.emplace_back(privateRegion);
    regions.emplace_back(sharedRegion);
    ASSERT_TRUE(privateRegion->Create(4));
    ASSERT_TRUE(sharedRegion->Create(4));
    for (auto& m : regions) {
        m->Free();
        // The first Free clears base, size and committedEnd, which is how the second can tell that
        // nothing is left to release.
        m->Free();
        EXPECT_EQ(m->base, nullptr);
        EXPECT_EQ(m->committedEnd, nullptr);
        EXPECT_EQ(m->size, 0u);
    }
    EXPECT_FALSE(ns.Exists("heap_test_shm"));
    regions.clear();  // the destructors find nothing more to release
}

// One Commit call on a reserve-only region of 120 pages (a twelfth is 10 pages; the
// creation commits the first 10) and the committed pages it must leave.
struct CommitStep {
    uint32_t offset;  // from base
    uint32_t length;
    // The total counted from base, not what this step adds.
    uint32_t committedPages;
};

struct CommitCase {
    const char* name;
    // Run in order on one region, so each step starts from the end that the previous one left.
    std::vector<CommitStep> steps;
};

void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class CommitArithmetic : public ::testing::TestWithParam<CommitCase> {};

TEST_P(CommitArithmetic, GrowsFromBaseAsDocumented) {
    CVirtualMemory region;
    // Has to be set before Create, which decides there how much to commit.
    region.reserveOnly = true;
    ASSERT_TRUE(region.Create(120));
    ASSERT_EQ(region.committedEnd, region.base + 10 * kPage) << "creation commits a twelfth";
    for (const CommitStep& step : GetParam().steps) {
        EXPECT_TRUE(region.Commit(region.base + step.offset, step.length));
        ASSERT_EQ(region.committedEnd, region.base + step.committedPages * kPage)
            << "Commit(" << step.offset << ", " << step.length << ")";
        // Touches the page just before the end: if committedEnd had moved without the pages
        // becoming writable, this write would fault.
        region.committedEnd[-1] = 1;  // the last committed byte is writable
    }
    EXPECT_FALSE(region.Error()) << region.Error().Text();
}

// The small request ends 7 bytes past page 10, yet a twelfth is added: 10 + 10 = 20. The range
// from 11 pages + 1 byte, 2 pages long, has its last byte at offset 13 pages, the first byte of
// the 14th page, hence 14. From 119 pages another twelfth would give 129, so growth stops at 120.
// A length of 0xFFFFFFFF added to 100 pages exceeds 32 bits and must also stop at 120 instead of
// wrapping to a small end.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommitArithmetic,
    ::testing::Values(
        CommitCase{"RangeInsideCommittedChangesNothing", {{0, 10 * kPage, 10}, {2 * kPage, 3 * kPage, 10}}},
        CommitCase{"SmallRequestCommitsATwelfth", {{10 * kPage - 8, 16, 20}}},
        // last byte = committedEnd + 3 pages: the 4 pages through it are committed
        CommitCase{"LastByteWholePagesPastTheEnd", {{11 * kPage + 1, 2 * kPage, 14}}},
        CommitCase{"LargeRequestCommitsThroughItsLastByte", {{0, 50 * kPage, 50}}},
        CommitCase{"RangePastTheRegionStopsAtItsLastPage", {{0, 119 * kPage, 119}, {119 * kPage, 1, 120}}},
        CommitCase{"LengthPastTheRegionStopsAtItsLastPage", {{100 * kPage, 0xFFFFFFFFu, 120}}}),
    [](const auto& info) { return info.param.name; });

TEST(CommitArithmetic, OnARegionCommittedInFullCommitsNothing) {
    CVirtualMemory region;
    ASSERT_TRUE(region.Create(12));
    unsigned char* const end = region.committedEnd;
    EXPECT_TRUE(region.Commit(region.base, 5 * kPage));
    // The length reaches far past the region, but with no uncommitted page left the call succeeds
    // and changes nothing.
    EXPECT_TRUE(region.Commit(region.base + 11 * kPage, 0xFFFFFFFFu));
    EXPECT_EQ(region.committedEnd, end);
    CVirtualMemory empty;
    // A region that was not created has nothing to commit either, which counts as success.
    EXPECT_TRUE(empty.Commit(nullptr, 100));
    EXPECT_EQ(empty.committedEnd, nullptr);
}

TEST(CommitArithmetic, ARefusedCommitIsReportedAndCommitsNothing) {
    CVirtualMemory region;
    region.reserveOnly = true;
    ASSERT_TRUE(region.Create(120));
    unsigned char* const end = region.committedEnd;
    {
        // While this object lives, the pages from the committed end to the region's end cannot be
        // committed, so the next growth fails in the system call.
        CRefusedPages refused(end, region.base + region.size);
        ASSERT_TRUE(refused.ok);
        // Starts 8 bytes before the end and runs 8 past it, so new pages are needed.
        EXPECT_FALSE(region.Commit(end - 8, 16));
        EXPECT_EQ(region.committedEnd, end);
        // Position 0 means the message starts with the name of the call that failed.
        EXPECT_EQ(region.Error().Text().find("mprotect"), 0u) << region.Error().Text();
        EXPECT_TRUE(region.Commit(region.base, 10 * kPage)) << "what is committed needs nothing";
    }
    // The same request as before, now granted: the failed attempt left the region fit to grow by a
    // twelfth, from 10 pages to 20.
    EXPECT_TRUE(region.Commit(end - 8, 16)) << "the pages are back: " << region.Error().Text();
    EXPECT_EQ(region.committedEnd, end + 10 * kPage);
    region.committedEnd[-1] = 1;
}

TEST(CommitArithmetic, ARegionWhoseFirstCommitIsRefusedIsNotMade) {
    struct Refusing : CVirtualMemory {
        // Create makes its first commit through this virtual method, so the override fails
        // creation after the address range was reserved. Create then has to give the range back
        // and clear all three fields.
        bool Commit(unsigned char*, uint32_t) override { return false; }
    };
    Refusing region;
    region.reserveOnly = true;
    EXPECT_FALSE(region.Create(120));
    EXPECT_EQ(region.base, nullptr);
    EXPECT_EQ(region.size, 0u);
    EXPECT_EQ(region.committedEnd, nullptr);
}

TEST(CommitArithmetic, WorksOnAReserveOnlySharedRegion) {
    TestNamespace ns("reserve");
    CSharedMemory region;
    region.reserveOnly = true;
    ASSERT_TRUE(region.Create(120)) << region.Error().Text();
    EXPECT_EQ(region.committedEnd, region.base + 10 * kPage);
    // The same range as the 14-page case above, here on shared memory: the last byte lies at
    // offset 13 pages.
    region.Commit(region.base + 11 * kPage + 1, 2 * kPage);
    EXPECT_EQ(region.committedEnd, region.base + 14 * kPage);
    region.committedEnd[-1] = 1;
}

}  // namespace

}  // namespace vornish::core
