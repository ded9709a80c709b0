// The replay of a trace's operations through any allocator (the form StepPass.h takes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>

#include "bench/Trace.h"

namespace vornish::core::bench {

// Runs `ops` over `table` (trace.slots entries, all null before). A failed
// allocation leaves its slot null, a failed realloc keeps the old block; each
// failure adds one to `failed`. The release of a null slot does nothing.
template <class Allocator>
void ReplayOps(std::span<const CTraceOp> ops, std::span<unsigned char*> table, Allocator& allocator, uint64_t& failed) {
    // Slots whose block is not the size the log says, because a realloc of it failed:
    // a later realloc copies what the block really holds. Empty unless allocations fail.
    std::unordered_map<uint32_t, uint32_t> keptAfterFailure;
    for (const CTraceOp& op : ops) {
        unsigned char*& block = table[op.slot];
        switch (op.kind) {
            case CTraceOpKind::alloc:
                block = static_cast<unsigned char*>(allocator.Alloc(static_cast<int32_t>(op.size)));
                failed += block == nullptr;
                break;
            case CTraceOpKind::release:
                if (block) allocator.Free(block);
                block = nullptr;
                if (!keptAfterFailure.empty()) keptAfterFailure.erase(op.slot);
                break;
            case CTraceOpKind::realloc: {
                uint32_t held = op.held;
                if (!keptAfterFailure.empty())
                    if (const auto kept = keptAfterFailure.find(op.slot); kept != keptAfterFailure.end()) held = kept->second;
                auto* moved = static_cast<unsigned char*>(allocator.Alloc(static_cast<int32_t>(op.size)));
                if (!moved) {
                    ++failed;
                    if (block) keptAfterFailure[op.slot] = held;
                    break;
                }
                if (block) {
                    std::memcpy(moved, block, std::min(held, op.size));
                    allocator.Free(block);
                }
                if (!keptAfterFailure.empty()) keptAfterFailure.erase(op.slot);
                block = moved;
                break;
            }
        }
    }
}

// Releases every block still in the table, in slot order; returns how many.
template <class Allocator>
uint64_t ReleaseBlocks(std::span<unsigned char*> table, Allocator& allocator) {
    uint64_t released = 0;
    for (unsigned char*& block : table) {
        if (!block) continue;
        allocator.Free(block);
        block = nullptr;
        ++released;
    }
    return released;
}

}  // namespace vornish::core::bench
