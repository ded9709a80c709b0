// The system's side of the group: the sys helpers and the C library's generator.
#include "group/GroupSystem.h"

#include <cstdlib>

#include "proc/CopyOfSelf.h"
#include "sys/Lock.h"
#include "sys/Platform.h"
#include "sys/Process.h"

namespace vornish::core {

int CRandom::Rand() { return std::rand(); }

uint32_t CGroupSystem::CurrentProcessId() { return sys::CurrentProcessId(); }

bool CGroupSystem::IsProcessAlive(uint32_t pid) { return sys::IsProcessAlive(pid); }

bool CGroupSystem::StartCopyOfSelf() { return proc::StartCopyOfSelf(); }

void CGroupSystem::ReapEndedCopies() { proc::ReapEndedCopies(); }

CLock* CGroupSystem::MakeSlotLock(const char16_t* name) {
    auto* lock = new CProcessLock(name);
    if (lock->IsValid()) return lock;
    delete lock;  // it would lock nothing
    return nullptr;
}

}  // namespace vornish::core
