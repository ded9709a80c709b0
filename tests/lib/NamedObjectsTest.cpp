// Named objects in a heap's directory, and containers in a heap.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "tests/support/TestNamespace.h"
#include "vornish/containers.hpp"
#include "vornish/vornish.hpp"

// Checks named objects and heap-backed containers from construction to removal, in private heaps
// and in one shared heap mapped twice. The small types each provoke one behaviour: constructor
// arguments, strict alignment, a throwing constructor, a counted destructor. Tests compare
// used_bytes before and after, or run check(), so an entry or block left behind shows up even when
// the returned pointers look right. Containers take the heap as their allocator argument and must
// be destroyed before it. The function declared here is linked in from a unit built as C++17.
int Cxx17UserSum();  // Cxx17User.cpp

namespace {

struct Point {
    Point(int a, int b) : x(a), y(b) {}
    int x, y;
};

// The alignment rounds sizeof up from 100 to 128, and it is stricter than the 8 bytes that plain
// blocks are tested for, so the typed call has to ask for it.
struct alignas(64) Wide {
    unsigned char bytes[100];
};

struct Throws {
    Throws() { throw std::runtime_error("no"); }
    int v = 0;
};

// Holds a pointer to the caller's counter, which must outlive the object because the destructor
// writes through it.
struct Counted {
    explicit Counted(int* d) : destroyed(d) {}
    ~Counted() { ++*destroyed; }
    int* destroyed;
};

// The named-object and container tests run on heaps of every format.
class HeapFormats : public ::testing::TestWithParam<vornish::format> {
protected:
    vornish::options Options() const {
        vornish::options o;
        o.format = GetParam();
        return o;
    }
};

INSTANTIATE_TEST_SUITE_P(NamedObjects, HeapFormats, ::testing::Values(vornish::format::classic, vornish::format::fast),
                         [](const auto& info) { return info.param == vornish::format::classic ? "Classic" : "Fast"; });

TEST_P(HeapFormats, FindOrConstructFindAndDestroy) {
    vornish::private_heap h(1 << 16, Options());
    // The directory's root is made with the first object and stays.
    ASSERT_NE(h.find_or_construct<int>("first", 1), nullptr);
    ASSERT_TRUE(h.destroy<int>("first"));
    const size_t usedBefore = h.stats().used_bytes;
    Point* p = h.find_or_construct<Point>("origin", 3, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->x, 3);
    EXPECT_EQ(p->y, 4);
    EXPECT_EQ(h.find_or_construct<Point>("origin", 9, 9), p) << "a second call finds the first object";
    EXPECT_EQ(h.find<Point>("origin"), p);
    EXPECT_EQ(h.find<Point>("elsewhere"), nullptr);
    Point* q = h.find_or_construct<Point>("elsewhere", 1, 2);
    EXPECT_NE(q, p);
    EXPECT_EQ(h.find<Point>("origin"), p);

    Wide* w = h.find_or_construct<Wide>("wide");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);

    int destroyed = 0;
    ASSERT_NE(h.find_or_construct<Counted>("counted", &destroyed), nullptr);
    EXPECT_TRUE(h.destroy<Counted>("counted"));
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(h.destroy<Counted>("counted"));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(h.destroy<Point>("origin"));
    EXPECT_EQ(h.find<Point>("origin"), nullptr);
    EXPECT_EQ(h.find<Point>("elsewhere"), q) << "taking one entry out keeps the others";
    EXPECT_TRUE(h.destroy<Point>("elsewhere"));
    EXPECT_TRUE(h.destroy<Wide>("wide"));
    EXPECT_TRUE(h.check().ok) << h.check().fault;
    EXPECT_EQ(h.stats().used_bytes, usedBefore) << "every entry's block went back";
}

TEST_P(HeapFormats, MisuseIsAnErrorAndChangesNothing) {
    vornish::private_heap h(1 << 16, Options());
    h.find_or_construct<Point>("p", 1, 2);
    const size_t used = h.stats().used_bytes;
    const auto expectError = [&](const char* what, auto call, vornish::errc expected) {
        try {
            call();
            ADD_FAILURE() << what << ": no error";
        } catch (const vornish::error& e) {
            EXPECT_EQ(e.code(), expected) << what << ": " << e.what();
        }
        EXPECT_EQ(h.stats().used_bytes, used) << what;
    };
    expectError("another type", [&] { h.find<int>("p"); }, vornish::errc::type_mismatch);
    expectError("another type on construct", [&] { h.find_or_construct<double>("p", 1.0); }, vornish::errc::type_mismatch);
    expectError("another type on destroy", [&] { h.destroy<int>("p"); }, vornish::errc::type_mismatch);
    expectError("empty name", [&] { h.find<int>(""); }, vornish::errc::invalid_name);
    expectError("long name", [&] { h.find<int>(std::string(256, 'n')); }, vornish::errc::invalid_name);
    EXPECT_THROW(h.find_or_construct<Throws>("t"), std::runtime_error);
    EXPECT_EQ(h.find<Throws>("t"), nullptr) << "a constructor that throws leaves no object";
    EXPECT_EQ(h.stats().used_bytes, used);
    EXPECT_NE(h.find_or_construct<int>(std::string(255, 'n'), 5), nullptr) << "255 bytes is the longest name";
}

TEST_P(HeapFormats, FullHeapGivesNull) {
    vornish::private_heap h(4096, Options());
    struct Big {
        unsigned char bytes[4 << 20];  // more than the smallest region of any format
    };
    EXPECT_EQ(h.find_or_construct<Big>("big"), nullptr);
    EXPECT_EQ(h.find<Big>("big"), nullptr);
    EXPECT_TRUE(h.check().ok);
}

TEST_P(HeapFormats, VectorMapAndStringInAPrivateHeap) {
    vornish::private_heap h(1 << 20, Options());
    {
        vornish::vector<int> v(h);
        for (int i = 0; i < 1000; ++i) v.push_back(i);
        EXPECT_EQ(v[999], 999);
        EXPECT_TRUE(h.contains(v.data()));
        vornish::map<int, int> m(h);
        for (int i = 0; i < 1000; ++i) m[i * 7 % 1000] = i;
        EXPECT_EQ(m.size(), 1000u);
        EXPECT_EQ(m.begin()->first, 0);
        vornish::string s("a string long enough to leave the small buffer behind", h);
        EXPECT_TRUE(h.contains(s.data()));
        EXPECT_TRUE(h.check().ok);
    }
    EXPECT_EQ(h.stats().used_bytes, 0u);
}

TEST(Containers, AUserInCxx17KeepsTheInternalsNamesFree) { EXPECT_EQ(Cxx17UserSum(), 55); }

TEST_P(HeapFormats, AFullHeapThrowsBadAlloc) {
    vornish::private_heap h(4096, Options());
    vornish::vector<int> v(h);
    EXPECT_THROW(v.resize(10'000'000), std::bad_alloc);
    EXPECT_TRUE(h.check().ok);
}

// Two handles of one shared heap in one process map it at two addresses: a map made
// through one is read and changed through the other.
TEST_P(HeapFormats, AMapSharedByNameAcrossTwoMappings) {
    TestNamespace ns("lib-containers");
    using Counters = vornish::map<vornish::string, int>;
    auto a = vornish::shared_heap::open_or_create("counters", 1 << 20, Options());
    auto b = vornish::shared_heap::open("counters", Options());
    ASSERT_NE(a.region_base(), b.region_base());
    Counters* ma = a.find_or_construct<Counters>("by-name", a);
    ASSERT_NE(ma, nullptr);
    (*ma)[vornish::string("apples", a)] = 3;
    Counters* mb = b.find<Counters>("by-name");
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(b.offset_of(mb), a.offset_of(ma));
    auto it = mb->find(vornish::string("apples", b));
    ASSERT_NE(it, mb->end());
    EXPECT_EQ(it->second, 3);
    (*mb)[vornish::string("pears", b)] = 5;
    EXPECT_EQ(ma->size(), 2u);
    EXPECT_TRUE(b.destroy<Counters>("by-name"));
    EXPECT_EQ(a.find<Counters>("by-name"), nullptr);
    EXPECT_TRUE(a.check().ok) << a.check().fault;
}

}  // namespace
