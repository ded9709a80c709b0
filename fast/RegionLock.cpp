// CRegionLockWords: the heap lock of a fast region, and the identities it records.
#include "fast/RegionLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "sys/CpuRelax.h"
#include "sys/Lock.h"
#include "sys/Platform.h"
#include "sys/Process.h"

namespace vornish::core::fast {
namespace {

inline uint64_t MakeIdentity(uint32_t id, uint64_t startTicks) {
    return static_cast<uint64_t>(static_cast<uint32_t>(startTicks)) << 32 | id;
}

sys::CStatLine ThreadStat(uint32_t tid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", tid, tid);
    return sys::ReadStatLine(path);
}

sys::CStatLine ProcessStat(uint32_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    return sys::ReadStatLine(path);
}

// Ended: gone or a zombie, or the id names a later thread or process now. When not
// even our own entry can be read, /proc is not there and nothing is known.
bool HasEnded(uint64_t identity, const sys::CStatLine& stat, const sys::CStatLine& own) {
    if (stat.state == 0) return stat.missing && own.state != 0;
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') return true;
    return MakeIdentity(static_cast<uint32_t>(identity), stat.startTicks) != identity;
}

constinit thread_local uint64_t t_threadIdentity = 0;
std::atomic<uint64_t> g_processIdentity{0};

// Shared futexes: the words may be in a region that other processes map.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, long timeoutNs) {
    const timespec timeout{0, timeoutNs};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

constexpr int kSpinPauses = 512;
constexpr long kSleepNs = 10'000'000;  // then the holder's liveness is looked at again

}  // namespace

uint64_t ThreadIdentity() {
    const uint32_t tid = sys::CurrentThreadId();
    const uint64_t known = t_threadIdentity;
    if (static_cast<uint32_t>(known) == tid) [[likely]] return known;
    t_threadIdentity = MakeIdentity(tid, ThreadStat(tid).startTicks);
    return t_threadIdentity;
}

uint64_t ProcessIdentity() {
    const uint32_t pid = sys::CurrentProcessId();
    const uint64_t known = g_processIdentity.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(known) == pid) return known;
    const uint64_t identity = MakeIdentity(pid, ProcessStat(pid).startTicks);
    g_processIdentity.store(identity, std::memory_order_relaxed);
    return identity;
}

bool ThreadHasEnded(uint64_t identity) {
    if (identity == 0) return false;
    return HasEnded(identity, ThreadStat(static_cast<uint32_t>(identity)), ThreadStat(sys::CurrentThreadId()));
}

bool ProcessHasEnded(uint64_t identity) {
    if (identity == 0) return false;
    return HasEnded(identity, ProcessStat(static_cast<uint32_t>(identity)), ProcessStat(sys::CurrentProcessId()));
}

CRegionLockWords::ETake CRegionLockWords::TakeWithin(std::chrono::milliseconds wait) {
    const uint64_t me = ThreadIdentity();
    uint64_t seen = 0;
    if (holder.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
        if (takerProcess) takerProcess->store(sys::CurrentProcessId(), std::memory_order_relaxed);
        return taken;
    }
    const ETake got = Wait(me, wait);
    if (got != timedOut && takerProcess) takerProcess->store(sys::CurrentProcessId(), std::memory_order_relaxed);
    return got;
}

CRegionLockWords::ETake CRegionLockWords::Wait(uint64_t me, std::chrono::milliseconds wait) {
    uint64_t seen = 0;
    const auto began = std::chrono::steady_clock::now();
    const bool limited = wait != std::chrono::milliseconds::max();
    const auto giveUpAt = limited ? std::chrono::steady_clock::now() + wait : std::chrono::steady_clock::time_point::max();
    for (;;) {
        for (int i = 0; i < kSpinPauses; ++i) {
            seen = holder.load(std::memory_order_relaxed);
            if (seen == 0 && holder.compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
                return taken;
            CpuRelax();
        }
        const uint32_t turn = sequence.load(std::memory_order_acquire);
        seen = holder.load(std::memory_order_acquire);
        if (seen != 0 && ThreadHasEnded(seen)) {
            if (holder.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
                return takenOver;
            continue;
        }
        if (seen == 0) continue;
        if (limited && std::chrono::steady_clock::now() >= giveUpAt) {
            CProcessLock::CHolding holding;
            holding.processId = takerProcess ? takerProcess->load(std::memory_order_relaxed) : 0;
            holding.heldFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            CProcessLock::RecordTimedOutHolding(holding);
            return timedOut;
        }
        waiters.fetch_add(1, std::memory_order_seq_cst);
        // A release between our look at the holder and here moved the sequence: no sleep.
        if (holder.load(std::memory_order_seq_cst) != 0) FutexWait(sequence, turn, kSleepNs);
        waiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

void CRegionLockWords::Give() {
    holder.store(0, std::memory_order_release);
    sequence.fetch_add(1, std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_seq_cst) != 0) FutexWake(sequence);
}

}  // namespace vornish::core::fast
