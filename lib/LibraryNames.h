// The named objects of a library heap: "R-<name>" for the region, "K-<name>" for its
// lock, names that the demonstration's objects never have.
#pragma once

#include <string>

#include "setup/HeapSetup.h"

namespace vornish::core {

inline CHeapNames LibraryHeapNames(const std::string& name) {
    return CHeapNames{u"K-" + std::u16string(name.begin(), name.end()), "R-" + name};
}

}  // namespace vornish::core
