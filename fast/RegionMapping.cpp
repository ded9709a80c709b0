// CRegionMapping: an anonymous mapping reserved without swap.
#include "fast/RegionMapping.h"

#include <sys/mman.h>

#include <cerrno>

namespace vornish::core::fast {

CRegionMapping::CRegionMapping(uint64_t bytes, bool shared) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        error = errno;
        return;
    }
    base = static_cast<unsigned char*>(p);
    size = bytes;
}

CRegionMapping::~CRegionMapping() {
    if (base) ::munmap(base, size);
}

}  // namespace vornish::core::fast
