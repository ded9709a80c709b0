// The fast format beside glibc malloc and mimalloc in one run: trace replays, larson
// patterns, pairs and cross-thread releases (medians of interleaved rounds), and bytes
// per live block at each trace's peak. Run by hand:
//   vornish-fast-bench [--rounds N] [TRACE.mtrace ...]
#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/Trace.h"
#include "bench/TraceReplay.h"
#include "fast/FastHeap.h"
#include "fast/RegionMapping.h"

using namespace vornish::core::fast;
namespace bench = vornish::core::bench;

namespace {

struct CGlibc {
    void* Alloc(int32_t n) { return std::malloc(static_cast<size_t>(n)); }
    void Free(void* p) { std::free(p); }
};

// mimalloc's own entry points, loaded locally so that it does not take over malloc.
struct CMimalloc {
    void* (*alloc)(size_t) = nullptr;
    void (*release)(void*) = nullptr;
    CMimalloc() {
        if (void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
            alloc = reinterpret_cast<void* (*)(size_t)>(dlsym(lib, "mi_malloc"));
            release = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
        }
    }
    void* Alloc(int32_t n) { return alloc(static_cast<size_t>(n)); }
    void Free(void* p) { release(p); }
};

struct CFast {
    CFastHeap& heap;
    void* Alloc(int32_t n) { return heap.Alloc(static_cast<uint64_t>(n)); }
    void Free(void* p) { heap.Free(p); }
};

constexpr uint64_t kRegion = uint64_t{64} << 30;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class A>
double Replay(const bench::CTrace& trace, A& a) {
    std::vector<unsigned char*> table(trace.slots, nullptr);
    uint64_t failed = 0;
    const auto start = std::chrono::steady_clock::now();
    bench::ReplayOps(trace.ops, table, a, failed);
    bench::ReleaseBlocks(table, a);
    const double s = Seconds(std::chrono::steady_clock::now() - start);
    if (failed) std::fprintf(stderr, "%s: %llu failed\n", trace.name.c_str(), static_cast<unsigned long long>(failed));
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs each contender once per round, in turn, and prints ns per operation.
void Compare(const std::string& name, uint64_t ops, int rounds, const std::function<double()>& glibc,
             const std::function<double()>& mimalloc, const std::function<double()>& fast) {
    std::vector<double> g, m, f;
    for (int r = 0; r < rounds; ++r) {
        g.push_back(glibc());
        m.push_back(mimalloc());
        f.push_back(fast());
    }
    const double gn = Median(g) * 1e9 / ops, mn = Median(m) * 1e9 / ops, fn = Median(f) * 1e9 / ops;
    std::printf("%-22s glibc %7.2f ns  mimalloc %7.2f ns  fast %7.2f ns   fast/glibc %.2f  fast/mimalloc %.2f\n",
                name.c_str(), gn, mn, fn, fn / gn, fn / mn);
    std::fflush(stdout);
}

// Bytes per live block at the trace's peak: the blocks' own cost (glibc's chunks with
// their headers, the fast format's class sizes) and what each allocator holds then.
void PeakBytes(const bench::CTrace& trace) {
    uint64_t live = 0, peak = 0;
    size_t peakAt = 0;
    {
        std::vector<bool> used(trace.slots, false);
        for (size_t i = 0; i < trace.ops.size(); ++i) {
            const bench::CTraceOp& op = trace.ops[i];
            if (op.kind == bench::CTraceOpKind::alloc) live += !used[op.slot], used[op.slot] = true;
            if (op.kind == bench::CTraceOpKind::release) live -= used[op.slot], used[op.slot] = false;
            if (op.kind == bench::CTraceOpKind::realloc && !used[op.slot]) ++live, used[op.slot] = true;
            if (live > peak) peak = live, peakAt = i + 1;
        }
    }
    const std::span<const bench::CTraceOp> upToPeak(trace.ops.data(), peakAt);
    std::vector<unsigned char*> table(trace.slots, nullptr);
    uint64_t failed = 0;
    CGlibc g;
    malloc_trim(0);
    const struct mallinfo2 before = mallinfo2();
    bench::ReplayOps(upToPeak, table, g, failed);
    const struct mallinfo2 at = mallinfo2();
    const double glibcBlocks = double(at.uordblks - before.uordblks + at.hblkhd - before.hblkhd) / peak;
    const double glibcHeld = double(at.arena - before.arena + at.hblkhd - before.hblkhd) / peak;
    bench::ReleaseBlocks(table, g);

    CRegionMapping mapping(kRegion);
    CFastHeap::Format(mapping.base, mapping.size);
    CFastHeap heap(mapping.base, mapping.size);
    CFast f{heap};
    bench::ReplayOps(upToPeak, table, f, failed);
    uint64_t blockBytes = 0;
    for (unsigned char* p : table)
        if (p) blockBytes += heap.UsableSize(p);
    const CFastFigures figures = heap.Figures();
    const double fastBlocks = double(blockBytes) / peak;
    uint64_t runBytes = 0;
    heap.Walk([&](const CUnitView& v) {
        if (v.kind == EUnitKind::freeHead) runBytes += v.bytes;
    });
    const double fastUnits = double(figures.capacity - runBytes) / peak;
    std::printf("%-22s peak %llu blocks: bytes per block glibc %.1f (held %.1f), fast %.1f (held %.1f)\n",
                trace.name.c_str(), static_cast<unsigned long long>(peak), glibcBlocks, glibcHeld, fastBlocks, fastUnits);
    bench::ReleaseBlocks(table, f);
}

template <class A>
double Pairs(A& a, uint64_t n) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        void* p = a.Alloc(static_cast<int32_t>(16 + (i & 127)));
        *static_cast<volatile char*>(p) = 1;
        a.Free(p);
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

// Threads that each allocate batches and hand them to the next thread, which releases
// them: every release crosses threads.
template <class A>
double CrossThreads(A& a, int threads, int batches, int batch) {
    struct CBox {
        std::mutex guard;
        std::vector<std::vector<void*>> batches;
    };
    std::vector<CBox> boxes(threads);
    auto drain = [&](CBox& box) {
        std::vector<std::vector<void*>> got;
        {
            std::lock_guard<std::mutex> g(box.guard);
            got.swap(box.batches);
        }
        for (auto& b : got)
            for (void* p : b) a.Free(p);
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int k = 0; k < batches; ++k) {
                std::vector<void*> mine;
                mine.reserve(batch);
                for (int i = 0; i < batch; ++i) mine.push_back(a.Alloc(16 + (i * 37) % 500));
                {
                    CBox& next = boxes[(t + 1) % threads];
                    std::lock_guard<std::mutex> g(next.guard);
                    next.batches.push_back(std::move(mine));
                }
                drain(boxes[t]);
            }
        });
    for (auto& t : pool) t.join();
    for (auto& b : boxes) drain(b);
    return Seconds(std::chrono::steady_clock::now() - start);
}

// N processes on one shared fast region, each replacing random blocks of its own
// (`cross` false) or releasing the blocks that the previous process allocated, handed
// over through a ring of offsets in shared memory (`cross` true). Returns the total
// rate in millions of operations per second.
double Processes(int n, bool cross, uint64_t opsEach) {
    constexpr uint64_t kShared = uint64_t{16} << 30;
    CRegionMapping region(kShared, true);
    struct CRing {
        std::atomic<uint64_t> head, tail;
        uint64_t slots[4096];
    };
    struct CControl {
        std::atomic<int> ready, go;
        std::atomic<uint64_t> nanoseconds[64];
        CRing rings[64];
    };
    CRegionMapping control(sizeof(CControl), true);
    CFastHeap::Format(region.base, region.size);
    auto* c = new (control.base) CControl{};
    std::vector<pid_t> children;
    for (int p = 0; p < n; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            CFastHeap heap(region.base, region.size);
            std::vector<void*> slots(8192, nullptr);
            uint32_t state = 12345u + p;
            auto next = [&] { return state = state * 1103515245u + 12345u; };
            c->ready.fetch_add(1);
            while (c->go.load() == 0) {
            }
            const auto start = std::chrono::steady_clock::now();
            CRing& mine = c->rings[p];
            CRing& theirs = c->rings[(p + 1) % n];
            for (uint64_t i = 0; i < opsEach; i += 2) {
                const uint32_t r = next() >> 8;
                if (!cross) {
                    void*& slot = slots[r % slots.size()];
                    if (slot) heap.Free(slot);
                    slot = heap.Alloc(16 + r % 500);
                    continue;
                }
                // Hand a new block to the next process and release one from the previous.
                void* p2 = heap.Alloc(16 + r % 500);
                const uint64_t t = theirs.tail.load(std::memory_order_relaxed);
                if (t - theirs.head.load(std::memory_order_acquire) < 4096 && n > 1) {
                    theirs.slots[t % 4096] = static_cast<unsigned char*>(p2) - region.base;
                    theirs.tail.store(t + 1, std::memory_order_release);
                } else {
                    heap.Free(p2);
                }
                const uint64_t h = mine.head.load(std::memory_order_relaxed);
                if (h != mine.tail.load(std::memory_order_acquire)) {
                    heap.Free(region.base + mine.slots[h % 4096]);
                    mine.head.store(h + 1, std::memory_order_release);
                }
            }
            c->nanoseconds[p].store(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
            _exit(0);
        }
        children.push_back(pid);
    }
    while (c->ready.load() < n) {
    }
    c->go.store(1);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    double rate = 0;
    for (int p = 0; p < n; ++p) rate += double(opsEach) / (double(c->nanoseconds[p].load()) / 1e9);
    return rate / 1e6;
}

// The same pattern in threads of one process, through any allocator.
template <class A>
double Threads(A& a, int n, uint64_t opsEach) {
    struct CRing {
        std::atomic<uint64_t> head{0}, tail{0};
        void* slots[4096];
    };
    std::vector<CRing> rings(n);
    std::vector<double> seconds(n);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int p = 0; p < n; ++p)
        pool.emplace_back([&, p] {
            uint32_t state = 12345u + p;
            auto next = [&] { return state = state * 1103515245u + 12345u; };
            ready.fetch_add(1);
            while (!go.load()) {
            }
            const auto start = std::chrono::steady_clock::now();
            CRing& mine = rings[p];
            CRing& theirs = rings[(p + 1) % n];
            for (uint64_t i = 0; i < opsEach; i += 2) {
                const uint32_t r = next() >> 8;
                void* p2 = a.Alloc(static_cast<int32_t>(16 + r % 500));
                const uint64_t t = theirs.tail.load(std::memory_order_relaxed);
                if (t - theirs.head.load(std::memory_order_acquire) < 4096 && n > 1) {
                    theirs.slots[t % 4096] = p2;
                    theirs.tail.store(t + 1, std::memory_order_release);
                } else {
                    a.Free(p2);
                }
                const uint64_t h = mine.head.load(std::memory_order_relaxed);
                if (h != mine.tail.load(std::memory_order_acquire)) {
                    a.Free(mine.slots[h % 4096]);
                    mine.head.store(h + 1, std::memory_order_release);
                }
            }
            seconds[p] = Seconds(std::chrono::steady_clock::now() - start);
        });
    while (ready.load() < n) {
    }
    go.store(true);
    for (auto& t : pool) t.join();
    for (CRing& r : rings)
        for (uint64_t h = r.head; h != r.tail; ++h) a.Free(r.slots[h % 4096]);
    double rate = 0;
    for (double s : seconds) rate += double(opsEach) / s;
    return rate / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--procs") == 0) {
        constexpr uint64_t kOps = 4'000'000;
        CMimalloc mimalloc;
        double one = 0;
        for (int n : {1, 2, 4, 8, 14}) {
            const double own = Processes(n, false, kOps), crossing = Processes(n, true, kOps);
            if (n == 1) one = own;
            const double mi = Threads(mimalloc, n, kOps);
            std::printf("%2d processes: own blocks %7.1f Mops/s (%.2f x N x one's), handed to the next %7.1f Mops/s; "
                        "mimalloc threads handing over %7.1f Mops/s\n",
                        n, own, own / (n * one), crossing, mi);
            std::fflush(stdout);
        }
        return 0;
    }
    int rounds = 5;
    std::vector<std::string> traces;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else traces.push_back(argv[i]);
    }
    CGlibc glibc;
    CMimalloc mimalloc;
    if (!mimalloc.alloc) {
        std::fprintf(stderr, "no libmimalloc.so.2\n");
        return 1;
    }
    CRegionMapping mapping(kRegion);
    CFastHeap::Format(mapping.base, mapping.size);
    auto fastHeap = std::make_unique<CFastHeap>(mapping.base, mapping.size);
    CFast fast{*fastHeap};

    std::vector<bench::CTrace> workloads;
    for (const std::string& path : traces) {
        bench::CTrace t;
        std::string error;
        if (!bench::LoadTrace(path, t, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        workloads.push_back(std::move(t));
    }
    for (uint32_t slots : {1024u, 8192u, 65536u}) {
        bench::CTrace t = bench::MakeLarsonTrace(7, slots, 8, 1000, 2000000);
        t.name = "larson-" + std::to_string(slots);
        workloads.push_back(std::move(t));
    }
    for (const bench::CTrace& t : workloads) {
        Compare(t.name, t.ops.size(), rounds, [&] { return Replay(t, glibc); }, [&] { return Replay(t, mimalloc); },
                [&] { return Replay(t, fast); });
    }
    constexpr uint64_t kPairs = 20'000'000;
    Compare("pairs", kPairs, rounds, [&] { return Pairs(glibc, kPairs); }, [&] { return Pairs(mimalloc, kPairs); },
            [&] { return Pairs(fast, kPairs); });
    for (int threads : {2, 8}) {
        const int batches = 400, batch = 1000;
        const uint64_t ops = uint64_t{2} * threads * batches * batch;
        Compare("cross-threads-" + std::to_string(threads), ops, rounds,
                [&] { return CrossThreads(glibc, threads, batches, batch); },
                [&] { return CrossThreads(mimalloc, threads, batches, batch); },
                [&] { return CrossThreads(fast, threads, batches, batch); });
    }
    for (const bench::CTrace& t : workloads) PeakBytes(t);
    return 0;
}
