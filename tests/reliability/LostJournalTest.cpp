// The journal lives in the lock's object, the heap in the region's: a process that keeps
// the region while every user of the lock dies in the middle of an operation must not
// let the next set-up use the damaged heap as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "setup/ProgramHeapContext.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// Something that keeps the region open while the lock's users die; it is given up
// when the returned object goes.
struct Keeper {
    const char* name;
    std::function<std::shared_ptr<void>(const TestNamespace& ns)> keep;  // null on failure
    bool regionSurvives;  // whether the region outlives the lock's users
};

void PrintTo(const Keeper& k, std::ostream* os) { *os << k.name; }

class LostJournal : public ::testing::TestWithParam<Keeper> {};

TEST_P(LostJournal, TheNextSetUpRepairsTheHeapBeforeUsingIt) {
    TestNamespace ns("lostjournal");
    ChildProcess user(VORNISH_SYS_HELPER, {"serve"});
    ASSERT_TRUE(user.WriteLine("setup"));
    ASSERT_EQ(user.ReadLine().value_or("").rfind("setup created=1", 0), 0u);

    std::shared_ptr<void> keeper = GetParam().keep(ns);
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(user.WriteLine("die-mid-operation"));
    ASSERT_EQ(user.Wait(), 0);

    CHeapTest context;
    CHeap* heap = context.Setup(2, false);
    ASSERT_NE(heap, nullptr) << context.failure;
    EXPECT_EQ(static_cast<CSharedMemory*>(context.memory)->created, !GetParam().regionSurvives);
    const CHeapReport report = heap->Check();
    EXPECT_TRUE(report.ok) << "the set-up handed out a damaged heap: " << report.fault;
    void* p = heap->Alloc(100);
    EXPECT_NE(p, nullptr);
    heap->Free(p);
    EXPECT_TRUE(heap->Check().ok);
    keeper.reset();  // while the heap is still there: an inspector then inspects it
    context.Release();
}

// The inspector, held between its two opens.
std::shared_ptr<void> PausedInspector(const TestNamespace& ns) {
    const std::string pause = ns.File("pause");
    ::setenv("VORNISH_INSPECT_PAUSE", pause.c_str(), 1);
    auto inspector = std::make_shared<ChildProcess>(VORNISH_INSPECT, std::vector<std::string>{"--check"});
    ::unsetenv("VORNISH_INSPECT_PAUSE");
    if (!inspector->Started() || !WaitUntil([&] { return std::filesystem::exists(pause); })) return nullptr;
    // Let it go on when the test is done with the set-up, and see it end well.
    return std::shared_ptr<void>(inspector.get(), [inspector, pause](void*) {
        std::filesystem::remove(pause);
        std::string output;
        while (const auto line = inspector->ReadLine()) output += *line + "\n";
        EXPECT_EQ(inspector->Wait(), 0) << output;
    });
}

// A process that maps the region and never opens the lock.
std::shared_ptr<void> RegionAlone(const TestNamespace&) {
    auto region = std::make_shared<CSharedMemory>();
    return region->Create(0, "heap_test_shm", true) ? region : nullptr;
}

INSTANTIATE_TEST_SUITE_P(Keepers, LostJournal,
                         ::testing::Values(Keeper{"InspectorBetweenItsOpens", PausedInspector, false},
                                           Keeper{"RegionUserWithoutTheLock", RegionAlone, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace vornish::core
