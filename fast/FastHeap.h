// CFastHeap: one process's view of a fast-format region, and its threads' slabs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fast/FastRegion.h"
#include "fast/RegionMapping.h"
#include "fast/RegionLock.h"
#include "fast/SizeClasses.h"
#include "fast/FastThread.h"
#include "sys/Memory.h"

namespace vornish::core::fast {

// What Check found: ok, or the first fault with its region offset and the count.
struct CFastReport {
    bool ok = true;
    uint64_t faultOffset = 0;
    std::string fault;
    uint32_t faults = 0;
};

// Figures of the whole region (every process's blocks). capacity is the units of
// blocks; used bytes count the allocated blocks and the slabs' headers and tails.
struct CFastFigures {
    uint64_t capacity = 0, freeBytes = 0, usedBytes = 0;
    uint64_t freeBlocks = 0, usedBlocks = 0, largestFree = 0;
    uint64_t slabs = 0, largeBlocks = 0, freeRuns = 0;
    uint64_t rejectedReleases = 0, recoveries = 0, reclaims = 0;
};

// One slab, large block or free run, as the inspector's walk sees it.
struct CUnitView {
    EUnitKind kind;
    uint64_t offset;
    uint64_t bytes;
    uint32_t sizeClass = 0;  // slabs
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
    uint32_t freeBlocks = 0;
    uint32_t owner = 0;  // thread record + 1, 0 when unowned
};

struct CFastThread;

// What a region offset starts: block `index` of the slab of class sizeClass at `unit`
// (kind smallHead), the large block of `units` units at `unit` (largeHead), or nothing
// that a release or usable_size may name (none).
struct CBlockAt {
    EUnitKind kind = EUnitKind::none;
    uint64_t unit = 0;
    uint32_t sizeClass = 0;
    uint32_t units = 0;
    uint64_t index = 0;
};

// Attaches to a formatted region (Format) as one of its users and serves this process's
// allocations from it. Any number of processes attach to one shared region; each
// thread owns a few slabs per class (one it allocates from, spares it turns to without
// a lock), in which it allocates and releases with plain stores; every other release
// goes through the slab's remote bitmap. The heap
// lock (in the region) guards the map and the index: slab changes and large blocks.
// Destroy this object only after every use of it; a thread's slabs go back when the
// thread ends or this object is destroyed.
class CFastHeap {
public:
    // Writes an empty fast region over `size` bytes at `base` (zeroed or not).
    // False when size is below kMinRegionSize or above kMaxRegionSize.
    static bool Format(unsigned char* base, uint64_t size);
    // Whether the region starts with this format's magic (whatever else it holds).
    static bool HasMagic(const unsigned char* base, uint64_t size);
    // Why the region cannot be opened as a fast heap (null: it can): every record's
    // place and bound checked against the region's size.
    static const char* Refusal(const unsigned char* base, uint64_t size);

    // Over a region that Refusal accepts; writes nothing until the first allocation,
    // which enters this process in the table of users. Throws std::bad_alloc when the
    // system refuses this process's reservation for the shape copies.
    CFastHeap(unsigned char* base, uint64_t size);
    ~CFastHeap();
    CFastHeap(const CFastHeap&) = delete;
    CFastHeap& operator=(const CFastHeap&) = delete;

    inline void* Alloc(uint64_t n);
    // Any power of two up to the page size; others give null.
    void* AllocAligned(uint64_t n, uint64_t alignment);
    // Null is ignored; anything that is not a live block of this region is refused
    // and counted (rejectedReleases), and false.
    [[gnu::always_inline]] inline bool Free(void* p);
    // The block's bytes, 0 when p is not the start of an allocated block.
    uint64_t UsableSize(const void* p) const;

    // A read-only walk of the whole region under the heap lock.
    CFastReport Check();
    // The same without the lock: for a private copy of the region (the inspector's).
    CFastReport CheckUnlocked();
    CFastFigures Figures();
    void Walk(const std::function<void(const CUnitView&)>& visit);
    // The same without the lock: for a copy of the region, or a caller that holds it.
    void WalkUnlocked(const std::function<void(const CUnitView&)>& visit) const;
    // What killed processes left: the index after a dead holder of the heap lock, the
    // slabs of dead users. A heap that no other live process uses is checked too, and
    // repaired when the check finds a fault. False when the region is no fast heap
    // (Refusal) or stays damaged after the repair.
    bool Recover();
    // Rebuilds the index from the map (as after a dead holder of the heap lock) and
    // clears thread records of no user; whether the check passes then.
    bool Repair();
    // Takes back the slabs of users that died (their free blocks become everyone's,
    // their allocated ones stay); the number of users taken back.
    uint32_t ReclaimDeadUsers();
    // The calling thread gives its slabs back (as at its end).
    void ReleaseThread();
    // Unowned slabs that are wholly free go back to the units (as when units run out);
    // the number of slabs.
    uint64_t Trim();
    // The memory that the region lies in, which takes back the pages of free units
    // above the top free run's first kKeptTopUnits (null: every page stays). Set once,
    // before any use.
    void GiveBackPagesTo(CMemory* memory) { backing = memory; }
    // The region is this process's own private mapping (a library private heap): no
    // other process works in this copy of it, so every other user that it names (in a
    // forked child's copy, the parent) is taken back as dead, and its slabs serve this
    // process. Set once, before any use.
    void SetPrivateMapping() { privateMapping = true; }

    std::atomic<uint64_t>& Root(int i) { return header->roots[i]; }
    CRegionUserLock& UserLock() { return userLock; }
    CRegionLockWords HeapLock() { return {header->heapLock, header->heapLockSequence, header->heapLockWaiters}; }

    unsigned char* const base;
    const uint64_t size;
    CFastHeader* const header;

private:
    friend struct CFastThreadExit;

    std::atomic<uint64_t>* Map() const { return map; }
    CSlabHeader* Slab(uint64_t unit) const { return reinterpret_cast<CSlabHeader*>(base + (unit << kUnitShift)); }
    // The usual small block (BlockAt), or what FindBlock's whole look finds there.
    [[gnu::always_inline]] inline CBlockAt BlockAt(uint64_t off) const;
    CBlockAt FindBlock(uint64_t off) const noexcept;
    bool DiscardUnits(uint64_t unit, uint64_t n) {
        return backing && backing->Discard(base + (unit << kUnitShift), n << kUnitShift);
    }

    CFastThread* Local();
    CFastThread* Register();
    inline void* AllocSmall(CFastThread& t, uint32_t c);
    // noexcept, as the handle's calls are: a call that may throw is no tail call.
    [[gnu::noinline]] void* AllocOther(uint64_t n) noexcept;
    [[gnu::noinline]] void* AllocFurther(CFastThread& t, uint32_t c) noexcept;
    void* Refill(CFastThread& t, uint32_t c);
    void* AllocLarge(uint64_t n);
    [[gnu::always_inline]] inline bool FreeSmall(const CBlockAt& at);
    [[gnu::noinline]] bool FreeOther(uint64_t off) noexcept;
    [[gnu::noinline]] bool Reject() noexcept;
    [[gnu::noinline]] bool FreeRemote(std::atomic<uint64_t>* free, std::atomic<uint64_t>* remote, uint64_t bit) noexcept;
    bool FreeLarge(uint64_t unit) noexcept;
    bool AttachUser();

    // Under the heap lock.
    void LockHeap();
    void UnlockHeap() { HeapLock().Give(); }
    void Rebuild();
    CSlabHeader* NewSlab(uint32_t c, uint32_t owner);
    CSlabHeader* AdoptSlab(uint32_t c, uint32_t owner);
    void Disown(CSlabHeader* s, uint32_t c);
    uint64_t TrimLocked();
    uint64_t TakeUnits(uint64_t n);
    void ReturnUnits(uint64_t unit, uint64_t n);
    void GiveBackTop(uint64_t runStart);
    void ListPush(uint32_t& head, uint64_t unit);
    void ListRemove(uint32_t& head, uint64_t unit);
    uint32_t ReclaimDeadLocked();
    void ReleaseThreadLocked(CFastThread& t);
    bool GiveSparesLocked(CFastThread& t);
    uint32_t ClaimRecord();

    std::atomic<uint64_t>* const map;
    CUnitLinks* const links;
    CUserEntry* const users;
    CThreadRecord* const records;
    const uint64_t unitCount;
    const uint64_t firstUnit;
    // unitCount - firstUnit: an offset lies in a unit of blocks exactly when its unit
    // minus firstUnit is below it (wrapping), and then inside the region, whose size
    // Refusal holds to unitCount whole units or more.
    const uint64_t blockUnits;
    // This process's copy of each unit's slab shape (kHeadCopies of its class), kept
    // for the units where a slab starts, as a release finds them: the release reads it
    // beside the map entry and uses it when it names the entry's kind and class, so a
    // stale copy costs only the longer way. Reserved sparse, 8 bytes a unit (the
    // constructor throws std::bad_alloc when the system refuses the reservation).
    CRegionMapping shapeMemory;
    std::atomic<uint64_t>* const shapes;
    const uint64_t id;  // unique in the process: a thread's state never meets a later heap at this address
    uint32_t userIndex = UINT32_MAX;  // this process's entry, none before the first allocation
    uint64_t attachedIdentity = 0;
    CRegionUserLock userLock;
    CMemory* backing = nullptr;
    bool privateMapping = false;

    std::mutex threadsMutex;  // guards threads and the fallback state
    std::vector<std::shared_ptr<CFastThread>> threads;
    std::shared_ptr<CFastThread> fallback;  // threads without a record of their own, under threadsMutex
    std::atomic<int64_t> lastReclaimLook{0};
};

// --- the small path, inline for the library's calls ----------------------------------

inline void* CFastHeap::AllocSmall(CFastThread& t, uint32_t c) {
    CFastThread::CCurrent& cur = t.current[c];
    if (cur.bits) [[likely]] {  // null exactly when slab is
        std::atomic<uint64_t>& bits = cur.bits[cur.word];
        const uint64_t v = bits.load(std::memory_order_relaxed);
        if (v) [[likely]] {
            bits.store(v & (v - 1), std::memory_order_relaxed);
            const uint64_t i = uint64_t{cur.word} * 64 + static_cast<uint32_t>(__builtin_ctzll(v));
            return cur.blocks + i * cur.blockSize;
        }
    }
    return AllocFurther(t, c);
}

// The usual case saves no register: a thread that meets this heap first, or again
// after another, goes out of line (t_last is set whenever t_lastId is).
void* CFastHeap::Alloc(uint64_t n) {
    if (n <= kLargestSmall && t_lastId == id) [[likely]] return AllocSmall(*t_last, ClassOf(n));
    return AllocOther(n);
}

// A small block where a slab starts, when this process's copy of the unit (kHeadCopies)
// holds: the copy is read beside the map entry, not after it as the class's shape
// would be, and only compared with that. A slab's further units lead to its head (their
// copies are never kept). Anything else gives kind none, and FindBlock says what it is.
CBlockAt CFastHeap::BlockAt(uint64_t off) const {
    uint64_t unit = off >> kUnitShift;
    if (unit - firstUnit >= blockUnits) [[unlikely]] return {};
    const uint64_t copy = shapes[unit].load(std::memory_order_relaxed);
    CUnitEntry e{map[unit].load(std::memory_order_acquire)};
    uint64_t i;
    if (HeadCopyMatches(copy, e.word)) [[likely]] {  // the copy 0 matches only a unit of kind none, and gives no block
        if (!HeadBlockIndexAt(copy, off & (kUnitSize - 1), i)) [[unlikely]] return {};  // past the blocks, or inside one
        return {EUnitKind::smallHead, unit, e.SizeClass(), 0, i};
    }
    if (e.Kind() != EUnitKind::smallTail) return {};
    if (e.Length() == 0 || e.Length() > unit - firstUnit) [[unlikely]] return {};
    unit -= e.Length();
    e.word = map[unit].load(std::memory_order_acquire);
    const uint32_t c = e.SizeClass();
    if (e.Kind() != EUnitKind::smallHead || c >= kClassCount) [[unlikely]] return {};
    if (!BlockIndexAt(kShapes[c], off - (unit << kUnitShift), i)) [[unlikely]] return {};
    return {EUnitKind::smallHead, unit, c, 0, i};
}

// Everything but the small block that BlockAt finds goes out of line by a jump, so that
// the usual release needs no stack frame; null too, whose offset lies outside the region.
bool CFastHeap::Free(void* p) {
    const uint64_t off = static_cast<uint64_t>(static_cast<unsigned char*>(p) - base);
    const CBlockAt at = BlockAt(off);
    if (at.kind != EUnitKind::smallHead) [[unlikely]] return FreeOther(off);
    return FreeSmall(at);
}

bool CFastHeap::FreeSmall(const CBlockAt& at) {
    const uint32_t c = at.sizeClass;
    const uint64_t i = at.index;
    CSlabHeader* s = Slab(at.unit);
    const uint32_t w = static_cast<uint32_t>(i >> 6);
    const uint64_t bit = uint64_t{1} << (i & 63);
    std::atomic<uint64_t>* const bits = FreeBitsOf(s, at.unit);
    std::atomic<uint64_t>* free = bits + w;
    std::atomic<uint64_t>* remote = free + kShapes[c].bitmapWords;
    // The thread owns its current slab (it set it), so only a release into another
    // slab reads the slab's owner; the current slab is known by its bitmap.
    if (t_lastId == id) [[likely]] {
        CFastThread::CCurrent& cur = t_last->current[c];
        const bool current = bits == cur.bits;
        if (current || s->owner.load(std::memory_order_relaxed) == t_last->record + 1) [[likely]] {
            const uint64_t v = free->load(std::memory_order_relaxed);
            if ((v | remote->load(std::memory_order_relaxed)) & bit) [[unlikely]] return Reject();
            free->store(v | bit, std::memory_order_relaxed);
            if (!current)
                ++cur.spareReleases;
            else if (w < cur.word)
                cur.word = static_cast<uint16_t>(w);
            return true;
        }
    }
    return FreeRemote(free, remote, bit);
}

}  // namespace vornish::core::fast
