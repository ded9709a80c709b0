// The recursive Enter/Leave protocol, CLocker, CHandle, and exclusion between threads.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/Lock.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// Counts the primitive's calls instead of locking anything.
class CountingLock : public CLock {
public:
    // Counts calls of the primitive, not of Enter and Leave. A plain int is enough, because the
    // tests read it on their own thread after any other thread was joined.
    int locks = 0;
    int unlocks = 0;

protected:
    void Lock() override { ++locks; }
    void Unlock() override { ++unlocks; }
};

TEST(LockProtocol, NestedEntersTakeAndGiveThePrimitiveOnce) {
    CountingLock lock;
    // Only the first Enter may reach Lock. The later ones raise enterCount to 2 and 3 while locks
    // stays at 1.
    for (int i = 1; i <= 3; ++i) {
        lock.Enter();
        EXPECT_EQ(lock.locks, 1);
        EXPECT_EQ(lock.enterCount, i);
        EXPECT_EQ(lock.ownerThreadId, sys::CurrentThreadId());
    }
    for (int i = 1; i <= 3; ++i) {
        lock.Leave();
        // Three Enters need three Leaves, so unlocks reads 0, 0, 1.
        EXPECT_EQ(lock.unlocks, i == 3 ? 1 : 0) << "after Leave " << i;
    }
    EXPECT_EQ(lock.ownerThreadId, 0u);
}

TEST(LockProtocol, LeaveOnAFreeLockDoesNothing) {
    CountingLock lock;
    // A free lock has owner 0, which is no thread's id, so this Leave must not reach Unlock or
    // push the count below zero.
    lock.Leave();
    lock.Enter();
    lock.Leave();
    lock.Leave();  // one beyond the Leave that freed it
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 1);
    EXPECT_EQ(lock.ownerThreadId, 0u);
}

TEST(LockProtocol, LeaveByANonHolderThreadDoesNothing) {
    CountingLock lock;
    lock.Enter();
    lock.Enter();
    // Three Leaves, one more than the two Enters: a lock that counted without checking the owner
    // would reach zero here and unlock.
    std::thread([&] {
        lock.Leave();
        lock.Leave();
        lock.Leave();
    }).join();
    EXPECT_EQ(lock.unlocks, 0);
    EXPECT_EQ(lock.enterCount, 2);
    EXPECT_EQ(lock.ownerThreadId, sys::CurrentThreadId());
}

TEST(Locker, LeavesItsLockWhenAnExceptionPasses) {
    CountingLock lock;
    // Unwinding destroys nested before guard, so the first Leave is an inner one and only the
    // second gives the primitive back.
    EXPECT_THROW(
        {
            CLocker guard(&lock);
            CLocker nested(&lock);
            throw std::runtime_error("leave the scope");
        },
        std::runtime_error);
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 1);
    EXPECT_EQ(lock.ownerThreadId, 0u);
}

TEST(Locker, OverNullLocksNothing) {
    CLocker guard(nullptr);
    // The destructor also runs on this null lock at the end of the test and must skip its Leave.
    EXPECT_EQ(guard.lock, nullptr);
}

TEST(Handle, ClosesItsDescriptorOnlyWhenItHoldsOne) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    { CHandle none; }  // holds -1: closes nothing
    {
        CHandle held;
        // The assignment hands fd to held, so the test must not close it too.
        held.handle = fd;
        EXPECT_TRUE(held.IsValid());
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the destructor closes the descriptor";
    CHandle twice;
    twice.handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    twice.Close();
    // The second Close must find no descriptor: the kernel reuses numbers, so closing the old one
    // again could hit an unrelated file.
    twice.Close();
    EXPECT_FALSE(twice.IsValid());
}

// Threads of one process are excluded by either kind of lock, the nested Enters too.
class LockExclusion : public ::testing::TestWithParam<bool> {};

TEST_P(LockExclusion, CountsEveryIncrementOfFourThreads) {
    TestNamespace ns("exclusion");
    std::unique_ptr<CLock> lock;
    if (GetParam()) {
        auto process = std::make_unique<CProcessLock>(u"exclusion");
        ASSERT_TRUE(process->IsValid()) << process->Error().Text();
        lock = std::move(process);
    } else {
        lock = std::make_unique<CThreadLock>();
    }
    constexpr int kThreads = 4, kRounds = 20000;
    int counter = 0;  // written only under the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                CLocker outer(lock.get());
                // inner is destroyed first, and its Leave must keep the lock until outer goes.
                CLocker inner(lock.get());
                // A separate read and write, so two threads inside at once would lose increments
                // and the sum would fall short of 4 * 20000 = 80000.
                counter = counter + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockExclusion, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ProcessLock" : "ThreadLock"; });

}  // namespace

}  // namespace vornish::core
