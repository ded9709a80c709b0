// Stacks and messages in a heap region: layout, push and pop, deletion, damaged records.
#include <gtest/gtest.h>

#include "GroupFakes.h"

namespace vornish::core {

namespace {

// The heap keeps a BlockHeader kHeaderSize bytes before each payload, so stepping back from the
// payload finds the size recorded there. The argument must be the start of a payload; a pointer
// into its middle would read unrelated bytes.
uint32_t BlockSizeOf(const void* payload) {
    return reinterpret_cast<const BlockHeader*>(static_cast<const unsigned char*>(payload) - kHeaderSize)->size;
}

// One drawn number and what must follow from it. blockSize is the text size requested, drawn %
// 5000 + 100, before the heap rounds it: 678 gives 778, 5000 wraps to 100, and 2147483647 leaves
// 3647, hence 3747.
struct MessageCase {
    uint32_t pid;
    int drawn;
    int32_t blockSize;
    const char* text;
};

// GoogleTest finds this by argument lookup and uses it to show a failing parameter in readable
// form instead of as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << "pid " << c.pid << " drawn " << c.drawn; }

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, TextBlockSizeAndText) {
    const MessageCase& c = GetParam();
    CTestHeap heap;
    CFixedRandom random(c.drawn);
    CInfo* message = CInfo::Create(c.pid, random);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(TextBlockSize(c.drawn), c.blockSize);
    unsigned char* block = heap->OffsetToPtr(message->text);
    ASSERT_NE(block, nullptr);
    // The block is the next multiple of 8 strictly above the requested size: 778 + 8 = 786, masked
    // to 784; 100 becomes 104.
    EXPECT_EQ(BlockSizeOf(block), static_cast<uint32_t>((c.blockSize + 8) & ~7));
    EXPECT_EQ(message->Text(*heap.get()), U16(c.text));
    CHeapObject::Delete(message);
}

INSTANTIATE_TEST_SUITE_P(Drawn, MessageTest,
                         testing::Values(MessageCase{452, 678, 778, "pid=452, rand=678, len=778"},
                                         MessageCase{452, 0, 100, "pid=452, rand=0, len=100"},
                                         MessageCase{9, 5000, 100, "pid=9, rand=5000, len=100"},
                                         MessageCase{9, 4999, 5099, "pid=9, rand=4999, len=5099"},
                                         MessageCase{4194304, 2147483647, 3747,
                                                     "pid=4194304, rand=2147483647, len=3747"}),
                         [](const auto& info) {
                             // Test names must be unique and free of punctuation, so two cases may
                             // not share both pid and drawn number.
                             return "Pid" + std::to_string(info.param.pid) + "Drawn" + std::to_string(info.param.drawn);
                         });

TEST(HeapObject, CreationYieldsNullWhenTheHeapIsFull) {
    // Allocating the smallest pieces until null leaves no gap that a stack or message record could
    // use.
    CTestHeap heap(1);
    std::vector<void*> fill;
    while (void* p = heap->Alloc(8)) fill.push_back(p);
    CFixedRandom random(1);
    EXPECT_EQ(CStack::Create(), nullptr);
    EXPECT_EQ(CInfo::Create(1, random), nullptr);
    for (void* p : fill) heap->Free(p);
}

// A failed text allocation does not fail Create: the record survives with kNoOffset as its text,
// reads as empty, and can still be deleted.
TEST(HeapObject, MessageWithoutRoomForItsTextHasNoText) {
    CTestHeap heap(1);
    CFixedRandom random(4999);  // a block of 5099 bytes cannot be had in one page
    CInfo* message = CInfo::Create(1, random);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text, kNoOffset);
    EXPECT_EQ(message->Text(*heap.get()), u"");
    const int32_t before = heap.FreeBytes();
    CHeapObject::Delete(message);
    EXPECT_GT(heap.FreeBytes(), before);
}

TEST(Stack, NewStackIsEmptyAndTagged) {
    CTestHeap heap;
    CStack* s = CStack::Create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->classTag, kStackTag);
    EXPECT_EQ(s->processId, 0u);
    EXPECT_EQ(s->count, 0);
    // Offset 0 marks an unused place; it never resolves to a message.
    for (uint32_t item : s->items) EXPECT_EQ(item, 0u);
    CHeapObject::Delete(s);
}

TEST(Stack, PushPopOrderAndEmptyCases) {
    CTestHeap heap;
    CFixedRandom random(1);
    CStack* s = CStack::Create();
    EXPECT_EQ(s->Pop(), nullptr);
    EXPECT_EQ(s->count, 0);
    s->Push(nullptr);
    EXPECT_EQ(s->count, 0);
    CInfo* third = nullptr;
    // The assignment inside the argument leaves the last message pushed in third, which Pop must
    // return first.
    for (int i = 0; i < 3; ++i) s->Push(third = CInfo::Create(1, random));
    CInfo* popped = s->Pop();
    EXPECT_EQ(popped, third);
    EXPECT_EQ(s->count, 2);
    // A popped message belongs to the caller; deleting the stack frees only the two still on it.
    CHeapObject::Delete(popped);
    CHeapObject::Delete(s);
}

TEST(Stack, PushOntoAFullStackDeletesTheNewMessage) {
    CTestHeap heap;
    CFixedRandom random(2000);
    CStack* s = CStack::Create();
    for (int i = 0; i < 63; ++i) s->Push(CInfo::Create(1, random));
    // This fills the last of 64 places. Push ignores null, so the count also proves that no Create
    // failed for lack of room.
    s->Push(CInfo::Create(1, random));
    EXPECT_EQ(s->count, 64);
    const int32_t before = heap.FreeBytes();
    s->Push(CInfo::Create(1, random));
    EXPECT_EQ(s->count, 64);
    EXPECT_EQ(heap.FreeBytes(), before);  // both blocks of the new message went back
    CHeapObject::Delete(s);
}

TEST(Stack, DeletingAStackReturnsEveryBlock) {
    for (int messages : {0, 1, 64}) {
        CTestHeap heap;
        // Taken before the stack exists, so the final comparison covers its own block as well as
        // the message records and texts.
        const int32_t before = heap.FreeBytes();
        CFixedRandom random(1234);
        CStack* s = CStack::Create();
        for (int i = 0; i < messages; ++i) s->Push(CInfo::Create(1, random));
        EXPECT_TRUE(CHeapObject::Delete(s)) << messages;
        EXPECT_EQ(heap.FreeBytes(), before) << messages;
    }
}

TEST(HeapObject, UnknownTagDeletesNothing) {
    CTestHeap heap;
    CStack* s = CStack::Create();
    const uint32_t offset = heap->PtrToOffset(s);
    CHeapObject::Delete(s);  // clears the tag: the stale offset names nothing any more
    EXPECT_EQ(ResolveObject<CStack>(*heap.get(), offset), nullptr);
    void* raw = heap->Alloc(16);
    *static_cast<uint32_t*>(raw) = 0x12345678u;
    const int32_t before = heap.FreeBytes();
    // The tag is the first four bytes of an object. Delete refuses one it does not know and
    // returns false, so the block stays allocated and must be freed directly.
    EXPECT_FALSE(CHeapObject::Delete(static_cast<CHeapObject*>(raw)));
    EXPECT_EQ(heap.FreeBytes(), before);
    heap->Free(raw);
}

TEST(Stack, DamagedCountIsNeverUsedAsAnIndex) {
    // -1 would pass a check of the upper bound alone, 65 would pass a test for exactly 64, and the
    // last two are the extremes of int32_t.
    for (int32_t damaged : {-1, 65, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u)}) {
        CTestHeap heap;
        CFixedRandom random(1);
        CStack* s = CStack::Create();
        s->count = damaged;
        EXPECT_EQ(s->Pop(), nullptr);
        EXPECT_EQ(s->count, damaged);
        const int32_t before = heap.FreeBytes();
        // As with a full stack, the rejected message is deleted, so the free bytes do not change.
        s->Push(CInfo::Create(1, random));
        EXPECT_EQ(s->count, damaged);
        EXPECT_EQ(heap.FreeBytes(), before);
        EXPECT_TRUE(CHeapObject::Delete(s));
    }
}

TEST(Stack, EntriesThatDoNotResolveAreSkipped) {
    CTestHeap heap;
    CFixedRandom random(1);
    const int32_t before = heap.FreeBytes();
    CStack* s = CStack::Create();
    CInfo* good = CInfo::Create(1, random);
    const uint32_t beyond = heap->memory->size - 4;  // resolves, but no whole record fits
    // In order: zero, two small misaligned offsets, the first byte past the region, a place too
    // near its end, the no-object mark, and a misaligned place inside the stack itself.
    const uint32_t bad[] = {0, 5, 31, heap->memory->size, beyond, kNoOffset, heap->PtrToOffset(s) + 2};
    s->items[0] = heap->PtrToOffset(good);
    s->count = 1;
    for (uint32_t o : bad) s->items[s->count++] = o;
    // Seven bad entries lie above good. A Pop that searched on past a bad one would return good,
    // so every call must stop at null.
    for (size_t i = 0; i < std::size(bad); ++i) EXPECT_EQ(s->Pop(), nullptr) << i;
    s->Push(CInfo::Create(1, random));
    s->items[s->count++] = kNoOffset;
    CHeapObject::Delete(s);  // deletes the two messages, skips the rest
    EXPECT_EQ(heap.FreeBytes(), before);
}

}  // namespace

}  // namespace vornish::core
