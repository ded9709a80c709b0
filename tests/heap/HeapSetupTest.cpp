// CHeapSetup: what each mode makes, the journal it hands the heap, other object names,
// and a set-up that fails half-way keeping what it made until it goes.
#include <gtest/gtest.h>

#include <optional>

#include "setup/HeapSetup.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

struct ModeCase {
    int mode;
    bool threadLock;
    bool processLock;  // also: the heap keeps a journal in the lock's object
};

class HeapSetupModes : public testing::TestWithParam<ModeCase> {};

TEST_P(HeapSetupModes, MakesTheLockAndRegionOfItsModeAndHandsTheJournal) {
    const ModeCase& c = GetParam();
    TestNamespace ns("setupmodes");
    {
        const CHeapSetup setup(ProgramHeapMode(c.mode), 4);
        ASSERT_NE(setup.Heap(), nullptr) << setup.Failure();
        EXPECT_TRUE(setup.Failure().empty());
        EXPECT_TRUE(setup.Created());
        EXPECT_EQ(setup.Heap()->lock, setup.Lock());
        EXPECT_EQ(setup.Heap()->memory, setup.Memory());
        EXPECT_EQ(setup.Memory()->size, 4u * CMemory::pageSize);
        EXPECT_EQ(dynamic_cast<CThreadLock*>(setup.Lock()) != nullptr, c.threadLock);
        auto* named = dynamic_cast<CProcessLock*>(setup.Lock());
        EXPECT_EQ(named != nullptr, c.processLock);
        EXPECT_EQ(setup.Heap()->journal, named ? named->Journal() : nullptr);
        EXPECT_EQ(setup.Lock() == nullptr, !c.threadLock && !c.processLock);
        EXPECT_EQ(ns.Exists("heap_test_shm"), c.processLock);
    }
    EXPECT_TRUE(ns.Leftovers().empty()) << "the set-up removes what it made";
}

INSTANTIATE_TEST_SUITE_P(Modes, HeapSetupModes,
                         testing::Values(ModeCase{0, false, false}, ModeCase{1, true, false}, ModeCase{2, false, true},
                                         ModeCase{7, false, true}),
                         [](const auto& info) { return "Mode" + std::to_string(info.param.mode); });

TEST(HeapSetup, OtherNamesMakeOtherObjectsThatASecondSetupJoins) {
    TestNamespace ns("setupnames");
    const CHeapNames names{u"other-lock", "other-region"};
    std::optional<CHeapSetup> first(std::in_place, CHeapMode::shared, 4, names);
    ASSERT_NE(first->Heap(), nullptr) << first->Failure();
    EXPECT_TRUE(ns.Exists("other-lock"));
    EXPECT_TRUE(ns.Exists("other-region"));
    EXPECT_FALSE(ns.Exists("heap_test_shm"));
    EXPECT_FALSE(ns.Exists("heap_test_lock"));
    void* kept = first->Heap()->Alloc(100);
    ASSERT_NE(kept, nullptr);

    {
        const CHeapSetup second(CHeapMode::shared, 4, names);
        ASSERT_NE(second.Heap(), nullptr) << second.Failure();
        EXPECT_FALSE(second.Created()) << "the region exists: attached, not formatted";
        EXPECT_EQ(second.Heap()->header->usedBytes, first->Heap()->header->usedBytes);
        second.Heap()->journal->store(CHeap::kInProgress);
        EXPECT_EQ(first->Heap()->journal->load(), CHeap::kInProgress) << "one journal word for both";
        second.Heap()->journal->store(0);
    }
    first.reset();
    EXPECT_TRUE(ns.Leftovers().empty()) << "the last user removes the region and the lock";
}

TEST(HeapSetup, ASetupThatFailsAtItsRegionKeepsItsLockUntilItGoes) {
    TestNamespace ns("setupfails");
    {
        const CHeapSetup setup(CHeapMode::shared, 4, CHeapNames{u"heap_test_lock", "no region/name"});
        EXPECT_EQ(setup.Heap(), nullptr);
        EXPECT_EQ(setup.Failure().rfind("heap region: ", 0), 0u) << setup.Failure();
        ASSERT_NE(setup.Lock(), nullptr);
        EXPECT_EQ(setup.Lock()->ownerThreadId, 0u) << "the failed set-up left the lock";
        EXPECT_TRUE(ns.Exists("heap_test_lock"));
    }
    EXPECT_TRUE(ns.Leftovers().empty());
}

}  // namespace

}  // namespace vornish::core
