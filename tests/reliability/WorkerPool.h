// The controller's side of the crash and stress runs: the shared stats file,
// the worker processes in their slots, the release of a killed worker's blocks, and
// taking the heap lock with a deadline.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "heap/Heap.h"
#include "tests/reliability/WorkerStats.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PayloadPattern.h"

namespace vornish::core {

// Figures of a run, summed over every worker that ever ran.
struct PoolTotals {
    uint64_t operations = 0;
    uint64_t failedAllocs = 0;
    uint64_t recoveries = 0;
    uint64_t rebuilds = 0;
    uint64_t abandoned = 0;
    uint64_t killed = 0;
    uint64_t killedInsideLock = 0;
    uint64_t killedInFlight = 0;  // kills during an allocation or release: may leave one block unreleased
    uint64_t releasedForKilled = 0;  // blocks of killed workers that the controller released
    uint64_t damagedPayloads = 0;    // of those, blocks whose payload had lost its pattern
    uint64_t started = 0;
};

class CWorkerPool {
public:
    CWorkerPool(std::string program, std::string mode, size_t slots, uint64_t operations, uint32_t seed)
        : program(std::move(program)), mode(std::move(mode)), operations(operations), seed(seed), slotCount(slots), workers(slots) {
        char path[] = "/tmp/vornish-stats-XXXXXX";
        const int fd = ::mkstemp(path);
        statsPath = path;
        const size_t length = slots * sizeof(WorkerStats);
        if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0) {
            void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) stats = static_cast<WorkerStats*>(p);
        }
        if (fd >= 0) ::close(fd);
    }

    ~CWorkerPool() {
        workers.clear();  // kills and reaps whatever still runs
        if (stats) ::munmap(stats, slotCount * sizeof(WorkerStats));
        ::unlink(statsPath.c_str());
    }

    bool Valid() const { return stats != nullptr; }
    size_t Slots() const { return slotCount; }
    WorkerStats& Stats(size_t slot) { return stats[slot]; }
    ChildProcess& Worker(size_t slot) { return *workers[slot]; }

    bool Start(size_t slot) {
        new (&stats[slot]) WorkerStats{};
        const std::string workerSeed = std::to_string(seed + totals.started);
        workers[slot] = std::make_unique<ChildProcess>(
            program, std::vector<std::string>{mode, std::to_string(operations), workerSeed, statsPath, std::to_string(slot)});
        ++totals.started;
        return workers[slot]->Started();
    }

    // SIGKILL the worker of a slot at whatever it is doing; true when it was still
    // running (an exit of its own before the kill is a failure the caller reports).
    bool Kill(size_t slot) {
        const bool inside = stats[slot].insideLock.load() != 0;
        const std::optional<int> code = workers[slot]->Kill();
        Collect(slot);
        if (code != 128 + SIGKILL) return false;
        ++totals.killed;
        if (inside) ++totals.killedInsideLock;
        if (stats[slot].inFlight.load() != 0) ++totals.killedInFlight;
        return true;
    }

    // Verifies the payloads of the blocks that a killed worker's table records and
    // releases them into `heap`, as any process may release another's blocks. Call it
    // after Kill and before the slot's next Start; only the table's entries are
    // touched, never the block of an operation in flight, which may already be free
    // or another worker's.
    void ReleaseBlocksOf(size_t slot, CHeap* heap) {
        const uint32_t pid = static_cast<uint32_t>(workers[slot]->Pid());
        for (std::atomic<uint64_t>& e : stats[slot].live) {
            const uint64_t entry = e.exchange(0);
            if (entry == 0) continue;
            const uint32_t at = EntryOffset(entry), n = EntryPayload(entry);
            unsigned char* p = heap->OffsetToPtr(at);
            if (!p || n > heap->memory->size - at) {
                ++totals.damagedPayloads;
                continue;
            }
            if (!HasPattern(p, at, n, pid)) ++totals.damagedPayloads;
            heap->Free(p);
            ++totals.releasedForKilled;
        }
    }

    // Waits for a worker's own end; its exit code, or nullopt at the deadline.
    std::optional<int> Finish(size_t slot, std::chrono::milliseconds deadline) {
        const std::optional<int> code = workers[slot]->Wait(deadline);
        if (code) Collect(slot);
        return code;
    }

    const PoolTotals& Totals() const { return totals; }

private:
    void Collect(size_t slot) {
        const WorkerStats& s = stats[slot];
        totals.operations += s.operations.load();
        totals.failedAllocs += s.failedAllocs.load();
        totals.recoveries += s.recoveries.load();
        totals.rebuilds += s.rebuilds.load();
        totals.abandoned += s.abandoned.load();
    }

    std::string program;
    std::string mode;
    uint64_t operations;
    uint32_t seed;
    size_t slotCount;
    std::vector<std::unique_ptr<ChildProcess>> workers;
    std::string statsPath;
    WorkerStats* stats = nullptr;
    PoolTotals totals;
};

// Takes the heap's lock on a thread of its own and runs `inside` while holding it;
// nullopt when the lock could not be had within the deadline (a stuck lock: the
// thread is left waiting, so the caller must fail and end the process).
template <class F>
auto UnderLockWithin(CHeap* heap, std::chrono::milliseconds deadline, F inside) -> std::optional<decltype(inside())> {
    auto task = std::make_shared<std::packaged_task<decltype(inside())()>>([heap, inside] {
        CLocker locker(heap->lock);
        return inside();
    });
    std::future<decltype(inside())> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return result.get();
}

}  // namespace vornish::core
