// CAppGroupSystem: the group's system, with copies started on this process's display.
#pragma once

#include <string>
#include <vector>

#include "group/GroupSystem.h"

namespace vornish::core {

class CAppGroupSystem : public CGroupSystem {
public:
    // Starts the copy with Qt's own options of this process (toolkitOptions), so that
    // it runs on the same platform and display.
    bool StartCopyOfSelf() override;

    std::vector<std::string> toolkitOptions;  // the options Qt took out of this process's command line
};

}  // namespace vornish::core
