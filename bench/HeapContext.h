// The heap of one mode with everything its set-up made, released together.
#pragma once

#include <cstdint>
#include <string>

#include "setup/HeapSetup.h"

namespace vornish::core::bench {

class CHeapContext {
public:
    // Sets up the heap of `mode` over a region of `pages` pages; a shared one under
    // `names`, trusting its header as the program does.
    CHeapContext(CHeapMode mode, int32_t pages, const CHeapNames& names = {});
    CHeapContext(const CHeapContext&) = delete;
    CHeapContext& operator=(const CHeapContext&) = delete;

    // The heap, or null with the cause in Failure().
    CHeap* Heap() const { return setup.Heap(); }
    const std::string& Failure() const { return setup.Failure(); }
    // True when this process made (and formatted) the region, always for a private one.
    bool Created() const { return setup.Created(); }

private:
    CHeapSetup setup;
};

// Empty when the heap reads exactly as freshly formatted (one free block over the
// whole region, counters and both trees to match, and a clean Check), otherwise
// the first difference.
std::string FormattedStateFault(const CHeap& heap);

}  // namespace vornish::core::bench
