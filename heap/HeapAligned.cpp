// CHeap: aligned allocation, cut from a larger block whose spare ends go back.
#include "heap/BlockView.h"
#include "heap/Heap.h"

namespace vornish::core {

namespace {
constexpr uint32_t kMinCut = kHeaderSize + 8;  // a block header and the smallest payload
constexpr uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) & ~(to - 1); }
}  // namespace

unsigned char* CHeap::CutAllocated(uint32_t* block, uint32_t keep) {
    const CBlockView b(block);
    auto* payload = reinterpret_cast<unsigned char*>(block) + kHeaderSize;
    const CBlockView rest(reinterpret_cast<uint32_t*>(payload + keep));
    // The rest's header lies in the block's payload (which its allocation committed)
    // until the size store below, so a process killed before it leaves one whole
    // allocated block, after it two: the region tiles either way, and at worst the
    // bytes stay allocated.
    rest.Size() = b.Size() - keep - kHeaderSize;
    rest.SizeRight() = rest.SizeLeft() = rest.AddrRight() = rest.AddrLeft() = 0;
    rest.NextSameSize() = rest.PrevSameSize() = 0;
    rest.SelfOffset() = OffsetOf(rest.Words());
    __atomic_store_n(&b.Size(), keep, __ATOMIC_RELEASE);
    return payload + keep + kHeaderSize;
}

void* CHeap::AllocAligned(uint32_t n, uint32_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > CMemory::pageSize) return nullptr;
    if (n == 0 || n > static_cast<uint32_t>(INT32_MAX) - 2 * CMemory::pageSize - kMinCut) return nullptr;
    if (alignment <= 8) return Alloc(static_cast<int32_t>(n - 1 < 1 ? 1 : n - 1));
    const uint32_t keep = RoundUp(n, 8);
    CLocker locker(lock);  // the three steps below nest in it
    // Room for the aligned block and for a leading block of at least kMinCut bytes.
    auto* payload = static_cast<unsigned char*>(Alloc(static_cast<int32_t>(keep + alignment + kHeaderSize - 1)));
    if (!payload) return nullptr;
    auto* block = reinterpret_cast<uint32_t*>(payload - kHeaderSize);
    const auto address = reinterpret_cast<uintptr_t>(payload);
    if ((address & (alignment - 1)) != 0) {
        const uint32_t lead = static_cast<uint32_t>(RoundUp(address + kMinCut, alignment) - address) - kHeaderSize;
        unsigned char* aligned = CutAllocated(block, lead);
        Free(payload);  // the leading block, which joins a free block before it
        payload = aligned;
        block = reinterpret_cast<uint32_t*>(payload - kHeaderSize);
    }
    if (CBlockView(block).Size() >= keep + kMinCut) Free(CutAllocated(block, keep));
    return payload;
}

}  // namespace vornish::core
