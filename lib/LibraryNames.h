// The named objects of a library heap: "R-<name>" for the region, "K-<name>" for its
// lock, names that the demonstration's objects never have.
#pragma once

#include <string>

#include "heap/HeapSetup.h"

inline CHeapNames LibraryHeapNames(const std::string& name, const std::string& objectNamespace) {
    CHeapNames names;
    names.lock = u"K-" + std::u16string(name.begin(), name.end());
    names.region = "R-" + name;
    names.objectNamespace = objectNamespace;
    return names;
}
