// Several threads of one process on one lock: the recursive protocol of CLock keeps
// them out of each other's way. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "sys/Lock.h"

namespace {

struct LockCase {
    const char* name;
    std::function<std::unique_ptr<CLock>()> make;
};

class LockThreads : public ::testing::TestWithParam<LockCase> {};

// Each thread nests Enter three deep around a plain read-modify-write and then
// leaves once more without holding the lock; a lost update or a data race means
// that two threads were inside at once.
TEST_P(LockThreads, NestedEntersExcludeOtherThreads) {
    const std::unique_ptr<CLock> lock = GetParam().make();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                {
                    CLocker outer(lock.get());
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
    EXPECT_EQ(lock->ownerThreadId.load(), 0u);
}

const LockCase kLockCases[] = {
    {"ThreadLock", [] { return std::make_unique<CThreadLock>(); }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LockThreads, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
