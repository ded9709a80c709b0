// Huge pages for a shared region: an aligned view and its collapse into huge pages.
#include "sys/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older kernels refuse it with EINVAL
#endif

namespace vornish::core::sys {

void* MapSharedAtHugeBoundary(size_t length, int prot, int fd) {
    if (length < kHugePageSize) return ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    // Reserve room for the view and one huge page more, put the view at the first
    // boundary within it and give the rest back.
    const size_t room = length + kHugePageSize;
    void* reserved = ::mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    const auto start = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t aligned = (start + kHugePageSize - 1) & ~(uintptr_t{kHugePageSize} - 1);
    void* view = ::mmap(reinterpret_cast<void*>(aligned), length, prot, MAP_SHARED | MAP_FIXED, fd, 0);
    if (view == MAP_FAILED) {
        ::munmap(reserved, room);
        return ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    }
    if (aligned > start) ::munmap(reserved, aligned - start);
    const uintptr_t end = aligned + length;
    if (end < start + room) ::munmap(reinterpret_cast<void*>(end), start + room - end);
    return view;
}

bool CollapseToHugePages(void* base, size_t length) {
    const size_t whole = length & ~(kHugePageSize - 1);
    if (whole == 0 || (reinterpret_cast<uintptr_t>(base) & (kHugePageSize - 1)) != 0) return false;
    // The kernel collapses a range only where some of its pages exist: make the first
    // small page of each huge page exist, without writing to it (another process may
    // be using the region), and the collapse fills the rest.
    auto* at = static_cast<unsigned char*>(base);
    for (size_t o = 0; o < whole; o += kHugePageSize)
        if (::madvise(at + o, 1, MADV_POPULATE_WRITE) != 0) return false;
    return ::madvise(base, whole, MADV_COLLAPSE) == 0;
}

}  // namespace vornish::core::sys
