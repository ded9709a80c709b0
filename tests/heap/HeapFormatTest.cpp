// The format of a new heap and the conversions between region offsets and pointers.
#include <gtest/gtest.h>

#include "setup/ProgramHeapContext.h"
#include "tests/support/PrivateHeap.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

TEST(HeapFormat, HeaderAndFirstBlockWords) {
    for (int32_t pages : {3000, 10000}) {
        SCOPED_TRACE(pages);
        PrivateHeap h(pages);
        const uint32_t s = h.Size();
        ASSERT_EQ(s, static_cast<uint32_t>(pages) * 4096u);
        // The size root is the block's offset 32, the address root its second node at 32 + 12 =
        // 44. The free bytes are the region less two 32-byte headers: 12288000 - 64 = 12287936 for
        // 3000 pages.
        EXPECT_EQ(h.Words(0, 8), (std::vector<uint32_t>{32, 44, s - 64, 0, 0, 0, 0, 0}));
        EXPECT_EQ(h.Words(32, 8), (std::vector<uint32_t>{s - 64, 0, 0, 32, 0, 0, 0, 0}));
    }
}

TEST(HeapFormat, FormatOverwritesWhateverTheRegionHeld) {
    CVirtualMemory memory;
    memory.Create(1);
    std::memset(memory.base, 0xA5, memory.size);
    CHeap heap(&memory, nullptr, true, nullptr);
    PrivateHeap fresh(1);
    // The region header and the first block's header fill bytes 0 to 63, so byte 64 is the first
    // one of payload and must keep its old value.
    EXPECT_EQ(std::memcmp(memory.base, fresh.memory.base, 64), 0);
    EXPECT_EQ(memory.base[64], 0xA5) << "the format writes the two headers and nothing else";
}

TEST(HeapFormat, AttachReadsAndWritesNothing) {
    PrivateHeap h(1);
    std::vector<uint32_t> before = h.Words(0, 16);
    // The third argument decides: true formats the region, false takes it as it is. Formatting
    // here would wipe a heap that is already in use.
    CHeap attached(&h.memory, nullptr, false, nullptr);
    EXPECT_EQ(h.Words(0, 16), before);
}

// Offsets below 32 fall in the region header and give null, so offset 0 can serve as an empty
// link. The upper bound is exclusive.
TEST(HeapFormat, OffsetToPtrAtBoundaries) {
    PrivateHeap h(3000);
    unsigned char* base = h.memory.base;
    const struct { uint32_t offset; unsigned char* expected; } cases[] = {
        {0, nullptr}, {31, nullptr}, {32, base + 32}, {h.Size() - 1, base + h.Size() - 1},
        {h.Size(), nullptr}, {0xFFFFFFFFu, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(h.heap->OffsetToPtr(c.offset), c.expected) << c.offset;
}

// Unlike OffsetToPtr, this direction accepts the region header: base + 31 gives 31, which does not
// convert back to a pointer.
TEST(HeapFormat, PtrToOffsetAtBoundaries) {
    PrivateHeap h(3000);
    unsigned char* base = h.memory.base;
    const struct { const void* p; uint32_t expected; } cases[] = {
        {base, 0}, {base + 31, 31}, {base + h.Size() - 1, h.Size() - 1},
        {nullptr, kNoOffset}, {base + h.Size(), kNoOffset}, {base - 1, kNoOffset},
    };
    for (const auto& c : cases) EXPECT_EQ(h.heap->PtrToOffset(c.p), c.expected) << c.p;
}

TEST(HeapFormat, SetupModeZeroLocksNothing) {
    auto context = std::make_unique<CHeapTest>();
    CHeap* heap = context->Setup(0, false);
    ASSERT_NE(heap, nullptr);
    // Setup publishes the heap in g_pHeap and Release clears it again.
    EXPECT_EQ(g_pHeap, heap);
    EXPECT_EQ(context->lock, nullptr);
    EXPECT_EQ(heap->lock, nullptr);
    EXPECT_EQ(heap->memory->size, 3000u * 4096u);
    context->Release();
    EXPECT_EQ(g_pHeap, nullptr);
}

// freeBytes is a signed word: one page more than 2 GiB would start it negative.
TEST(HeapFormat, SetupRefusesRegionsLargerThanTheFormat) {
    TestNamespace ns("format-limit");
    for (int mode : {0, 1, 2}) {
        auto context = std::make_unique<CHeapTest>();
        EXPECT_EQ(context->SetupWithPages(mode, 524289), nullptr) << mode;
        EXPECT_NE(context->failure.find("more than the heap format can hold"), std::string::npos) << context->failure;
        // The refusal comes with no memory object left in the context, and Release must still be
        // callable after it.
        EXPECT_EQ(context->memory, nullptr) << mode;
        EXPECT_EQ(g_pHeap, nullptr);
        context->Release();
    }
    EXPECT_TRUE(ns.Leftovers().empty());
    auto context = std::make_unique<CHeapTest>();
    CHeap* largest = context->SetupWithPages(0, 524288);
    ASSERT_NE(largest, nullptr) << context->failure;
    // 524288 pages are 2147483648 bytes; less the 64 bytes of headers that is 2147483584, which
    // just fits a signed word.
    EXPECT_EQ(largest->header->freeBytes, INT32_MAX - 63);
    EXPECT_NE(largest->Alloc(1000), nullptr);
    context->Release();
}

}  // namespace

}  // namespace vornish::core
