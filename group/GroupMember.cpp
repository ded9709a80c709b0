// CGroupMember: slot claim and group start, the exchange tick, and leaving the group.
#include "group/GroupMember.h"

#include <atomic>
#include <string>

#include "group/Info.h"
#include "group/Stack.h"
#include "group/WideText.h"

namespace vornish::core {

namespace {

// processId is written by other processes without a common lock (a member giving its
// slot back, instance 0 freeing a dead member's slot), so it is read and written whole.
uint32_t LoadProcessId(CStack* s) { return std::atomic_ref<uint32_t>(s->processId).load(std::memory_order_relaxed); }
void StoreProcessId(CStack* s, uint32_t pid) { std::atomic_ref<uint32_t>(s->processId).store(pid, std::memory_order_relaxed); }
// Frees the slot of `pid` only if it still holds that pid: meanwhile the member may
// have given it back and a new instance claimed it.
void FreeSlotOf(CStack* s, uint32_t pid) {
    std::atomic_ref<uint32_t>(s->processId).compare_exchange_strong(pid, 0, std::memory_order_relaxed);
}
// Takes a slot that held `seen` (0 or a process that is gone). Claims are serialised by
// the heap's lock, and the writers outside it (a member giving its slot back, instance
// 0 freeing a dead member's) write only 0, so when the exchange fails the slot has
// become free meanwhile and is taken from 0.
void ClaimSlot(CStack* s, uint32_t seen, uint32_t self) {
    std::atomic_ref<uint32_t> pid(s->processId);
    if (!pid.compare_exchange_strong(seen, self, std::memory_order_relaxed)) pid.store(self, std::memory_order_relaxed);
}

}  // namespace

CGroupMember::~CGroupMember() {
    for (CLock*& lock : slotLocks) {
        delete lock;
        lock = nullptr;
    }
}

CStack* CGroupMember::SlotStack(int i) const { return ResolveObject<CStack>(*currentHeap, currentHeap->header->slots[i]); }

void CGroupMember::JoinGroup() {
    {
        CLocker heapLock(currentHeap->lock);
        uint32_t holder = 0;  // the pid the claimed slot held: 0, or a process that is gone
        for (instanceIndex = 0; instanceIndex < kSlots; ++instanceIndex) {
            if (SlotFree(instanceIndex, holder)) break;
        }
        const uint32_t self = system.CurrentProcessId();
        claimed = instanceIndex < kSlots;
        if (claimed) {
            view.SetTitle(FormatWide(textBuffer, std::size(textBuffer), "Vornish: Instance# %d", instanceIndex));
            if (CStack* own = SlotStack(instanceIndex)) ClaimSlot(own, holder, self);
            for (int j = 0; j < kSlots; ++j) {
                slotLocks[j] = system.MakeSlotLock(FormatWide(textBuffer, std::size(textBuffer), "heal_l_%d", j));
            }
        }
        if (instanceIndex == 0) {
            // Stacks that are already there belong to members that outlived an earlier
            // instance 0, or to members that are gone: they are kept with their
            // messages, and copies are started only for the slots that are free (slot
            // 0 among them, as in a new region).
            for (int i = 0; i < kSlots; ++i) {
                CStack* s = SlotStack(i);
                uint32_t ignored = 0;
                const bool slotFree = i == 0 || SlotFree(i, ignored);
                if (!s) {
                    s = CStack::Create();
                    if (s && i == 0) StoreProcessId(s, self);
                    currentHeap->header->slots[i] = currentHeap->PtrToOffset(s);
                }
                if (slotFree) system.StartCopyOfSelf();
            }
        }
    }
    if (instanceIndex != kNoSlot) view.ArmTimer(res::kPlacementTimer, 100);
    else view.PostClose();
}

void CGroupMember::ExchangeTick() {
    int shown = 0;
    for (int i = 0; i < kSlots; ++i) {
        CStack* s = SlotStack(i);
        if (!s || !slotLocks[i]) continue;  // without its slot lock a stack is left alone
        CLocker slotLock(slotLocks[i]);
        if (i == instanceIndex) {
            const int32_t live = s->LiveCount();
            if (live < 0 || live == CStack::kCapacity) continue;
            for (int k = 0; k < 3; ++k) s->Push(CInfo::Create(LoadProcessId(s), system));
        } else if (CInfo* message = s->Pop()) {
            view.SetControlText(res::kMessageLines[shown++], message->Text(*currentHeap).c_str());
            CHeapObject::Delete(message);
        }
    }
    view.SetControlText(res::kStatusText, currentHeap->GetStatusText(textBuffer));
    const int32_t freeBytes = std::atomic_ref<int32_t>(currentHeap->header->freeBytes).load(std::memory_order_relaxed);
    view.SetControlText(res::kFreeText, FormatWide(textBuffer, std::size(textBuffer), "%d", freeBytes));
    view.ArmTimer(res::kExchangeTimer, static_cast<uint32_t>(system.Rand() % 500 + 100));
    if (instanceIndex == 0) CheckMembers();
}

bool CGroupMember::SlotFree(int i, uint32_t& holder) {
    CStack* s = SlotStack(i);
    holder = s ? LoadProcessId(s) : 0;
    return !s || holder == 0 || !MemberAlive(holder);
}

// The system keeps one process's id for as long as it lives, so a slot that is not this
// process's own and holds its id belonged to a process that ended before this one
// started. The process table cannot tell that: it finds this very process alive and
// running the program, which kept such a newcomer out of its predecessor's slot and
// made instance 0 keep it, and the group went on without the slot's member.
bool CGroupMember::MemberAlive(uint32_t pid) { return pid != system.CurrentProcessId() && system.IsProcessAlive(pid); }

// Every member is looked at, also behind a live one, so that a dead member's slot is
// freed in the first tick that sees it gone.
void CGroupMember::CheckMembers() {
    system.ReapEndedCopies();
    bool alone = true;
    for (int j = 1; j < kSlots; ++j) {
        CStack* s = SlotStack(j);
        if (!s) continue;
        const uint32_t pid = LoadProcessId(s);
        if (pid == 0) continue;
        if (MemberAlive(pid)) alone = false;
        else FreeSlotOf(s, pid);
    }
    view.EnableExit(alone);
}

bool CGroupMember::AnotherMemberAlive() {
    for (int j = 0; j < kSlots; ++j) {
        if (j == instanceIndex) continue;
        CStack* s = SlotStack(j);
        const uint32_t pid = s ? LoadProcessId(s) : 0;
        if (pid != 0 && MemberAlive(pid)) return true;
    }
    return false;
}

void CGroupMember::LeaveGroup() {
    if (!claimed) return;
    if (instanceIndex == 0) {
        // Under the heap's lock no instance can claim a slot while the decision is taken.
        CLocker heapLock(currentHeap->lock);
        if (!AnotherMemberAlive()) {
            for (int i = 0; i < kSlots; ++i) {
                if (CStack* s = SlotStack(i)) CHeapObject::Delete(s);
                currentHeap->header->slots[i] = 0;
            }
            return;
        }
    }
    // Only while the slot still holds this process: instance 0 may have taken it for a
    // dead member's and given it to a newcomer, whose claim must stand.
    if (CStack* own = SlotStack(instanceIndex)) FreeSlotOf(own, system.CurrentProcessId());
}

}  // namespace vornish::core
