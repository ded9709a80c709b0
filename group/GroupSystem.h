// What the group takes from the system besides its window: ids, liveness, copies,
// slot locks and the random sequence. Tests override what they need to control.
#pragma once

#include <cstdint>

namespace vornish::core {

class CLock;

// The process's one random sequence (the C library's rand, seeded with the pid).
class CRandom {
public:
    virtual ~CRandom() = default;
    virtual int Rand();
};

class CGroupSystem : public CRandom {
public:
    virtual uint32_t CurrentProcessId();
    // True while pid is a running member: it exists, is no zombie and runs our program.
    virtual bool IsProcessAlive(uint32_t pid);
    // Starts a hidden copy of this program without arguments; false when it could not.
    virtual bool StartCopyOfSelf();
    // Reaps the started copies that have ended, watched or not.
    virtual void ReapEndedCopies();
    // A new lock on the named mutex `name` (a CProcessLock); null when the mutex could
    // not be created or opened.
    virtual CLock* MakeSlotLock(const char16_t* name);
};

}  // namespace vornish::core
