// The classic heap through the format interface: how the registry tells a classic
// region from others, what the set-up refuses, and that the interface's releases,
// figures and walk say what the heap's own words say.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "heap/ClassicHeap.h"
#include "setup/FormatRegistry.h"
#include "setup/HeapSetup.h"
#include "tests/support/PrivateHeap.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

constexpr uint64_t kForeignMagic = 0x00000001F0F0F0F1ull;  // odd, top bit of the low word set

TEST(FormatRegistry, TellsAClassicRegionByItsInvariants) {
    PrivateHeap h(4);
    const CFormatEntry* found = RecogniseFormat(h.memory.base, h.memory.size);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->format, CRegionFormat::classic);
    EXPECT_EQ(found, FindFormat(CRegionFormat::classic));
    void* p = h->Alloc(100);
    EXPECT_EQ(RecogniseFormat(h.memory.base, h.memory.size), found) << "allocations keep the invariants";
    h->Free(p);
}

struct ForeignCase {
    const char* what;
    void (*spoil)(CMemory& region);
};

class FormatRegistryForeign : public testing::TestWithParam<ForeignCase> {};

TEST_P(FormatRegistryForeign, ClaimsNothingThatIsNoClassicHeap) {
    PrivateHeap h(4);
    GetParam().spoil(h.memory);
    EXPECT_EQ(RecogniseFormat(h.memory.base, h.memory.size), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, FormatRegistryForeign,
    testing::Values(
        ForeignCase{"Zeroes", [](CMemory& m) { std::memset(m.base, 0, m.size); }},
        ForeignCase{"AnotherFormatsMagic", [](CMemory& m) { std::memcpy(m.base, &kForeignMagic, sizeof kForeignMagic); }},
        ForeignCase{"CountersApart", [](CMemory& m) { reinterpret_cast<HeapHeader*>(m.base)->usedBytes += 8; }},
        ForeignCase{"RootPastTheEnd", [](CMemory& m) { reinterpret_cast<HeapHeader*>(m.base)->addrRoot = m.size; }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(FormatRegistry, NoClassicFirstWordIsAFormatMagic) {
    for (uint32_t root : {0u, 32u, 40u, 0x7FFFFFF8u}) EXPECT_FALSE(IsFormatMagic(root)) << root;
    EXPECT_TRUE(IsFormatMagic(kForeignMagic));
    for (const CFormatEntry* entry : Formats()) EXPECT_NE(entry->claims, nullptr) << entry->name;
    EXPECT_EQ(Formats().back()->format, CRegionFormat::classic) << "the format without a tag is asked last";
}

// A shared region that holds no classic heap is refused by the library's set-up
// without a byte of it written; the program's set-up trusts the header as it always did.
TEST(HeapSetupFormats, ARegionOfNoKnownFormatIsRefusedUntouched) {
    TestNamespace ns("seam-foreign");
    const CHeapNames names{u"foreign-lock", "foreign-region"};
    CHeapSetup first(CHeapMode::shared, 4, names);
    ASSERT_NE(first.RegionHeap(), nullptr) << first.Failure();
    CMemory& region = *first.Memory();
    std::memcpy(region.base, &kForeignMagic, sizeof kForeignMagic);
    const std::vector<unsigned char> before(region.base, region.base + region.size);
    {
        const CHeapSetup second(CHeapMode::shared, 4, names);
        EXPECT_EQ(second.RegionHeap(), nullptr);
        EXPECT_EQ(second.Fault(), CSetupFault::unknownFormat) << second.Failure();
    }
    EXPECT_EQ(std::memcmp(region.base, before.data(), before.size()), 0) << "the refused region was not written";
    CHeapChoice trusting;
    trusting.trustHeader = true;
    const CHeapSetup program(CHeapMode::shared, 4, names, CSharedOpening{}, trusting);
    EXPECT_NE(program.Heap(), nullptr) << "the program attaches as before";
}

TEST(HeapSetupFormats, ASecondOpenerAttachesToAClassicHeapThroughTheRegistry) {
    TestNamespace ns("seam-attach");
    const CHeapNames names{u"attach-lock", "attach-region"};
    CHeapSetup first(CHeapMode::shared, 4, names);
    ASSERT_NE(first.RegionHeap(), nullptr) << first.Failure();
    void* kept = first.RegionHeap()->Allocate(100);
    ASSERT_NE(kept, nullptr);
    const CHeapSetup second(CHeapMode::shared, 4, names);
    ASSERT_NE(second.RegionHeap(), nullptr) << second.Failure();
    EXPECT_FALSE(second.Created());
    EXPECT_EQ(second.RegionHeap()->Format(), CRegionFormat::classic);
    EXPECT_EQ(second.Heap()->header->usedBytes, first.Heap()->header->usedBytes);
    EXPECT_TRUE(first.RegionHeap()->Release(kept));
}

// What the interface answers against the heap's own words.
class ClassicInterface : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        CHeapChoice choice;
        choice.cacheBytes = GetParam() ? 1 << 16 : 0;
        setup = std::make_unique<CHeapSetup>(CHeapMode::threadLocked, 16, CHeapNames{}, CSharedOpening{}, choice);
        ASSERT_NE(setup->RegionHeap(), nullptr) << setup->Failure();
        heap = setup->RegionHeap();
    }
    CHeapFigures Figures() {
        CHeapFigures f;
        EXPECT_TRUE(heap->Figures(f, std::chrono::milliseconds::max()));
        return f;
    }
    std::unique_ptr<CHeapSetup> setup;
    CRegionHeap* heap = nullptr;
};

TEST_P(ClassicInterface, ReleasesSayWhetherTheyWereTakenAndRefusalsAreCounted) {
    auto* p = static_cast<unsigned char*>(heap->Allocate(40));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(heap->UsableSize(p), 40u);
    int outside = 0;
    EXPECT_TRUE(heap->Release(nullptr));
    EXPECT_FALSE(heap->Release(&outside));
    EXPECT_FALSE(heap->Release(p + 8));
    EXPECT_TRUE(heap->Release(p));
    EXPECT_FALSE(heap->Release(p));
    EXPECT_EQ(Figures().rejectedReleases, 3u);
}

TEST_P(ClassicInterface, FiguresAreTheHeapsWordsAndTheWalkTilesTheRegion) {
    std::vector<void*> blocks;
    for (size_t n : {8, 100, 1000, 5000, 24}) blocks.push_back(heap->Allocate(n));
    heap->Release(blocks[1]);
    heap->Release(blocks[3]);
    const CHeapFigures f = Figures();  // gives the caches back first
    const HeapHeader& h = *setup->Heap()->header;
    EXPECT_EQ(f.capacity, heap->Size() - 64);
    EXPECT_EQ(f.freeBytes, static_cast<uint64_t>(h.freeBytes));
    EXPECT_EQ(f.usedBytes, static_cast<uint64_t>(h.usedBytes));
    EXPECT_EQ(f.freeBytes + f.usedBytes, f.capacity);

    uint64_t next = 0, freeBlocks = 0, usedBlocks = 0, largest = 0;
    const CWalkEnd end = heap->Walk([&](const CHeapArea& a) {
        EXPECT_EQ(a.offset, next) << "areas follow each other without gaps";
        EXPECT_EQ(a.blockSize, 0u) << "a classic area is one block";
        next = a.offset + a.bytes;
        if (a.kind == CAreaKind::free) ++freeBlocks, largest = std::max(largest, a.bytes - kHeaderSize);
        if (a.kind == CAreaKind::used) ++usedBlocks;
        return true;
    });
    EXPECT_TRUE(end.fault.empty()) << end.fault;
    EXPECT_EQ(next, heap->Size());
    EXPECT_EQ(freeBlocks, f.freeBlocks);
    EXPECT_EQ(usedBlocks, f.usedBlocks);
    EXPECT_EQ(largest, f.largestFreeBlock);
    CHeapCheck check;
    ASSERT_TRUE(heap->Check(check, std::chrono::milliseconds::max()));
    EXPECT_TRUE(check.ok) << check.fault;
    for (void* p : blocks) heap->Release(p);
}

TEST_P(ClassicInterface, RootWordsAreTheSlotWords) {
    EXPECT_EQ(heap->Root(0), 0u);
    heap->SetRoot(2, 4096);
    EXPECT_EQ(setup->Heap()->header->slots[2], 4096u);
    EXPECT_EQ(heap->Root(2), 4096u);
    heap->SetRoot(2, 0);
}

INSTANTIATE_TEST_SUITE_P(Heap, ClassicInterface, testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Uncached"; });

}  // namespace

}  // namespace vornish::core
