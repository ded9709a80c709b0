// A vornish::mutex whose holder died is taken over however soon the holder's thread id
// goes to a new thread: the id is forced onto a new process through ns_last_pid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ostream>

#include "tests/lib/SyncObjects.h"
#include "tests/support/NextProcessId.h"
#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace {

struct ReusedIdCase {
    const char* name;
    bool impostorLocks;  // the impostor locks the mutex itself; else the test waits beside it
};

void PrintTo(const ReusedIdCase& c, std::ostream* out) { *out << c.name; }

class MutexReusedHolderId : public ::testing::TestWithParam<ReusedIdCase> {};

// A holder that ends holding the mutex, its id given at once to a new process, the
// impostor, which then often starts within the same clock tick as the holder did. The
// impostor's own lock is no second lock by the dead holder, and a taker beside the
// living impostor takes the mutex over.
TEST_P(MutexReusedHolderId, LeavesTheHolderUnmistakablyDead) {
    const ReusedIdCase& c = GetParam();
    if (!NextProcessIdSettable())
        GTEST_SKIP() << "/proc/sys/kernel/ns_last_pid is not writable here (needs root): a dead holder's id cannot be given to a new process";
    TestNamespace ns("mutexreused");
    vornish::shared_heap heap = vornish::shared_heap::open_or_create("reused", 1 << 20);
    vornish::mutex& m = *heap.find_or_construct<vornish::mutex>("lock");
    constexpr int kTakenOver = 10, kNotTakenOver = 11;
    int reused = 0;  // attempts in which the impostor got the holder's id
    for (int attempt = 0; attempt < 100 && reused < 5; ++attempt) {
        const pid_t holder = EndedChildId([&] { m.lock(); });  // ends holding it
        ASSERT_GT(holder, 0);
        ASSERT_EQ(static_cast<pid_t>(LockWord(m) & 0x3FFFFFFFu), holder) << "the dead holder's thread holds it";
        ASSERT_TRUE(SetNextProcessId(holder));
        ForkedChild impostor = ForkAs(holder, [&] {
            if (!c.impostorLocks) ::pause();
            const bool locked = m.try_lock_for(std::chrono::seconds(60));
            const bool toldOfTheDeath = locked && m.owner_died();
            if (locked) m.unlock();
            return toldOfTheDeath ? kTakenOver : kNotTakenOver;
        });
        ASSERT_GT(impostor.pid, 0);
        if (impostor.pid == holder) {
            ++reused;
            if (c.impostorLocks) {
                ASSERT_EQ(impostor.Wait(), kTakenOver)
                    << "the impostor's lock did not take the mutex over from the dead holder (a second lock by the holder?)";
            }
        }
        // Another process of the machine may have taken the id first: the mutex is
        // still the dead holder's, and taken over here all the same.
        ASSERT_TRUE(m.try_lock_for(std::chrono::seconds(c.impostorLocks ? 60 : 10)))
            << "the living impostor was taken for the dead holder";
        EXPECT_TRUE(m.owner_died());
        m.mark_consistent();
        m.unlock();
    }
    if (reused == 0) GTEST_SKIP() << "other processes of the machine took every freed id first";
}

INSTANTIATE_TEST_SUITE_P(Impostors, MutexReusedHolderId,
                         ::testing::Values(ReusedIdCase{"ImpostorLocks", true}, ReusedIdCase{"TakerBesideImpostor", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
