// CHeap: attach and format. (Allocation, release, statistics and the check follow.)
#include "heap/Heap.h"

CHeap::CHeap(CMemory* m, CLock* l, bool format) : memory(m), lock(l), header(reinterpret_cast<HeapHeader*>(m->base)) {
    CLocker locker(lock);
    if (!format) return;
    *header = HeapHeader{};
    header->freeBytes = static_cast<int32_t>(memory->size - 64);
    auto* first = reinterpret_cast<BlockHeader*>(memory->base + kHeaderSize);
    *first = BlockHeader{};
    first->size = static_cast<uint32_t>(header->freeBytes);
    first->selfOffset = PtrToOffset(first);
    header->sizeRoot = kHeaderSize;
    header->addrRoot = kHeaderSize + kAddrNodeOffset;
}

void* CHeap::Alloc(int32_t) { return nullptr; }
void CHeap::Free(void*) {}
char16_t* CHeap::GetStatusText(char16_t* buffer) { buffer[0] = 0; return buffer; }
CHeapReport CHeap::Check() const { return {}; }
