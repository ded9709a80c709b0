// vornish-reliability-worker: one process of the crash and stress tests.
//
//   vornish-reliability-worker crash|stress <operations> <seed> <stats file> <slot>
//
// Sets up the shared heap (mode 2, in the inherited object namespace), then
// allocates and releases at random. Every payload carries a pattern derived from
// its region offset and this process's id, verified before its release and at the
// end. The live blocks are recorded in the worker's slot of the stats file, so that
// the controller can verify and release them when it has killed the worker. "crash"
// holds the heap lock over batches of up to 64 operations (so that a kill most
// likely lands inside it) until it reads "stop" or end of input;
// "stress" takes the lock once per operation until <operations> are done.
// Exit code 0: every payload kept its pattern; 3: one did not; 2: bad set-up.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "setup/ProgramHeapContext.h"
#include "tests/reliability/WorkerStats.h"
#include "tests/support/PayloadPattern.h"

namespace vornish::core {

namespace {

struct Block {
    unsigned char* p;
    uint32_t n;
    uint32_t entry;  // its entry in the stats file's table of live blocks
};

// A kill lands between two instructions of this process, as a signal would, so the
// table needs its stores kept in program order against the heap's, not more.
void KillPoint() { std::atomic_signal_fence(std::memory_order_seq_cst); }

class CWorker {
public:
    CWorker(CHeap* h, WorkerStats* s, uint32_t seed) : heap(h), stats(s), pid(static_cast<uint32_t>(::getpid())), random(seed ^ pid) {
        for (uint32_t e = kMaxLive; e > 0; --e) freeEntries.push_back(e - 1);
    }

    // One allocation or release: allocate while few blocks are live, release while many are.
    void Step() {
        const bool allocate = live.size() < 4 || (live.size() < kMaxLive && random() % 2 == 0);
        if (allocate) Allocate();
        else Release(random() % live.size());
        stats->operations.fetch_add(1, std::memory_order_relaxed);
    }

    void VerifyAll() {
        for (const Block& b : live) Verify(b);
    }

    void ReleaseAll() {
        while (!live.empty()) Release(live.size() - 1);
    }

private:
    static constexpr size_t kMaxLive = WorkerStats::kLiveEntries;

    uint32_t Offset(const void* p) const { return heap->PtrToOffset(p); }

    void Allocate() {
        // Mostly small blocks, now and then one of a few kilobytes.
        const uint32_t n = random() % 8 == 0 ? 1 + random() % 4096 : 1 + random() % 256;
        stats->inFlight.store(1, std::memory_order_relaxed);
        KillPoint();
        auto* p = static_cast<unsigned char*>(heap->Alloc(static_cast<int32_t>(n)));
        KillPoint();
        if (!p) {
            stats->inFlight.store(0, std::memory_order_relaxed);
            stats->failedAllocs.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const uint32_t at = Offset(p);
        const uint32_t entry = freeEntries.back();
        freeEntries.pop_back();
        // Recorded at once, with no payload yet, so that a kill while the pattern is
        // written leaves a block the controller releases without verifying.
        stats->live[entry].store(LiveEntry(at, 0), std::memory_order_relaxed);
        KillPoint();
        stats->inFlight.store(0, std::memory_order_relaxed);
        FillPattern(p, at, n, pid);
        KillPoint();
        stats->live[entry].store(LiveEntry(at, n), std::memory_order_relaxed);
        live.push_back({p, n, entry});
    }

    // The entry is cleared before Free, never after: a kill in between leaves one block
    // unrecorded (inFlight tells), but never a record of a block that may already
    // belong to another process.
    void Release(size_t i) {
        const Block b = live[i];
        Verify(b);
        live[i] = live.back();
        live.pop_back();
        stats->inFlight.store(1, std::memory_order_relaxed);
        KillPoint();
        stats->live[b.entry].store(0, std::memory_order_relaxed);
        KillPoint();
        heap->Free(b.p);
        KillPoint();
        stats->inFlight.store(0, std::memory_order_relaxed);
        freeEntries.push_back(b.entry);
    }

    void Verify(const Block& b) const {
        const uint32_t at = Offset(b.p);
        const uint32_t i = PatternMismatch(b.p, at, b.n, pid);
        if (i == b.n) return;
        std::fprintf(stderr, "worker %u: the payload at region offset %u (%u bytes) lost its pattern at byte %u\n", pid, at,
                     b.n, i);
        std::_Exit(3);
    }

    CHeap* heap;
    WorkerStats* stats;
    uint32_t pid;
    std::mt19937 random;
    std::vector<Block> live;
    std::vector<uint32_t> freeEntries;  // entries of the table that hold no block
};

// True once standard input holds "stop" or has ended.
bool StopRequested() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buffer[64];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    return n <= 0 || std::memchr(buffer, 's', static_cast<size_t>(n)) != nullptr;
}

WorkerStats* MapStats(const char* path, uint32_t slot) {
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) return nullptr;
    const size_t length = (slot + 1) * sizeof(WorkerStats);
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<WorkerStats*>(p) + slot;
}

}  // namespace

int RunWorker(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[1], "crash") != 0 && std::strcmp(argv[1], "stress") != 0)) {
        std::fprintf(stderr, "usage: vornish-reliability-worker crash|stress <operations> <seed> <stats file> <slot>\n");
        return 2;
    }
    const bool crash = std::strcmp(argv[1], "crash") == 0;
    const uint64_t operations = std::strtoull(argv[2], nullptr, 10);
    WorkerStats* stats = MapStats(argv[4], static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
    if (!stats) {
        std::perror("vornish-reliability-worker: stats file");
        return 2;
    }
    static CHeapTest context;
    CHeap* heap = context.Setup(2, false);
    if (!heap) {
        std::fprintf(stderr, "vornish-reliability-worker: Failed to allocate shared memory (%s)\n", context.failure.c_str());
        return 2;
    }
    auto* lock = static_cast<CProcessLock*>(context.lock);
    stats->ready.store(1);

    CWorker worker(heap, stats, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    std::mt19937 random(static_cast<uint32_t>(::getpid()));
    if (crash) {
        for (uint64_t batch = 0;; ++batch) {
            if (batch % 16 == 0 && StopRequested()) break;
            lock->Enter();
            stats->insideLock.store(1, std::memory_order_relaxed);
            if (lock->WasAbandoned()) stats->abandoned.fetch_add(1, std::memory_order_relaxed);
            for (uint32_t k = 1 + random() % 64; k > 0; --k) worker.Step();
            stats->recoveries.store(heap->recoveries, std::memory_order_relaxed);
            stats->rebuilds.store(heap->rebuilds, std::memory_order_relaxed);
            stats->insideLock.store(0, std::memory_order_relaxed);
            lock->Leave();
            if (batch % 64 == 0) worker.VerifyAll();
            // A moment outside the lock, so that the others get their turn (the mutex
            // is not fair: a holder that takes it again at once keeps it).
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
        }
    } else {
        while (stats->operations.load(std::memory_order_relaxed) < operations) worker.Step();
        stats->recoveries.store(heap->recoveries);
    }
    worker.VerifyAll();
    worker.ReleaseAll();
    std::printf("done %llu\n", static_cast<unsigned long long>(stats->operations.load()));
    return 0;
}

}  // namespace vornish::core

int main(int argc, char** argv) { return vornish::core::RunWorker(argc, argv); }
