// The inspector's reading of a region copy: block map, slots, and damaged regions.
#include <gtest/gtest.h>

#include "inspect/RegionSnapshot.h"
#include "tests/group/GroupFakes.h"

namespace vornish::core {

namespace {

std::unique_ptr<CRegionSnapshot> Snapshot(CTestHeap& heap) { return CRegionSnapshot::Copy(heap->memory->base, heap->memory->size); }

TEST(RegionSnapshot, BlockMapAndSlotsOfARunningGroup) {
    CTestHeap heap;
    CFixedRandom random(678);
    CStack* s = CStack::Create();
    s->processId = 452;
    heap->header->slots[1] = heap->PtrToOffset(s);
    for (int i = 0; i < 5; ++i) s->Push(CInfo::Create(452, random));
    auto snapshot = Snapshot(heap);
    ASSERT_NE(snapshot, nullptr);

    const BlockMap map = snapshot->Blocks();
    EXPECT_TRUE(map.fault.empty()) << map.fault;
    EXPECT_EQ(map.usedBlocks, 11u);  // the stack, five messages, five texts
    EXPECT_EQ(map.freeBlocks, 1u);
    EXPECT_EQ(map.freeBytes, static_cast<uint64_t>(heap.FreeBytes()));
    EXPECT_EQ(map.largestFree, static_cast<uint32_t>(heap.FreeBytes()));
    EXPECT_EQ(map.fragmentation, 0.0);
    EXPECT_EQ(map.freeBytes + map.usedBytes + 32 * (map.freeBlocks + map.usedBlocks), heap->memory->size - 32u);

    const SlotSummary one = snapshot->Slot(1);
    EXPECT_TRUE(one.hasStack);
    EXPECT_EQ(one.processId, 452u);
    EXPECT_EQ(one.count, 5);
    ASSERT_EQ(one.top.size(), 3u);
    EXPECT_EQ(one.top[0], u"pid=452, rand=678, len=778");
    EXPECT_FALSE(snapshot->Slot(0).hasStack);

    CHeapObject::Delete(s);
}

TEST(RegionSnapshot, DamagedRegionIsReportedNotFollowed) {
    CTestHeap heap;
    CFixedRandom random(1);
    CStack* s = CStack::Create();
    heap->header->slots[0] = heap->PtrToOffset(s);
    s->Push(CInfo::Create(1, random));
    auto snapshot = Snapshot(heap);
    ASSERT_NE(snapshot, nullptr);
    auto* copy = const_cast<HeapHeader*>(&snapshot->Header());
    auto* base = reinterpret_cast<unsigned char*>(copy);

    // A stack whose count and entries are garbage, and a slot outside the region.
    auto* stack = reinterpret_cast<CStack*>(base + heap->header->slots[0]);
    stack->count = 1000;
    copy->slots[1] = 0xFFFFFFF0u;
    EXPECT_TRUE(snapshot->Slot(0).top.empty());
    EXPECT_EQ(snapshot->Slot(0).count, 1000);
    EXPECT_FALSE(snapshot->Slot(1).hasStack);

    // A block size that runs past the end, and an address tree that loops.
    auto* first = reinterpret_cast<BlockHeader*>(base + kHeaderSize);
    const uint32_t size = first->size;
    first->size = 0xFFFFFF00u;
    EXPECT_FALSE(snapshot->Blocks().fault.empty());
    first->size = size;
    EXPECT_TRUE(snapshot->Blocks().fault.empty());
    const uint32_t root = copy->addrRoot;
    reinterpret_cast<TreeNode*>(base + root)->left = root;
    EXPECT_FALSE(snapshot->Blocks().fault.empty());

    CHeapObject::Delete(s);
}

}  // namespace

}  // namespace vornish::core
