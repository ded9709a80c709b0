// Heaps that outlive their users, with real processes: a persistent heap and a heap file
// whose writer is SIGKILLed, a heap file across a restart of every user, and remove
// while another process has the heap open.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sys/Process.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestDirectory.h"
#include "tests/support/TestNamespace.h"
#include "tests/support/TestSeed.h"
#include "vornish/vornish.hpp"

namespace {

// What a new process finds in the heap: "check=1 objects=<n> broken=0" when sound.
std::string Inspect(const std::string& where, const std::string& kind) {
    ChildProcess inspector(VORNISH_LIB_HELPER, {"inspect", where, kind});
    const auto line = inspector.ReadLine();
    EXPECT_EQ(inspector.Wait(), 0);
    return line.value_or("no answer");
}

struct KeptHeapCase {
    const char* name;
    const char* kind;  // as the helper takes it
    bool held;         // the test keeps the heap open throughout: a kill inside the lock is taken over
};

class KeptHeap : public testing::TestWithParam<KeptHeapCase> {};

// The writer is the heap's only user (or the test holds it too): each kill leaves a heap
// that no live process has open, which the next process (a new writer, then the
// inspector) recovers and checks (or whose lock the next taker takes over).
TEST_P(KeptHeap, SurvivesItsWriterKilledAndIsWholeForTheNextProcess) {
    TestNamespace ns("lib-kept");
    TestDirectory dir("kept");
    const std::string kind = GetParam().kind;
    const std::string where = kind == "file" ? dir.Path("churn.heap") : "churn";
    std::mt19937 random(TestSeed());
    int seenObjects = 0;
    vornish::options persistent;
    persistent.lifetime = vornish::lifetime::persistent;
    vornish::shared_heap held;
    if (GetParam().held)
        held = kind == "file" ? vornish::shared_heap::open_or_create_file(where, 8 << 20)
                              : vornish::shared_heap::open_or_create(where, 8 << 20, persistent);
    for (int round = 0; round < 12; ++round) {
        const std::string context = std::string(GetParam().name) + ", round " + std::to_string(round);
        ChildProcess writer(VORNISH_LIB_HELPER, {"churn", where, std::to_string(random()), kind});
        ASSERT_TRUE(writer.Started());
        ASSERT_EQ(writer.ReadLine(), "opening") << context;
        const int steps = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < steps; ++i) ASSERT_TRUE(writer.ReadLine()) << context;
        writer.Kill();
        const std::string found = Inspect(where, kind);
        ASSERT_EQ(found.rfind("check=1 objects=", 0), 0u) << context << ": " << found;
        EXPECT_NE(found.find(" broken=0"), std::string::npos) << context << ": " << found;
        seenObjects += std::stoi(found.substr(found.find("objects=") + 8));
    }
    EXPECT_GT(seenObjects, 0) << "the data outlived its writers";
    if (held) {
        EXPECT_TRUE(held.check().ok);
    }
    held = {};
    if (kind == "persistent") {
        EXPECT_TRUE(vornish::shared_heap::remove("churn"));
        EXPECT_TRUE(ns.Leftovers().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, KeptHeap,
                         testing::Values(KeptHeapCase{"persistent", "persistent", false}, KeptHeapCase{"file", "file", false},
                                         KeptHeapCase{"persistentHeld", "persistent", true},
                                         KeptHeapCase{"fileHeld", "file", true}),
                         [](const testing::TestParamInfo<KeptHeapCase>& info) { return std::string(info.param.name); });

TEST(HeapFile, KeepsItsDataAcrossARestartOfEveryUser) {
    TestNamespace ns("lib-file");
    TestDirectory dir("restart");
    const std::string path = dir.Path("state.heap");
    for (int run = 0; run < 3; ++run) {
        // Two users at once, both ended normally before the next run starts.
        ChildProcess a(VORNISH_LIB_HELPER, {"counter", path, "file"});
        ASSERT_EQ(a.ReadLine(), "n=" + std::to_string(2 * run)) << "run " << run;
        ChildProcess b(VORNISH_LIB_HELPER, {"counter", path, "file"});
        ASSERT_EQ(b.ReadLine(), "n=" + std::to_string(2 * run));
        ASSERT_TRUE(a.WriteLine("bump"));
        ASSERT_EQ(a.ReadLine(), "n=" + std::to_string(2 * run + 1));
        ASSERT_TRUE(b.WriteLine("bump"));
        ASSERT_EQ(b.ReadLine(), "n=" + std::to_string(2 * run + 2)) << "both see one heap";
        a.WriteLine("quit");
        b.WriteLine("quit");
        EXPECT_EQ(a.Wait(), 0);
        EXPECT_EQ(b.Wait(), 0);
    }
    auto h = vornish::shared_heap::open_file(path);
    EXPECT_FALSE(h.created());
    ASSERT_NE(h.find<int>("n"), nullptr);
    EXPECT_EQ(*h.find<int>("n"), 6);
    EXPECT_TRUE(h.check().ok);
    ++*h.find<int>("n");
    EXPECT_NO_THROW(h.flush());
    EXPECT_TRUE(ns.Leftovers().empty()) << "a heap file makes no named objects";
}

// The lock record of a heap file names a holder that was alive when the file's users
// all left, as after a reboot where thread ids start again: a live process's thread,
// with its own start time, and a journal that says an operation was cut short. The next
// first user must neither wait for that process nor take the lock as its own.
TEST(HeapFile, AHolderRecordedBeforeEveryUserLeftDoesNotHoldTheLockForTheNextFirstUser) {
    TestNamespace ns("lib-stale");
    TestDirectory dir("stale");
    const std::string path = dir.Path("h.heap");
    {
        auto h = vornish::shared_heap::open_or_create_file(path, 1 << 20);
        for (int i = 0; i < 20; ++i) h.allocate(64 * i + 8);
        h.find_or_construct<int>("n", 5);
    }
    ChildProcess alive(VORNISH_LIB_HELPER, {"race", "unused"});  // waits for "go"
    ASSERT_EQ(alive.ReadLine(), "ready");
    const std::string stat = "/proc/" + std::to_string(alive.Pid()) + "/stat";
    const uint64_t startTicks = vornish::core::sys::ReadStatLine(stat.c_str()).startTicks;
    ASSERT_NE(startTicks, 0u);
    const uint64_t holder = static_cast<uint64_t>(static_cast<uint32_t>(startTicks)) << 32 | static_cast<uint32_t>(alive.Pid());
    const uint32_t inProgress = 1;
    // The file's lock record is at offset 32: tag, journal word, holder word.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, &inProgress, sizeof inProgress, 32 + 4), static_cast<ssize_t>(sizeof inProgress));
    EXPECT_EQ(::pwrite(fd, &holder, sizeof holder, 32 + 8), static_cast<ssize_t>(sizeof holder));
    ::close(fd);

    ChildProcess opener(VORNISH_LIB_HELPER, {"inspect", path, "file"});
    const auto found = opener.ReadLine();
    ASSERT_TRUE(found) << "the opener waited for the recorded holder";
    EXPECT_EQ(found->rfind("check=1 ", 0), 0u) << *found;
    EXPECT_EQ(opener.Wait(), 0);
    auto h = vornish::shared_heap::open_file(path);
    EXPECT_EQ(*h.find<int>("n"), 5);
}

TEST(PersistentHeap, RemoveLeavesItToTheProcessesThatHaveItOpen) {
    TestNamespace ns("lib-remove");
    ChildProcess holder(VORNISH_LIB_HELPER, {"counter", "h", "persistent"});
    ASSERT_EQ(holder.ReadLine(), "n=0");
    ASSERT_TRUE(holder.WriteLine("bump"));
    ASSERT_EQ(holder.ReadLine(), "n=1");
    EXPECT_TRUE(vornish::shared_heap::remove("h"));
    EXPECT_TRUE(ns.Leftovers().empty()) << "the names are gone at once";
    EXPECT_FALSE(vornish::shared_heap::remove("h")) << "nothing left to remove";
    std::error_code ec;
    EXPECT_FALSE(vornish::shared_heap::open("h", ec));
    EXPECT_EQ(ec, vornish::errc::not_found);

    // A new heap under the name, beside the removed one that the holder keeps using.
    vornish::options persistent;
    persistent.lifetime = vornish::lifetime::persistent;
    auto fresh = vornish::shared_heap::open_or_create("h", 1 << 20, persistent);
    EXPECT_TRUE(fresh.created());
    EXPECT_EQ(fresh.find<int>("n"), nullptr);
    ASSERT_TRUE(holder.WriteLine("bump"));
    ASSERT_EQ(holder.ReadLine(), "n=2") << "the holder's heap lives on";
    holder.WriteLine("quit");
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(fresh.check().ok);
    EXPECT_TRUE(vornish::shared_heap::remove("h"));
}

}  // namespace
