// The statistics line.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/PrivateHeap.h"

namespace vornish::core {

namespace {

std::u16string Status(CHeap& heap) {
    char16_t buffer[64];
    return heap.GetStatusText(buffer);
}

TEST(HeapStatus, NewHeapAndOneAllocation) {
    PrivateHeap h(1);
    EXPECT_EQ(Status(*h.heap), u"T=4032,F=4032,L=1,P=1");
    void* p = h.heap->Alloc(100);
    EXPECT_EQ(Status(*h.heap), u"T=4032,F=3896,L=1,P=1");
    h.heap->Free(p);
    EXPECT_EQ(Status(*h.heap), u"T=4032,F=4032,L=1,P=1");
}

TEST(HeapStatus, EveryBlockAllocated) {
    PrivateHeap h(1);
    ASSERT_NE(h.heap->Alloc(3999), nullptr);
    EXPECT_EQ(Status(*h.heap), u"T=4032,F=0,L=0,P=0");
}

TEST(HeapStatus, CountsChainFollowers) {
    PrivateHeap h(3000);
    std::vector<void*> freed;
    for (int32_t n : {56, 56, 56, 100, 100}) {
        freed.push_back(h.heap->Alloc(n));
        h.heap->Alloc(8);  // guard
    }
    ASSERT_NE(h.heap->Alloc(h.FreeBytes() - 40), nullptr);  // the rest, whole
    for (void* p : freed) h.heap->Free(p);
    const std::u16string s = Status(*h.heap);
    EXPECT_NE(s.find(u",L=5,P=5"), std::u16string::npos) << std::string(s.begin(), s.end());
}

TEST(HeapStatus, LongLeftChainIsCountedWithoutDeepRecursion) {
    // An address tree that is one chain of left links through 400,000 made-up nodes;
    // a walker that recursed per node would run out of stack long before its end.
    PrivateHeap h(10000);
    constexpr uint32_t kNodes = 400000;
    uint32_t left = 0;
    for (uint32_t i = 0; i < kNodes; ++i) {
        const uint32_t block = 32 + 40 * i;
        h.SetWord(block + 12, block);
        h.SetWord(block + 16, 0);
        h.SetWord(block + 20, left);
        left = block + 12;
    }
    h.heap->header->addrRoot = left;
    h.heap->header->sizeRoot = 0;
    const std::u16string s = Status(*h.heap);
    EXPECT_NE(s.find(u",L=0,P=400000"), std::u16string::npos) << std::string(s.begin(), s.end());
}

}  // namespace

}  // namespace vornish::core
