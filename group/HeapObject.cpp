// CHeapObject: storage from the process's current heap, deletion by class tag.
#include "group/HeapObject.h"

#include "group/Info.h"
#include "group/Stack.h"
#include "heap/CurrentHeap.h"

namespace vornish::core {

void* CHeapObject::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return g_pHeap ? g_pHeap->Alloc(static_cast<int32_t>(size)) : nullptr;
}

void CHeapObject::operator delete(void* p, const std::nothrow_t&) noexcept {
    if (g_pHeap) g_pHeap->Free(p);
}

namespace {

template <class T>
void Destroy(T* object) {
    object->~T();
    // Cleared after the destructor, on the bare storage, where no store can be elided.
    *reinterpret_cast<volatile uint32_t*>(object) = 0;
    if (g_pHeap) g_pHeap->Free(object);
}

}  // namespace

bool CHeapObject::Delete(CHeapObject* object) {
    if (!object) return false;
    switch (*reinterpret_cast<const uint32_t*>(object)) {
    case kStackTag: Destroy(static_cast<CStack*>(object)); return true;
    case kInfoTag: Destroy(static_cast<CInfo*>(object)); return true;
    default: return false;
    }
}

}  // namespace vornish::core
