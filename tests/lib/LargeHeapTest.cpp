// Fast heaps far beyond 4 GiB through the public interface: private, shared by name and in
// a file, reserved sparse (resident memory follows what is used), with blocks and offsets
// above 4 GiB that another process reads; the classic format still stops at 2 GiB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ResidentBytes.h"
#include "tests/support/TestDirectory.h"
#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kFourGiB = 4 * kGiB;
// What a heap may make resident beyond what it was given to hold.
constexpr uint64_t kResidentBound = 16u << 20;

enum class Kind { privateHeap, sharedHeap, heapFile };

struct LargeCase {
    const char* what;
    Kind kind;
    uint64_t bytes;
};

void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.what; }

// The heap of one case, made in the test's own namespace or directory.
struct MadeHeap {
    vornish::private_heap privateHeap;
    vornish::shared_heap sharedHeap;
    std::string name;  // for another process: the shared heap's name or the file's path

    vornish::heap& Heap() { return privateHeap ? static_cast<vornish::heap&>(privateHeap) : sharedHeap; }
};

void Make(const LargeCase& c, const TestDirectory& dir, MadeHeap& made) {
    switch (c.kind) {
        case Kind::privateHeap: made.privateHeap = vornish::private_heap(c.bytes); break;
        case Kind::sharedHeap:
            made.name = "large";
            made.sharedHeap = vornish::shared_heap::open_or_create(made.name, c.bytes);
            break;
        case Kind::heapFile:
            made.name = dir.Path("large.heap");
            made.sharedHeap = vornish::shared_heap::open_or_create_file(made.name, c.bytes);
            break;
    }
}

class LargeFastHeap : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeFastHeap, IsSparseAndHoldsBlocksAboveFourGiB) {
    const LargeCase& c = GetParam();
    TestNamespace ns("lib-large");
    TestDirectory dir("large");
    const uint64_t residentBefore = ProcessResidentBytes();
    MadeHeap made;
    ASSERT_NO_THROW(Make(c, dir, made)) << c.what;
    vornish::heap& h = made.Heap();
    ASSERT_TRUE(h);
    EXPECT_GE(h.region_size(), c.bytes);
    EXPECT_LT(ProcessResidentBytes() - residentBefore, kResidentBound) << "made resident at creation";

    // The big block first: every later block lies beyond it, above 4 GiB.
    const std::size_t bigBytes = 5 * kGiB;
    auto* big = static_cast<unsigned char*>(h.allocate(bigBytes));
    ASSERT_NE(big, nullptr);
    EXPECT_GE(h.usable_size(big), bigBytes);
    std::vector<void*> later;
    for (std::size_t n : {std::size_t{24}, std::size_t{200}, std::size_t{3000}, std::size_t{1} << 20, std::size_t{64} << 20}) {
        void* p = h.allocate(n);
        ASSERT_NE(p, nullptr) << n << " bytes";
        later.push_back(p);
    }
    // Words to read back: the big block's first and last, a word 4.5 GiB into it, and
    // the first of each later block.
    std::vector<uint64_t*> words{reinterpret_cast<uint64_t*>(big), reinterpret_cast<uint64_t*>(big + bigBytes - 8),
                                 reinterpret_cast<uint64_t*>(big + 9 * (kGiB / 2))};
    for (void* p : later) words.push_back(static_cast<uint64_t*>(p));
    bool someAbove = false;
    for (uint64_t* w : words) {
        const uint64_t offset = h.offset_of(w);
        ASSERT_NE(offset, vornish::no_offset);
        EXPECT_EQ(h.pointer_at(offset), w) << "offset " << offset << " round-trips";
        *w = offset * 0x9E3779B97F4A7C15ull;
        someAbove |= offset > kFourGiB;
    }
    EXPECT_TRUE(someAbove) << "no offset above 4 GiB was reached";
    for (void* p : later) EXPECT_GT(h.offset_of(p), h.offset_of(big)) << "a later block lies beyond the big one";
    EXPECT_GT(h.offset_of(words[1]), kFourGiB);
    EXPECT_EQ(h.offset_of(big + bigBytes - 8) + 8 - h.offset_of(big), bigBytes);

    if (c.kind != Kind::privateHeap) {
        std::vector<std::string> args{"peek", made.name, c.kind == Kind::heapFile ? "file" : "while-open"};
        for (uint64_t* w : words) args.push_back(std::to_string(h.offset_of(w)));
        ChildProcess reader(VORNISH_LIB_HELPER, args);
        ASSERT_TRUE(reader.Started());
        for (uint64_t* w : words) {
            const std::string expected = "word " + std::to_string(h.offset_of(w)) + " " + std::to_string(*w);
            EXPECT_EQ(reader.ReadLine(), expected) << "another process reads the same word at the same offset";
        }
        EXPECT_EQ(reader.ReadLine(), "end");
        EXPECT_EQ(reader.Wait(), 0);
    }

    const vornish::check_report report = h.check();
    EXPECT_TRUE(report.ok) << report.fault << " at " << report.fault_offset;
    EXPECT_LT(ProcessResidentBytes() - residentBefore, kResidentBound) << "resident memory follows what is used";
    h.deallocate(big);
    for (void* p : later) h.deallocate(p);
    EXPECT_TRUE(h.check().ok);
    if (c.kind == Kind::heapFile) {
        struct stat st {};
        ASSERT_EQ(::stat(made.name.c_str(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{64} << 20) << "the heap file stays sparse";
    }
}

// Freed memory at the top of the heap goes back to the system beyond the 32 MiB that
// the top keeps (a heap file becomes sparse again), as does a block of 32 MiB or more
// wherever it lies, and the heap stays whole.
TEST_P(LargeFastHeap, GivesFreedMemoryBackBeyondWhatItsTopKeeps) {
    const LargeCase& c = GetParam();
    TestNamespace ns("lib-giveback");
    TestDirectory dir("giveback");
    MadeHeap made;
    ASSERT_NO_THROW(Make(c, dir, made)) << c.what;
    vornish::heap& h = made.Heap();
    constexpr std::size_t kBlock = std::size_t{4} << 20, kBlocks = 40;  // 160 MiB
    constexpr uint64_t kMiB = 1u << 20;
    auto* small = static_cast<uint64_t*>(h.allocate(64));  // its slab lies below the large blocks
    ASSERT_NE(small, nullptr);
    *small = 42;
    std::vector<unsigned char*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        auto* p = static_cast<unsigned char*>(h.allocate(kBlock));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, kBlock);
        blocks.push_back(p);
    }
    const uint64_t full = ProcessResidentBytes();
    for (unsigned char* p : blocks) h.deallocate(p);
    const uint64_t freed = ProcessResidentBytes();
    EXPECT_GT(full - std::min(full, freed), 160 * kMiB - 32 * kMiB - kResidentBound) << "resident memory follows the heap down";
    EXPECT_EQ(*small, 42u) << "a live block below the given-back units keeps its bytes";
    EXPECT_TRUE(h.check().ok);
    // The units given back are used again, as zeroed memory.
    for (std::size_t i = 0; i < kBlocks; ++i) {
        auto* p = static_cast<unsigned char*>(h.allocate(kBlock));
        ASSERT_NE(p, nullptr);
        p[kBlock - 1] = 1;
        blocks[i] = p;
    }
    for (unsigned char* p : blocks) h.deallocate(p);
    // A block of 32 MiB or more gives its pages back also below a block in use.
    auto* big = static_cast<unsigned char*>(h.allocate(64 * kMiB));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x5A, 64 * kMiB);
    auto* above = static_cast<uint64_t*>(h.allocate(200000));
    ASSERT_GT(reinterpret_cast<unsigned char*>(above), big) << "the second block lies above the first";
    *above = 7;
    const uint64_t withBig = ProcessResidentBytes();
    h.deallocate(big);
    EXPECT_GT(withBig - std::min(withBig, ProcessResidentBytes()), 64 * kMiB - kResidentBound)
        << "a large block below a block in use gives its pages back";
    EXPECT_EQ(*above, 7u);
    h.deallocate(above);
    h.deallocate(small);
    EXPECT_TRUE(h.check().ok);
    if (c.kind == Kind::heapFile) {
        struct stat st {};
        ASSERT_EQ(::stat(made.name.c_str(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64 * kMiB) << "the heap file is sparse again";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFastHeap,
                         ::testing::Values(LargeCase{"private_64GiB", Kind::privateHeap, 64 * kGiB},
                                           LargeCase{"shared_64GiB", Kind::sharedHeap, 64 * kGiB},
                                           LargeCase{"file_64GiB", Kind::heapFile, 64 * kGiB},
                                           LargeCase{"private_1TiB", Kind::privateHeap, 1024 * kGiB},
                                           LargeCase{"shared_1TiB", Kind::sharedHeap, 1024 * kGiB},
                                           LargeCase{"file_1TiB", Kind::heapFile, 1024 * kGiB}),
                         [](const auto& info) { return std::string(info.param.what); });

vornish::options Classic() {
    vornish::options o;
    o.format = vornish::format::classic;
    return o;
}

// Past each format's largest region, every way of making a heap is refused before
// anything is made, and the text names the format's own limit.
TEST(LargeHeapLimits, EachFormatRefusesPastItsLargestRegion) {
    TestNamespace ns("lib-limits");
    TestDirectory dir("limits");
    const uint64_t pastClassic = 2 * kGiB + 4096, pastFast = 1024 * kGiB + 4096;
    const struct {
        const char* what;
        std::function<void()> make;
        const char* limit;
    } cases[] = {
        {"classic private", [&] { vornish::private_heap h(pastClassic, Classic()); }, "2 GiB"},
        {"classic shared", [&] { vornish::shared_heap::open_or_create("c", pastClassic, Classic()); }, "2 GiB"},
        {"classic file", [&] { vornish::shared_heap::open_or_create_file(dir.Path("c.heap"), pastClassic, Classic()); }, "2 GiB"},
        {"fast private", [&] { vornish::private_heap h(pastFast); }, "1 TiB"},
        {"fast shared", [&] { vornish::shared_heap::open_or_create("f", pastFast); }, "1 TiB"},
        {"fast file", [&] { vornish::shared_heap::open_or_create_file(dir.Path("f.heap"), pastFast); }, "1 TiB"},
    };
    for (const auto& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const vornish::error& e) {
            EXPECT_EQ(e.code(), vornish::errc::region_too_large) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.limit), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_TRUE(ns.Leftovers().empty()) << "nothing was made";
    EXPECT_FALSE(std::filesystem::exists(dir.Path("c.heap")));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("f.heap")));
}

}  // namespace
