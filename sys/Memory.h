// The memory region family: CPtr<unsigned char> <- CMemory <- CVirtualMemory <- CSharedMemory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Handle.h"
#include "SysError.h"

namespace vornish::core {

template <class T>
class CPtr {
public:
    virtual ~CPtr() = default;
};

// A contiguous region in whole pages, seen by the heap through size, base and Commit.
// Invariants: base == nullptr <=> bytes == 0 <=> size == 0 <=> committedEnd == nullptr
// (no region); otherwise base <= committedEnd <= base + bytes, and every byte in
// [base, committedEnd) is readable and writable in this process. Commitment only
// grows, from base upwards. `bytes` is the region's size; `size` is the classic heap's
// 32-bit view of it, equal to it for every region below 4 GiB (the classic format
// holds at most 2 GiB) and the largest whole number of pages below 4 GiB for a larger
// one, so that a reader of the 32-bit view never reaches past the region.
class CMemory : public CPtr<unsigned char> {
public:
    ~CMemory() override = default;

    // Make the `length` bytes from `address` usable (and so every byte below them).
    // Returns false when the system refuses, with the cause in error; committedEnd
    // then stays where it was.
    virtual bool Commit(unsigned char* address, uint32_t length) = 0;
    virtual void Free() = 0;
    // Gives the pages of [address, address + length) back to the system, after which
    // they read as zeros: for free space whose bytes nobody needs. False, with nothing
    // done, for memory that is not this object's to give (the caller's, huge pages,
    // storage reserved in full) or that the system kept.
    virtual bool Discard(unsigned char* address, uint64_t length) {
        (void)address;
        (void)length;
        return false;
    }

    const CSysError& Error() const { return error; }

    // Sets bytes and its 32-bit view size together (0: no region).
    void SetRegionSize(uint64_t regionBytes) {
        bytes = regionBytes;
        const uint64_t largestView = (uint64_t{UINT32_MAX} + 1) - (pageSize ? pageSize : 4096);
        size = static_cast<uint32_t>(regionBytes < largestView ? regionBytes : largestView);
    }

    uint32_t size = 0;
    unsigned char* base = nullptr;
    unsigned char* committedEnd = nullptr;
    // Set before Create for a region that is reserved at creation and committed on
    // demand: Alloc then commits every header it writes and every payload it hands out.
    // The program's own set-up leaves it false and commits the region in full.
    bool reserveOnly = false;
    bool ownsMemory = true;    // the region is the object's own private mapping
    uint64_t bytes = 0;        // the region's size in bytes, a whole number of pages

    static uint32_t pageSize;  // 0 until the first region object is constructed
    // The most that a region object maps: 4 TiB, above every heap format's limit (the
    // fast one's is 1 TiB), so that a wrong page count cannot take the address space.
    static constexpr uint64_t kLargestRegion = uint64_t{1} << 42;

protected:
    CSysError error;
};

// A private region of the process: anonymous memory, reserved as PROT_NONE and
// committed with mprotect when reserveOnly is set, otherwise committed in full.
class CVirtualMemory : public CMemory {
public:
    CVirtualMemory();
    ~CVirtualMemory() override;

    bool Create(int32_t pages);  // pages <= 0 make one page; true when the region exists
    bool Commit(unsigned char* address, uint32_t length) override;
    void Free() override;
    bool Discard(unsigned char* address, uint64_t length) override;

protected:
    // After a view of the region was made at base: commit the first part of a
    // reserve-only region (through the virtual table), or mark all of it committed.
    // False when that first commit is refused: the region cannot hold a heap.
    bool CommitAtCreation();
};

// A named region shared by every process of the user that asks for the same name
// (within the object namespace, see ObjectNames.h). `created` is true exactly when no
// live process had the region; a leftover of processes that all died counts as new
// and is re-sized to the asked size. An opener maps the region at its real size; the
// last user to leave (Free or the destructor) removes it. An existing object that
// belongs to another user, is a symbolic link or not a regular file, is open to other
// users, or whose size is not a whole number of pages (at least one, at most
// kLargestRegion) is refused: Create returns false with the cause in Error().
// A reserve-only view is mapped without access and committed with mprotect; each
// process commits in its own view, as Linux has no query for pages that another
// process committed.
class CSharedMemory : public CVirtualMemory {
public:
    CSharedMemory();
    ~CSharedMemory() override;

    // Create or open the named region and map it. Not virtual: it stands in place
    // of CVirtualMemory::Create for a shared region. With openOnly it only opens a
    // region that live processes use, and fails when there is none.
    bool Create(int32_t pages, const char* name = "heap_test_shm", bool openOnly = false);
    // The same in the object namespace `objectNamespace` instead of the one in force;
    // with `group`, a region that the users of the caller's group share (see ObjectPathIn).
    bool CreateIn(const std::string& objectNamespace, int32_t pages, const char* name, bool openOnly, bool group = false);
    void Free() override;
    // Frees the pages in the object itself, for every process that maps it.
    bool Discard(unsigned char* address, uint64_t length) override;

    // Back the huge pages of [base + offset, base + offset + length) with huge pages
    // now, where this view has not yet (see hugePages); false when the kernel refused.
    bool UseHugePages(uint64_t offset, uint64_t length);

    CHandle mapping;       // descriptor of the named object, held while it is mapped
    bool created = false;  // this call made the region (or found only a dead leftover)
    // Set before Create: map the view at a huge-page boundary and ask the kernel to back
    // whole huge pages with huge pages (see sys/HugePages.h), which spares the heap's
    // walks most TLB misses. The first hugePagesAtCreation bytes (all of the region by
    // default: the program's regions are small) are backed at once, which fills them;
    // the rest is left to UseHugePages as the heap reaches it, so a large region is not
    // made resident in full at creation. Where the kernel refuses, the region works as
    // well on small pages.
    bool hugePages = true;
    uint64_t hugePagesAtCreation = UINT64_MAX;
    bool onHugePages = false;  // Create got the huge pages of its first part
    // Set before Create: a region that this call makes is kept until removed (see
    // sys/NamedObject.h); `precondition` runs under the namespace's guard before the
    // region is opened or made, and its false gives the opening up.
    bool keep = false;
    std::function<bool(CSysError&)> precondition;
    bool kept = false;         // the region is kept until removed
    bool foundUnused = false;  // no other process used the region when Create opened it

    const std::string& ObjectName() const { return objectName; }

private:
    std::string objectName;
    uint64_t hugeEnd = 0;  // the view's huge pages below this offset have been backed (or refused)
};

}  // namespace vornish::core
