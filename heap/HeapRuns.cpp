// CHeap: runs of blocks cut from one free block, and stretches of adjacent blocks
// released as one, for a cache in front of the heap.
#include <algorithm>

#include "heap/Heap.h"

namespace vornish::core {

uint32_t CHeap::AllocRun(uint32_t size, uint32_t count, uint32_t* blocks) {
    const uint32_t span = size + kHeaderSize;
    CLocker locker(lock);  // the allocation below nests in it
    // The run is one allocation of the whole span (the heap's own best fit, split and
    // journal), cut afterwards.
    const uint64_t whole = uint64_t{count} * span - kHeaderSize;
    void* payload = count > 1 && whole <= static_cast<uint32_t>(INT32_MAX) - 8
                        ? Alloc(static_cast<int32_t>(whole - 1))
                        : nullptr;
    if (!payload) {
        count = 1;
        payload = Alloc(static_cast<int32_t>(size - 1));
        if (!payload) return 0;
    }
    const uint32_t first = PtrToOffset(payload) - kHeaderSize;
    const CBlockView b(At(first));
    // The headers of the blocks after the first are written inside its payload, which
    // its allocation committed; the last one keeps whatever the allocation added. Then
    // one store of the first block's size publishes them all: a process killed before
    // it leaves one whole allocated block, after it the run, so the region tiles either
    // way and at worst the run's bytes stay allocated.
    const uint32_t total = b.Size();
    for (uint32_t i = 1; i < count; ++i) {
        const uint32_t o = first + i * span;
        const CBlockView r(At(o));
        r.Size() = i + 1 < count ? size : total - i * span;
        r.SizeRight() = r.SizeLeft() = r.AddrRight() = r.AddrLeft() = 0;
        r.NextSameSize() = r.PrevSameSize() = 0;
        r.SelfOffset() = o;
        blocks[i] = o;
    }
    blocks[0] = first;
    if (count > 1) __atomic_store_n(&b.Size(), size, __ATOMIC_RELEASE);
    return count;
}

namespace {
constexpr uint32_t kFetchAhead = 8;  // blocks whose headers are fetched ahead of their release
}

void CHeap::FreeRun(uint32_t* blocks, uint32_t count) {
    std::sort(blocks, blocks + count);
    CLocker locker(lock);  // one hold for the whole batch; each Free nests in it
    // The blocks sat in a cache since their release and their headers have left the
    // processor's caches: ask for those a few blocks ahead while this one is released.
    uint32_t fetched = 0;
    const auto fetchUpTo = [&](uint32_t k) {
        for (k = std::min(k, count); fetched < k; ++fetched) __builtin_prefetch(memory->base + blocks[fetched], 1);
    };
    for (uint32_t i = 0; i < count;) {
        fetchUpTo(i + kFetchAhead);
        // Only blocks that still read as whole allocated blocks are joined; anything
        // else goes to Free alone, which decides about it.
        const uint32_t first = blocks[i];
        unsigned char* payload = memory->base + first + kHeaderSize;
        uint32_t joined = UsableSize(payload);
        uint32_t j = i + 1;
        if (joined != 0) {
            while (j < count && blocks[j] == first + kHeaderSize + joined) {
                fetchUpTo(j + kFetchAhead);
                const uint32_t next = UsableSize(memory->base + blocks[j] + kHeaderSize);
                if (next == 0) break;
                joined += kHeaderSize + next;
                ++j;
            }
        }
        if (j > i + 1) {
            // One store of the size joins the stretch (a process killed around it leaves
            // allocated blocks that tile the region); the joined headers are then no
            // longer block headers, and their selfOffset is cleared so that no stale
            // pointer to one passes for a block.
            const CBlockView b(At(first));
            __atomic_store_n(&b.Size(), joined, __ATOMIC_RELEASE);
            for (uint32_t k = i + 1; k < j; ++k) CBlockView(At(blocks[k])).SelfOffset() = 0;
        }
        Free(payload);
        i = j;
    }
}

}  // namespace vornish::core
