// vornish::mutex and vornish::condition within one process: the std::mutex contract,
// exclusion between threads, and fast paths that make no system call.
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/lib/SyncObjects.h"
#include "tests/support/ChildProcess.h"
#include "vornish/vornish.hpp"

namespace {

struct MutexFixture : ::testing::Test {
    vornish::private_heap heap{1 << 16};
    Signal& signal = *heap.find_or_construct<Signal>("signal");
};

TEST_F(MutexFixture, FollowsTheStdMutexContract) {
    vornish::mutex& m = signal.lock;
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock()) << "not recursive";
    EXPECT_THROW(m.lock(), std::system_error) << "a second lock by the holder would never return";
    EXPECT_FALSE(m.try_lock_for(std::chrono::milliseconds(1)));
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = m.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
    std::thread([&] { m.unlock(); }).join();  // not the holder's: ignored
    std::thread([&] { otherGotIt = m.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt) << "an unlock by another thread gave the mutex away";
    m.unlock();
    {
        std::lock_guard<vornish::mutex> guard(m);
        EXPECT_FALSE(m.owner_died());
    }
    std::unique_lock<vornish::mutex> lock(m, std::chrono::seconds(10));
    EXPECT_TRUE(lock.owns_lock());
}

TEST_F(MutexFixture, ExcludesThreads) {
    CountedSection& s = *heap.find_or_construct<CountedSection>("section");
    constexpr int kThreads = 4;
    constexpr int kRounds = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) s.Enter();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.count, static_cast<std::uint64_t>(kThreads) * kRounds);
    EXPECT_EQ(s.overlaps, 0u);
    EXPECT_EQ(LockWord(s.lock), 0u) << "free, with no waiter bit left";
}

// The calls that must cost no system call run in a child under the kernel's strict
// mode, in which any system call but read, write and exit kills the process.
TEST_F(MutexFixture, UncontendedLockAndNotifyMakeNoSystemCall) {
    vornish::mutex& m = signal.lock;
    vornish::condition& c = signal.changed;
    ChildProcess child([&] {
        m.lock();  // the thread's first lock reads its start time
        m.unlock();
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) ::syscall(SYS_exit, 3);
        for (int i = 0; i < 1000; ++i) {
            m.lock();
            if (LockWord(m) & kLockWaiterBit) ::syscall(SYS_exit, 4);
            c.notify_one();
            c.notify_all();
            m.unlock();
            if (!m.try_lock()) ::syscall(SYS_exit, 5);
            m.unlock();
        }
        ::syscall(SYS_exit, 0);
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0) << "exit 128 + 9: a system call was made";
}

TEST_F(MutexFixture, ConditionWaitsTimeOutWithoutNotification) {
    std::unique_lock<vornish::mutex> lock(signal.lock);
    EXPECT_EQ(signal.changed.wait_for(lock, std::chrono::milliseconds(20)), std::cv_status::timeout);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(signal.changed.wait_for(lock, std::chrono::milliseconds(20), [] { return false; }));
    EXPECT_TRUE(signal.changed.wait_until(lock, std::chrono::system_clock::now(), [] { return true; }));
}

TEST_F(MutexFixture, ConditionWakesThreadsOfTheHeapsLock) {
    auto& changed = *heap.find_or_construct<vornish::condition>("heap-changed");
    int turn = 0;  // guarded by the heap's lock: 0 main, 1 the other thread
    constexpr int kRounds = 200;
    std::thread other([&] {
        std::unique_lock<vornish::heap> lock(heap);
        for (int i = 0; i < kRounds; ++i) {
            changed.wait(lock, [&] { return turn == 1; });
            turn = 0;
            changed.notify_all();
        }
    });
    std::unique_lock<vornish::heap> lock(heap);
    for (int i = 0; i < kRounds; ++i) {
        turn = 1;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return turn == 0; })) << "round " << i;
    }
    lock.unlock();
    other.join();
}

}  // namespace
