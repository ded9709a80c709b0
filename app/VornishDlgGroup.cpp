// CVornishDlg's part in the instance group. Until the group is built, an instance
// takes slot 0 alone: it titles its window, is placed and has no exchange to run.
#include "app/VornishDlg.h"

void CVornishDlg::JoinGroup() {
    instanceIndex = 0;
    SetTitle(u"Vornish: Instance# 0");
    ArmTimer(kPlacementTimer, 100);
}

void CVornishDlg::ExchangeTick() {}

void CVornishDlg::LeaveGroup() {}
