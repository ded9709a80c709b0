// CSharedMemory: a named POSIX shared-memory region whose lifetime follows its users.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "sys/HugePages.h"
#include "sys/Memory.h"
#include "sys/NamedObject.h"
#include "sys/ObjectNames.h"
#include "sys/RegionFault.h"

namespace vornish::core {

CSharedMemory::CSharedMemory() { ownsMemory = false; }

CSharedMemory::~CSharedMemory() { CSharedMemory::Free(); }

bool CSharedMemory::Create(int32_t pages, const char* name, bool openOnly) {
    return CreateIn(sys::ObjectNamespace(), pages, name, openOnly);
}

bool CSharedMemory::CreateIn(const std::string& objectNamespace, int32_t pages, const char* name, bool openOnly,
                             bool group) {
    Free();
    created = false;
    if (pages <= 0) pages = 1;
    const uint64_t asked = static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(pages);
    if (asked > kLargestRegion) {
        error.Set("a shared region of that many pages", EOVERFLOW);
        return false;
    }
    objectName = sys::ObjectPathIn(objectNamespace, name ? name : "", group);
    if (objectName.empty()) {
        error.Set("invalid region name or VORNISH_NAMESPACE (1 to 64 of A-Z a-z 0-9 _ -)", EINVAL);
        return false;
    }
    // Runs under the namespace's guard: the view is mapped before any other process can
    // decide that the region is unused.
    const auto attach = [this](int fd, uint64_t real, const sys::CNamedObjectFound&, CSysError& err) {
        // An opener maps the creator's size, so its view never reaches past the object.
        if (real < pageSize || real % pageSize != 0 || real > kLargestRegion) {
            err.Set("the named region's size is not a whole number of pages", 0, CSysFault::notOurKind);
            return false;
        }
        const int prot = reserveOnly ? PROT_NONE : PROT_READ | PROT_WRITE;
        void* p = hugePages ? sys::MapSharedAtHugeBoundary(real, prot, fd) : ::mmap(nullptr, real, prot, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            err.Set("mmap of a shared region", errno);
            return false;
        }
        base = static_cast<unsigned char*>(p);
        SetRegionSize(real);
        return true;
    };
    sys::CNamedObjectRequest request;
    request.createSize = asked;
    request.openOnly = openOnly;
    request.keep = keep;
    request.precondition = precondition;
    sys::CNamedObjectFound found;
    if (!sys::OpenNamedObject(objectName, request, attach, mapping, found, error)) return false;
    created = found.created;
    kept = found.kept;
    foundUnused = found.unused;
    sys::WatchRegion(base, bytes, objectName.c_str());
    if (!CommitAtCreation()) {
        Free();
        return false;
    }
    // Outside the guard: the collapse fills and copies the region's huge pages, which
    // no other process needs to wait for. Each process maps them in its own view; for
    // an opener of a region already collapsed that is cheap.
    hugeEnd = 0;
    onHugePages = UseHugePages(0, std::min<uint64_t>(hugePagesAtCreation, bytes));
    return true;
}

bool CSharedMemory::UseHugePages(uint64_t offset, uint64_t length) {
    if (!hugePages || reserveOnly || base == nullptr) return false;
    const uint64_t end = std::min<uint64_t>(offset + length, bytes);
    if (end <= hugeEnd) return true;
    // Whole huge pages from where this view stopped: the region is backed from its start
    // upwards, as the heap hands out its blocks.
    const uint64_t from = hugeEnd & ~uint64_t{sys::kHugePageSize - 1};
    const uint64_t to = std::min<uint64_t>((end + sys::kHugePageSize - 1) & ~uint64_t{sys::kHugePageSize - 1}, bytes);
    hugeEnd = std::max(hugeEnd, to);
    return to > from && sys::CollapseToHugePages(base + from, to - from);
}

bool CSharedMemory::Discard(unsigned char* address, uint64_t length) {
    return !hugePages && ::madvise(address, length, MADV_REMOVE) == 0;
}

void CSharedMemory::Free() {
    if (base == nullptr) return;
    sys::UnwatchRegion(base);
    hugeEnd = 0;
    ::munmap(base, bytes);  // before the descriptor goes: the mapping counts as a use
    sys::CloseNamedObject(objectName, mapping);
    CVirtualMemory::Free();
}

}  // namespace vornish::core
