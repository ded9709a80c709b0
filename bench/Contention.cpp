// Workers on one heap at once: forked processes on a shared region, or threads of
// this process; started together, their blocks released by themselves or by the next.
#include "bench/Contention.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "bench/Allocators.h"
#include "bench/BoostPeers.h"
#include "bench/Contenders.h"
#include "bench/LibraryHeaps.h"
#include "bench/MallocPeers.h"
#include "bench/ReleaseRing.h"
#include "bench/StepPass.h"
#include "bench/StepSequence.h"
#include "proc/ChildProcess.h"
#include "sys/Platform.h"

namespace vornish::core::bench {

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(60);
constexpr auto kRunDeadline = std::chrono::minutes(10);
constexpr uint32_t kBatch = 64;  // blocks sent to the next worker at once; steps between two looks at the inbox

// What a worker reports when its passes are done; smaller than PIPE_BUF, so the
// reports of several processes on one pipe never interleave.
struct CWorkerReport {
    uint64_t steps;
    uint64_t failed;
    int64_t startNs;  // steady_clock
    int64_t endNs;
    char error[200];
};
static_assert(sizeof(CWorkerReport) <= PIPE_BUF);

// steady_clock is CLOCK_MONOTONIC: one clock for every process of the machine.
int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The allocators of the workers, each with the handle that a block travels as.
struct SharedLibraryWorker {
    vornish::heap* heap;
    void* Alloc(int32_t size) { return heap->allocate(static_cast<size_t>(size)); }
    void Free(void* block) { heap->deallocate(block); }
    uint64_t Handle(void* block) const { return heap->offset_of(block); }
    void* At(uint64_t handle) const { return heap->pointer_at(handle); }
};

struct BoostWorker {
    bip::managed_shared_memory* segment;
    void* Alloc(int32_t size) { return segment->allocate(static_cast<size_t>(size), std::nothrow); }
    void Free(void* block) { segment->deallocate(block); }
    uint64_t Handle(void* block) const { return static_cast<uint64_t>(segment->get_handle_from_address(block)); }
    void* At(uint64_t handle) const {
        return segment->get_address_from_handle(static_cast<bip::managed_shared_memory::handle_t>(handle));
    }
};

// Threads of one process hand their blocks over as addresses.
template <class Allocator>
struct ThreadWorker : Allocator {
    explicit ThreadWorker(Allocator a) : Allocator(a) {}
    uint64_t Handle(void* block) const { return reinterpret_cast<uintptr_t>(block); }
    void* At(uint64_t handle) const { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }
};

// What one worker runs: its table, its step sequence drawn before the start, and
// for remote releases the ring it receives in and the one it sends to.
struct CWorkerPlan {
    uint32_t slots;
    std::vector<std::vector<uint32_t>> rounds;
    CReleases releases;
    CReleaseRing* inbox;
    CReleaseRing* outbox;
};

CWorkerPlan MakePlan(const CBenchOptions& o, int index, int workers, CReleases releases, CReleaseRing* rings) {
    CWorkerPlan plan{o.slots, {}, releases, &rings[index], &rings[(index + 1) % workers]};
    CStepSequence sequence(o.seed + static_cast<uint32_t>(index), o.slots, o.steps);
    for (int r = 0; r < o.rounds; ++r) {
        const auto round = sequence.NextRound();
        plan.rounds.emplace_back(round.begin(), round.end());
    }
    return plan;
}

// A worker's passes, from the common start to the release of its last block (by
// whichever worker releases it); fills in the report's figures.
template <class Worker>
void RunPasses(Worker& a, const CWorkerPlan& plan, CWorkerReport& report) {
    std::vector<unsigned char*> table(plan.slots, nullptr);
    int32_t bytesInUse = 0;
    uint64_t failed = 0;
    auto onFailure = [&](int32_t) { ++failed; };
    auto drain = [&] { plan.inbox->PopAll([&](uint64_t h) { a.Free(a.At(h)); }); };
    std::vector<uint64_t> outgoing;
    outgoing.reserve(kBatch);
    auto flush = [&] {
        while (!plan.outbox->PushAll(outgoing)) drain();  // full: release what came meanwhile, so that the next one moves on
        outgoing.clear();
    };
    auto send = [&](void* block) {
        outgoing.push_back(a.Handle(block));
        if (outgoing.size() == kBatch) flush();
    };
    report.startNs = MonotonicNs();
    for (const std::vector<uint32_t>& round : plan.rounds) {
        if (plan.releases == CReleases::local) {
            size_t k = 0;
            RunSteps(table, static_cast<int>(round.size()), [&] { return round[k++]; }, a, bytesInUse, onFailure);
            ReleaseTable(table, a, bytesInUse);
            continue;
        }
        uint32_t step = 0;
        for (const uint32_t i : round) {
            if (table[i]) send(table[i]);
            table[i] = static_cast<unsigned char*>(a.Alloc(SlotSize(i)));
            if (!table[i]) ++failed;
            if (++step % kBatch == 0) drain();
        }
        for (unsigned char*& block : table) {
            if (block) send(block);
            block = nullptr;
        }
        flush();
    }
    if (plan.releases == CReleases::remote) {
        plan.outbox->CloseProducer();
        while (!plan.inbox->Finished()) drain();
    }
    report.endNs = MonotonicNs();
    report.steps = plan.rounds.size() * static_cast<uint64_t>(plan.rounds.empty() ? 0 : plan.rounds[0].size());
    report.failed = failed;
}

// One pass of the first round, untimed, with local releases, before the start: every
// worker's memory is touched once, so that no row pays for its first page faults
// and the rows that run after it in a warm process for none.
template <class Worker>
void WarmUp(Worker& a, const CWorkerPlan& plan) {
    if (plan.rounds.empty()) return;
    std::vector<unsigned char*> table(plan.slots, nullptr);
    int32_t bytesInUse = 0;
    size_t k = 0;
    const std::vector<uint32_t>& round = plan.rounds.front();
    RunSteps(table, static_cast<int>(round.size()), [&] { return round[k++]; }, a, bytesInUse, [](int32_t) {});
    ReleaseTable(table, a, bytesInUse);
}

ssize_t WriteAll(int fd, const void* data, size_t n) {
    ssize_t w;
    while ((w = ::write(fd, data, n)) < 0 && errno == EINTR) {
    }
    return w;
}

// Reads exactly n bytes before the deadline; `stillUp` is asked while waiting.
bool ReadFully(int fd, void* data, size_t n, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& stillUp) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        if (std::chrono::steady_clock::now() > deadline || !stillUp()) return false;
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 200) <= 0) continue;
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The forked processes of one run; any still running at the end are killed and reaped.
class CProcessGroup {
public:
    const proc::CChildProcess& Add(const std::function<void()>& body) {
        return *children.emplace_back(std::make_unique<proc::CChildProcess>(body));
    }
    // False when a process has already ended (they all wait for the start).
    bool AllRunning() {
        return std::all_of(children.begin(), children.end(), [](const auto& c) { return c->Running(); });
    }
    void WaitAll() {
        for (const auto& c : children) c->Wait(kRunDeadline);
    }

private:
    std::vector<std::unique_ptr<proc::CChildProcess>> children;
};

class CPipe {
public:
    CPipe() { ok = ::pipe(fds) == 0; }
    ~CPipe() { CloseRead(), CloseWrite(); }
    int ReadEnd() const { return fds[0]; }
    int WriteEnd() const { return fds[1]; }
    void CloseRead() { Close(fds[0]); }
    void CloseWrite() { Close(fds[1]); }
    bool ok;

private:
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds[2] = {-1, -1};
};

// The rings of one run, in memory that forked processes share with this one.
class CRings {
public:
    explicit CRings(int count) : bytes(sizeof(CReleaseRing) * static_cast<size_t>(count)) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        rings = static_cast<CReleaseRing*>(p);
        for (int k = 0; k < count; ++k) new (&rings[k]) CReleaseRing;
    }
    ~CRings() {
        if (rings) ::munmap(rings, bytes);
    }
    CRings(const CRings&) = delete;
    CRings& operator=(const CRings&) = delete;
    CReleaseRing* Get() const { return rings; }

private:
    size_t bytes;
    CReleaseRing* rings = nullptr;
};

const char* AllocatorName(const CContentionKind& kind) {
    switch (kind.heap) {
        case CContentionHeap::library: return kLibraryName;
        case CContentionHeap::boost: return kBoostName;
        case CContentionHeap::glibcThreads: return kMallocName;
        case CContentionHeap::mallocThreads: return kind.mallocName.c_str();
    }
    return "";
}

std::string SharedHeapName(const CContentionKind& kind) { return "bench-procs-" + kind.format; }

// The body of one forked process: opens the heap, reports ready, waits for the
// start, runs its passes and reports them; never returns.
[[noreturn]] void RunProcess(const CContentionKind& kind, const CWorkerPlan& plan, int readyFd, int startFd, int reportFd) {
    CWorkerReport report{};
    {
        std::string error;
        std::shared_ptr<vornish::shared_heap> library;
        std::unique_ptr<CBoostShared> boost;
        if (kind.heap == CContentionHeap::library) {
            vornish::format format;
            ParseFormat(kind.format, format);
            library = OpenSharedLibraryHeap(SharedHeapName(kind), format, error);
        } else {
            boost = std::make_unique<CBoostShared>(0, CBoostShared::Open::existing);
            if (!boost->Segment()) error = boost->failure;
        }
        if (library) {
            SharedLibraryWorker worker{library.get()};
            WarmUp(worker, plan);
        } else if (boost && boost->Segment()) {
            BoostWorker worker{boost->Segment()};
            WarmUp(worker, plan);
        }
        WriteAll(readyFd, "r", 1);
        char c;
        while (::read(startFd, &c, 1) < 0 && errno == EINTR) {
        }  // end of file: every process is ready
        if (library) {
            SharedLibraryWorker worker{library.get()};
            RunPasses(worker, plan, report);
        } else if (boost && boost->Segment()) {
            BoostWorker worker{boost->Segment()};
            RunPasses(worker, plan, report);
        } else {
            std::snprintf(report.error, sizeof report.error, "%s", error.c_str());
        }
    }  // the heap is closed before the report says that this process is done
    WriteAll(reportFd, &report, sizeof report);
    ::_exit(0);
}

void Summarise(const std::vector<CWorkerReport>& done, CContentionRow& row) {
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const CWorkerReport& r : done) {
        if (r.error[0] && row.error.empty()) row.error = r.error;
        row.steps += r.steps;
        row.failed += r.failed;
        first = std::min(first, r.startNs);
        last = std::max(last, r.endNs);
    }
    if (row.error.empty()) row.elapsedNs = static_cast<uint64_t>(last - first);
}

void RunProcesses(const CContentionKind& kind, int workers, const CBenchOptions& o, CContentionRow& row,
                  std::vector<std::string>& problems) {
    // Every worker's table, full, with room for holes, in one region that this process
    // holds for the whole run and checks at the end. Remote releases hold blocks on
    // their way besides (a ring's worth, and a whole table at the end of a pass) and
    // interleave the workers' holes: twice the room.
    const int32_t onePages = o.pages ? o.pages : RegionPages(o.slots);
    const uint64_t bytes = static_cast<uint64_t>(onePages) * sys::PageSize() * static_cast<uint64_t>(workers) *
                           (kind.releases == CReleases::remote ? 2 : 1);
    std::shared_ptr<vornish::shared_heap> library;
    std::unique_ptr<CBoostShared> boost;
    std::function<std::string()> emptyFault;
    if (kind.heap == CContentionHeap::library) {
        vornish::format format;
        ParseFormat(kind.format, format);
        library = CreateSharedLibraryHeap(SharedHeapName(kind), format, bytes, row.error);
        if (!library) return;
        emptyFault = [&library, before = library->stats()] { return LibraryHeapEmptyFault(*library, before); };
    } else {
        if (bytes / sys::PageSize() > INT32_MAX) {
            row.error = "a segment over the Boost peer's page count";
            return;
        }
        boost = std::make_unique<CBoostShared>(static_cast<int32_t>(bytes / sys::PageSize()), CBoostShared::Open::create);
        if (!boost->Segment()) {
            row.error = boost->failure;
            return;
        }
        emptyFault = [&boost] { return BoostEmptyFault(*boost->Segment()); };
    }

    CRings rings(workers);
    CPipe ready, start, reports;
    if (!rings.Get() || !ready.ok || !start.ok || !reports.ok) {
        row.error = std::string("pipe or shared memory: ") + std::strerror(errno);
        return;
    }
    std::vector<CWorkerPlan> plans;
    for (int k = 0; k < workers; ++k) plans.push_back(MakePlan(o, k, workers, kind.releases, rings.Get()));
    CProcessGroup group;
    std::fflush(nullptr);
    for (int k = 0; k < workers; ++k) {
        const proc::CChildProcess& child = group.Add([&, k] {
            ready.CloseRead(), start.CloseWrite(), reports.CloseRead();
            RunProcess(kind, plans[static_cast<size_t>(k)], ready.WriteEnd(), start.ReadEnd(), reports.WriteEnd());
        });
        if (!child.Started()) {
            row.error = child.Failure();
            return;
        }
    }
    ready.CloseWrite(), start.CloseRead(), reports.CloseWrite();

    std::vector<char> readyBytes(static_cast<size_t>(workers));
    if (!ReadFully(ready.ReadEnd(), readyBytes.data(), readyBytes.size(), std::chrono::steady_clock::now() + kReadyDeadline,
                   [&] { return group.AllRunning(); })) {
        row.error = "the processes did not all get ready";
        return;
    }
    start.CloseWrite();  // every process reads the end of file at once

    std::vector<CWorkerReport> done(static_cast<size_t>(workers));
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    if (!ReadFully(reports.ReadEnd(), done.data(), done.size() * sizeof(CWorkerReport), deadline, [] { return true; })) {
        row.error = "not every process reported its passes";
        return;
    }
    group.WaitAll();
    Summarise(done, row);
    if (const std::string fault = emptyFault(); !fault.empty())
        problems.push_back(fmt::format("{} {}{}, {} processes, {} releases: not empty after the run: {}", row.allocator, row.mode,
                                       row.format.empty() ? "" : " " + row.format, workers, row.releases, fault));
}

template <class Allocator>
void RunThreads(Allocator allocator, int workers, const CBenchOptions& o, CReleases releases, CContentionRow& row) {
    CRings rings(workers);
    if (!rings.Get()) {
        row.error = std::string("shared memory: ") + std::strerror(errno);
        return;
    }
    std::vector<CWorkerPlan> plans;
    for (int k = 0; k < workers; ++k) plans.push_back(MakePlan(o, k, workers, releases, rings.Get()));
    std::vector<CWorkerReport> done(static_cast<size_t>(workers));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < workers; ++k) {
        threads.emplace_back([&, k] {
            ThreadWorker<Allocator> worker(allocator);
            WarmUp(worker, plans[static_cast<size_t>(k)]);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            RunPasses(worker, plans[static_cast<size_t>(k)], done[static_cast<size_t>(k)]);
        });
    }
    while (ready.load() < workers) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    Summarise(done, row);
}

}  // namespace

const char* ReleasesName(CReleases releases) { return releases == CReleases::local ? "local" : "remote"; }

std::vector<int> ProcessCounts(int procs) {
    std::vector<int> counts;
    for (int n = 1; n < procs; n *= 2) counts.push_back(n);
    if (procs > 0) counts.push_back(procs);
    return counts;
}

std::vector<CContentionKind> ContentionKinds(const CBenchOptions& o) {
    std::vector<CContentionKind> kinds;
    for (const CReleases releases : {CReleases::local, CReleases::remote}) {
        for (const std::string& format : o.formats) kinds.push_back({CContentionHeap::library, format, releases, ""});
        if (o.peers) kinds.push_back({CContentionHeap::boost, "", releases, ""});
        kinds.push_back({CContentionHeap::glibcThreads, "", releases, ""});
    }
    return kinds;
}

CContentionRow RunContention(const CContentionKind& kind, int workers, const CBenchOptions& o,
                             std::vector<std::string>& problems) {
    CContentionRow row;
    row.allocator = AllocatorName(kind);
    const bool threads = kind.heap == CContentionHeap::glibcThreads || kind.heap == CContentionHeap::mallocThreads;
    row.mode = threads ? "threads" : "tm";
    row.format = kind.format;
    row.releases = ReleasesName(kind.releases);
    row.procs = workers;
    row.slots = o.slots;
    if (kind.heap == CContentionHeap::glibcThreads) RunThreads(LibcOwnMalloc(), workers, o, kind.releases, row);
    else if (kind.heap == CContentionHeap::mallocThreads) RunThreads(MallocAllocator{}, workers, o, kind.releases, row);
    else RunProcesses(kind, workers, o, row, problems);
    return row;
}

}  // namespace vornish::core::bench
