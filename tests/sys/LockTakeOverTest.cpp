// A process lock is taken over from a holder whose thread has ended, and never from a
// live one, whatever the system did with the holder's thread id since.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sys/Lock.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/NextProcessId.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// A forked child that takes `lock` and then ends holding it, or holds it until killed.
class ForkedHolder {
public:
    ForkedHolder(CProcessLock& lock, bool endHolding) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            lock.Enter();
            const char taken = 1;
            (void)!::write(ready[1], &taken, 1);
            if (!endHolding) ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char taken = 0;
        holds = pid > 0 && ::read(ready[0], &taken, 1) == 1;  // EOF if the child died first
        ::close(ready[0]);
    }
    ~ForkedHolder() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Waits until the child has ended but leaves it a zombie: its /proc entry stays.
    bool WaitUntilZombie() const {
        siginfo_t info{};
        return ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0;
    }
    pid_t pid = -1;
    bool holds = false;
};

// The lock word of the named object (the holder's thread id and the low half of its
// thread's start time), and the thread id of a waiter that asked for the next turn.
class LockWordView {
public:
    explicit LockWordView(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        view = ::mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
    }
    ~LockWordView() {
        if (view != MAP_FAILED) ::munmap(view, 32);
    }
    std::atomic<uint64_t>* Word() const {
        return view == MAP_FAILED ? nullptr : reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(view) + 8);
    }
    std::atomic<uint32_t>* Asker() const {
        return view == MAP_FAILED ? nullptr : reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(view) + 20);
    }
    void* view = MAP_FAILED;
};

struct HolderCase {
    const char* name;
    bool endHolding;       // the child ends holding the lock and stays a zombie
    bool forgeStartTime;   // the word names the live child's id with another start time
    bool takenOver;        // whether the next taker takes the lock over as abandoned
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

class HolderState : public ::testing::TestWithParam<HolderCase> {};

TEST_P(HolderState, DecidesWhetherTheLockIsTakenOver) {
    const HolderCase& c = GetParam();
    TestNamespace ns("takeover");
    CProcessLock lock(u"heal_l_3");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    LockWordView word(ns.File("heal_l_3"));
    ASSERT_NE(word.Word(), nullptr);
    ForkedHolder holder(lock, c.endHolding);
    ASSERT_TRUE(holder.holds);
    ASSERT_EQ(static_cast<pid_t>(word.Word()->load() & 0xFFFFFFFFu), holder.pid) << "the child's thread holds it";
    if (c.endHolding) {
        ASSERT_TRUE(holder.WaitUntilZombie());
    }
    // As if the child's id had been given to a later thread after the holder ended.
    if (c.forgeStartTime) word.Word()->fetch_xor(uint64_t{1} << 32);

    const bool entered = lock.EnterWithin(std::chrono::milliseconds(c.takenOver ? 60'000 : 300));
    EXPECT_EQ(entered, c.takenOver);
    if (entered) {
        EXPECT_TRUE(lock.WasAbandoned());
        lock.Leave();
        EXPECT_EQ(word.Word()->load(), 0u) << "given back by the one that took it over";
    } else {
        EXPECT_EQ(static_cast<pid_t>(word.Word()->load() & 0xFFFFFFFFu), holder.pid) << "a live holder keeps it";
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderState,
                         ::testing::Values(HolderCase{"EndedNotYetReaped", true, false, true},
                                           HolderCase{"IdNowOfAnotherThread", false, true, true},
                                           HolderCase{"Alive", false, false, false}),
                         [](const auto& info) { return info.param.name; });

struct ReusedIdCase {
    const char* name;
    bool impostorEnters;  // the impostor enters the lock itself; else another process waits beside it
};

void PrintTo(const ReusedIdCase& c, std::ostream* out) { *out << c.name; }

class ReusedHolderId : public ::testing::TestWithParam<ReusedIdCase> {};

// A holder that ends holding the lock, its process id (its thread's id) given at once to
// a new process, the impostor, which then started within the same clock tick as the
// holder as often as not. The impostor's own Enter is no nested take of the dead
// holder's lock, and a waiter beside the living impostor takes the lock over.
TEST_P(ReusedHolderId, LeavesTheHolderUnmistakablyDead) {
    const ReusedIdCase& c = GetParam();
    if (!NextProcessIdSettable())
        GTEST_SKIP() << "/proc/sys/kernel/ns_last_pid is not writable here (needs root): a dead holder's id cannot be given to a new process";
    TestNamespace ns("reusedid");
    CProcessLock lock(u"heal_l_3");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    LockWordView word(ns.File("heal_l_3"));
    ASSERT_NE(word.Word(), nullptr);
    constexpr int kTakenOver = 10, kNotTakenOver = 11;
    int reused = 0;  // attempts in which the impostor got the holder's id
    for (int attempt = 0; attempt < 100 && reused < 5; ++attempt) {
        const pid_t holder = EndedChildId([&] { lock.Enter(); });  // ends holding it
        ASSERT_GT(holder, 0);
        ASSERT_EQ(static_cast<pid_t>(word.Word()->load() & 0xFFFFFFFFu), holder) << "the dead holder's thread holds it";
        ASSERT_TRUE(SetNextProcessId(holder));
        ForkedChild impostor = ForkAs(holder, [&] {
            if (!c.impostorEnters) ::pause();
            const bool entered = lock.EnterWithin(std::chrono::milliseconds(60'000));
            return entered && lock.WasAbandoned() ? kTakenOver : kNotTakenOver;
        });
        ASSERT_GT(impostor.pid, 0);
        if (impostor.pid != holder) {
            // Another process of the machine took the id first: clear up and try again.
            ASSERT_TRUE(lock.EnterWithin(std::chrono::milliseconds(60'000)));
            lock.Leave();
            continue;
        }
        ++reused;
        if (c.impostorEnters) {
            ASSERT_EQ(impostor.Wait(), kTakenOver)
                << "the impostor's Enter did not take the lock over from the dead holder (a nested take?)";
            ASSERT_TRUE(lock.EnterWithin(std::chrono::milliseconds(60'000)));
        } else {
            ASSERT_TRUE(lock.EnterWithin(std::chrono::milliseconds(10'000)))
                << "the living impostor was taken for the dead holder";
            EXPECT_TRUE(lock.WasAbandoned());
        }
        lock.Leave();
    }
    if (reused == 0) GTEST_SKIP() << "other processes of the machine took every freed id first";
}

INSTANTIATE_TEST_SUITE_P(Impostors, ReusedHolderId,
                         ::testing::Values(ReusedIdCase{"ImpostorEnters", true}, ReusedIdCase{"WaiterBesideImpostor", false}),
                         [](const auto& info) { return info.param.name; });

// A thread that ends holding the lock leaves it abandoned for the other threads of its
// process as for other processes; the next taker after that finds it in order again.
TEST(LockTakeOver, AThreadThatEndsHoldingTheLockLeavesItAbandoned) {
    TestNamespace ns("threadend");
    CProcessLock lock(u"heap_test_lock");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    std::thread([&] { lock.Enter(); }).join();
    lock.Enter();
    EXPECT_TRUE(lock.WasAbandoned());
    EXPECT_EQ(lock.enterCount, 1);
    lock.Leave();
    lock.Enter();
    EXPECT_FALSE(lock.WasAbandoned());
    lock.Leave();
}

// An ask for the next turn that nobody spins for any more (its waiter ended, or stopped
// without withdrawing it) keeps nobody out of a free lock for long: the waiters clear it.
struct StaleAskCase {
    const char* name;
    bool askerAlive;  // a stopped process's id, else the id of a child that has been reaped
};

void PrintTo(const StaleAskCase& c, std::ostream* out) { *out << c.name; }

class StaleAsk : public ::testing::TestWithParam<StaleAskCase> {};

TEST_P(StaleAsk, IsClearedAndTheLockTaken) {
    TestNamespace ns("staleask");
    CProcessLock lock(u"heal_l_3");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    LockWordView word(ns.File("heal_l_3"));
    ASSERT_NE(word.Asker(), nullptr);
    ForkedChild asker([&] {
        if (GetParam().askerAlive) ::pause();
        return 0;
    });
    ASSERT_GT(asker.pid, 0);
    const auto tid = static_cast<uint32_t>(asker.pid);  // a process's one thread has its id
    if (!GetParam().askerAlive) {
        ASSERT_EQ(asker.Wait(), 0);
    }
    word.Asker()->store(tid);

    EXPECT_TRUE(lock.EnterWithin(std::chrono::milliseconds(60'000)));
    EXPECT_FALSE(lock.WasAbandoned());
    EXPECT_EQ(word.Asker()->load(), 0u);
    lock.Leave();
}

INSTANTIATE_TEST_SUITE_P(Askers, StaleAsk,
                         ::testing::Values(StaleAskCase{"Ended", false}, StaleAskCase{"Stopped", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace vornish::core
