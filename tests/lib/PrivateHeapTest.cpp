// The heap interface on private heaps: allocation, alignment, releases, figures, errors.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vornish/allocator.hpp"
#include "tests/support/ForkedChild.h"
#include "vornish/vornish.hpp"

namespace {

// Puts private heaps through allocation, release, address conversion, threads, bad sizes and
// moves. Most of these tests finish in this helper, which demands the state of an untouched heap:
// a single free block as large as the capacity. That is stronger than a zero used count, since it
// also proves that released neighbours were merged again. Callers must therefore release every
// block first. Failures come in two forms: allocate returns null, while a bad region size throws
// or fills an error_code.
void ExpectAllReleased(const vornish::heap& h) {
    const vornish::heap_stats s = h.stats();
    EXPECT_EQ(s.free_bytes, s.capacity);
    EXPECT_EQ(s.used_bytes, 0u);
    EXPECT_EQ(s.free_blocks, 1u);
    EXPECT_EQ(s.used_blocks, 0u);
    EXPECT_EQ(s.largest_free_block, s.capacity);
    EXPECT_TRUE(h.check().ok) << h.check().fault;
}

// The tests that hold for every format, and what each format's blocks may waste.
struct CFormatCase {
    const char* name;
    vornish::format format;
    // The most bytes a block of n bytes may have, and an aligned one.
    size_t (*mostBytes)(size_t n);
    size_t (*mostAlignedBytes)(size_t n, size_t alignment);
    size_t leastCallerMemory;
};
const CFormatCase kFormats[] = {
    {"Classic", vornish::format::classic, [](size_t n) { return n + 15; },
     [](size_t n, size_t) { return ((n + 7) & ~size_t{7}) + 39; }, 10000},
    // Classes of 16 bytes up to 512, then eight per doubling; aligned blocks from the
    // class of the next power of two.
    {"Fast", vornish::format::fast, [](size_t n) { return n < 16 ? 16 : n + n / 8 + 15; },
     [](size_t n, size_t alignment) { return 2 * std::max(n, alignment) + 16; }, 5 << 20},
};

class PrivateHeapFormats : public ::testing::TestWithParam<CFormatCase> {
protected:
    vornish::options Options() const {
        vornish::options o;
        o.format = GetParam().format;
        return o;
    }
};

INSTANTIATE_TEST_SUITE_P(Formats, PrivateHeapFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PrivateHeapFormats, AllocateWritesAndReleasesBlocks) {
    vornish::private_heap h(1 << 20, Options());
    ASSERT_TRUE(h);
    EXPECT_GE(h.region_size(), 1u << 20);
    std::vector<std::pair<unsigned char*, size_t>> blocks;
    for (size_t n : {0, 1, 7, 8, 9, 100, 4096, 65536}) {
        auto* p = static_cast<unsigned char*>(h.allocate(n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
        EXPECT_GE(h.usable_size(p), n);
        EXPECT_LE(h.usable_size(p), GetParam().mostBytes(n)) << "a block wastes at most its rounding";
        std::memset(p, 0xA5, h.usable_size(p));
        blocks.emplace_back(p, n);
    }
    const vornish::heap_stats s = h.stats();
    EXPECT_EQ(s.used_blocks, blocks.size());
    EXPECT_EQ(s.free_bytes + s.used_bytes, s.capacity);
    EXPECT_TRUE(h.check().ok) << h.check().fault;
    for (auto& [p, n] : blocks) h.deallocate(p);
    ExpectAllReleased(h);
}

TEST_P(PrivateHeapFormats, FullHeapGivesNull) {
    vornish::private_heap h(4096, Options());
    std::vector<void*> blocks;
    while (void* p = h.allocate(100)) blocks.push_back(p);
    EXPECT_GT(blocks.size(), 10u);
    EXPECT_EQ(h.allocate(h.stats().capacity), nullptr);
    for (void* p : blocks) h.deallocate(p);
    ExpectAllReleased(h);
}

TEST_P(PrivateHeapFormats, AlignedBlocksForEveryPowerOfTwoUpToThePage) {
    vornish::private_heap h(4 << 20, Options());
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<void*> blocks;
    for (size_t alignment = 1; alignment <= page; alignment *= 2) {
        for (size_t n : {1, 24, 1000}) {
            void* p = h.allocate(n, alignment);
            ASSERT_NE(p, nullptr) << alignment << " " << n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
            EXPECT_GE(h.usable_size(p), n);
            // The spare bytes were given back: an aligned block is no larger than it must be.
            EXPECT_LE(h.usable_size(p), GetParam().mostAlignedBytes(n, alignment)) << alignment << " " << n;
            std::memset(p, 0x5A, n);
            blocks.push_back(p);
        }
        EXPECT_TRUE(h.check().ok) << alignment << ": " << h.check().fault;
    }
    for (size_t bad : {size_t{3}, size_t{24}, page * 2}) EXPECT_EQ(h.allocate(8, bad), nullptr) << bad;
    for (void* p : blocks) h.deallocate(p);
    ExpectAllReleased(h);
}

// Every kind of invalid release is refused and counted, through the cache as well:
// outside the region, inside a block, a second release.
class PrivateHeapReleases : public ::testing::TestWithParam<bool> {};

TEST_P(PrivateHeapReleases, InvalidAndDoubleReleasesAreIgnoredAndCounted) {
    vornish::options opts;
    opts.cached = GetParam();
    vornish::private_heap h(1 << 16, opts);
    auto* p = static_cast<unsigned char*>(h.allocate(64));
    auto* q = static_cast<unsigned char*>(h.allocate(64));
    int outside = 0;
    h.deallocate(nullptr);
    EXPECT_EQ(h.stats().rejected_releases, 0u) << "null is no release";
    h.deallocate(&outside);
    EXPECT_EQ(h.stats().rejected_releases, 1u) << "a pointer outside the region";
    h.deallocate(p + 8);     // inside a block
    h.deallocate(p);
    h.deallocate(p);         // a second release
    EXPECT_EQ(h.stats().rejected_releases, 3u);
    EXPECT_TRUE(h.check().ok) << h.check().fault;
    h.deallocate(q);
    ExpectAllReleased(h);
}

INSTANTIATE_TEST_SUITE_P(Heap, PrivateHeapReleases, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Uncached"; });

// An allocator finds its heap by the region's base however many heaps are open.
TEST(PrivateHeap, AllocatorsFindTheirHeapBeyondTheFirst256) {
    std::vector<vornish::private_heap> heaps;
    for (int i = 0; i < 300; ++i) heaps.emplace_back(1 << 14);
    for (size_t i = 0; i < heaps.size(); ++i) {
        vornish::allocator<int> a(heaps[i]);
        vornish::allocator<int>::pointer n;
        ASSERT_NO_THROW(n = a.allocate(1)) << "heap " << i;
        EXPECT_TRUE(heaps[i].contains(n.get())) << "heap " << i;
        a.deallocate(n, 1);
    }
    heaps.erase(heaps.begin(), heaps.begin() + 200);  // slots given back and taken again
    for (int i = 0; i < 200; ++i) heaps.emplace_back(1 << 14);
    vornish::allocator<int> last(heaps.back());
    EXPECT_NO_THROW(last.deallocate(last.allocate(2), 2));
}

TEST(PrivateHeap, OffsetsAndPointersConvert) {
    vornish::private_heap h(1 << 16);
    void* p = h.allocate(40);
    const uint64_t o = h.offset_of(p);
    EXPECT_GE(o, 64u);
    EXPECT_EQ(h.pointer_at(o), p);
    EXPECT_TRUE(h.contains(p));
    int outside = 0;
    EXPECT_EQ(h.offset_of(nullptr), 0u);
    EXPECT_EQ(h.offset_of(&outside), vornish::no_offset);
    EXPECT_FALSE(h.contains(&outside));
    for (uint64_t bad : {uint64_t{0}, uint64_t{31}, uint64_t{h.region_size()}, uint64_t{UINT32_MAX}, vornish::no_offset})
        EXPECT_EQ(h.pointer_at(bad), nullptr) << bad;
}

TEST_P(PrivateHeapFormats, OverCallerMemoryAtAnyStart) {
    std::vector<unsigned char> memory(GetParam().leastCallerMemory);
    vornish::private_heap h(memory.data() + 3, memory.size() - 3, Options());  // not 8-aligned
    void* p = h.allocate(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_GE(static_cast<unsigned char*>(p), memory.data() + 3);
    EXPECT_LE(static_cast<unsigned char*>(p) + 100, memory.data() + memory.size());
    h.deallocate(p);
    ExpectAllReleased(h);
}

TEST_P(PrivateHeapFormats, WithoutALockForOneThreadAndWithOneForMany) {
    vornish::options single = Options();
    single.thread_safe = false;
    vornish::private_heap alone(1 << 16, single);
    alone.deallocate(alone.allocate(10));
    ExpectAllReleased(alone);

    vornish::private_heap shared(8 << 20, Options());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared, t] {
            std::vector<void*> mine;
            for (int i = 0; i < 2000; ++i) {
                mine.push_back(shared.allocate(16 + (i * 7 + t) % 200));
                if (i % 3 == 0) {
                    shared.deallocate(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine) shared.deallocate(p);
        });
    for (auto& t : threads) t.join();
    ExpectAllReleased(shared);
}

vornish::options Classic() {
    vornish::options o;
    o.format = vornish::format::classic;
    return o;
}

TEST(PrivateHeap, BadSizesAreClearErrors) {
    unsigned char small[64];
    const struct {
        const char* what;
        std::function<void()> make;
        vornish::errc expected;
    } cases[] = {
        {"zero bytes", [] { vornish::private_heap h(0); }, vornish::errc::invalid_size},
        {"classic over 2 GiB", [] { vornish::private_heap h((size_t{1} << 31) + 1, Classic()); }, vornish::errc::region_too_large},
        {"fast over 1 TiB", [] { vornish::private_heap h((size_t{1} << 40) + 1); }, vornish::errc::region_too_large},
        {"caller memory below the fast format's least", [&] {
             std::vector<unsigned char> memory(1 << 19);
             vornish::private_heap h(memory.data(), memory.size());
         }, vornish::errc::invalid_size},
        {"absurd", [] { vornish::private_heap h(~size_t{0}); }, vornish::errc::region_too_large},
        {"caller memory too small", [&] { vornish::private_heap h(small, sizeof small); }, vornish::errc::invalid_size},
        {"no caller memory", [] { vornish::private_heap h(nullptr, 4096); }, vornish::errc::invalid_size},
    };
    for (const auto& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const vornish::error& e) {
            EXPECT_EQ(e.code(), c.expected) << c.what << ": " << e.what();
        }
    }
    std::error_code ec;
    vornish::private_heap none = vornish::private_heap::create(0, ec);
    EXPECT_FALSE(none);
    EXPECT_EQ(ec, vornish::errc::invalid_size);
    EXPECT_EQ(none.allocate(8), nullptr);  // a handle without a heap does nothing
    none.deallocate(nullptr);
    vornish::private_heap some = vornish::private_heap::create(4096, ec);
    EXPECT_TRUE(some);
    EXPECT_FALSE(ec);
}

TEST_P(PrivateHeapFormats, MovedHandleKeepsTheHeap) {
    vornish::private_heap a(1 << 16, Options());
    void* p = a.allocate(10);
    vornish::private_heap b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT: the moved-from state is part of the interface
    ASSERT_TRUE(b);
    EXPECT_TRUE(b.contains(p));
    b.deallocate(p);
    a = std::move(b);
    ExpectAllReleased(a);
}

}  // namespace

// A forked child works in its own copy of a private heap, where its parent's threads
// still own their slabs: the child takes them over as a dead user's, so that the free
// blocks in them serve it rather than staying lost in its copy.
TEST(PrivateFastHeap, AForkedChildAllocatesFromItsParentsSlabs) {
    vornish::options o;
    o.format = vornish::format::fast;
    vornish::private_heap heap(8 << 20, o);
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(heap.allocate(64));
    for (size_t i = 0; i < blocks.size(); i += 2) heap.deallocate(blocks[i]);
    const auto unitOf = [&](const void* p) { return heap.offset_of(p) >> 16; };
    ForkedChild child([&] {
        void* p = heap.allocate(64);
        const int status = !p ? 1 : unitOf(p) != unitOf(blocks[0]) ? 2 : !heap.check().ok ? 3 : 0;
        heap.deallocate(p);
        return heap.stats().rejected_releases != 0 ? 4 : status;
    });
    EXPECT_EQ(child.Wait(), 0) << "1: no block; 2: a block outside the parent's slab; 3: check failed; 4: a refused release";
    void* p = heap.allocate(64);
    EXPECT_EQ(p, blocks[0]) << "the parent keeps its slab";
    heap.deallocate(p);
    for (size_t i = 1; i < blocks.size(); i += 2) heap.deallocate(blocks[i]);
    EXPECT_TRUE(heap.check().ok);
}

// Each process that opens a fast heap reserves a sparse copy of its slabs' shapes (8
// bytes per 64 KiB of region). When the system refuses that reservation the open must
// fail as out of memory, not hand out a heap whose releases read through null.
TEST(PrivateFastHeap, AnOpenWithoutRoomForItsShapeCopiesFailsAsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator aborts rather than fail under an address-space limit";
#else
    constexpr size_t kRegion = size_t{4} << 30;  // its copies take 512 KiB of address space
    void* memory = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    vornish::options o;
    o.format = vornish::format::fast;
    ForkedChild child([&] {
        rlimit old{};
        if (::getrlimit(RLIMIT_AS, &old) != 0) return 10;
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        if (!(statm >> pages)) return 11;
        rlimit tight = old;
        tight.rlim_cur = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (256 << 10);
        if (::setrlimit(RLIMIT_AS, &tight) != 0) return 12;
        std::error_code ec;
        auto refused = vornish::private_heap::create(memory, kRegion, o, ec);
        if (refused || ec != std::errc::not_enough_memory) return 1;
        if (::setrlimit(RLIMIT_AS, &old) != 0) return 13;
        auto opened = vornish::private_heap::create(memory, kRegion, o, ec);
        if (!opened || ec) return 2;
        void* p = opened.allocate(64);
        opened.deallocate(p);
        return p && opened.stats().rejected_releases == 0 ? 0 : 3;
    });
    EXPECT_EQ(child.Wait(), 0) << "1: the tight open did not fail as out of memory; 2: the open failed with room; 3: no block";
    ::munmap(memory, kRegion);
#endif
}
