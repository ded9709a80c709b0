// A waiter's ask for the next turn of a process lock whose holder keeps taking it again.
#pragma once

#include <cstdint>

#include "sys/ProcessMutexObject.h"

namespace vornish::core {

// The ask lives in ProcessMutexObject::asker: while it stands, any other thread that
// takes the free lock gives it back at once (TryTake), so the asker's spin gets in.
// One waiter asks at a time; the ask is withdrawn when the asker got the lock, when its
// spin ran out, and at the latest when this object ends.
class CTurnAsk {
public:
    CTurnAsk(ProcessMutexObject* r, uint64_t me) : record(r), tid(static_cast<uint32_t>(me)) {}
    ~CTurnAsk() { Withdraw(); }
    CTurnAsk(const CTurnAsk&) = delete;
    CTurnAsk& operator=(const CTurnAsk&) = delete;

    // Asks unless another waiter has; true while this one's ask stands.
    bool Ask();
    void Withdraw();
    // Spins for the lock while the ask stands, up to a bound; 0 when taken.
    int SpinForTurn(uint64_t me);

private:
    ProcessMutexObject* const record;
    const uint32_t tid;
    bool asking = false;
};

}  // namespace vornish::core
