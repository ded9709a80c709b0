// Containers in a heap: the new ones used by a second process, std::pmr containers over
// vornish::memory_resource, and what a full heap says.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "tests/lib/SyncContainers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

int Cxx17SyncUserSum();  // Cxx17SyncUser.cpp

namespace {

TEST(Containers, AUserInCxx17HasEveryContainerTheLocksAndThePmrResource) { EXPECT_EQ(Cxx17SyncUserSum(), 60); }

TEST(Containers, ASecondProcessReadsAndUpdatesThem) {
    TestNamespace ns("containers");
    auto heap = vornish::shared_heap::open_or_create("containers", 4 << 20);
    SharedContainers c = MakeContainers(heap);
    ChildProcess child(VORNISH_SYNC_HELPER, {"containers", "containers"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.ReadLine(), "checked map=6 hashed=5050 deque=499500 words=alpha,beta, ordered=60");
    EXPECT_EQ(child.ReadLine(), "updated");
    EXPECT_EQ(child.Wait(), 0);

    std::lock_guard<vornish::heap> guard(heap);
    EXPECT_EQ(c.byName->size(), 4u);
    EXPECT_EQ(c.byName->at(vornish::string("one", heap)), 2);
    EXPECT_EQ(c.byName->at(vornish::string("four", heap)), 4);
    EXPECT_EQ(c.hashed->count(1), 0u);
    EXPECT_EQ(c.hashed->count(1000), 1u);
    EXPECT_EQ(c.hashed->size(), 100u);
    ASSERT_EQ(c.queue->size(), 1001u);
    EXPECT_EQ(c.queue->front(), -1);
    EXPECT_EQ((*c.queue)[1000], 5000);
    EXPECT_EQ((*c.queue)[999], 998);
    std::vector<std::string> words;
    for (const auto& w : *c.words) words.emplace_back(w.c_str());
    EXPECT_EQ(words, (std::vector<std::string>{"zero", "alpha", "beta"}));
    EXPECT_EQ(std::vector<int>(c.ordered->begin(), c.ordered->end()), (std::vector<int>{5, 10, 20, 30}));
    EXPECT_TRUE(heap.check().ok) << heap.check().fault;
}

// The pmr resource over heaps of every format.
class PmrFormats : public ::testing::TestWithParam<vornish::format> {};
INSTANTIATE_TEST_SUITE_P(Containers, PmrFormats, ::testing::Values(vornish::format::classic, vornish::format::fast),
                         [](const auto& info) { return info.param == vornish::format::classic ? "Classic" : "Fast"; });

TEST_P(PmrFormats, PmrVectorTakesItsBlocksFromTheHeap) {
    vornish::options opts;
    opts.format = GetParam();
    vornish::private_heap heap(1 << 20, opts);
    vornish::memory_resource resource(heap);
    const std::size_t usedBefore = heap.stats().used_bytes;
    {
        std::pmr::vector<int> v(&resource);
        for (int i = 0; i < 10000; ++i) v.push_back(i);
        EXPECT_TRUE(heap.contains(v.data()));
        EXPECT_EQ(v[9999], 9999);
        std::pmr::vector<std::pmr::string> texts(&resource);
        texts.emplace_back("a string too long for the small-string buffer of its own");
        EXPECT_TRUE(heap.contains(texts[0].data())) << "the elements use the container's resource";
        struct alignas(64) Wide {
            char bytes[64];
        };
        std::pmr::vector<Wide> wide(4, &resource);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.data()) % 64, 0u);
    }
    EXPECT_EQ(heap.stats().used_bytes, usedBefore) << "every block went back";
    vornish::private_heap other(1 << 16);
    EXPECT_TRUE(resource.is_equal(vornish::memory_resource(heap)));
    EXPECT_FALSE(resource.is_equal(vornish::memory_resource(other)));
}

// A full heap says which heap it is, how many bytes were asked for and what to do,
// through containers and the pmr resource alike.
TEST(Containers, AFullHeapNamesItselfAndTheBytes) {
    TestNamespace ns("full");
    auto shared = vornish::shared_heap::open_or_create("full-heap", 64 << 10);
    vornish::private_heap privateHeap(64 << 10);
    vornish::memory_resource resource(privateHeap);
    struct Case {
        const char* what;
        std::function<void()> overfill;
        std::string heap;
    };
    const Case cases[] = {
        {"vornish::vector in a shared heap",
         [&] { vornish::vector<char>(1 << 24, 'x', shared); },  // beyond the smallest region of any format
         "shared heap \"full-heap\" in namespace \"" + ns.Name() + "\""},
        {"std::pmr::vector in a private heap", [&] { std::pmr::vector<char>(1 << 24, 'x', &resource); }, "private heap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.overfill();
            ADD_FAILURE() << "no exception";
        } catch (const vornish::allocation_failure& e) {
            EXPECT_EQ(e.heap(), c.heap);
            EXPECT_EQ(e.bytes(), 1u << 24);
            const std::string what = e.what();
            EXPECT_NE(what.find(c.heap), std::string::npos) << what;
            EXPECT_NE(what.find("no room for 16777216 bytes"), std::string::npos) << what;
            EXPECT_NE(what.find("make the heap larger"), std::string::npos) << what;
            const std::bad_alloc& plain = e;
            EXPECT_STREQ(plain.what(), e.what());
        }
    }
}

// A container whose heap this process no longer has open says so instead of writing.
TEST(Containers, AContainerWithoutAnOpenHeapSaysSo) {
    std::vector<char> memory(8 << 20);  // room for a heap of any format
    auto heap = std::make_unique<vornish::private_heap>(memory.data(), memory.size());
    vornish::vector<int> numbers(*heap);
    heap.reset();
    try {
        numbers.push_back(1);
        ADD_FAILURE() << "no exception";
    } catch (const vornish::allocation_failure& e) {
        EXPECT_NE(std::string(e.what()).find("no handle of the heap"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("keep the heap open"), std::string::npos) << e.what();
    }
}

}  // namespace
