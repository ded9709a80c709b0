// vornish-lock-bench: the cost of Enter+Leave of the locks, against std::mutex.
//
// Uncontended outermost and nested pairs in one process, and a named mutex that 1, 2
// or 4 processes hammer at once with a short critical section (the others are forked
// copies that run until the measuring process is done).
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sys/Lock.h"
#include "sys/ObjectNames.h"

namespace vornish::core {

namespace {

// Keeps the benchmark's named objects apart from any running group.
const bool g_namespaceSet = [] {
    const std::string ns = "lock-bench-" + std::to_string(::getpid());
    return ::setenv(sys::kNamespaceVariable, ns.c_str(), 1) == 0;
}();

void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

// The lock lives on the heap, as the program's locks do. On the stack its fields move
// with the size of the environment, and the figure moved with them from 14 to 36 ns
// (likely 4 KiB store-to-load aliasing between those fields and the mutex word).
template <class Lock>
void BM_EnterLeave(benchmark::State& state) {
    const auto lock = std::make_unique<Lock>();
    for (auto _ : state) {
        lock->Enter();
        lock->Leave();
    }
}

template <class Lock>
void BM_NestedEnterLeave(benchmark::State& state) {
    Lock lock;
    lock.Enter();
    for (auto _ : state) {
        lock.Enter();
        lock.Leave();
    }
    lock.Leave();
}

struct NamedLock : CProcessLock {
    NamedLock() : CProcessLock(u"bench_lock") {}
};

BENCHMARK_TEMPLATE(BM_EnterLeave, CThreadLock);
BENCHMARK_TEMPLATE(BM_EnterLeave, NamedLock);
BENCHMARK_TEMPLATE(BM_NestedEnterLeave, CThreadLock);
BENCHMARK_TEMPLATE(BM_NestedEnterLeave, NamedLock);

// What the processes share besides the lock: a stop flag, the count of critical
// sections run by all of them, and the data that the sections write.
struct Shared {
    std::atomic<int> stop;
    std::atomic<uint64_t> sections;
    uint64_t data[16];
};

// About the work of one heap allocation: a few dependent writes to shared lines.
inline void CriticalSection(Shared* s) {
    for (int i = 0; i < 16; ++i) s->data[i] = s->data[(i + 7) % 16] + 1;
    s->sections.fetch_add(1, std::memory_order_relaxed);
}

void BM_ContendedNamedLock(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    auto* shared = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared) Shared{};
    NamedLock lock;
    std::vector<pid_t> others;
    for (int i = 1; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            NamedLock mine;
            while (!shared->stop.load(std::memory_order_relaxed)) {
                mine.Enter();
                CriticalSection(shared);
                mine.Leave();
            }
            ::_exit(0);
        }
        others.push_back(pid);
    }
    const uint64_t before = shared->sections.load();
    for (auto _ : state) {
        lock.Enter();
        CriticalSection(shared);
        lock.Leave();
    }
    const uint64_t all = shared->sections.load() - before;
    shared->stop = 1;
    for (pid_t pid : others) ::waitpid(pid, nullptr, 0);
    // Sections of every process per second of this one's run: the lock's throughput.
    state.counters["sections"] = benchmark::Counter(static_cast<double>(all), benchmark::Counter::kIsRate);
    ::munmap(shared, sizeof(Shared));
}
BENCHMARK(BM_ContendedNamedLock)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

}  // namespace vornish::core

BENCHMARK_MAIN();
