// CStack: push, pop and the deletion of the messages still on the stack.
#include "group/Stack.h"

#include "group/Info.h"
#include "heap/CurrentHeap.h"

namespace vornish::core {

// Push, Pop and the destructor take the count through LiveCount, so with a damaged count of, say,
// 70, Push deletes its message and the other two touch no entry.
CStack::CStack() : classTag(kClassTag), processId(0), count(0), items{} {}

CStack::~CStack() {
    const int32_t live = LiveCount();
    for (int32_t i = 0; i < live; ++i) {
        CHeapObject::Delete(ResolveObject<CInfo>(*g_pHeap, items[i]));
    }
}

void CStack::Push(CInfo* message) {
    if (!message) return;
    const int32_t live = LiveCount();
    if (live < 0 || live >= kCapacity) {
        CHeapObject::Delete(message);
        return;
    }
    items[live] = g_pHeap->PtrToOffset(message);
    count = live + 1;
}

CInfo* CStack::Pop() {
    const int32_t live = LiveCount();
    if (live <= 0) return nullptr;
    // The entry is given up even when it then resolves to null.
    count = live - 1;
    return ResolveObject<CInfo>(*g_pHeap, items[count]);
}

}  // namespace vornish::core
