// One pass of the benchmark's workload over a table of slots, for any allocator.
//
// A step draws a slot index, releases the slot's block (if it holds one) and
// allocates SlotSize(index) bytes into it. A pass is a number of steps followed
// by the release of every block still in the table. The dialog's timed pass and
// the command-line tool both run these templates, so their figures mean the same.
//
// Allocator: void* Alloc(int32_t size); void Free(void* block).
#pragma once

#include <cstdint>
#include <span>

namespace vornish::core::bench {

// Slot i holds a block of (i mod 8192) + 1 bytes: i + 1 in the dialog's table of
// 8,192 slots; a larger table repeats the sizes 1..8192, so it only adds live blocks.
constexpr int32_t SlotSize(uint32_t i) { return static_cast<int32_t>(i & 0x1FFFu) + 1; }

// The part of a table that one of `stride` processes works on: its entry j is the
// whole table's slot j * stride + phase, so that together they hold exactly the
// blocks of the whole table. The default is the whole table.
struct CSlotSlice {
    uint32_t stride = 1;
    uint32_t phase = 0;
    constexpr int32_t Size(uint32_t j) const { return SlotSize(j * stride + phase); }
};

// Invariant of a table between calls: entry i is null or holds a block of
// slice.Size(i) bytes from the allocator in use, and bytesInUse is the sum of the
// sizes of the entries that are not null.
struct NoStepHook {
    void operator()(uint32_t) const {}
};

// `next()` yields the slot index of each step (below table.size()); `onFailure(size)`
// is told of every allocation that returned null; `hook(index)` sees every step.
template <class Allocator, class NextIndex, class OnFailure, class StepHook = NoStepHook>
void RunSteps(std::span<unsigned char*> table, int steps, NextIndex&& next, Allocator& allocator,
              int32_t& bytesInUse, OnFailure&& onFailure, StepHook&& hook = {}, CSlotSlice slice = {}) {
    for (int step = 0; step < steps; ++step) {
        const uint32_t i = next();
        hook(i);
        const int32_t size = slice.Size(i);
        if (table[i]) {
            allocator.Free(table[i]);
            bytesInUse -= size;
        }
        table[i] = static_cast<unsigned char*>(allocator.Alloc(size));
        if (table[i]) bytesInUse += size;
        else onFailure(size);
    }
}

// Releases every block of the table in slot order and clears its entries;
// returns how many it released.
template <class Allocator>
uint32_t ReleaseTable(std::span<unsigned char*> table, Allocator& allocator, int32_t& bytesInUse, CSlotSlice slice = {}) {
    uint32_t released = 0;
    for (uint32_t i = 0; i < table.size(); ++i) {
        if (!table[i]) continue;
        allocator.Free(table[i]);
        bytesInUse -= slice.Size(i);
        table[i] = nullptr;
        ++released;
    }
    return released;
}

}  // namespace vornish::core::bench
