// Several processes on one fast region (and on one above 4 GiB): killed at random
// moments, also while the heap gives pages back, checked after each round by a fresh
// process; releases that cross processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fast/FastHeap.h"
#include "fast/RegionMapping.h"
#include "tests/support/PayloadPattern.h"

using namespace vornish::core::fast;

namespace {

// The blocks the workers hold, in memory that every process of the test shares. A
// record is live (state 1) only after its block carries its pattern; a worker that
// takes a record to release it moves it to 2 first, and to 0 after the release.
struct CRecord {
    std::atomic<uint32_t> state;
    uint32_t size;
    uint64_t offset;
};
constexpr uint32_t kRecords = 16384;
struct CLog {
    std::atomic<uint64_t> progress[16];  // steps of each worker
    CRecord records[kRecords];
};

constexpr int kWorkers = 4;
constexpr int kThreadsPerWorker = 2;

// The shared mapping's pages go back as a shared heap's do (the heap's free top).
struct CSharedMappingPages final : vornish::core::CMemory {
    bool Commit(unsigned char*, uint32_t) override { return true; }
    void Free() override {}
    bool Discard(unsigned char* address, uint64_t length) override { return ::madvise(address, length, MADV_REMOVE) == 0; }
};

unsigned Seed() {
    const char* s = std::getenv("VORNISH_SEED");
    return s ? static_cast<unsigned>(std::atoi(s)) : std::random_device{}();
}

// Allocates, patterns, records; takes others' records (any process's) and releases them.
[[noreturn]] void Work(unsigned char* base, uint64_t regionSize, CLog* log, int worker, unsigned seed) {
    CFastHeap heap(base, regionSize);
    CSharedMappingPages pages;
    heap.GiveBackPagesTo(&pages);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerWorker; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(seed * 31 + worker * 7 + t);
            for (uint64_t step = 0;; ++step) {
                CRecord& r = log->records[random() % kRecords];
                uint32_t state = r.state.load(std::memory_order_acquire);
                if (state == 0 && r.state.compare_exchange_strong(state, 3)) {
                    // Mostly small blocks, some large ones, and now and then one of 16 to
                    // 32 MiB, whose release at the top gives pages back to the system.
                    const uint32_t kind = random() % 2000;
                    const uint32_t n = kind < 1900 ? 1 + random() % 700
                                       : kind < 1999 ? 1 + random() % 100000
                                                     : (16u << 20) + random() % (16u << 20);
                    auto* p = static_cast<unsigned char*>(heap.Alloc(n));
                    if (!p) {
                        r.state.store(0);
                        continue;
                    }
                    const uint32_t keep = std::min<uint32_t>(n, 48);
                    FillPattern(p, static_cast<uint32_t>(p - base), keep);
                    r.size = keep;
                    r.offset = p - base;
                    r.state.store(1, std::memory_order_release);
                } else if (state == 1 && r.state.compare_exchange_strong(state, 2)) {
                    unsigned char* p = base + r.offset;
                    if (!HasPattern(p, static_cast<uint32_t>(r.offset), r.size)) {
                        std::fprintf(stderr, "worker %d: a payload at %llu lost its pattern\n", worker,
                                     static_cast<unsigned long long>(r.offset));
                        _exit(3);
                    }
                    if (!heap.Free(p)) {
                        std::fprintf(stderr, "worker %d: a live block at %llu was refused\n", worker,
                                     static_cast<unsigned long long>(r.offset));
                        _exit(4);
                    }
                    r.state.store(0, std::memory_order_release);
                }
                log->progress[worker * kThreadsPerWorker + t].fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (auto& t : threads) t.join();
    _exit(0);
}

// A fresh process's view: recovery, the check, every live record's payload, no live
// block free or shared, no slab left to a dead user. Returns its failure, "" when none.
std::string CheckFromFreshProcess(unsigned char* base, uint64_t regionSize, CLog* log) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::string failure;
        CFastHeap heap(base, regionSize);
        if (!heap.Recover()) failure = "the region was refused";
        const CFastReport report = heap.Check();
        if (failure.empty() && !report.ok) failure = "check: " + report.fault + " at " + std::to_string(report.faultOffset);
        std::vector<std::pair<uint64_t, uint64_t>> live;
        for (CRecord& r : log->records) {
            if (r.state.load() != 1 || !failure.empty()) continue;
            if (!HasPattern(base + r.offset, static_cast<uint32_t>(r.offset), r.size))
                failure = "the payload at " + std::to_string(r.offset) + " lost its pattern";
            const uint64_t usable = heap.UsableSize(base + r.offset);
            if (usable < r.size) failure = "the live block at " + std::to_string(r.offset) + " is free";
            live.push_back({r.offset, usable});
        }
        std::sort(live.begin(), live.end());
        for (size_t i = 1; i < live.size() && failure.empty(); ++i)
            if (live[i - 1].first + live[i - 1].second > live[i].first)
                failure = "live blocks at " + std::to_string(live[i - 1].first) + " and " + std::to_string(live[i].first) + " overlap";
        heap.Walk([&](const CUnitView& v) {
            if (v.kind == EUnitKind::smallHead && v.owner != 0 && failure.empty())
                failure = "a slab at " + std::to_string(v.offset) + " still owned after every worker died";
        });
        (void)!write(pipeEnds[1], failure.data(), failure.size());
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string failure;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) failure.append(buffer, static_cast<size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (the checker ended with status " + std::to_string(status) + ")";
    return failure;
}

// A region, and the block that the test holds in it throughout so that the workers'
// blocks lie beyond it: above 4 GiB in the large region, where offsets need 64 bits.
struct CKillCase {
    const char* what;
    uint64_t regionSize;
    uint64_t ballast;
};

void PrintTo(const CKillCase& c, std::ostream* out) { *out << c.what; }

class FastProcessKills : public ::testing::TestWithParam<CKillCase> {};

TEST_P(FastProcessKills, WorkersKilledAtRandomMomentsLeaveAHeapThatAFreshProcessFindsWhole) {
    const CKillCase& c = GetParam();
    const unsigned seed = Seed();
    SCOPED_TRACE("VORNISH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    CRegionMapping region(c.regionSize, true);
    CRegionMapping shared(sizeof(CLog), true);
    ASSERT_NE(region.base, nullptr);
    ASSERT_NE(shared.base, nullptr);
    ASSERT_TRUE(CFastHeap::Format(region.base, region.size));
    auto* log = new (shared.base) CLog{};
    if (c.ballast) {
        CFastHeap heap(region.base, region.size);
        ASSERT_NE(heap.Alloc(c.ballast), nullptr);
    }
    uint64_t reclaims = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t workers[kWorkers];
        uint64_t start[kWorkers * kThreadsPerWorker];
        for (int i = 0; i < kWorkers * kThreadsPerWorker; ++i) start[i] = log->progress[i].load();
        for (int w = 0; w < kWorkers; ++w) {
            workers[w] = fork();
            if (workers[w] == 0) Work(region.base, region.size, log, w, seed + round);
        }
        // Each worker is killed once it has made a random number of steps: some at once,
        // some in the middle of long runs.
        for (int w = 0; w < kWorkers; ++w) {
            const uint64_t target = random() % 3 == 0 ? random() % 50 : random() % 40000;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            auto steps = [&] {
                uint64_t n = 0;
                for (int t = 0; t < kThreadsPerWorker; ++t)
                    n += log->progress[w * kThreadsPerWorker + t].load() - start[w * kThreadsPerWorker + t];
                return n;
            };
            while (steps() < target && std::chrono::steady_clock::now() < deadline) {
                int status = 0;
                if (waitpid(workers[w], &status, WNOHANG) == workers[w]) {
                    ADD_FAILURE() << "worker " << w << " ended by itself with status " << status;
                    workers[w] = 0;
                    break;
                }
                std::this_thread::yield();
            }
            if (workers[w]) kill(workers[w], SIGKILL);
        }
        for (pid_t pid : workers) {
            if (pid == 0) continue;
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a worker ended with status " << status;
        }
        // Records that a worker was taking or giving back when it died are let go: the
        // block may be allocated or free, and the checker does not count on either.
        for (CRecord& r : log->records)
            if (r.state.load() >= 2) r.state.store(0);
        const std::string failure = CheckFromFreshProcess(region.base, region.size, log);
        ASSERT_EQ(failure, "");
        for (CRecord& r : log->records)
            if (r.state.load() == 1) {
                ASSERT_GE(r.offset, c.ballast) << "a worker's block lies beyond the ballast";
            }
        reclaims = reinterpret_cast<CFastHeader*>(region.base)->reclaims.load();
    }
    // A worker killed before its first allocation never entered the table of users.
    EXPECT_GT(reclaims, 0u);
}

INSTANTIATE_TEST_SUITE_P(Regions, FastProcessKills,
                         ::testing::Values(CKillCase{"region_256MiB", uint64_t{256} << 20, 0},
                                           CKillCase{"region_8GiB_blocks_above_4GiB", uint64_t{8} << 30, uint64_t{5} << 30}),
                         [](const auto& info) { return std::string(info.param.what); });

// Blocks that one process allocates and others release come back to the first.
TEST(FastProcesses, ReleasesFromOtherProcessesComeBack) {
    CRegionMapping region(64 << 20, true);
    ASSERT_TRUE(CFastHeap::Format(region.base, region.size));
    CFastHeap heap(region.base, region.size);
    std::vector<void*> blocks;
    for (int i = 0; i < 20000; ++i) blocks.push_back(heap.Alloc(16 + i % 200));
    const size_t share = blocks.size() / 4;
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            CFastHeap other(region.base, region.size);
            bool ok = true;
            for (size_t i = c * share; i < (c + 1) * share; ++i) ok = other.Free(blocks[i]) && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const uint64_t slabs = heap.Figures().slabs;
    for (int i = 0; i < 20000; ++i) ASSERT_NE(heap.Alloc(16 + i % 200), nullptr);
    EXPECT_LE(heap.Figures().slabs, slabs + 14) << "the released blocks were used again";
    EXPECT_EQ(heap.Figures().rejectedReleases, 0u);
    EXPECT_TRUE(heap.Check().ok);
}

}  // namespace
