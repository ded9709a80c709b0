// CVirtualMemory: a private anonymous region, committed in full or on demand.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

#include "Memory.h"
#include "Platform.h"

uint32_t CMemory::pageSize = 0;

CVirtualMemory::CVirtualMemory() {
    if (pageSize == 0) pageSize = sys::PageSize();
}

CVirtualMemory::~CVirtualMemory() { CVirtualMemory::Free(); }

bool CVirtualMemory::Create(int32_t pages) {
    if (pages <= 0) pages = 1;
    size = pageSize * static_cast<uint32_t>(pages);
    void* p = ::mmap(nullptr, size, reserveOnly ? PROT_NONE : PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        error.Set("mmap of a private region", errno);
        size = 0;
        return false;
    }
    base = static_cast<unsigned char*>(p);
    committedEnd = base;
    if (reserveOnly)
        Commit(base, 0);
    else
        committedEnd = base + size;
    return true;
}

bool CVirtualMemory::Commit(unsigned char* address, uint32_t length) {
    if (!reserveOnly || committedEnd == nullptr) return true;
    const uint32_t twelfth = std::max(pageSize, size / 12);
    const uint32_t grow = length > pageSize ? length : twelfth;
    unsigned char* const end = base + size;
    unsigned char* last = (address + grow - 1 >= end || address + grow - 1 < address) ? end - 1 : address + grow - 1;
    if (last < committedEnd) return true;
    const auto roundUp = [this](uint64_t v) { return (v + pageSize - 1) / pageSize * pageSize; };
    const uint64_t need = roundUp(static_cast<uint64_t>(last - committedEnd) + 1);
    const uint64_t step = need > pageSize ? need : twelfth;
    uint64_t amount = roundUp(step);
    // The region's size is a whole number of pages, so this stops at its last page.
    amount = std::min<uint64_t>(amount, static_cast<uint64_t>(end - committedEnd));
    if (::mprotect(committedEnd, amount, PROT_READ | PROT_WRITE) != 0) {
        error.Set("mprotect to commit region pages", errno);
        return true;
    }
    committedEnd += amount;
    return true;
}

void CVirtualMemory::Free() {
    if (ownsMemory && committedEnd != nullptr) ::munmap(base, size);
    base = nullptr;
    size = 0;
    committedEnd = nullptr;
}
