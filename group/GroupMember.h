// CGroupMember: one instance's part in the group: joining a slot, the exchange tick, leaving.
//
// Lock order: a slot lock first, the heap's lock second; never two slot locks at once
// and never a slot lock while the heap's lock is held.
#pragma once

#include <cstdint>

#include "group/GroupSystem.h"
#include "group/GroupView.h"
#include "heap/Heap.h"
#include "res/DialogIds.h"

namespace vornish::core {

class CStack;

class CGroupMember {
public:
    static constexpr int kSlots = 4;
    static constexpr int kNoSlot = 4;            // instanceIndex when every slot was taken

    CGroupMember(CHeap* heap, CGroupView& view, CGroupSystem& system) : currentHeap(heap), view(view), system(system) {}
    CGroupMember(const CGroupMember&) = delete;
    CGroupMember& operator=(const CGroupMember&) = delete;
    ~CGroupMember();  // deletes the slot locks

    // Claims the lowest free slot under the heap's lock: one without a stack, with
    // processId 0, or held by a process that is gone. Instance 0 also makes the
    // missing stacks and starts copies. Arms the placement timer, or closes the view
    // when no slot was free.
    void JoinGroup();
    // Pushes onto the own stack, pops one message from each other stack, shows the heap's
    // state and re-arms the exchange timer; instance 0 also frees the slots of every
    // dead member.
    void ExchangeTick();
    // Gives the slot back while it still holds this process; instance 0 deletes the
    // stacks when no other member is alive.
    void LeaveGroup();

    // The stack of slot i, or null when the slot does not name one.
    CStack* SlotStack(int i) const;

    CHeap* currentHeap;
    int32_t instanceIndex = 0;
    bool claimed = false;  // JoinGroup took a slot; LeaveGroup gives it back
    // Null where the lock could not be made: that slot's stack is then never touched.
    CLock* slotLocks[kSlots] = {};
    char16_t textBuffer[300] = {};

private:
    bool AnotherMemberAlive();  // the heap's lock held
    // Whether the process `pid`, found in a slot other than the one this process claimed,
    // is a live member: this process's own id there is a dead holder's, given again.
    bool MemberAlive(uint32_t pid);
    // Whether slot i is free to claim; `holder` gets the pid it holds (0 when none).
    bool SlotFree(int i, uint32_t& holder);
    void CheckMembers();

    CGroupView& view;
    CGroupSystem& system;
};

}  // namespace vornish::core
