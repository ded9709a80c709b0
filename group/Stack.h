// CStack: the outbox of one instance slot, a record of 268 bytes in the heap region.
//
// Invariants: classTag is kStackTag while the stack exists; processId is the pid of the
// instance that holds the slot, 0 when the slot is free; entries 0 to count - 1 of
// items are the region offsets of live CInfo messages, entry 0 the bottom and
// count - 1 the top; count is 0 to kCapacity. A count outside that range can only come
// from a damaged region and is never used to index items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "group/HeapObject.h"

namespace vornish::core {

class CInfo;

class CStack : public CHeapObject {
public:
    static constexpr uint32_t kClassTag = kStackTag;
    static constexpr int32_t kCapacity = 64;

    // A new empty stack in g_pHeap, or null when the heap has no room.
    static CStack* Create() { return new (std::nothrow) CStack; }

    CStack();
    // Deletes the live messages from entry 0 upward; entries that do not resolve are skipped.
    ~CStack();

    // Takes the message over: stores it on top, or deletes it at once when the stack is full.
    void Push(CInfo* message);
    // The top message, which the caller now owns, or null (empty stack, or a top entry
    // that does not resolve to a message).
    CInfo* Pop();

    // The number of live entries when count is sound, otherwise -1.
    int32_t LiveCount() const { return count >= 0 && count <= kCapacity ? count : -1; }

    uint32_t classTag;
    uint32_t processId;
    int32_t count;
    uint32_t items[kCapacity];
};

static_assert(sizeof(CStack) == 268);
static_assert(offsetof(CStack, classTag) == 0 && offsetof(CStack, processId) == 4);
static_assert(offsetof(CStack, count) == 8 && offsetof(CStack, items) == 12);

}  // namespace vornish::core
