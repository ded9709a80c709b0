// CRegionMapping: memory for a fast region that the process maps itself, reserved sparse.
#pragma once

#include <cstdint>

namespace vornish::core::fast {

// Anonymous memory mapped without reserving swap (MAP_NORESERVE): the kernel backs a
// page when it is first touched, so a 64 GiB region costs only the pages in use. With
// shared set the mapping is MAP_SHARED and stays one region for processes forked after.
class CRegionMapping {
public:
    CRegionMapping(uint64_t size, bool shared = false);
    ~CRegionMapping();
    CRegionMapping(const CRegionMapping&) = delete;
    CRegionMapping& operator=(const CRegionMapping&) = delete;

    unsigned char* base = nullptr;  // null when the system refused
    uint64_t size = 0;
    int error = 0;  // errno of a refusal
};

}  // namespace vornish::core::fast
