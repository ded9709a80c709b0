// CInfo: a message with its text block.
#include "group/Info.h"

#include "group/WideText.h"
#include "heap/CurrentHeap.h"

namespace vornish::core {

// A message holds the region offset of its text, not a pointer, because processes may map the
// region at different addresses. Creation and release go through g_pHeap, while reading takes the
// reader's own heap.
CInfo::CInfo(uint32_t processId, CRandom& random) : classTag(kClassTag), text(kNoOffset) {
    const int drawn = random.Rand();
    const int32_t size = TextBlockSize(drawn);
    void* block = g_pHeap->Alloc(size);
    if (block) {
        // A drawn 12345 gives 2445 bytes; halving drops the odd byte, so at most 1222 characters
        // fit.
        FormatWide(static_cast<char16_t*>(block), static_cast<size_t>(size) / sizeof(char16_t), "pid=%d, rand=%d, len=%d",
                   static_cast<int>(processId), drawn, static_cast<int>(size));
    }
    text = g_pHeap->PtrToOffset(block);
}

CInfo::~CInfo() {
    g_pHeap->Free(g_pHeap->OffsetToPtr(text));
}

std::u16string CInfo::Text(const CHeap& heap) const {
    std::u16string result;
    const unsigned char* p = heap.OffsetToPtr(text);
    if (!p || text % alignof(char16_t) != 0) return result;
    const size_t room = (heap.memory->size - text) / sizeof(char16_t);
    const auto* characters = reinterpret_cast<const char16_t*>(p);
    for (size_t i = 0; i < room && i < kMaxTextLength && characters[i] != 0; ++i) result.push_back(characters[i]);
    return result;
}

}  // namespace vornish::core
