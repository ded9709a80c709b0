// vornish-sync-bench: vornish::mutex and vornish::condition against a process-shared
// pthread mutex and condition and Boost.Interprocess's, in one run.
//
// Uncontended lock+unlock in one process, the same beside 3 processes that hammer the
// mutex (time per lock+unlock of the measuring process), and a ping-pong between two processes (the
// other a forked copy): each round hands a turn to the other side and waits, through
// the condition, until it comes back, so one round is two wake-ups across processes.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "vornish/vornish.hpp"

namespace {

namespace bip = boost::interprocess;

// The peers' objects, in memory that a forked copy shares.
struct SharedPeers {
    pthread_mutex_t pthreadMutex;
    pthread_mutex_t robustMutex;
    pthread_cond_t pthreadCondition;
    bip::interprocess_mutex boostMutex;
    bip::interprocess_condition boostCondition;
    int turn = 0;  // 1: the copy's turn, 0: the measuring process's
    int stop = 0;
};

SharedPeers& Peers() {
    static SharedPeers* peers = [] {
        void* memory = ::mmap(nullptr, sizeof(SharedPeers), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) std::abort();
        auto* p = new (memory) SharedPeers;
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&p->pthreadMutex, &ma);
        pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&p->robustMutex, &ma);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
        pthread_cond_init(&p->pthreadCondition, &ca);
        return p;
    }();
    return *peers;
}

// Vornish's objects, in a shared heap of the benchmark's own namespace.
vornish::shared_heap& Heap() {
    static vornish::shared_heap heap = [] {
        ::setenv("VORNISH_NAMESPACE", ("sync-bench-" + std::to_string(::getpid())).c_str(), 1);
        return vornish::shared_heap::open_or_create("sync-bench", 1 << 20);
    }();
    return heap;
}

// Each kind: lock, unlock, wait(predicate) with the lock held, notify.
struct VornishKind {
    vornish::mutex& m = *Heap().find_or_construct<vornish::mutex>("mutex");
    vornish::condition& c = *Heap().find_or_construct<vornish::condition>("condition");
    void lock() { m.lock(); }
    void unlock() { m.unlock(); }
    template <class Ready>
    void wait(Ready ready) {
        std::unique_lock<vornish::mutex> held(m, std::adopt_lock);
        c.wait(held, ready);
        held.release();
    }
    void notify() { c.notify_one(); }
};

// The condition with the heap's own lock.
struct VornishHeapLockKind {
    vornish::condition& c = *Heap().find_or_construct<vornish::condition>("heap-condition");
    void lock() { Heap().lock(); }
    void unlock() { Heap().unlock(); }
    template <class Ready>
    void wait(Ready ready) {
        std::unique_lock<vornish::heap> held(Heap(), std::adopt_lock);
        c.wait(held, ready);
        held.release();
    }
    void notify() { c.notify_one(); }
};

// vornish::condition with a process-shared pthread mutex: the condition's share of a
// ping-pong round, beside PthreadKind.
struct PthreadLockable {
    pthread_mutex_t* m;
    void lock() { pthread_mutex_lock(m); }
    void unlock() { pthread_mutex_unlock(m); }
};
struct PthreadMutexVornishConditionKind {
    PthreadLockable pl{&Peers().pthreadMutex};
    vornish::condition& c = *Heap().find_or_construct<vornish::condition>("mixed-condition");
    void lock() { pl.lock(); }
    void unlock() { pl.unlock(); }
    template <class Ready>
    void wait(Ready ready) {
        std::unique_lock<PthreadLockable> held(pl, std::adopt_lock);
        c.wait(held, ready);
        held.release();
    }
    void notify() { c.notify_one(); }
};
struct PthreadKind {
    pthread_mutex_t* m = &Peers().pthreadMutex;
    void lock() { pthread_mutex_lock(m); }
    void unlock() { pthread_mutex_unlock(m); }
    template <class Ready>
    void wait(Ready ready) {
        while (!ready()) pthread_cond_wait(&Peers().pthreadCondition, m);
    }
    void notify() { pthread_cond_signal(&Peers().pthreadCondition); }
};

// Robust, as a mutex that survives a killed holder must be (lock only).
struct PthreadRobustKind {
    pthread_mutex_t* m = &Peers().robustMutex;
    void lock() {
        if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
    }
    void unlock() { pthread_mutex_unlock(m); }
};

struct BoostKind {
    bip::interprocess_mutex& m = Peers().boostMutex;
    void lock() { m.lock(); }
    void unlock() { m.unlock(); }
    template <class Ready>
    void wait(Ready ready) {
        bip::scoped_lock<bip::interprocess_mutex> held(m, bip::accept_ownership);
        Peers().boostCondition.wait(held, ready);
        held.release();
    }
    void notify() { Peers().boostCondition.notify_one(); }
};

template <class Kind>
void BM_UncontendedLockUnlock(benchmark::State& state) {
    Kind kind;
    for (auto _ : state) {
        kind.lock();
        kind.unlock();
    }
}
BENCHMARK_TEMPLATE(BM_UncontendedLockUnlock, VornishKind);
BENCHMARK_TEMPLATE(BM_UncontendedLockUnlock, VornishHeapLockKind);
BENCHMARK_TEMPLATE(BM_UncontendedLockUnlock, PthreadKind);
BENCHMARK_TEMPLATE(BM_UncontendedLockUnlock, PthreadRobustKind);
BENCHMARK_TEMPLATE(BM_UncontendedLockUnlock, BoostKind);

// Lock+unlock with a short section while 3 forked copies do the same, as fast as they can.
template <class Kind>
void BM_ContendedLockUnlock(benchmark::State& state) {
    Kind kind;
    SharedPeers& s = Peers();
    s.stop = 0;
    constexpr int kCopies = 3;
    pid_t copies[kCopies];
    for (pid_t& copy : copies) {
        copy = ::fork();
        if (copy == 0) {
            while (__atomic_load_n(&s.stop, __ATOMIC_RELAXED) == 0) {
                kind.lock();
                s.turn = s.turn + 1;
                kind.unlock();
            }
            ::_exit(0);
        }
    }
    for (auto _ : state) {
        kind.lock();
        s.turn = s.turn + 1;
        kind.unlock();
    }
    __atomic_store_n(&s.stop, 1, __ATOMIC_RELAXED);
    for (pid_t copy : copies) ::waitpid(copy, nullptr, 0);
}
BENCHMARK_TEMPLATE(BM_ContendedLockUnlock, VornishKind)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedLockUnlock, PthreadKind)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedLockUnlock, PthreadRobustKind)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedLockUnlock, BoostKind)->UseRealTime();

// One round: the turn goes to the copy, which hands it back.
template <class Kind>
void BM_PingPong(benchmark::State& state) {
    Kind kind;
    SharedPeers& s = Peers();
    s.turn = 0;
    s.stop = 0;
    const pid_t copy = ::fork();
    if (copy == 0) {
        kind.lock();
        for (;;) {
            kind.wait([&] { return s.turn == 1 || s.stop != 0; });
            if (s.stop) break;
            s.turn = 0;
            kind.notify();
        }
        kind.unlock();
        ::_exit(0);
    }
    for (auto _ : state) {
        kind.lock();
        s.turn = 1;
        kind.notify();
        kind.wait([&] { return s.turn == 0; });
        kind.unlock();
    }
    kind.lock();
    s.stop = 1;
    kind.notify();
    kind.unlock();
    ::waitpid(copy, nullptr, 0);
}
BENCHMARK_TEMPLATE(BM_PingPong, VornishKind)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, VornishHeapLockKind)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, PthreadKind)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, BoostKind)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, PthreadMutexVornishConditionKind)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
