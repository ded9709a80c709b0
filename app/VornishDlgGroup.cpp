// CVornishDlg's part in the instance group: the group logic lives in CGroupMember.
#include "app/VornishDlg.h"

#include "proc/CopyOfSelf.h"

namespace vornish::core {

bool CAppGroupSystem::StartCopyOfSelf() { return proc::StartCopyOfSelf(toolkitOptions); }

void CVornishDlg::JoinGroup() {
    group = std::make_unique<CGroupMember>(currentHeap, *this, groupSystem);
    group->JoinGroup();
    instanceIndex = group->instanceIndex;
}

void CVornishDlg::ExchangeTick() {
    if (group) group->ExchangeTick();
}

void CVornishDlg::LeaveGroup() {
    if (!group) return;
    group->LeaveGroup();
    group.reset();  // closes this process's slot locks
}

}  // namespace vornish::core
