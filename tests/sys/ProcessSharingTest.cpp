// Named mutexes and regions shared by real processes: waiting, dead holders, lifetime.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "setup/ProgramHeapContext.h"
#include "sys/Process.h"
#include "sys/RegionFault.h"
#include "tests/sys/SetupContext.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

const uint32_t kPage = [] { return CVirtualMemory().pageSize; }();

// A helper process in "serve" mode; Ask sends one command and returns its answer.
class Helper {
public:
    Helper() : child(VORNISH_SYS_HELPER, {"serve"}) {}
    std::string Ask(const std::string& command) {
        EXPECT_TRUE(child.WriteLine(command)) << command;
        return Answer();
    }
    std::string Answer() { return child.ReadLine().value_or("<no answer>"); }
    ChildProcess child;
};

// "setup created=1 size=.. header=a,b,.. block=.." -> the value after key=
std::string Field(const std::string& answer, const std::string& key) {
    std::istringstream in(answer);
    std::string word;
    while (in >> word)
        if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
    return "<no " + key + ">";
}

TEST(ProcessLockSharing, SecondProcessWaitsForTheOutermostLeave) {
    TestNamespace ns("wait");
    CProcessLock lock(u"heap_test_lock");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    lock.Enter();
    lock.Enter();
    Helper other;
    ASSERT_EQ(other.Ask("lock heap_test_lock"), "lock ok");
    const std::string marker = ns.File("marker");
    ASSERT_EQ(other.Ask("enter heap_test_lock " + marker), "entering heap_test_lock");
    lock.Leave();  // inner: the mutex stays held
    // A lock that let the other process in would show here (the deadline is only a
    // chance for a broken lock to show itself; a working one never answers).
    EXPECT_EQ(other.child.ReadLine(std::chrono::milliseconds(100)), std::nullopt);
    ::close(::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    lock.Leave();  // outermost
    EXPECT_EQ(other.Answer(), "entered heap_test_lock abandoned=0 marker=1");
    EXPECT_EQ(other.Ask("leave heap_test_lock"), "left heap_test_lock");
    lock.Enter();
    EXPECT_FALSE(lock.WasAbandoned());
    lock.Leave();
}

class KilledHolder : public ::testing::TestWithParam<bool> {};

TEST_P(KilledHolder, DoesNotBlockTheNextTaker) {
    const bool takerWaitsFirst = GetParam();
    TestNamespace ns("killed");
    CProcessLock lock(u"heal_l_1");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    Helper holder;
    ASSERT_EQ(holder.Ask("lock heal_l_1"), "lock ok");
    ASSERT_EQ(holder.Ask("enter heal_l_1"), "entering heal_l_1");
    ASSERT_EQ(holder.Answer(), "entered heal_l_1 abandoned=0");
    bool abandoned = false;
    std::thread taker;
    if (takerWaitsFirst) taker = std::thread([&] {
            lock.Enter();
            abandoned = lock.WasAbandoned();
            lock.Leave();
        });
    EXPECT_EQ(holder.child.Kill(), 128 + SIGKILL);
    if (takerWaitsFirst) {
        taker.join();
    } else {
        lock.Enter();
        abandoned = lock.WasAbandoned();
        lock.Leave();
    }
    EXPECT_TRUE(abandoned);
    lock.Enter();  // consistent again
    EXPECT_FALSE(lock.WasAbandoned());
    lock.Leave();
    Helper next;
    ASSERT_EQ(next.Ask("lock heal_l_1"), "lock ok");
    ASSERT_EQ(next.Ask("enter heal_l_1"), "entering heal_l_1");
    EXPECT_EQ(next.Answer(), "entered heal_l_1 abandoned=0");
}

INSTANTIATE_TEST_SUITE_P(Order, KilledHolder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TakerWaiting" : "TakerAfter"; });

TEST(SharedRegionSharing, SecondLiveProcessAttachesToTheSameHeap) {
    TestNamespace ns("attach");
    CHeapTest context;
    CHeap* heap = context.Setup(2, false);
    ASSERT_NE(heap, nullptr) << context.failure;
    ASSERT_TRUE(static_cast<CSharedMemory*>(context.memory)->created);
    {
        CLocker locker(heap->lock);
        heap->header->slots[0] = 0xABCD;
    }
    Helper other;
    const std::string answer = other.Ask("setup");
    EXPECT_EQ(Field(answer, "created"), "0") << answer;
    EXPECT_EQ(Field(answer, "size"), std::to_string(3000 * kPage));
    {
        CLocker locker(heap->lock);
        EXPECT_EQ(Field(answer, "header"), Words(heap->header));
        EXPECT_EQ(Field(answer, "block"), Words(context.memory->base + 32));
    }
    EXPECT_EQ(other.Ask("poke 24 77"), "poked");
    {
        CLocker locker(heap->lock);
        EXPECT_EQ(heap->header->slots[2], 77u);
    }
    Teardown(context);
    EXPECT_TRUE(ns.Exists("heap_test_shm")) << "the other process still uses it";
    EXPECT_EQ(other.Ask("teardown"), "torn down");
    EXPECT_TRUE(ns.Leftovers().empty()) << "the last user removes every object";
    EXPECT_EQ(other.Ask("exit"), "<no answer>");
    EXPECT_EQ(other.child.Wait(), 0);
}

class AllUsersKilled : public ::testing::TestWithParam<bool> {};

TEST_P(AllUsersKilled, NextSetUpCreatesAndFormatsAFreshHeap) {
    const bool oneHoldsTheLock = GetParam();
    TestNamespace ns("dead");
    std::vector<std::unique_ptr<Helper>> users;
    for (int i = 0; i < 2; ++i) {
        users.push_back(std::make_unique<Helper>());
        const std::string answer = users.back()->Ask("setup");
        EXPECT_EQ(Field(answer, "created"), i == 0 ? "1" : "0") << answer;
    }
    EXPECT_EQ(users[0]->Ask("poke 16 99"), "poked");
    if (oneHoldsTheLock) {
        ASSERT_EQ(users[1]->Ask("lock heap_test_lock"), "lock ok");
        ASSERT_EQ(users[1]->Ask("enter heap_test_lock"), "entering heap_test_lock");
        ASSERT_EQ(users[1]->Answer(), "entered heap_test_lock abandoned=0");
    }
    for (auto& u : users) EXPECT_EQ(u->child.Kill(), 128 + SIGKILL);
    EXPECT_TRUE(ns.Exists("heap_test_shm")) << "killed processes remove nothing";

    CHeapTest context;
    ASSERT_NE(context.Setup(2, false), nullptr) << context.failure;
    EXPECT_TRUE(static_cast<CSharedMemory*>(context.memory)->created);
    const uint32_t size = 3000 * kPage;
    const uint32_t fresh[8] = {32, 44, size - 64, 0, 0, 0, 0, 0};
    EXPECT_EQ(Words(context.memory->base), Words(fresh));
    Teardown(context);
    EXPECT_TRUE(ns.Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Holders, AllUsersKilled, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneHeldTheLock" : "NoneHeldTheLock"; });

TEST(SharedRegionSharing, ProcessesSettingUpAtOnceFormatExactlyOnce) {
    TestNamespace ns("race");
    constexpr int kProcesses = 6;
    std::vector<std::unique_ptr<Helper>> users;
    for (int i = 0; i < kProcesses; ++i) users.push_back(std::make_unique<Helper>());
    for (auto& u : users) u->child.WriteLine("setup");
    int creators = 0;
    std::vector<std::string> headers;
    for (auto& u : users) {
        const std::string answer = u->Answer();
        creators += Field(answer, "created") == "1";
        headers.push_back(Field(answer, "header"));
    }
    EXPECT_EQ(creators, 1);
    const uint32_t size = 3000 * kPage;
    const uint32_t fresh[8] = {32, 44, size - 64, 0, 0, 0, 0, 0};
    for (const auto& h : headers) EXPECT_EQ(h, Words(fresh));
    for (auto& u : users) u->child.WriteLine("exit");
    for (auto& u : users) EXPECT_EQ(u->child.Wait(), 0);
    EXPECT_TRUE(ns.Leftovers().empty());
}


// Truncating a named object under a live user (any process of the user can) must end
// that user with a clear error on its next access, not kill it with SIGBUS.
struct Shrunk {
    const char* name;
    const char* object;
    off_t newSize;
    uint32_t pokeOffset;  // the poke takes the heap's lock and then writes this word
};

void PrintTo(const Shrunk& s, std::ostream* os) { *os << s.name; }

class ShrunkObject : public ::testing::TestWithParam<Shrunk> {};

TEST_P(ShrunkObject, EndsItsUserWithAClearErrorInsteadOfABusError) {
    TestNamespace ns("shrunk");
    Helper user;
    ASSERT_EQ(user.Ask("setup").rfind("setup created=1", 0), 0u);
    ASSERT_EQ(user.Ask("poke 8192 7"), "poked");
    ASSERT_EQ(::truncate(ns.File(GetParam().object).c_str(), GetParam().newSize), 0) << std::strerror(errno);
    EXPECT_TRUE(user.child.WriteLine("poke " + std::to_string(GetParam().pokeOffset) + " 8"));
    EXPECT_EQ(user.child.ReadLine(), std::nullopt) << "the access past the new end did not end the process";
    EXPECT_EQ(user.child.Wait(), sys::kRegionShrankExitCode) << "128 + 7 is death by SIGBUS";
}

INSTANTIATE_TEST_SUITE_P(Objects, ShrunkObject,
                         ::testing::Values(Shrunk{"Region", "heap_test_shm", 4096, 8192},
                                           Shrunk{"RegionToNothing", "heap_test_shm", 0, 32},
                                           Shrunk{"Lock", "heap_test_lock", 0, 8192}),
                         [](const auto& info) { return info.param.name; });


// The processor time, in seconds, that process `pid` has used so far (0 when unknown).
double ProcessorSeconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    return static_cast<double>(sys::ReadStatLine(path.c_str()).processorTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A waiter that sleeps in the kernel on the lock word must be woken by every release,
// and under a busy lock that is a wake-up system call and a context switch per release
// (a convoy that cost oversubscribed processes most of their rate). Waiters nap instead,
// however long they wait, and never write the word: it keeps naming the holder. Nor
// do they spin for a lock that its holder keeps all along: they use a small share of
// a processor (a waiter that asked for its turn there used a fifth of one).
TEST(ProcessLockSharing, ALongWaiterNeverSleepsInTheMutex) {
    TestNamespace ns("nosleeper");
    CProcessLock lock(u"heal_l_2");
    ASSERT_TRUE(lock.IsValid()) << lock.Error().Text();
    const int fd = ::open(ns.File("heal_l_2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* view = ::mmap(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(view, MAP_FAILED);
    // The lock word follows the tag and the journal.
    const auto* word = reinterpret_cast<const std::atomic<uint64_t>*>(static_cast<const char*>(view) + 8);
    lock.Enter();
    const uint64_t held = word->load();
    EXPECT_EQ(static_cast<uint32_t>(held), sys::CurrentThreadId());
    Helper waiter;
    ASSERT_EQ(waiter.Ask("lock heal_l_2"), "lock ok");
    ASSERT_EQ(waiter.Ask("enter heal_l_2"), "entering heal_l_2");
    // Long past the point where waiters used to go to sleep in the mutex (0.2 s), and
    // where they ask for their turn (50 ms).
    const double usedBefore = ProcessorSeconds(waiter.child.Pid());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitUntil([&] { return word->load() != held; }, std::chrono::milliseconds(1500)))
        << "a waiter wrote the lock word";
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(ProcessorSeconds(waiter.child.Pid()) - usedBefore, 0.1 * waited.count())
        << "the waiter spun for a lock that its holder keeps";
    lock.Leave();
    EXPECT_EQ(waiter.Answer(), "entered heal_l_2 abandoned=0");
    EXPECT_EQ(waiter.Ask("leave heal_l_2"), "left heal_l_2");
    ::munmap(view, 64);
}

// Waiters leave a busy holder the lock for a while (each change of holder costs the
// next one its caches), but not for ever: a holder that keeps the lock for 5 us at a
// time and re-takes it right after every release, so that it is free only for
// nanoseconds now and then, must still let a waiting process in. Once the holder has
// had the lock for 50 ms the waiter asks for the next turn and the holder's next take
// gives way: about 60 ms on two loaded cores (without the ask, from 0.3 to 44 s).
TEST(ProcessLockSharing, AHolderThatRetakesTheLockAtOnceDoesNotStarveAWaiter) {
    TestNamespace ns("retaker");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> takes{0};
    std::thread retaker([&] {
        CProcessLock lock(u"heal_l_3");
        while (!stop.load(std::memory_order_relaxed)) {
            lock.Enter();
            takes.fetch_add(1, std::memory_order_relaxed);
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
            lock.Leave();
        }
    });
    {
        Helper waiter;  // killed at the end of this scope, so the retaker is never left waiting on it
        EXPECT_EQ(waiter.Ask("lock heal_l_3"), "lock ok");
        EXPECT_TRUE(WaitUntil([&] { return takes.load() > 100; }, std::chrono::seconds(30)));
        EXPECT_EQ(waiter.Ask("enter heal_l_3"), "entering heal_l_3");
        EXPECT_EQ(waiter.child.ReadLine(std::chrono::seconds(60)), "entered heal_l_3 abandoned=0")
            << "the waiter did not get in while the other thread kept re-taking the lock";
        EXPECT_EQ(waiter.Ask("leave heal_l_3"), "left heal_l_3");
    }
    stop = true;
    retaker.join();
}

}  // namespace

}  // namespace vornish::core
