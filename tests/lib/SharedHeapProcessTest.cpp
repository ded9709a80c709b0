// Shared heaps with real processes: racing openers, and processes killed at random
// moments while they open the heap or make and destroy named objects.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lib/Pattern.h"
#include "tests/lib/Stamp.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"
#include "tests/support/TestSeed.h"
#include "vornish/vornish.hpp"

namespace {

TEST(SharedHeapProcesses, ConcurrentOpenOrCreateMakesOneHeap) {
    TestNamespace ns("lib-race");
    constexpr int kProcesses = 6;
    for (int round = 0; round < 3; ++round) {
        const std::string name = "race" + std::to_string(round);
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int i = 0; i < kProcesses; ++i) {
            children.push_back(std::make_unique<ChildProcess>(VORNISH_LIB_HELPER, std::vector<std::string>{"race", name}));
            ASSERT_TRUE(children.back()->Started());
            ASSERT_EQ(children.back()->ReadLine(), "ready");
        }
        for (auto& c : children) ASSERT_TRUE(c->WriteLine("go"));
        int creators = 0;
        std::set<std::string> counters;
        for (auto& c : children) {
            const auto line = c->ReadLine();
            ASSERT_TRUE(line) << "round " << round;
            creators += line->rfind("created=1 ", 0) == 0;
            counters.insert(line->substr(line->find("hits=")));
        }
        EXPECT_EQ(creators, 1) << "round " << round;
        EXPECT_EQ(counters.size(), 1u) << "one counter at one offset";
        auto h = vornish::shared_heap::open(name);
        auto* hits = h.find<std::atomic<uint64_t>>("hits");
        ASSERT_NE(hits, nullptr);
        EXPECT_EQ(hits->load(), static_cast<uint64_t>(kProcesses));
        for (auto& c : children) {
            c.reset();  // ends it: its input closes, or the destructor kills it
        }
        EXPECT_TRUE(h.check().ok) << h.check().fault;
    }
}

// A wait for the heap's lock that gives up says which process holds the lock and for
// how long, whichever call waited: opening the heap, taking its lock, a named object.
struct LockWaitCall {
    const char* name;
    void (*call)(vornish::shared_heap& opened, const vornish::options& limited);
};

void PrintTo(const LockWaitCall& c, std::ostream* out) { *out << c.name; }

class LockTimeoutText : public ::testing::TestWithParam<LockWaitCall> {};

TEST_P(LockTimeoutText, NamesTheHolderAndHowLongItHeldTheLock) {
    TestNamespace ns("lib-timeout");
    vornish::options limited;
    limited.lock_wait = std::chrono::milliseconds(300);
    auto opened = vornish::shared_heap::open_or_create("h", 1 << 16, limited);
    ChildProcess holder(VORNISH_LIB_HELPER, {"hold", "h"});
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.ReadLine(), "holding");
    try {
        GetParam().call(opened, limited);
        FAIL() << "the lock was had although another process holds it";
    } catch (const vornish::error& e) {
        EXPECT_EQ(e.code(), vornish::errc::lock_timeout);
        const std::string text = e.what();
        EXPECT_NE(text.find("held by process " + std::to_string(holder.Pid()) + " for at least "), std::string::npos)
            << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LockTimeoutText,
    ::testing::Values(LockWaitCall{"Open", [](vornish::shared_heap&, const vornish::options& o) { vornish::shared_heap::open("h", o); }},
                      LockWaitCall{"Lock", [](vornish::shared_heap& h, const vornish::options&) { h.lock(); }},
                      LockWaitCall{"NamedObject",
                                   [](vornish::shared_heap& h, const vornish::options&) { h.find_or_construct<int>("n", 1); }}),
    [](const auto& info) { return info.param.name; });

// Every named object that is there is whole, the heap checks out, and it still serves.
void ExpectUsable(vornish::shared_heap& h, const std::string& context) {
    const vornish::check_report report = h.check();
    EXPECT_TRUE(report.ok) << context << ": " << report.fault << " at " << report.fault_offset;
    for (int k = 0; k < 32; ++k) {
        const Pattern* p = h.find<Pattern>("obj-" + std::to_string(k));
        if (p) {
            EXPECT_TRUE(p->Whole()) << context << ": obj-" << k << " is half made";
        }
    }
    void* probe = h.allocate(1000);
    EXPECT_NE(probe, nullptr) << context;
    h.deallocate(probe);
}

// A table of two cases: the test keeps the heap open throughout (each victim attaches
// and is killed among its named-object calls), or it does not (a victim may be the
// heap's creator and be killed while it opens or formats it).
TEST(SharedHeapProcesses, KilledAtRandomMomentsLeavesAUsableHeapAndDirectory) {
    TestNamespace ns("lib-kill");
    std::mt19937 random(TestSeed());
    for (const bool holdOpen : {true, false}) {
        vornish::shared_heap held;
        if (holdOpen) held = vornish::shared_heap::open_or_create("churn", 8 << 20);
        for (int round = 0; round < 20; ++round) {
            const std::string context = (holdOpen ? "held, round " : "alone, round ") + std::to_string(round);
            ChildProcess victim(VORNISH_LIB_HELPER, {"churn", "churn", std::to_string(random())});
            ASSERT_TRUE(victim.Started());
            ASSERT_EQ(victim.ReadLine(), "opening") << context;
            const int steps = static_cast<int>(random() % 40);  // 0: killed while it opens
            for (int i = 0; i < steps; ++i) ASSERT_TRUE(victim.ReadLine()) << context;
            victim.Kill();
            auto h = holdOpen ? vornish::shared_heap::open("churn") : vornish::shared_heap::open_or_create("churn", 8 << 20);
            ExpectUsable(h, context);
        }
    }
    EXPECT_TRUE(ns.Leftovers().empty()) << "the last user removed the heap";
}

// The named objects that one process made are listed in another, with their sizes and
// at their offsets, and a change made in either is in the other's next list.
TEST(SharedHeapProcesses, NamedObjectsAreListedAlikeInEveryProcess) {
    TestNamespace ns("lib-list");
    ChildProcess maker(VORNISH_LIB_HELPER, {"objects", "listed", "50"});
    ASSERT_TRUE(maker.Started());
    ASSERT_EQ(maker.ReadLine(), "made");
    auto h = vornish::shared_heap::open("listed");
    const std::vector<vornish::object_info> made = h.named_objects();
    ASSERT_EQ(made.size(), 50u);
    for (const vornish::object_info& o : made) {
        ASSERT_EQ(o.name.rfind("item-", 0), 0u) << o.name;
        EXPECT_EQ(o.size, sizeof(uint64_t)) << o.name;
        const auto* value = static_cast<const uint64_t*>(h.pointer_at(o.offset));
        ASSERT_NE(value, nullptr) << o.name;
        EXPECT_EQ(*value, 3 * std::stoull(o.name.substr(5))) << o.name;
        EXPECT_EQ(h.find<uint64_t>(o.name), value) << o.name;
    }
    ASSERT_NE(h.find_or_construct<double>("from-the-test", 0.5), nullptr);
    ASSERT_TRUE(h.destroy<uint64_t>("item-7"));
    ASSERT_TRUE(maker.WriteLine("list"));
    std::vector<std::string> there;
    for (auto line = maker.ReadLine(); line && *line != "end"; line = maker.ReadLine()) there.push_back(*line);
    std::vector<std::string> here;
    for (const vornish::object_info& o : h.named_objects())
        here.push_back("object " + o.name + " " + std::to_string(o.size) + " " + std::to_string(o.offset));
    EXPECT_EQ(there, here);
    EXPECT_EQ(here.size(), 50u);
}

// Every listed object is whole and found under its name, once; no name that is not
// listed is found; the heap checks out and its directory still serves.
void ExpectDirectoryWhole(vornish::shared_heap& h, const std::string& context) {
    const std::vector<vornish::object_info> listed = h.named_objects();
    std::set<std::string> names;
    for (const vornish::object_info& o : listed) {
        EXPECT_TRUE(names.insert(o.name).second) << context << ": " << o.name << " listed twice";
        const Stamp* s = h.find<Stamp>(o.name);
        ASSERT_NE(s, nullptr) << context << ": " << o.name;
        EXPECT_EQ(h.pointer_at(o.offset), s) << context << ": " << o.name;
        EXPECT_TRUE(s->Whole()) << context << ": " << o.name << " is half made";
    }
    for (uint32_t k = 0; k < 2000; ++k) {
        if (!names.count(StampName(k))) {
            ASSERT_EQ(h.find<Stamp>(StampName(k)), nullptr) << context << ": " << k;
        }
    }
    const vornish::check_report report = h.check();
    EXPECT_TRUE(report.ok) << context << ": " << report.fault << " at " << report.fault_offset;
    ASSERT_NE(h.find_or_construct<Stamp>("probe", 1u), nullptr) << context;
    EXPECT_TRUE(h.destroy<Stamp>("probe")) << context;
}

// Processes killed while their calls fill the directory to 2,000 names and empty it
// again, so that kills fall among the builds of new tables as well as among the
// calls: every name stays whole and single, or absent.
TEST(SharedHeapProcesses, KilledWhileTheDirectoryGrowsAndShrinksLeavesEveryNameWholeOrAbsent) {
    TestNamespace ns("lib-grow");
    std::mt19937 random(TestSeed());
    auto h = vornish::shared_heap::open_or_create("grow", 8 << 20);
    for (int round = 0; round < 30; ++round) {
        const std::string context = "round " + std::to_string(round);
        ChildProcess victim(VORNISH_LIB_HELPER, {"grow", "grow", std::to_string(random() % 4000)});
        ASSERT_TRUE(victim.Started());
        ASSERT_EQ(victim.ReadLine(), "opening") << context;
        const int steps = static_cast<int>(random() % 4000);
        for (int i = 0; i < steps; ++i) ASSERT_TRUE(victim.ReadLine()) << context;
        victim.Kill();
        ExpectDirectoryWhole(h, context);
    }
}

}  // namespace
