// Joining, the exchange tick and leaving, against a fake view and a scripted system.
#include <gtest/gtest.h>

#include <cstring>

#include "GroupFakes.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// A heap with the four stacks of a running group, and one member's view of it.
class GroupTest : public testing::Test {
protected:
    // Slot i gets an empty stack held by process 100 + i. Create is given no heap; storing the
    // stack's offset relies on CTestHeap having made itself the current heap.
    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            CStack* s = CStack::Create();
            s->processId = 100 + i;
            heap->header->slots[i] = heap->PtrToOffset(s);
        }
    }

    // A member that holds slot `index`, with slot locks, as JoinGroup leaves it.
    std::unique_ptr<CGroupMember> Member(int index) {
        // The process id must match the one SetUp wrote into the slot, since LeaveGroup gives back
        // only a slot that still carries the member's own id. Skipping JoinGroup keeps its timer,
        // title and copies out of the fakes' records.
        system.pid = 100 + index;
        auto m = std::make_unique<CGroupMember>(heap.get(), view, system);
        m->instanceIndex = index;
        m->claimed = true;
        for (CLock*& l : m->slotLocks) l = new CThreadLock;
        return m;
    }

    CStack* Stack(int i) { return ResolveObject<CStack>(*heap.get(), heap->header->slots[i]); }

    // Draws from `fill`, not from `system`, so that neither the count of draws nor the scripted
    // numbers are used up by the preparation.
    void Fill(int slot, int messages) {
        for (int k = 0; k < messages; ++k) Stack(slot)->Push(CInfo::Create(Stack(slot)->processId, fill));
    }
    // Needs at least one message on the stack. Tests call it before the tick, as a pop takes the
    // message away.
    std::u16string TopText(int slot) {
        CStack* s = Stack(slot);
        return ResolveObject<CInfo>(*heap.get(), s->items[s->count - 1])->Text(*heap.get());
    }

    CTestHeap heap;
    CFakeView view;
    CFakeSystem system;
    CFixedRandom fill{42};
};

// One tick of member 1 with startCount messages on its own stack; `stored` is by how much the
// count must rise.
struct OwnStackCase {
    int32_t startCount;
    int32_t stored;
    int draws;  // numbers drawn in the tick: one per message made, one for the period
};

void PrintTo(const OwnStackCase& c, std::ostream* os) { *os << "own stack with " << c.startCount; }

class OwnStackTest : public GroupTest, public testing::WithParamInterface<OwnStackCase> {};

TEST_P(OwnStackTest, ThreePushesUnlessFull) {
    const OwnStackCase& c = GetParam();
    auto member = Member(1);
    Fill(1, c.startCount);
    const int32_t before = heap.FreeBytes();
    member->ExchangeTick();
    EXPECT_EQ(Stack(1)->count, c.startCount + c.stored);
    EXPECT_EQ(system.draws, c.draws);
    // With a full stack no message is made at all, and since the other stacks are empty the heap
    // keeps its free bytes.
    if (c.stored == 0) {
        EXPECT_EQ(heap.FreeBytes(), before);
    }
}

// A stack holds 64 messages. From 62 or 63 all three messages are still made, which costs three
// draws plus one for the period, but only two or one fit. From 64 the tick draws for the period
// alone.
INSTANTIATE_TEST_SUITE_P(Counts, OwnStackTest,
                         testing::Values(OwnStackCase{0, 3, 4}, OwnStackCase{62, 2, 4}, OwnStackCase{63, 1, 4},
                                         OwnStackCase{64, 0, 1}),
                         [](const auto& info) { return "OwnStackWith" + std::to_string(info.param.startCount); });

TEST_F(GroupTest, MessagesCarryTheOwnStacksProcessId) {
    auto member = Member(2);
    // Three numbers serve the three messages; the period is drawn after them and gets the fake's
    // fallback of 7. The expected length is the number plus 100: 678 gives 778.
    system.numbers = {678, 678, 678};
    member->ExchangeTick();
    EXPECT_EQ(TopText(2), u"pid=102, rand=678, len=778");
}

TEST_F(GroupTest, PopsGoIntoTheNextDisplayControl) {
    auto member = Member(1);
    // Only stack 2 has messages. Its text lands in 1002, the first display control, because
    // controls are filled in the order of successful pops and not by slot number. One message is
    // taken per tick, and controls without a pop keep their old text.
    Fill(2, 2);
    const std::u16string top2 = TopText(2);
    view.texts[1003] = u"old 1003";
    view.texts[1005] = u"old 1005";
    member->ExchangeTick();
    EXPECT_EQ(view.texts[1002], top2);
    EXPECT_EQ(view.texts[1003], u"old 1003");
    EXPECT_EQ(view.texts[1005], u"old 1005");
    EXPECT_EQ(Stack(2)->count, 1);
}

TEST_F(GroupTest, InstanceThreeShowsTheTopsOfStacksZeroToTwo) {
    auto member = Member(3);
    // The texts are saved before the tick removes them. Stack i starts with i + 1 messages, so one
    // pop from each leaves i; the display controls are 1002, 1003 and 1005, with 1004 left out.
    std::u16string tops[3];
    for (int i = 0; i < 3; ++i) {
        Fill(i, i + 1);
        tops[i] = TopText(i);
    }
    member->ExchangeTick();
    EXPECT_EQ(view.texts[1002], tops[0]);
    EXPECT_EQ(view.texts[1003], tops[1]);
    EXPECT_EQ(view.texts[1005], tops[2]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Stack(i)->count, i);
}

TEST_F(GroupTest, MessageWithoutTextIsShownEmpty) {
    auto member = Member(1);
    CInfo* message = CInfo::Create(1, fill);
    // The text block is released before its offset is dropped, or it would stay allocated with
    // nothing pointing to it.
    heap->Free(heap->OffsetToPtr(message->text));
    message->text = kNoOffset;
    Stack(0)->Push(message);
    view.texts[1002] = u"old";
    member->ExchangeTick();
    // The message still counts as popped, so the control is cleared and does not keep the previous
    // text.
    EXPECT_EQ(view.texts[1002], u"");
    EXPECT_EQ(Stack(0)->count, 0);
}

TEST_F(GroupTest, StatusLineFreeBytesAndThePeriod) {
    // The period is the drawn number modulo 500 plus 100, thus 100 to 599 ms: 499 gives 599, 500
    // wraps to 100, 1234 gives 334 and the largest int gives 247.
    for (int drawn : {0, 499, 500, 1234, 2147483647}) {
        auto member = Member(1);
        Fill(1, 64);  // no messages made, so the period is the only number drawn
        view.timers.clear();
        system.numbers = {drawn};
        member->ExchangeTick();
        char16_t expected[300];
        EXPECT_EQ(view.texts[1000], heap->GetStatusText(expected));
        EXPECT_EQ(view.texts[1001], U16(std::to_string(heap.FreeBytes())));
        ASSERT_EQ(view.timers.size(), 1u);
        EXPECT_EQ(view.timers[0].first, 1002);
        EXPECT_EQ(view.timers[0].second, static_cast<uint32_t>(drawn % 500 + 100));
        EXPECT_FALSE(view.exitEnabled.has_value());  // members never touch Exit
    }
}

TEST_F(GroupTest, DamagedSlotsAreSkipped) {
    auto member = Member(1);
    Fill(1, 5);
    CStack* s2 = Stack(2);
    // Far above the 64 messages a stack can hold, so its items must not be read.
    s2->count = 1000;
    heap->header->slots[0] = heap->memory->size - 8;  // resolves, but no stack fits
    heap->header->slots[3] = kNoOffset;
    member->ExchangeTick();
    // The member's own stack is intact and gets its three messages, 5 + 3, while the three damaged
    // slots yield no pop and no display text.
    EXPECT_EQ(Stack(1)->count, 8);
    EXPECT_EQ(s2->count, 1000);
    EXPECT_TRUE(view.texts.count(1002) == 0);
    heap->header->slots[0] = 0;
}

TEST_F(GroupTest, AStackWhoseSlotLockCouldNotBeMadeIsLeftAlone) {
    for (int i = 0; i < 3; ++i) Fill(i, 2);
    system.pid = 103;
    system.alive = {100, 101, 102};
    system.failingLocks = {u"heal_l_0", u"heal_l_2"};
    // Frees slot 3, so that JoinGroup takes it while the other three holders are alive.
    Stack(3)->processId = 0;
    CGroupMember member(heap.get(), view, system);
    member.JoinGroup();
    ASSERT_EQ(member.instanceIndex, 3);
    EXPECT_EQ(member.slotLocks[0], nullptr);
    EXPECT_EQ(member.slotLocks[2], nullptr);
    member.ExchangeTick();
    // Without a lock, stacks 0 and 2 keep both messages. Stack 1 loses one to the pop, and the
    // member's own stack 3 goes from empty to three.
    EXPECT_EQ(Stack(0)->count, 2);
    EXPECT_EQ(Stack(1)->count, 1);
    EXPECT_EQ(Stack(2)->count, 2);
    EXPECT_EQ(Stack(3)->count, 3);
    member.LeaveGroup();  // the slot is given back all the same
    EXPECT_EQ(Stack(3)->processId, 0u);
}

TEST(GroupSystem, ASlotLockThatLocksNothingIsNotHandedOut) {
    TestNamespace ns("group-slot-lock");
    // This is the real system, not the fake. For a name with spaces it returns null, the same
    // value that makes the exchange tick leave a stack alone.
    CGroupSystem system;
    const std::unique_ptr<CLock> made(system.MakeSlotLock(u"heal_l_0"));
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(system.MakeSlotLock(u"heal l 0"), nullptr);  // no valid object name
}

TEST_F(GroupTest, InstanceZeroFreesDeadMembersBehindALiveOne) {
    auto member = Member(0);
    system.alive = {101};  // slot 1 alive, slot 2 and 3 gone
    member->ExchangeTick();
    // One live member is enough to keep Exit disabled.
    EXPECT_EQ(view.exitEnabled, false);
    EXPECT_EQ(Stack(1)->processId, 101u);
    EXPECT_EQ(Stack(2)->processId, 0u);
    EXPECT_EQ(Stack(3)->processId, 0u);
    // The search goes on past the live member in slot 1, otherwise the dead ones in slots 2 and 3
    // would keep their slots. Instance 0 does not ask about itself.
    EXPECT_EQ(system.asked, (std::vector<uint32_t>{101, 102, 103}));
}

// A new instance among the stacks of a running group (pids 100 to 103) of which some
// members are gone: it takes the lowest slot whose holder is gone, keeps every stack
// with its messages and, as instance 0, starts copies for slot 0 and the free slots.
struct HealCase {
    // Process ids still running. An index of 4 means that no slot was found, and only index 0
    // starts copies.
    std::set<uint32_t> alive;
    int32_t index;
    int copies;
};

void PrintTo(const HealCase& c, std::ostream* os) {
    *os << "alive:";
    for (uint32_t p : c.alive) *os << " " << p;
}

class HealTest : public GroupTest, public testing::WithParamInterface<HealCase> {};

TEST_P(HealTest, ANewInstanceTakesTheLowestSlotOfAGoneHolder) {
    const HealCase& c = GetParam();
    for (int i = 0; i < 4; ++i) Fill(i, i + 1);
    const HeapHeader before = *heap->header;
    system.pid = 200;
    system.alive = c.alive;
    CGroupMember next(heap.get(), view, system);
    next.JoinGroup();
    EXPECT_EQ(next.instanceIndex, c.index);
    EXPECT_EQ(system.copies, c.copies);
    // The offsets are unchanged, so the existing stacks were taken over and not made anew.
    EXPECT_TRUE(std::equal(std::begin(before.slots), std::end(before.slots), heap->header->slots));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Stack(i)->count, i + 1) << "stack " << i;
        // Only the claimed slot changes hands. Other gone holders keep their ids here: with 101
        // and 103 alive, slot 2 still says 102 after the join, although a copy was started for it.
        // Clearing such ids is left to the tick of instance 0.
        EXPECT_EQ(Stack(i)->processId, i == c.index ? 200u : 100u + i) << "stack " << i;
    }
    if (c.index == 4) EXPECT_EQ(view.closes, 1);
    else EXPECT_EQ(view.title, U16("Vornish: Instance# " + std::to_string(c.index)));
}

// With 101 and 103 alive, slots 0 and 2 are open: the newcomer takes 0 and starts two copies. With
// 100 and 102 alive, it takes slot 1 and starts none, although slot 3 is open too. With all four
// alive it gets 4 and closes.
INSTANTIATE_TEST_SUITE_P(Gone, HealTest,
                         testing::Values(HealCase{{101, 102, 103}, 0, 1}, HealCase{{101, 103}, 0, 2},
                                         HealCase{{}, 0, 4}, HealCase{{100, 101, 103}, 2, 0},
                                         HealCase{{100, 102}, 1, 0}, HealCase{{100, 101, 102, 103}, 4, 0}));

// A holder that ended and whose process id the system gave to a later vornish process:
// the process table finds that process alive and running the program, so only the
// process that got the id can tell that the holder is gone.
struct ReusedIdCase {
    const char* name;
    int32_t index;  // the member that has the id of slot `reusedSlot`'s dead holder
    int reusedSlot;
    std::set<uint32_t> othersAlive;  // besides the one with the reused id, which always runs
    int32_t claimed;  // for a newcomer (index 4): the slot it takes
};

void PrintTo(const ReusedIdCase& c, std::ostream* os) { *os << c.name; }

class ReusedIdTest : public GroupTest, public testing::WithParamInterface<ReusedIdCase> {};

TEST_P(ReusedIdTest, TheHolderWithThatIdCountsAsGone) {
    const ReusedIdCase& c = GetParam();
    const uint32_t reused = 100 + c.reusedSlot;
    system.alive = c.othersAlive;
    system.alive.insert(reused);
    if (c.index == CGroupMember::kNoSlot) {
        system.pid = reused;
        CGroupMember next(heap.get(), view, system);
        next.JoinGroup();
        ASSERT_EQ(next.instanceIndex, c.claimed);
        EXPECT_EQ(Stack(c.claimed)->processId, reused);
        return;
    }
    auto member = Member(c.index);
    system.pid = reused;  // as JoinGroup left it, but with the dead holder's id
    Stack(c.index)->processId = reused;
    member->ExchangeTick();
    EXPECT_EQ(Stack(c.reusedSlot)->processId, 0u) << "instance 0 frees the dead holder's slot";
    EXPECT_EQ(view.exitEnabled, c.othersAlive.empty());
    member->LeaveGroup();
    if (c.othersAlive.empty()) {
        EXPECT_EQ(heap->header->slots[1], 0u) << "alone, it deletes the stacks";
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, ReusedIdTest,
                         testing::Values(ReusedIdCase{"NewcomerHasInstanceZerosId", CGroupMember::kNoSlot, 0, {101, 102, 103}, 0},
                                         ReusedIdCase{"NewcomerHasAMembersId", CGroupMember::kNoSlot, 2, {100, 101, 103}, 2},
                                         ReusedIdCase{"InstanceZeroHasAMembersId", 0, 2, {}, 0},
                                         ReusedIdCase{"InstanceZeroHasAMembersIdBesideALiveOne", 0, 3, {101}, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GroupTest, AClaimStandsWhenTheGoneHoldersSlotIsFreedMeanwhile) {
    system.pid = 200;
    system.alive = {100, 101, 103};
    // Changes the slot between the question about process 102 and the claim. The claim must accept
    // a slot that now reads 0 as well as one that still reads 102.
    system.whileAsking = [&](uint32_t asked) {
        if (asked == 102) Stack(2)->processId = 0;  // instance 0 frees it in its own tick
    };
    CGroupMember next(heap.get(), view, system);
    next.JoinGroup();
    EXPECT_EQ(next.instanceIndex, 2);
    EXPECT_EQ(Stack(2)->processId, 200u);
}

TEST_F(GroupTest, InstanceZeroFreesTheSlotsOfGoneMembers) {
    auto member = Member(0);
    Stack(2)->processId = 0;  // a free slot is not asked about
    member->ExchangeTick();
    // No process is alive, so all other slots end up free and Exit is enabled in the same tick.
    EXPECT_EQ(view.exitEnabled, true);
    for (int j = 1; j < 4; ++j) EXPECT_EQ(Stack(j)->processId, 0u);
    EXPECT_EQ(Stack(0)->processId, 100u);
    EXPECT_EQ(system.asked, (std::vector<uint32_t>{101, 103}));
}

TEST_F(GroupTest, MemberLeavingGivesItsSlotBack) {
    Fill(2, 3);
    {
        auto member = Member(2);
        // Leaving clears only the process id; the messages stay for the next holder. The inner
        // scope also destroys the member before the checks, so its destructor is covered as well.
        member->LeaveGroup();
    }
    EXPECT_EQ(Stack(2)->processId, 0u);
    EXPECT_EQ(Stack(2)->count, 3);
}

TEST_F(GroupTest, MemberWhoseSlotWasTakenOverLeavesTheNewClaim) {
    auto member = Member(2);
    Stack(2)->processId = 300;  // instance 0 freed the slot as a dead member's, a newcomer claimed it
    // The slot now names 300 and not the member's 102. Writing 0 here without comparing would take
    // the slot from its new holder.
    member->LeaveGroup();
    EXPECT_EQ(Stack(2)->processId, 300u);
}

TEST_F(GroupTest, InstanceZeroAloneDeletesEveryStack) {
    for (int i = 0; i < 4; ++i) Fill(i, 10);
    auto member = Member(0);
    member->LeaveGroup();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(heap->header->slots[i], 0u);
    // All bytes after the 64-byte header are free again, which shows that the 40 messages went
    // together with their stacks.
    EXPECT_EQ(heap.FreeBytes(), static_cast<int32_t>(heap->memory->size - 64));
}

TEST_F(GroupTest, InstanceZeroCancelledWhileMembersLiveKeepsTheStacks) {
    Fill(1, 5);
    uint32_t slots[4];
    // Saved to show later that the next instance finds the same stacks at the same offsets.
    std::copy(std::begin(heap->header->slots), std::end(heap->header->slots), slots);
    Stack(2)->processId = 0;
    Stack(3)->processId = 0;
    system.alive = {101};
    Member(0)->LeaveGroup();
    // Instance 0 gives up only its own slot, because process 101 still uses the shared stacks.
    EXPECT_EQ(Stack(0)->processId, 0u);
    EXPECT_EQ(Stack(1)->processId, 101u);
    EXPECT_EQ(Stack(1)->count, 5);

    // The next instance takes slot 0, keeps the stacks and starts copies for free slots only.
    system.pid = 200;
    CGroupMember next(heap.get(), view, system);
    next.JoinGroup();
    EXPECT_EQ(next.instanceIndex, 0);
    EXPECT_TRUE(std::equal(std::begin(slots), std::end(slots), heap->header->slots));
    EXPECT_EQ(Stack(0)->processId, 200u);
    EXPECT_EQ(Stack(1)->processId, 101u);
    EXPECT_EQ(Stack(1)->count, 5);
    EXPECT_EQ(system.copies, 3);  // slots 0, 2 and 3
}

TEST(JoinGroup, FirstInstanceMakesTheStacksAndStartsFourCopies) {
    CTestHeap heap;
    CFakeView view;
    CFakeSystem system(452);
    CGroupMember first(heap.get(), view, system);
    first.JoinGroup();
    EXPECT_EQ(first.instanceIndex, 0);
    EXPECT_EQ(view.title, u"Vornish: Instance# 0");
    for (int i = 0; i < 4; ++i) {
        CStack* s = first.SlotStack(i);
        ASSERT_NE(s, nullptr) << i;
        // The stacks of slots 1 to 3 are made with process id 0, which marks them free for the
        // copies to claim.
        EXPECT_EQ(s->processId, i == 0 ? 452u : 0u);
        EXPECT_NE(first.slotLocks[i], nullptr);
    }
    EXPECT_EQ(system.lockNames, (std::vector<std::u16string>{u"heal_l_0", u"heal_l_1", u"heal_l_2", u"heal_l_3"}));
    // Together with the first instance that makes five for four slots, so one of them finds no
    // slot and closes.
    EXPECT_EQ(system.copies, 4);
    // Joining arms timer 1000 with a fixed 100 ms; timer 1002 with its drawn period comes only
    // from the exchange tick.
    EXPECT_EQ(view.timers, (std::vector<std::pair<int, uint32_t>>{{1000, 100}}));
    EXPECT_EQ(view.closes, 0);
}

TEST(JoinGroup, LaterInstancesTakeTheLowestFreeSlotAndTheFifthCloses) {
    CTestHeap heap;
    CFakeView views[5];
    CFakeSystem systems[5] = {CFakeSystem(10), CFakeSystem(11), CFakeSystem(12), CFakeSystem(13), CFakeSystem(14)};
    // All five count as alive, so no slot can be taken as that of a gone holder.
    for (CFakeSystem& s : systems) s.alive = {10, 11, 12, 13, 14};
    std::vector<std::unique_ptr<CGroupMember>> members;
    for (int k = 0; k < 5; ++k) {
        members.push_back(std::make_unique<CGroupMember>(heap.get(), views[k], systems[k]));
        if (k == 4) {
            // The header is compared byte for byte, because an instance that finds no slot must
            // not change it.
            const HeapHeader before = *heap->header;
            members[k]->JoinGroup();
            EXPECT_EQ(std::memcmp(&before, heap->header, sizeof before), 0);
        } else {
            members[k]->JoinGroup();
        }
        EXPECT_EQ(members[k]->instanceIndex, k);
        EXPECT_EQ(systems[k].copies, k == 0 ? 4 : 0);
    }
    for (int k = 1; k < 4; ++k) EXPECT_EQ(members[0]->SlotStack(k)->processId, 10u + k);
    EXPECT_EQ(views[4].closes, 1);
    EXPECT_TRUE(views[4].timers.empty());
    EXPECT_TRUE(views[4].title.empty());
    // The fifth instance makes no slot locks either, so its LeaveGroup has to work without them.
    EXPECT_EQ(members[4]->slotLocks[0], nullptr);

    // Member 2 leaves with messages on its stack; the next instance takes slot 2 with them.
    members[2]->SlotStack(2)->Push(CInfo::Create(12, systems[2]));
    members[2]->LeaveGroup();
    CFakeView lateView;
    CFakeSystem late(20);
    late.alive = {10, 11, 13};
    CGroupMember later(heap.get(), lateView, late);
    later.JoinGroup();
    EXPECT_EQ(later.instanceIndex, 2);
    EXPECT_EQ(lateView.title, u"Vornish: Instance# 2");
    EXPECT_EQ(later.SlotStack(2)->processId, 20u);
    EXPECT_EQ(later.SlotStack(2)->count, 1);
    EXPECT_EQ(late.copies, 0);
    members[4]->LeaveGroup();  // found no slot: leaves the region as it was
    EXPECT_EQ(later.SlotStack(2)->processId, 20u);
}

}  // namespace

}  // namespace vornish::core
