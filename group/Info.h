// CInfo: one message in the heap region, 8 bytes, with its UTF-16 text in a block of its own.
//
// Invariants: classTag is kInfoTag while the message exists; text is the region offset
// of the payload of its text block, or a value that resolves to none (0xFFFFFFFF) when
// no block could be had. The block is rand() % 5000 + 100 bytes and holds the
// NUL-terminated text "pid=%d, rand=%d, len=%d", far shorter than the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "group/HeapObject.h"
#include "group/GroupSystem.h"

namespace vornish::core {

class CInfo : public CHeapObject {
public:
    static constexpr uint32_t kClassTag = kInfoTag;
    static constexpr size_t kMaxTextLength = 64;  // a longer text can only come from a damaged region

    // A new message of process `processId` in g_pHeap, or null when the heap has no
    // room for it (no number is drawn then); one number is drawn from `random`.
    static CInfo* Create(uint32_t processId, CRandom& random) { return new (std::nothrow) CInfo(processId, random); }

    CInfo(uint32_t processId, CRandom& random);
    // Releases the text block.
    ~CInfo();

    // The text as `heap` (the reader's mapping) resolves it: empty when the block does not
    // resolve; at most kMaxTextLength characters and never past the region's end.
    std::u16string Text(const CHeap& heap) const;

    uint32_t classTag;
    uint32_t text;
};

static_assert(sizeof(CInfo) == 8);
static_assert(offsetof(CInfo, classTag) == 0 && offsetof(CInfo, text) == 4);

// The size of the text block for a drawn number: 100 to 5099 bytes.
inline int32_t TextBlockSize(int drawn) { return drawn % 5000 + 100; }

}  // namespace vornish::core
