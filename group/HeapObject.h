// CHeapObject: the root of the objects that live in the heap region, with storage from g_pHeap.
//
// Every object of the tree is a plain record in the region whose word 0 is a fixed
// 32-bit class tag. The tag stands where a virtual-table pointer would: addresses of
// the program image differ between processes, a tag does not. A process that deletes
// an object another process made reads the tag and deletes it as that class; an
// unknown tag deletes nothing. Deletion clears the tag, so that a stale offset to
// a released object no longer resolves to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "heap/Heap.h"

namespace vornish::core {

class CHeapObject {
public:
    // Storage from g_pHeap: null when the heap has no room (no constructor runs then),
    // so objects are made with new (std::nothrow) or the classes' Create.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void* operator new(std::size_t size) = delete;
    // Objects are deleted through Delete, which runs the destructor of the class the tag
    // names and then gives the storage back to g_pHeap.
    static void operator delete(void* p) = delete;
    static void operator delete(void* p, const std::nothrow_t&) noexcept;  // only for a failed constructor

    // Deletes the object as the class its tag names. False, and nothing deleted, when
    // the object is null or its tag is unknown (damaged region, or a released object).
    static bool Delete(CHeapObject* object);

protected:
    CHeapObject() = default;
    ~CHeapObject() = default;
};

inline constexpr uint32_t kStackTag = 0x4B545356u;  // "VSTK"
inline constexpr uint32_t kInfoTag = 0x464E4956u;   // "VINF"

// The object of class T at region offset `offset` of `heap`, or null when the offset
// does not name one: it must resolve, be aligned, leave room for the whole record
// before the region's end and carry T's tag.
template <class T>
T* ResolveObject(const CHeap& heap, uint32_t offset) {
    unsigned char* p = heap.OffsetToPtr(offset);
    if (!p || offset % alignof(T) != 0 || heap.memory->size - offset < sizeof(T)) return nullptr;
    T* object = reinterpret_cast<T*>(p);
    return object->classTag == T::kClassTag ? object : nullptr;
}

}  // namespace vornish::core
