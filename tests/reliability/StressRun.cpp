// The stress run's controller: start the workers, wait for their ends, check the heap.
#include "tests/reliability/StressRun.h"

#include "tests/reliability/ControllerHeap.h"
#include "tests/reliability/WorkerPool.h"

namespace vornish::core {

// Opens the shared heap, starts one worker process per slot, waits for them in slot order, then
// adds up their figures and checks the heap under its lock. An empty failure text stands for
// success throughout, and ok is derived from it only at the end. Set-up failures return early with
// all figures 0.
StressResult RunStress(const std::string& worker, int processes, uint64_t operations, uint32_t seed) {
    StressResult result;
    const CControllerHeap controller;
    CHeap* heap = controller.heap;
    if (!heap) {
        result.failure = "set-up: " + controller.Failure();
        return result;
    }
    const size_t slots = static_cast<size_t>(processes);
    CWorkerPool pool(worker, "stress", slots, operations, seed);
    if (!pool.Valid()) {
        result.failure = "no stats file";
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < slots; ++i)
        if (!pool.Start(i)) result.failure = "worker " + std::to_string(i) + " did not start";
    // Generous: a loaded 2-core machine runs a million operations per worker in minutes.
    const auto deadline = std::chrono::milliseconds(60000 + operations * 2);
    // A worker that did not start leaves a failure text, so this loop is skipped; 20000 operations
    // give a deadline of 100000 ms.
    for (size_t i = 0; i < slots && result.failure.empty(); ++i) {
        const std::optional<int> code = pool.Finish(i, deadline);
        // An empty optional also differs from 0, so a timeout enters here as well as a bad exit
        // code such as 3.
        if (code != 0)
            result.failure = "worker " + std::to_string(i) + (code ? " ended with " + std::to_string(*code) : " did not end in time");
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.operations = pool.Totals().operations;
    result.failedAllocs = pool.Totals().failedAllocs;
    const auto report = UnderLockWithin(heap, std::chrono::milliseconds(kDeadline), [heap] { return heap->Check(); });
    // _Exit runs no destructors and the caller never gets the result, so the reason is printed
    // here first.
    if (!report) {
        result.failure = "the heap lock is stuck";
        std::fprintf(stderr, "stress: %s\n", result.failure.c_str());
        std::_Exit(1);
    }
    // A worker's failure is kept in preference to what the check finds.
    if (result.failure.empty() && !report->ok)
        result.failure = "check: " + report->fault + " at offset " + std::to_string(report->faultOffset);
    result.freeBlocksAfter = report->freeBlocks;
    result.usedBlocksAfter = report->usedBlocks;
    result.ok = result.failure.empty();
    return result;
}

}  // namespace vornish::core
