// Several threads of one process on one lock: the recursive protocol of CLock keeps
// them out of each other's way, for a thread lock, for a named process lock shared
// by the threads, and for two process lock objects of one name; a heap over a
// thread lock keeps every thread's payloads. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "heap/Heap.h"
#include "sys/Lock.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

constexpr int kThreads = 4;

// Gives thread i the lock object it uses; the objects live as long as the case.
struct LockCase {
    const char* name;
    std::function<std::vector<std::unique_ptr<CLock>>()> make;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::unique_ptr<CLock>> One(std::unique_ptr<CLock> lock) {
    std::vector<std::unique_ptr<CLock>> locks;
    locks.push_back(std::move(lock));
    return locks;
}

class LockThreads : public ::testing::TestWithParam<LockCase> {
protected:
    TestNamespace ns{"threads"};
};

// Each thread nests Enter three deep around a plain read-modify-write and then
// leaves once more without holding the lock; a lost update or a data race means
// that two threads were inside at once.
TEST_P(LockThreads, NestedEntersExcludeOtherThreads) {
    const std::vector<std::unique_ptr<CLock>> locks = GetParam().make();
#if defined(__SANITIZE_THREAD__)
    // Each object maps the named mutex at an address of its own, and ThreadSanitizer
    // tells mutexes apart by address: it would see two locks and report the counter.
    if (locks.size() > 1) GTEST_SKIP() << "one mutex mapped twice looks like two to ThreadSanitizer";
#endif
    for (const auto& lock : locks) {
        if (auto* p = dynamic_cast<CProcessLock*>(lock.get())) {
            ASSERT_TRUE(p->IsValid()) << p->Error().Text();
        }
    }
    constexpr int kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, lock = locks[static_cast<size_t>(i) % locks.size()].get()] {
            for (int round = 0; round < kRounds; ++round) {
                {
                    CLocker outer(lock);
                    lock->Enter();
                    lock->Enter();
                    const long seen = counter;
                    counter = seen + 1;
                    lock->Leave();
                    lock->Leave();
                }
                lock->Leave();  // by a thread that does not hold it: ignored
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    for (const auto& lock : locks) EXPECT_EQ(lock->ownerThreadId.load(), 0u);
}

const LockCase kLockCases[] = {
    {"ThreadLock", [] { return One(std::make_unique<CThreadLock>()); }},
    {"ProcessLockSharedByTheThreads", [] { return One(std::make_unique<CProcessLock>(u"heap_test_lock")); }},
    {"TwoProcessLocksOfOneName",
     [] {
         std::vector<std::unique_ptr<CLock>> locks;
         locks.push_back(std::make_unique<CProcessLock>(u"heap_test_lock"));
         locks.push_back(std::make_unique<CProcessLock>(u"heap_test_lock"));
         return locks;
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LockThreads, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads allocate, fill, verify and release through one heap over a thread lock.
TEST(HeapThreads, ThreadsOnAThreadLockedHeapKeepTheirPayloads) {
    CVirtualMemory region;
    ASSERT_TRUE(region.Create(256));
    CThreadLock lock;
    CHeap heap(&region, &lock, true, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> damaged(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t) + 1);
            std::vector<std::pair<unsigned char*, uint32_t>> mine;
            const auto intact = [t](const std::pair<unsigned char*, uint32_t>& b) {
                for (uint32_t i = 0; i < b.second; ++i)
                    if (b.first[i] != static_cast<unsigned char>(t * 37 + i)) return false;
                return true;
            };
            for (int step = 0; step < 20000; ++step) {
                if (mine.size() < 32 && random() % 2 == 0) {
                    const uint32_t n = 1 + random() % 200;
                    if (auto* p = static_cast<unsigned char*>(heap.Alloc(static_cast<int32_t>(n)))) {
                        for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(t * 37 + i);
                        mine.emplace_back(p, n);
                    }
                } else if (!mine.empty()) {
                    const size_t i = random() % mine.size();
                    if (!intact(mine[i])) ++damaged[static_cast<size_t>(t)];
                    heap.Free(mine[i].first);
                    mine[i] = mine.back();
                    mine.pop_back();
                }
            }
            for (const auto& b : mine) {
                if (!intact(b)) ++damaged[static_cast<size_t>(t)];
                heap.Free(b.first);
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(damaged[static_cast<size_t>(t)], 0) << "thread " << t;
    const CHeapReport report = heap.Check();
    EXPECT_TRUE(report.ok) << report.fault;
    EXPECT_EQ(report.usedBlocks, 0u);
}

}  // namespace

}  // namespace vornish::core
