// CSharedMemory: a named POSIX shared-memory region with lifetime by its users.
#include "Memory.h"

// Placeholder until the named region is built: creation fails cleanly.
CSharedMemory::CSharedMemory() { ownsMemory = false; }
CSharedMemory::~CSharedMemory() { CSharedMemory::Free(); }
bool CSharedMemory::Create(int32_t, const char*) {
    error.Set("named region not available", 0);
    return false;
}
void CSharedMemory::Free() {
    base = nullptr;
    size = 0;
    committedEnd = nullptr;
}
