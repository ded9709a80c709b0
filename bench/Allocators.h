// The two allocators of the dialog's benchmark, in the form the step passes take.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "heap/Heap.h"

namespace vornish::core::bench {

// The C library's malloc and free (whichever malloc the process runs with).
struct MallocAllocator {
    void* Alloc(int32_t size) { return std::malloc(static_cast<size_t>(size)); }
    void Free(void* block) { std::free(block); }
};

// glibc's malloc and free through glibc's own entry points, which stay glibc's
// also in a process whose malloc another library replaces.
struct LibcAllocator {
    void* (*alloc)(size_t);
    void (*free)(void*);
    void* Alloc(int32_t size) { return alloc(static_cast<size_t>(size)); }
    void Free(void* block) { free(block); }
};

// The heap: release through one handle and allocate through another, as the
// dialog's pass does (both are the same heap in every call it makes).
struct HeapAllocator {
    CHeap* freeHeap;
    CHeap* allocHeap;
    void* Alloc(int32_t size) { return allocHeap->Alloc(size); }
    void Free(void* block) { freeHeap->Free(block); }
};

}  // namespace vornish::core::bench
