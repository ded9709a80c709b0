// CProcessLock: a robust, process-shared mutex in a named shared-memory object.
#include "Lock.h"

// Placeholder until the named mutex is built: construction fails cleanly.
CProcessLock::CProcessLock(const char16_t*) { error.Set("named mutex not available", 0); }
CProcessLock::~CProcessLock() = default;
void CProcessLock::Lock() {}
void CProcessLock::Unlock() {}
