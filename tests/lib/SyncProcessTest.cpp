// vornish::mutex and vornish::condition between real processes, some of them killed
// or stopped while they hold the mutex, wait or notify.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/lib/SyncObjects.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"
#include "tests/support/TestSeed.h"
#include "vornish/vornish.hpp"

namespace {

// A shared heap of the test's own namespace, with the named Signal the helpers use.
struct SyncProcesses : ::testing::Test {
    TestNamespace ns{"sync"};
    vornish::shared_heap heap = vornish::shared_heap::open_or_create("sync", 1 << 20);
    Signal& signal = *heap.find_or_construct<Signal>("signal");

    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
        auto child = std::make_unique<ChildProcess>(VORNISH_SYNC_HELPER, args);
        EXPECT_TRUE(child->Started()) << child->Failure();
        return child;
    }
    // A helper that waits for the flag, past the point where it gave the lock up.
    std::unique_ptr<ChildProcess> StartWaiter(const std::string& form) {
        auto waiter = Start({"wait", "sync", form});
        EXPECT_EQ(waiter->ReadLine(), "waiting");
        if (form == "heap") {
            std::lock_guard<vornish::heap> inside(heap);  // had only once the waiter waits
        } else {
            std::lock_guard<vornish::mutex> inside(signal.lock);
        }
        return waiter;
    }
};

TEST_F(SyncProcesses, ManyProcessesOnOneMutexExcludeEachOther) {
    CountedSection& section = *heap.find_or_construct<CountedSection>("section");
    constexpr int kProcesses = 6;
    constexpr long kRounds = 100000;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(Start({"count", "sync", std::to_string(kRounds)}));
        ASSERT_EQ(children.back()->ReadLine(), "ready");
    }
    for (auto& c : children) ASSERT_TRUE(c->WriteLine("go"));
    for (auto& c : children) {
        EXPECT_EQ(c->ReadLine(), "done");
        EXPECT_EQ(c->Wait(), 0);
    }
    std::lock_guard<vornish::mutex> guard(section.lock);
    EXPECT_EQ(section.count, static_cast<std::uint64_t>(kProcesses * kRounds));
    EXPECT_EQ(section.overlaps, 0u);
}

// Processes killed at random moments (holding the mutex, waiting for it, between
// entries) never let two live ones in at once, and the others go on after each kill.
TEST_F(SyncProcesses, ProcessesKilledAtRandomMomentsLeaveAMutexTheOthersShare) {
    CountedSection& section = *heap.find_or_construct<CountedSection>("section");
    std::mt19937 random(TestSeed());
    // The count under the mutex, the test's entry repairing what a dead holder left.
    const auto count = [&] {
        std::unique_lock<vornish::mutex> lock(section.lock, std::chrono::seconds(60));
        EXPECT_TRUE(lock.owns_lock());
        if (section.lock.owner_died()) {
            section.inside = 0;
            ++section.takeovers;
            section.lock.mark_consistent();
        }
        return section.count;
    };
    constexpr int kProcesses = 4;
    std::vector<std::unique_ptr<ChildProcess>> churners;
    for (int i = 0; i < kProcesses; ++i) {
        churners.push_back(Start({"churn", "sync"}));
        ASSERT_EQ(churners.back()->ReadLine(), "started");
    }
    constexpr int kKills = 40;  // about one in four finds the victim holding the mutex
    for (int round = 0; round < kKills; ++round) {
        const std::uint64_t before = count();
        EXPECT_TRUE(WaitUntil([&] { return count() >= before + 1000; })) << "round " << round << ": no progress";
        auto& victim = churners[random() % kProcesses];
        victim->Kill();
        victim = Start({"churn", "sync"});
        ASSERT_EQ(victim->ReadLine(), "started");
    }
    for (auto& c : churners) c->Kill();
    count();
    EXPECT_EQ(section.overlaps, 0u);
    std::cout << "holders killed and taken over: " << section.takeovers << " of " << kKills << std::endl;
}

// Who takes the mutex over from a holder killed with it: the test itself, or a
// process that was already waiting for it.
TEST_F(SyncProcesses, KilledHolderIsTakenOverAndTheTakerIsTold) {
    for (const bool waiterFirst : {false, true}) {
        SCOPED_TRACE(waiterFirst ? "a waiting process takes it" : "the test takes it");
        auto holder = Start({"hold", "sync"});
        ASSERT_EQ(holder->ReadLine(), "holding");
        std::unique_ptr<ChildProcess> waiter;
        if (waiterFirst) waiter = Start({"lock", "sync"});
        holder->Kill();
        if (waiter) {
            EXPECT_EQ(waiter->ReadLine(), "locked owner_died=1");
            EXPECT_EQ(waiter->Wait(), 0);
        }
        std::unique_lock<vornish::mutex> lock(signal.lock, std::chrono::seconds(60));
        ASSERT_TRUE(lock.owns_lock());
        EXPECT_TRUE(signal.lock.owner_died()) << "stays told until the data is declared whole";
        signal.lock.mark_consistent();
        lock.unlock();
        auto next = Start({"lock", "sync"});
        EXPECT_EQ(next->ReadLine(), "locked owner_died=0");
    }
}

// A lock word names its holder by thread id and a hash of the thread's start time and
// boot: the same thread id with another hash (a holder that died before a restart, or
// an earlier thread of that id) is a dead holder, while the live holder's own word is not.
TEST_F(SyncProcesses, AHolderIsKnownByItsStartTimeNotOnlyItsThreadId) {
    auto holder = Start({"hold", "sync"});
    ASSERT_EQ(holder->ReadLine(), "holding");
    const std::uint64_t live = LockWord(signal.lock);
    ASSERT_EQ(static_cast<pid_t>(live & 0x3FFFFFFFu), holder->Pid());
    struct Case {
        const char* what;
        std::uint64_t word;
        bool takenOver;
    };
    const Case cases[] = {
        {"the live holder's word", live, false},
        {"its thread id from another boot", live ^ 0x5A5A5A5A00000000ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vornish::mutex& forged = *heap.find_or_construct<vornish::mutex>(c.what);
        std::memcpy(static_cast<void*>(&forged), &c.word, sizeof c.word);
        const bool taken = forged.try_lock_for(std::chrono::milliseconds(c.takenOver ? 60000 : 300));
        EXPECT_EQ(taken, c.takenOver);
        EXPECT_EQ(forged.owner_died(), c.takenOver);
        if (taken) forged.unlock();
    }
}

TEST_F(SyncProcesses, StoppedHolderOnlyMakesOthersWait) {
    auto holder = Start({"hold", "sync"});
    ASSERT_EQ(holder->ReadLine(), "holding");
    ASSERT_EQ(::kill(holder->Pid(), SIGSTOP), 0);
    // Long enough for several checks of the holder (sleeps of 10 to 128 ms).
    EXPECT_FALSE(signal.lock.try_lock_for(std::chrono::milliseconds(400)));
    ASSERT_EQ(::kill(holder->Pid(), SIGCONT), 0);
    ASSERT_TRUE(holder->WriteLine("unlock"));
    EXPECT_EQ(holder->ReadLine(), "unlocked");
    ASSERT_TRUE(signal.lock.try_lock_for(std::chrono::seconds(60)));
    EXPECT_FALSE(signal.lock.owner_died());
    signal.lock.unlock();
}

class ConditionForms : public SyncProcesses, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        heap.find_or_construct<vornish::condition>("heap-changed");
        heapFlag = heap.find_or_construct<std::uint32_t>("heap-flag", 0u);
    }
    // Sets the flag that the waiters of this form wait for and notifies them.
    void SetFlag(bool all) {
        auto& changed = *heap.find<vornish::condition>("heap-changed");
        if (std::string(GetParam()) == "heap") {
            std::lock_guard<vornish::heap> guard(heap);
            *heapFlag = 7;
            all ? changed.notify_all() : changed.notify_one();
        } else {
            std::lock_guard<vornish::mutex> guard(signal.lock);
            signal.flag = 7;
            all ? signal.changed.notify_all() : signal.changed.notify_one();
        }
    }
    vornish::condition& Condition() {
        return std::string(GetParam()) == "heap" ? *heap.find<vornish::condition>("heap-changed") : signal.changed;
    }
    std::uint32_t* heapFlag = nullptr;
};

TEST_P(ConditionForms, NotifyAllWakesWaitersOfOtherProcesses) {
    std::vector<std::unique_ptr<ChildProcess>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(StartWaiter(GetParam()));
    SetFlag(true);
    for (auto& w : waiters) {
        EXPECT_EQ(w->ReadLine(), "woken flag=7 owner_died=0");
        EXPECT_EQ(w->Wait(), 0);
    }
}

// notify_one after one of two waiters was killed reaches the other; the waiter bit the
// killed one left is cleared by the next notification that finds nobody.
TEST_P(ConditionForms, KilledWaiterDisturbsNobody) {
    auto killed = StartWaiter(GetParam());
    auto survivor = StartWaiter(GetParam());
    killed->Kill();
    SetFlag(false);
    EXPECT_EQ(survivor->ReadLine(), "woken flag=7 owner_died=0");
    EXPECT_EQ(survivor->Wait(), 0);
    Condition().notify_one();
    EXPECT_EQ(SequenceWord(Condition()) & kSleeperBit, 0u) << "later notifications would make a system call";
}

INSTANTIATE_TEST_SUITE_P(Forms, ConditionForms, ::testing::Values("pred", "plain", "heap"),
                         [](const auto& info) { return std::string(info.param); });

// A notifier killed after its change, before it notified: with the lock given back
// first, or still holding it (the waiters then take the mutex over and are told).
TEST_F(SyncProcesses, KilledNotifierWakesTheWaitersAnyway) {
    for (const std::string when : {"after-unlock", "holding"}) {
        SCOPED_TRACE(when);
        signal.flag = 0;
        signal.lock.mark_consistent();
        std::vector<std::unique_ptr<ChildProcess>> waiters;
        for (int i = 0; i < 2; ++i) waiters.push_back(StartWaiter("pred"));
        auto notifier = Start({"change-and-die", "sync", when});
        EXPECT_EQ(notifier->Wait(), 128 + SIGKILL);
        const std::string died = when == "holding" ? "1" : "0";
        for (auto& w : waiters) {
            EXPECT_EQ(w->ReadLine(), "woken flag=7 owner_died=" + died);
            EXPECT_EQ(w->Wait(), 0);
        }
    }
}

}  // namespace
