// CRegionHeap: what every heap format offers to the library, the inspector and the benchmark.
//
// One object per process and opened heap. It works in a region that its set-up made
// (setup/HeapSetup.h) and owns neither the region nor the lock: the set-up keeps them
// and destroys this object first. Region offsets are 64-bit here whatever a format
// stores; kNoRegionOffset names nothing.
//
// Threads: every call may be made from any thread unless the heap was made without a
// lock (then from one thread at a time). Allocate, AllocateAligned, Release and
// UsableSize are the hot path: an implementation keeps them free of anything the
// other calls need (no figures gathered, no virtual calls of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vornish::core {

// The layouts a region can have. The classic region's bytes are fixed for ever and hold
// no tag: it is recognised by its own invariants. Every other format starts its region
// with a magic word that no classic header can hold (see setup/FormatRegistry.h).
enum class CRegionFormat : uint8_t {
    classic,  // the program's: block headers, two splay trees, one lock, 32-bit offsets
    fast,     // the library's: size classes without block headers, 64-bit offsets
};

inline constexpr uint64_t kNoRegionOffset = ~uint64_t{0};

// What Check found: ok, or the first fault, the offset where it was seen, and how many
// faults the walk met (it may stop early on a damaged region).
struct CHeapCheck {
    bool ok = true;
    uint64_t faultOffset = 0;
    std::string fault;  // empty when ok
    uint64_t faults = 0;
};

// A heap's figures. capacity == freeBytes + usedBytes; what counts as used (headers,
// a format's own tables) is the format's to say. The last two count what this
// process's object saw.
struct CHeapFigures {
    uint64_t capacity = 0;
    uint64_t freeBytes = 0;
    uint64_t usedBytes = 0;
    uint64_t freeBlocks = 0;
    uint64_t usedBlocks = 0;
    uint64_t largestFreeBlock = 0;
    uint64_t rejectedReleases = 0;  // releases refused: not a live block, outside the region, twice
    uint64_t recoveries = 0;        // operations that a killed process left half done, repaired
};

// One stretch of the region as the inspector shows it, in address order.
enum class CAreaKind : uint8_t {
    used,    // a block handed out (or held by a cache: to the region it is in use)
    free,    // a free block or free room
    format,  // the format's own records: region header, tables, block headers where the
             // format counts them apart
};
struct CHeapArea {
    uint64_t offset;     // where it starts
    uint64_t bytes;      // how long it is
    CAreaKind kind;
    uint32_t blockSize;  // payload bytes of each block in it (a slab's class), 0 when it is one block
};
// Where a walk ended: the region's size when it reached the end, otherwise where and why
// it stopped (a damaged region).
struct CWalkEnd {
    uint64_t offset = 0;
    std::string fault;  // empty when it reached the end
};
using CAreaVisitor = std::function<bool(const CHeapArea&)>;  // false stops the walk

class CRegionHeap {
public:
    // Root words that the library keeps its own records in (the named-object
    // directory): region offsets, 0 in a new heap.
    static constexpr int kRootWords = 4;

    virtual ~CRegionHeap() = default;
    CRegionHeap(const CRegionHeap&) = delete;
    CRegionHeap& operator=(const CRegionHeap&) = delete;

    virtual CRegionFormat Format() const = 0;

    // At least `bytes` usable bytes (0: the smallest block) at a multiple of 8, or null
    // when the heap has no room.
    virtual void* Allocate(std::size_t bytes) = 0;
    // The same at a multiple of `alignment`, a power of two up to the page size; null
    // for any other alignment.
    virtual void* AllocateAligned(std::size_t bytes, std::size_t alignment) = 0;
    // Gives a block back. True when it was taken (null is taken and changes nothing);
    // false for a pointer that is not a live block of this heap (outside the region,
    // inside a block, a second release), which changes nothing and is counted in
    // rejectedReleases.
    virtual bool Release(void* p) = 0;
    // The usable bytes of the live block at p, 0 when p is none as far as the format
    // can tell cheaply.
    virtual std::size_t UsableSize(const void* p) const = 0;

    // The heap's lock for a caller's sequence of changes. Recursive: the heap's own
    // calls nest in it. False (nothing taken) when another holder kept it longer than
    // `wait` (milliseconds::max(): no limit); a heap without a lock always succeeds.
    // Unlock pairs with a Lock that succeeded.
    virtual bool Lock(std::chrono::milliseconds wait) = 0;
    virtual void Unlock() = 0;

    // What a killed process left half done, repaired. The opener calls it before it
    // hands the heap out, holding the heap's lock where the format has one; a format
    // may check more there (a heap that no live process had open, say). False: the
    // heap is damaged beyond repair and must not be used.
    virtual bool Recover() = 0;
    // A heap that Check found damaged, rebuilt from what survives of it (the opener of a
    // heap that no live process had open calls it, holding the heap's lock). False when
    // the format cannot, or the rebuilt heap still fails the check: it must not be used
    // then. A format without a rebuild refuses every damaged heap.
    virtual bool Rebuild() { return false; }

    // Both give this process's caches back first and repair what the journal asks
    // for; then Check walks the whole heap (bounded, on a damaged region too) and
    // Figures counts. False, with nothing done, when the lock was not had within `wait`.
    virtual bool Check(CHeapCheck& report, std::chrono::milliseconds wait) = 0;
    virtual bool Figures(CHeapFigures& figures, std::chrono::milliseconds wait) = 0;
    // Visits the region's areas in address order; reads only. The caller holds the
    // heap's lock or works on a private copy of the region.
    virtual CWalkEnd Walk(const CAreaVisitor& visit) const = 0;

    // Root word i (0 <= i < kRootWords). Set publishes with release order, Root reads
    // with acquire; the caller holds the heap's lock for a change.
    virtual uint64_t Root(int i) const = 0;
    virtual void SetRoot(int i, uint64_t offset) = 0;

    // The region in this process.
    unsigned char* Base() const { return base; }
    uint64_t Size() const { return size; }
    bool Contains(const void* p) const {
        return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base) < size;  // wraps below base
    }
    // p's region offset, kNoRegionOffset outside the region.
    uint64_t OffsetOf(const void* p) const {
        return Contains(p) ? reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base) : kNoRegionOffset;
    }
    // The address of offset o, null for an offset that names no record (the format's
    // header, beyond the region's end).
    void* PointerAt(uint64_t o) const { return o >= firstRecord && o < size ? base + o : nullptr; }

protected:
    // firstRecord: the lowest offset that can name a record (the end of the region's header).
    CRegionHeap(unsigned char* regionBase, uint64_t regionSize, uint64_t firstRecordOffset)
        : base(regionBase), size(regionSize), firstRecord(firstRecordOffset) {}

private:
    unsigned char* const base;
    const uint64_t size;
    const uint64_t firstRecord;
};

}  // namespace vornish::core
