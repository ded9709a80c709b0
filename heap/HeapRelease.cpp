// The releases that answer whether they were taken: CHeap::Release and the classic
// format's Release, which also counts pointers outside the region.
#include "heap/HeapRelease.h"

#include "heap/ClassicHeap.h"

namespace vornish::core {

bool CHeap::Release(void* p) {
    const uint32_t payloadOff = PtrToOffset(p);
    if (payloadOff == kNoOffset) return p == nullptr;
    return journal ? FreeWith<true, true>(payloadOff) : FreeWith<false, true>(payloadOff);
}

bool CClassicHeap::Release(void* p) {
    const uint64_t payloadOff = OffsetOf(p);
    if (payloadOff == kNoRegionOffset) return ReleaseOutside(p);
    return heap.journal ? heap.FreeWith<true, true>(static_cast<uint32_t>(payloadOff))
                        : heap.FreeWith<false, true>(static_cast<uint32_t>(payloadOff));
}

}  // namespace vornish::core
