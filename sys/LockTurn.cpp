// CTurnAsk: asking for, spinning for and withdrawing the next turn of a process lock.
#include "sys/LockTurn.h"

#include <chrono>

#include "sys/LockWait.h"

namespace vornish::core {
namespace {

// How long an asker spins for its turn: a holder that re-takes the lock at once releases
// it within microseconds, so a turn that has not come by then is left to the naps.
constexpr auto kTurnSpin = std::chrono::milliseconds(2);

}  // namespace

bool CTurnAsk::Ask() {
    uint32_t none = 0;
    asking = record->asker.load(std::memory_order_relaxed) == tid ||
             record->asker.compare_exchange_strong(none, tid, std::memory_order_relaxed);
    return asking;
}

void CTurnAsk::Withdraw() {
    uint32_t mine = tid;
    if (asking) record->asker.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
    asking = false;
}

int CTurnAsk::SpinForTurn(uint64_t me) {
    const auto until = LockClock::now() + kTurnSpin;
    while (record->asker.load(std::memory_order_relaxed) == tid) {
        for (int i = 0; i < 64; ++i) {
            CpuRelax();
            if (record->holder.load(std::memory_order_relaxed) == 0 && TryTake(record, me) == 0) return 0;
        }
        if (LockClock::now() >= until) break;
    }
    Withdraw();
    return kLockBusy;
}

}  // namespace vornish::core
