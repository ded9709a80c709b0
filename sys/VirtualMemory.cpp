// CVirtualMemory: a private anonymous region, committed in full or on demand.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "Memory.h"
#include "Platform.h"

namespace vornish::core {

uint32_t CMemory::pageSize = 0;

CVirtualMemory::CVirtualMemory() {
    if (pageSize == 0) pageSize = sys::PageSize();
}

CVirtualMemory::~CVirtualMemory() { CVirtualMemory::Free(); }

bool CVirtualMemory::Create(int32_t pages) {
    if (pages <= 0) pages = 1;
    const uint64_t asked = static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(pages);
    if (asked > kLargestRegion) {
        error.Set("a private region of that many pages", EOVERFLOW);
        return false;
    }
    // Reserved without swap and never populated: a large region costs only the pages
    // that are touched.
    SetRegionSize(asked);
    void* p = ::mmap(nullptr, bytes, reserveOnly ? PROT_NONE : PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        error.Set("mmap of a private region", errno);
        SetRegionSize(0);
        return false;
    }
    base = static_cast<unsigned char*>(p);
    if (!CommitAtCreation()) {
        Free();
        return false;
    }
    return true;
}

bool CVirtualMemory::CommitAtCreation() {
    committedEnd = base;
    if (reserveOnly) return Commit(base, 0);
    committedEnd = base + bytes;
    return true;
}

bool CVirtualMemory::Commit(unsigned char* address, uint32_t length) {
    if (!reserveOnly || committedEnd == nullptr) return true;
    // Addresses as integers: a range that runs past the region is clipped, not formed.
    const uintptr_t end = reinterpret_cast<uintptr_t>(base) + bytes;
    const uintptr_t done = reinterpret_cast<uintptr_t>(committedEnd);
    const uint64_t twelfth = std::max<uint64_t>(pageSize, bytes / 12);
    const uint64_t grow = length > pageSize ? length : twelfth;
    const uintptr_t last = std::min<uintptr_t>(reinterpret_cast<uintptr_t>(address) + grow - 1, end - 1);
    if (last < done) return true;
    // A Win32 region asks the system here whether another process committed the page
    // through its own view; on Linux each view has its own protection, so this process
    // always commits in its own view.
    const auto roundUp = [this](uint64_t v) { return (v + pageSize - 1) / pageSize * pageSize; };
    const uint64_t need = roundUp(last - done + 1);
    const uint64_t step = need > pageSize ? need : twelfth;
    // The region's size is a whole number of pages, so this stops at its last page.
    const uint64_t amount = std::min<uint64_t>(roundUp(step), end - done);
    if (::mprotect(committedEnd, amount, PROT_READ | PROT_WRITE) != 0) {
        error.Set("mprotect to commit region pages", errno);
        return false;
    }
    committedEnd += amount;
    return true;
}

bool CVirtualMemory::Discard(unsigned char* address, uint64_t length) {
    return ownsMemory && ::madvise(address, length, MADV_DONTNEED) == 0;
}

void CVirtualMemory::Free() {
    if (ownsMemory && committedEnd != nullptr) ::munmap(base, bytes);
    base = nullptr;
    SetRegionSize(0);
    committedEnd = nullptr;
}

}  // namespace vornish::core
