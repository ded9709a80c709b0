// Huge pages for a shared region: a view that starts on a huge-page boundary, and the
// request that the kernel back it with huge pages now.
#pragma once

#include <cstddef>

namespace vornish::core::sys {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// mmap(nullptr, length, prot, MAP_SHARED, fd, 0), but placed at a multiple of
// kHugePageSize when the view is at least that long, so that its whole huge pages
// can be mapped as such. MAP_FAILED (errno set) on failure, like mmap.
void* MapSharedAtHugeBoundary(size_t length, int prot, int fd);

// Asks the kernel to back the whole huge pages of [base, base + length) with huge
// pages at once (MADV_COLLAPSE), which it does for shared memory also when the
// system's policy for it is "never". Where the kernel cannot or will not, nothing
// changes: the view stays as it is, on small pages. Returns whether it was done.
bool CollapseToHugePages(void* base, size_t length);

}  // namespace vornish::core::sys
