// CCallerMemory: a region over memory that the caller owns and keeps.
#pragma once

#include "sys/Memory.h"
#include "sys/Platform.h"

namespace vornish::core {

class CCallerMemory : public CMemory {
public:
    CCallerMemory(unsigned char* memory, uint64_t regionBytes) {
        if (pageSize == 0) pageSize = sys::PageSize();
        base = memory;
        SetRegionSize(regionBytes);
        committedEnd = memory + regionBytes;
        ownsMemory = false;
    }
    ~CCallerMemory() override { CCallerMemory::Free(); }

    bool Commit(unsigned char*, uint32_t) override { return true; }  // all of it is the caller's
    void Free() override {
        base = nullptr;
        SetRegionSize(0);
        committedEnd = nullptr;
    }
};

}  // namespace vornish::core
