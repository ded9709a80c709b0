// The heap of one mode with everything its set-up made, released together.
#pragma once

#include <cstdint>
#include <string>

#include "heap/HeapSetup.h"
#include "heap/HeapTest.h"

namespace vornish::core::bench {

class CHeapContext {
public:
    // Sets up the heap of `mode` (0, 1, 2) over a region of `pages` pages; a shared
    // one under `names`.
    CHeapContext(int mode, int32_t pages, const CHeapNames& names = {});
    ~CHeapContext();
    CHeapContext(const CHeapContext&) = delete;
    CHeapContext& operator=(const CHeapContext&) = delete;

    // The heap, or null with the cause in Failure().
    CHeap* Heap() const { return test.heap; }
    const std::string& Failure() const { return test.failure; }
    // True when this process made (and formatted) the region, always for a private one.
    bool Created() const;

private:
    CHeapTest test;
};

// Empty when the heap reads exactly as freshly formatted (one free block over the
// whole region, counters and both trees to match, and a clean Check), otherwise
// the first difference.
std::string FormattedStateFault(const CHeap& heap);

}  // namespace vornish::core::bench
