// The controller's own set-up of the shared heap in the current object namespace,
// released when it goes out of scope, also on a failed assertion: its teardown is
// exercised like that of every other user of the heap.
#pragma once

#include <string>

#include "setup/ProgramHeapContext.h"

namespace vornish::core {

class CControllerHeap {
public:
    CControllerHeap() : heap(context.Setup(2, false)) {}
    ~CControllerHeap() { context.Release(); }
    CControllerHeap(const CControllerHeap&) = delete;
    CControllerHeap& operator=(const CControllerHeap&) = delete;

    const std::string& Failure() const { return context.failure; }

private:
    CHeapTest context;

public:
    CHeap* const heap;  // null when the set-up failed (see Failure)
};

}  // namespace vornish::core
