// CHeap: one process's handle of a heap that lives inside one memory region.
#pragma once

#include <cstdint>
#include <string>

#include "heap/HeapFormat.h"
#include "heap/SplayTrees.h"
#include "sys/Lock.h"
#include "sys/Memory.h"

// Result of CHeap::Check: the first fault found, or ok.
struct CHeapReport {
    bool ok = true;
    uint32_t faultOffset = 0;  // region offset where the first fault was seen
    std::string fault;         // what is wrong there; empty when ok
    uint32_t faults = 0;       // number of faults found (the walk stops early on a damaged region)
    uint32_t freeBlocks = 0;
    uint32_t usedBlocks = 0;
};

// The tree operations (Splay, InsertAtRoot, InsertByAddress, RemoveNode,
// InsertBySize, RemoveBySize) come from CSplayTrees over this heap's region.
class CHeap : private CSplayTrees {
public:
    // Attach to `memory`; format it first when `format` is set. The lock may be
    // null (no locking); the heap owns neither the region nor the lock.
    CHeap(CMemory* memory, CLock* lock, bool format);

    // At least n + 1 usable payload bytes, or null (n <= 0, no room).
    void* Alloc(int32_t n);
    // Release a payload pointer from Alloc. Null, pointers outside the region and
    // pointers inside it that are not live payloads change nothing; the latter are
    // counted in rejectedFrees.
    void Free(void* p);

    // "T=..,F=..,L=..,P=.." into buffer (at least 56 characters); returns buffer.
    char16_t* GetStatusText(char16_t* buffer);

    // Read-only integrity check: never splays, bounded on a damaged region.
    CHeapReport Check() const;

    unsigned char* OffsetToPtr(uint32_t o) const {
        return o >= kHeaderSize && o < memory->size ? memory->base + o : nullptr;
    }
    uint32_t PtrToOffset(const void* p) const {
        const auto* q = static_cast<const unsigned char*>(p);
        return q >= memory->base && q < memory->base + memory->size ? static_cast<uint32_t>(q - memory->base) : kNoOffset;
    }

    CMemory* memory;
    CLock* lock;
    HeapHeader* header;
    uint32_t rejectedFrees = 0;  // releases of pointers that were not live payloads (this process)

private:

    // Statistics walks over the trees; they read and never splay. The caller holds the lock.
    uint32_t CountNodes(const uint32_t* root) const;
    uint32_t CountLeftSpine(const uint32_t* p) const;
    uint32_t CountRightSpine(const uint32_t* p) const;
    uint32_t CountSizeIndex(uint32_t offset) const;
    mutable uint32_t countBudget = 0;  // nodes that the running count may still visit
};
