// Damaged regions that once sent the heap's own walks outside the region or round
// in circles: each case corrupts a small heap in one way, then the status line,
// allocations and releases must return, and stay inside the region (ASan run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "heap/Heap.h"
#include "tests/fuzz/FuzzRegion.h"

namespace vornish::core {

void FuzzFault(const char* what, const char* detail) {
    ADD_FAILURE() << what << " " << detail;
    std::abort();
}

namespace {

constexpr uint32_t kRegion = 4096;

struct Damage {
    const char* name;
    std::function<void(HeapHeader&, BlockHeader* firstFree)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedRegion : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRegion, OperationsEndAndStayInsideTheRegion) {
    CFuzzRegion region(kRegion);
    CHeap heap(&region, nullptr, true, nullptr);
    std::vector<void*> live;
    for (int i = 0; i < 12; ++i) live.push_back(heap.Alloc(24 + 8 * i));
    for (int i = 0; i < 12; i += 3) heap.Free(live[i]);  // a few free blocks in both trees
    auto* firstFree = reinterpret_cast<BlockHeader*>(region.base + heap.header->sizeRoot);
    GetParam().apply(*heap.header, firstFree);

    EXPECT_FALSE(heap.Check().ok);
    char16_t text[64];
    heap.GetStatusText(text);
    for (int i = 0; i < 8; ++i) {
        auto* p = static_cast<unsigned char*>(heap.Alloc(16 + 40 * i));
        if (p) {
            EXPECT_GE(region.Contains(p, 17 + 40 * i), 64) << "allocation reaches outside the region";
        }
    }
    for (int i = 1; i < 12; i += 3) heap.Free(live[i]);
}

const Damage kDamages[] = {
    {"SizeNodeIsItsOwnLeftChild", [](HeapHeader& h, BlockHeader* b) { b->sizeLeft = h.sizeRoot; b->sizeRight = h.sizeRoot; }},
    {"AddressNodeIsItsOwnChild", [](HeapHeader& h, BlockHeader* b) { b->addrLeft = h.addrRoot; b->addrRight = h.addrRoot; }},
    {"LinkToTheRegionsLastWord", [](HeapHeader&, BlockHeader* b) { b->sizeLeft = b->sizeRight = b->addrLeft = b->addrRight = kRegion - 4; }},
    {"MisalignedLinks", [](HeapHeader&, BlockHeader* b) { b->sizeLeft = b->sizeRight = b->addrLeft = b->addrRight = 45; }},
    {"ChainThatLoops", [](HeapHeader& h, BlockHeader* b) { b->nextSameSize = h.sizeRoot; }},
    {"RootsNearTheEnd", [](HeapHeader& h, BlockHeader*) { h.sizeRoot = kRegion - 8; h.addrRoot = kRegion - 12; }},
    {"FreeBlockLargerThanTheRegion", [](HeapHeader& h, BlockHeader* b) { b->size = 0xFFFFFFF8u; h.freeBytes = 0x7FFFFFF0; }},
    {"CountersAtTheirLimits", [](HeapHeader& h, BlockHeader*) { h.freeBytes = 0x7FFFFFFF; h.usedBytes = 0x7FFFFFFF; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedRegion, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The block that an allocation takes whole is a chain follower whose prevSameSize
// names the block 24 bytes below it, so unlinking it writes its nextSameSize
// (0x80000000) over its own size word. The counters must change by the size that
// the allocation checked; the rewritten word once made it negate INT32_MIN.
TEST(DamagedRegionAlloc, CountsTheSizeThatItCheckedBeforeTheRemovals) {
    CFuzzRegion region(256);
    std::memset(region.base, 0, 256);
    auto* header = reinterpret_cast<HeapHeader*>(region.base);
    header->sizeRoot = 64;
    header->freeBytes = 1000;
    const CBlockView b(reinterpret_cast<uint32_t*>(region.base + 64));
    b.Size() = 104;
    b.SelfOffset() = 64;
    b.NextSameSize() = 0x80000000u;
    b.PrevSameSize() = 40;
    CHeap heap(&region, nullptr, false, nullptr);
    void* p = heap.Alloc(96);  // rounded to 104: the block goes whole
    ASSERT_NE(p, nullptr);
    EXPECT_GE(region.Contains(p, 97), 64);
    EXPECT_EQ(header->freeBytes, 1000 - 104);
    EXPECT_EQ(header->usedBytes, 104);
}

}  // namespace

}  // namespace vornish::core
