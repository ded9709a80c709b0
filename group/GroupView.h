// What the group needs from the window of its instance: the dialog implements it.
#pragma once

#include <cstdint>

namespace vornish::core {

class CGroupView {
public:
    virtual ~CGroupView() = default;
    virtual void SetControlText(int id, const char16_t* text) = 0;
    virtual void EnableExit(bool enable) = 0;
    virtual void SetTitle(const char16_t* title) = 0;
    virtual void ArmTimer(int id, uint32_t milliseconds) = 0;  // one-shot
    virtual void PostClose() = 0;                              // end the dialog, as a close request does
};

}  // namespace vornish::core
