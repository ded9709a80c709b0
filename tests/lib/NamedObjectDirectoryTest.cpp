// The named-object directory: one name one object (constructors that ask for their own
// name), the index at many names, listing, a damaged directory and an older version.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/DirectoryRecords.h"
#include "tests/support/OlderDirectory.h"
#include "tests/support/TestNamespace.h"
#include "tests/support/TestSeed.h"
#include "vornish/vornish.hpp"

namespace {

using vornish::errc;

// The classic format, for the tests that read its records or count its bytes.
vornish::options Classic() {
    vornish::options o;
    o.format = vornish::format::classic;
    return o;
}

// An object whose constructor runs a test's code while the call that makes it holds
// the heap's lock and its name is being built.
struct Probe {
    explicit Probe(const std::function<void()>& inside) { inside(); }
    uint64_t value = 7;
};

// The error code of what call throws, or a default one when it throws none.
std::error_code ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const vornish::error& e) {
        return e.code();
    }
    return {};
}

// Each nested call names the object being built: the outer call fails with
// under_construction and leaves no object, whatever the inner call was and through
// whichever handle of the heap it went.
TEST(NamedObjectNesting, AConstructorThatAsksForItsOwnNameFailsAndLeavesNoObject) {
    TestNamespace ns("lib-nesting");
    auto a = vornish::shared_heap::open_or_create("nest", 1 << 20);
    auto b = vornish::shared_heap::open("nest");
    ASSERT_NE(a.find_or_construct<int>("other", 1), nullptr);
    const size_t used = a.stats().used_bytes;
    const auto nothing = [] {};
    const struct {
        const char* what;
        std::function<void()> inside;
    } cases[] = {
        {"find_or_construct", [&] { a.find_or_construct<Probe>("self", nothing); }},
        {"find", [&] { a.find<Probe>("self"); }},
        {"destroy", [&] { a.destroy<Probe>("self"); }},
        {"find with another type", [&] { a.find<int>("self"); }},
        {"find_or_construct through a second mapping", [&] { b.find_or_construct<Probe>("self", nothing); }},
        {"find through a second mapping", [&] { b.find<Probe>("self"); }},
        {"from a constructor of another name", [&] { a.find_or_construct<Probe>("inner", [&] { a.find<Probe>("self"); }); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { a.find_or_construct<Probe>("self", c.inside); }), errc::under_construction) << c.what;
        EXPECT_EQ(a.find<Probe>("self"), nullptr) << c.what;
        EXPECT_EQ(b.find<Probe>("inner"), nullptr) << c.what << ": the inner object's constructor threw too";
        EXPECT_EQ(a.stats().used_bytes, used) << c.what << ": every block went back";
        EXPECT_TRUE(a.check().ok) << c.what;
        // The failed call built nothing that a later one could take for its own.
        Probe* made = a.find_or_construct<Probe>("self", nothing);
        ASSERT_NE(made, nullptr) << c.what;
        EXPECT_EQ(a.find<Probe>("self"), made) << c.what;
        EXPECT_TRUE(a.destroy<Probe>("self")) << c.what;
        EXPECT_FALSE(a.destroy<Probe>("self")) << c.what;
    }
}

// The fault as it was found: a constructor that catches the nested call's failure.
// The nested call made a second entry under the name, and destroy succeeded once per
// entry; now the name holds the one outer object.
struct SelfNamed {
    SelfNamed(vornish::heap& h, int depth) {
        if (depth == 0) return;
        try {
            h.find_or_construct<SelfNamed>("self", h, depth - 1);
        } catch (const vornish::error& e) {
            nested = e.code();
        }
    }
    std::error_code nested;
};

TEST(NamedObjectNesting, ACaughtNestedCallLeavesOneObjectUnderTheName) {
    vornish::private_heap h(1 << 16);
    SelfNamed* made = h.find_or_construct<SelfNamed>("self", h, 2);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->nested, errc::under_construction);
    EXPECT_EQ(h.find<SelfNamed>("self"), made);
    ASSERT_EQ(h.named_objects().size(), 1u);
    int destroyed = 0;
    while (destroyed < 5 && h.destroy<SelfNamed>("self")) ++destroyed;
    EXPECT_EQ(destroyed, 1) << "one name, one object";
}

// Constructors may make and use objects of other names, to any depth; an inner one may
// not ask for any name of the objects built around it.
struct Chain {
    Chain(vornish::heap& h, int depth) {
        if (depth == 0) {
            for (const char* outer : {"chain-0", "chain-1", "chain-2"}) outerAsked += ErrorOf([&] { h.find<Chain>(outer); }) == errc::under_construction;
            return;
        }
        inner = h.find_or_construct<Chain>("chain-" + std::to_string(4 - depth), h, depth - 1);
    }
    Chain* inner = nullptr;
    int outerAsked = 0;
};

TEST(NamedObjectNesting, ConstructorsMakeObjectsOfOtherNames) {
    vornish::private_heap h(1 << 16);
    Chain* outer = h.find_or_construct<Chain>("chain-0", h, 3);
    ASSERT_NE(outer, nullptr);
    const Chain* innermost = outer->inner->inner->inner;
    ASSERT_NE(innermost, nullptr);
    EXPECT_EQ(innermost->outerAsked, 3);
    for (int i = 0; i < 4; ++i) EXPECT_NE(h.find<Chain>("chain-" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(h.find<Chain>("chain-3"), innermost);
    EXPECT_EQ(h.named_objects().size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(h.destroy<Chain>("chain-" + std::to_string(i))) << i;
    EXPECT_TRUE(h.named_objects().empty());
}

std::string NameOf(int i) { return "name-" + std::to_string(i); }

// Names by the tens of thousands: each is found with its own object, others' types are
// refused, the list holds them all, and after the last destroy the directory is as
// small as it was with one name.
TEST(NamedObjectIndex, ManyNamesAreMadeFoundListedAndDestroyed) {
    constexpr int kNames = 20000;
    vornish::private_heap h(16 << 20, Classic());
    ASSERT_NE(h.find_or_construct<uint64_t>("first", 0u), nullptr);
    ASSERT_TRUE(h.destroy<uint64_t>("first"));
    const size_t usedEmpty = h.stats().used_bytes;
    std::vector<uint64_t*> objects;
    for (int i = 0; i < kNames; ++i) {
        objects.push_back(h.find_or_construct<uint64_t>(NameOf(i), uint64_t(i) * 3));
        ASSERT_NE(objects.back(), nullptr) << i;
    }
    for (int i = 0; i < kNames; ++i) {
        ASSERT_EQ(h.find<uint64_t>(NameOf(i)), objects[i]) << i;
        ASSERT_EQ(*objects[i], uint64_t(i) * 3) << i;
        ASSERT_EQ(h.find_or_construct<uint64_t>(NameOf(i), 0u), objects[i]) << i;
    }
    EXPECT_EQ(ErrorOf([&] { h.find<double>(NameOf(77)); }), errc::type_mismatch);
    EXPECT_EQ(h.find<uint64_t>(NameOf(kNames)), nullptr);

    const std::vector<vornish::object_info> listed = h.named_objects();
    ASSERT_EQ(listed.size(), size_t{kNames});
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.name < y.name; }));
    for (const vornish::object_info& o : listed) {
        const int i = std::stoi(o.name.substr(5));
        ASSERT_EQ(o.offset, h.offset_of(objects[i])) << o.name;
        ASSERT_EQ(o.size, sizeof(uint64_t)) << o.name;
        ASSERT_EQ(h.pointer_at(o.offset), objects[i]) << o.name;
    }

    std::vector<int> order(kNames);
    for (int i = 0; i < kNames; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (int k = 0; k < kNames; ++k) {
        ASSERT_TRUE(h.destroy<uint64_t>(NameOf(order[k]))) << order[k];
        if (k % 997 == 0) {
            ASSERT_EQ(h.find<uint64_t>(NameOf(order[k])), nullptr);
            if (k + 1 < kNames) {
                ASSERT_EQ(h.find<uint64_t>(NameOf(order[k + 1])), objects[order[k + 1]]);
            }
        }
    }
    for (int i = 0; i < kNames; i += 101) EXPECT_FALSE(h.destroy<uint64_t>(NameOf(i))) << i;
    EXPECT_TRUE(h.named_objects().empty());
    EXPECT_TRUE(h.check().ok) << h.check().fault;
    // Of the table of 20,000 names (512 KiB) one of the smallest is left.
    EXPECT_LT(h.stats().used_bytes, usedEmpty + 1024) << "the table shrank back";
}

// New names made and destroyed without end, a few alive at a time: the slots they
// leave behind are dropped, so a small heap holds the directory however long it runs;
// with a per-thread cache, the entries' blocks come back from it.
TEST(NamedObjectIndex, ChurnOfNewNamesKeepsTheDirectorySmall) {
    for (const bool cached : {false, true}) {
        vornish::options opts = Classic();
        opts.cached = cached;
        vornish::private_heap h(256 << 10, opts);
        constexpr int kAlive = 8;
        for (int i = 0; i < 50000; ++i) {
            ASSERT_NE(h.find_or_construct<uint64_t>(NameOf(i), uint64_t(i)), nullptr) << i << (cached ? " cached" : "");
            if (i >= kAlive) {
                ASSERT_TRUE(h.destroy<uint64_t>(NameOf(i - kAlive))) << i;
            }
        }
        EXPECT_EQ(h.named_objects().size(), size_t{kAlive});
        EXPECT_LT(h.stats().used_bytes, size_t{16} << 10) << cached;
        EXPECT_TRUE(h.check().ok) << h.check().fault;
    }
}

// A listing: every published object with its size and offset, by name; an object whose
// constructor is running is not among them.
TEST(NamedObjectList, ListsThePublishedObjectsByName) {
    vornish::private_heap h(1 << 16);
    EXPECT_TRUE(h.named_objects().empty()) << "a heap without a directory";
    struct Pair {
        uint32_t a, b;
    };
    auto* p = h.find_or_construct<Pair>("pair", Pair{1, 2});
    auto* d = h.find_or_construct<double>("double", 2.5);
    std::vector<std::string> duringConstruction;
    h.find_or_construct<Probe>("probe", [&] {
        for (const auto& o : h.named_objects()) duringConstruction.push_back(o.name);
    });
    EXPECT_EQ(duringConstruction, (std::vector<std::string>{"double", "pair"}));
    const auto listed = h.named_objects();
    ASSERT_EQ(listed.size(), 3u);
    const struct {
        std::string name;
        size_t size;
        const void* object;
    } expected[] = {{"double", sizeof(double), d}, {"pair", sizeof(Pair), p}, {"probe", sizeof(Probe), h.find<Probe>("probe")}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].name, expected[i].name);
        EXPECT_EQ(listed[i].size, expected[i].size) << expected[i].name;
        EXPECT_EQ(h.pointer_at(listed[i].offset), expected[i].object) << expected[i].name;
    }
    h.destroy<double>("double");
    EXPECT_EQ(h.named_objects().size(), 2u);
    vornish::private_heap none;
    EXPECT_TRUE(none.named_objects().empty()) << "a handle that holds no heap";
}

// The directory's records in a classic heap, from its root word (slot word 0, at
// region offset 16), for tests that damage them.
struct Records {
    explicit Records(vornish::heap& heap) : h(heap) {
        base = const_cast<unsigned char*>(static_cast<const unsigned char*>(h.region_base()));
        std::memcpy(&rootWord, base + 16, 4);
        root = reinterpret_cast<vornish::core::DirectoryRoot*>(base + rootWord);
        table = reinterpret_cast<vornish::core::DirectoryTable*>(base + root->table);
        slots = reinterpret_cast<uint64_t*>(table + 1);
    }
    uint64_t* SlotOf(std::string_view name) {
        for (uint64_t i = 0; i < table->slotCount; ++i) {
            if (slots[i] <= vornish::core::kRemovedSlot) continue;
            const auto* e = reinterpret_cast<const vornish::core::DirectoryEntry*>(base + slots[i]);
            if (std::string_view(reinterpret_cast<const char*>(e + 1), e->nameLength) == name) return &slots[i];
        }
        return nullptr;
    }
    vornish::core::DirectoryEntry* EntryOf(std::string_view name) {
        return reinterpret_cast<vornish::core::DirectoryEntry*>(base + *SlotOf(name));
    }

    vornish::heap& h;
    unsigned char* base;
    uint32_t rootWord;
    vornish::core::DirectoryRoot* root;
    vornish::core::DirectoryTable* table;
    uint64_t* slots;
};

// Each damage either leaves the directory usable (the damaged entry is not found, the
// others are, new names are made) or makes every call an incompatible_region error;
// none makes a call read outside the region or loop.
TEST(NamedObjectDirectory, DamageIsSeenAndNeverFollowed) {
    const struct {
        const char* what;
        std::function<void(Records&)> damage;
        std::error_code error;  // of every call; none: the directory stays usable
        bool bFound;
    } cases[] = {
        {"a slot past the region's end", [](Records& r) { *r.SlotOf("b") = r.h.region_size() + 64; }, {}, false},
        {"a slot at the end of the region", [](Records& r) { *r.SlotOf("b") = r.h.region_size() - 8; }, {}, false},
        {"a slot inside an entry", [](Records& r) { *r.SlotOf("b") += 8; }, {}, false},
        {"a slot off the 8-byte grid", [](Records& r) { *r.SlotOf("b") += 3; }, {}, false},
        {"a slot in the heap's header", [](Records& r) { *r.SlotOf("b") = 16; }, {}, false},
        {"an entry's name of 0 bytes", [](Records& r) { r.EntryOf("b")->nameLength = 0; }, {}, false},
        {"an entry's name longer than 255 bytes", [](Records& r) { r.EntryOf("b")->nameLength = 4000; }, {}, false},
        {"an entry's object past the region's end", [](Records& r) { r.EntryOf("b")->size = uint64_t{1} << 40; }, {}, false},
        {"an entry's object offset past the region's end", [](Records& r) { r.EntryOf("b")->objectOffset = ~0u; }, {}, false},
        {"no empty slot left",
         [](Records& r) {
             for (uint64_t i = 0; i < r.table->slotCount; ++i)
                 if (r.slots[i] == vornish::core::kEmptySlot) r.slots[i] = vornish::core::kRemovedSlot;
         },
         {}, true},
        {"counts that say the table is empty", [](Records& r) { r.table->used = r.table->live = 0; }, {}, true},
        {"counts that say the table is full", [](Records& r) { r.table->used = r.table->live = r.table->slotCount; }, {}, true},
        {"the table's tag", [](Records& r) { r.table->tag ^= 1; }, errc::incompatible_region, false},
        {"the table's slot count beyond the region", [](Records& r) { r.table->slotCount = uint64_t{1} << 40; }, errc::incompatible_region, false},
        {"the table's slot count no power of two", [](Records& r) { r.table->slotCount = 24; }, errc::incompatible_region, false},
        {"the table past the region's end", [](Records& r) { r.root->table = r.h.region_size() - 16; }, errc::incompatible_region, false},
        {"the root's tag", [](Records& r) { r.root->tag ^= 1; }, errc::incompatible_region, false},
        {"the root's version", [](Records& r) { r.root->version = 7; }, errc::incompatible_region, false},
        {"the root word naming the heap's header", [](Records& r) { std::memset(r.base + 16, 0, 4), r.base[16] = 8; }, errc::incompatible_region, false},
    };
    for (const auto& c : cases) {
        vornish::private_heap h(1 << 20, Classic());
        int* a = h.find_or_construct<int>("a", 1);
        ASSERT_NE(h.find_or_construct<int>("b", 2), nullptr);
        ASSERT_NE(h.find_or_construct<int>("c", 3), nullptr);
        Records records(h);
        c.damage(records);
        const std::function<void()> calls[] = {
            [&] { EXPECT_EQ(h.find<int>("a"), a) << c.what; },
            [&] { EXPECT_EQ(h.find<int>("b") != nullptr, c.bFound) << c.what; },
            [&] { EXPECT_EQ(h.find<int>("nothing"), nullptr) << c.what; },
            [&] {
                int* d = h.find_or_construct<int>("d", 4);
                EXPECT_NE(d, nullptr) << c.what;
                EXPECT_EQ(h.find<int>("d"), d) << c.what;
            },
            [&] { EXPECT_TRUE(h.destroy<int>("c")) << c.what; },
            [&] { EXPECT_EQ(h.find_or_construct<Probe>("e", [&] { EXPECT_EQ(h.find<int>("a"), a); }) != nullptr, true) << c.what; },
            [&] { EXPECT_EQ(h.named_objects().size(), c.bFound ? 4u : 3u) << c.what; },  // a, (b), d, e
        };
        for (const auto& call : calls) EXPECT_EQ(ErrorOf(call), c.error) << c.what;
    }
}

// Memory with an inaccessible page on either side: a read outside it faults.
class CGuardedMemory {
public:
    explicit CGuardedMemory(size_t bytes) : size(bytes) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        mapping = static_cast<unsigned char*>(::mmap(nullptr, bytes + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mapping == MAP_FAILED) return;
        base = mapping + page;
        if (::mprotect(base, bytes, PROT_READ | PROT_WRITE) != 0) base = nullptr;
        total = bytes + 2 * page;
    }
    ~CGuardedMemory() {
        if (mapping != MAP_FAILED) ::munmap(mapping, total);
    }
    CGuardedMemory(const CGuardedMemory&) = delete;
    CGuardedMemory& operator=(const CGuardedMemory&) = delete;

    unsigned char* base = nullptr;
    const size_t size;

private:
    unsigned char* mapping = static_cast<unsigned char*>(MAP_FAILED);
    size_t total = 0;
};

// Random bytes of the directory's records (root, table, entries) changed at random, in
// a heap between inaccessible pages: no call reads outside the region, loops, or hands
// out an object outside it; each works or throws vornish::error. Replayable with
// VORNISH_TEST_SEED.
TEST(NamedObjectDirectory, RandomDamageIsNeverFollowedOutOfTheRegion) {
    std::mt19937 random(TestSeed());
    constexpr int kNames = 40;
    for (int round = 0; round < 300; ++round) {
        CGuardedMemory memory(256 << 10);
        ASSERT_NE(memory.base, nullptr);
        vornish::private_heap h(memory.base, memory.size, Classic());
        for (int i = 0; i < kNames; ++i) ASSERT_NE(h.find_or_construct<uint64_t>(NameOf(i), uint64_t(i)), nullptr);
        for (int i = 0; i < kNames; i += 3) ASSERT_TRUE(h.destroy<uint64_t>(NameOf(i)));  // removed slots too
        Records r(h);
        std::vector<std::pair<unsigned char*, size_t>> records = {
            {reinterpret_cast<unsigned char*>(r.root), sizeof(*r.root)},
            {reinterpret_cast<unsigned char*>(r.table), sizeof(*r.table) + r.table->slotCount * 8}};
        for (uint64_t i = 0; i < r.table->slotCount; ++i)
            if (r.slots[i] > vornish::core::kRemovedSlot) records.push_back({r.base + r.slots[i], sizeof(vornish::core::DirectoryEntry) + 8});
        for (int k = 1 + static_cast<int>(random() % 8); k > 0; --k) {
            const auto& [at, length] = records[random() % records.size()];
            at[random() % length] = static_cast<unsigned char>(random());
        }
        const auto inside = [&](const void* p) {
            return p == nullptr || (p >= memory.base && static_cast<const unsigned char*>(p) + 8 <= memory.base + memory.size);
        };
        const std::function<void()> calls[] = {
            [&] {
                for (int i = 0; i < kNames + 5; ++i) EXPECT_TRUE(inside(h.find<uint64_t>(NameOf(i)))) << "round " << round;
            },
            [&] { EXPECT_TRUE(inside(h.find_or_construct<uint64_t>("new", 1u))) << "round " << round; },
            [&] {
                for (int i = 1; i < kNames; i += 4) h.destroy<uint64_t>(NameOf(i));
            },
            [&] {
                for (const vornish::object_info& o : h.named_objects()) EXPECT_LE(o.offset + o.size, memory.size) << "round " << round;
            },
            [&] { EXPECT_TRUE(inside(h.find_or_construct<Probe>("nested", [&] { h.find<uint64_t>(NameOf(2)); }))); },
        };
        for (const auto& call : calls) {
            const std::error_code e = ErrorOf(call);
            EXPECT_TRUE(!e || e == errc::incompatible_region || e == errc::type_mismatch) << "round " << round << ": " << e.message();
        }
    }
}

// The chain of objects being built is walked only by a call nested in a constructor;
// one that loops through an entry of this very thread still ends.
TEST(NamedObjectDirectory, ABuildingChainThatLoopsEndsItsWalk) {
    vornish::private_heap h(1 << 20, Classic());
    int* a = h.find_or_construct<int>("a", 1);
    ASSERT_NE(h.find_or_construct<int>("b", 2), nullptr);
    Records records(h);
    Probe* made = h.find_or_construct<Probe>("probe", [&] {
        vornish::core::DirectoryEntry* b = records.EntryOf("b");
        const uint64_t bOffset = *records.SlotOf("b");
        b->nextBuilding = bOffset;
        b->builderProcess = static_cast<uint32_t>(::getpid());
        b->builderThread = static_cast<uint32_t>(::gettid());
        records.root->building = bOffset;
        EXPECT_EQ(h.find<int>("a"), a);
        EXPECT_EQ(ErrorOf([&] { h.find<int>("b"); }), errc::under_construction) << "b counts as built around this call";
    });
    EXPECT_NE(made, nullptr);
    EXPECT_NE(h.find<int>("b"), nullptr) << "outside a constructor the chain counts for nothing";
    EXPECT_EQ(h.named_objects().size(), 3u);
}

// A heap whose directory an older build made (a list, version 1) is refused by that
// version, by opening and by every named-object call, and left as it is.
TEST(NamedObjectDirectory, AnOlderVersionIsRefusedByItsNumber) {
    TestNamespace ns("lib-older");
    auto h = vornish::shared_heap::open_or_create("older", 1 << 20, Classic());
    ASSERT_TRUE(PlantOlderDirectory(h, {{"old-counter", 8}}));
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"open", [] { vornish::shared_heap::open("older", Classic()); }},
        {"find", [&] { h.find<uint64_t>("old-counter"); }},
        {"find_or_construct", [&] { h.find_or_construct<uint64_t>("new", 1u); }},
        {"destroy", [&] { h.destroy<uint64_t>("old-counter"); }},
        {"named_objects", [&] { h.named_objects(); }},
    };
    const size_t used = h.stats().used_bytes;
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const vornish::error& e) {
            EXPECT_EQ(e.code(), errc::incompatible_region) << c.what;
            EXPECT_NE(std::string(e.what()).find("version 1"), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_EQ(h.stats().used_bytes, used) << "nothing written";
}

}  // namespace
