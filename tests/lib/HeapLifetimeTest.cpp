// Heap lifetimes in one process: a persistent heap kept after its last user, the
// lifetime rule of openers, the check of a heap that nobody watched, and the residency
// of a large heap at open.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ResidentBytes.h"
#include "tests/support/TestDirectory.h"
#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace {

vornish::options Lifetime(vornish::lifetime l) {
    vornish::options opts;
    opts.lifetime = l;
    return opts;
}
const vornish::options kPersistent = Lifetime(vornish::lifetime::persistent);
const vornish::options kWhileOpen = Lifetime(vornish::lifetime::while_open);

TEST(PersistentHeap, KeepsItsDataAfterItsLastUserClosesUntilRemoved) {
    TestNamespace ns("lib-keep");
    {
        auto h = vornish::shared_heap::open_or_create("h", 1 << 20, kPersistent);
        EXPECT_TRUE(h.created());
        h.find_or_construct<uint64_t>("answer", 42u);
    }
    EXPECT_TRUE(ns.Exists("R-h"));
    EXPECT_TRUE(ns.Exists("K-h"));
    {
        auto h = vornish::shared_heap::open("h");
        EXPECT_FALSE(h.created());
        ASSERT_NE(h.find<uint64_t>("answer"), nullptr);
        EXPECT_EQ(*h.find<uint64_t>("answer"), 42u);
        EXPECT_TRUE(h.check().ok);
    }
    EXPECT_TRUE(vornish::shared_heap::remove("h"));
    EXPECT_TRUE(ns.Leftovers().empty());
    EXPECT_FALSE(vornish::shared_heap::remove("h"));
    auto fresh = vornish::shared_heap::open_or_create("h", 1 << 20, kPersistent);
    EXPECT_TRUE(fresh.created());
    EXPECT_EQ(fresh.find<uint64_t>("answer"), nullptr);
    fresh = {};
    vornish::shared_heap::remove("h");
}

TEST(PersistentHeap, AWhileOpenHeapCanBeRemovedByNameToo) {
    TestNamespace ns("lib-rm-open");
    auto h = vornish::shared_heap::open_or_create("h", 1 << 20);
    EXPECT_TRUE(vornish::shared_heap::remove("h"));
    EXPECT_TRUE(ns.Leftovers().empty());
    EXPECT_NE(h.allocate(100), nullptr) << "its user keeps it";
}

// The creator decides; open_or_create asking for the other lifetime is refused, open
// takes either.
TEST(PersistentHeap, OpenersOfTheOtherLifetime) {
    TestNamespace ns("lib-lifetime");
    const struct {
        const char* what;
        vornish::options made;
        vornish::options asked;
        bool openOnly;
        std::error_code expected;
    } cases[] = {
        {"persistent, open_or_create while open", kPersistent, kWhileOpen, false, vornish::errc::lifetime_mismatch},
        {"while open, open_or_create persistent", kWhileOpen, kPersistent, false, vornish::errc::lifetime_mismatch},
        {"persistent, open_or_create persistent", kPersistent, kPersistent, false, {}},
        {"persistent, open", kPersistent, kWhileOpen, true, {}},
        {"while open, open persistent", kWhileOpen, kPersistent, true, {}},
    };
    for (const auto& c : cases) {
        auto made = vornish::shared_heap::open_or_create("h", 1 << 20, c.made);
        std::error_code ec;
        auto other = c.openOnly ? vornish::shared_heap::open("h", c.asked, ec)
                                : vornish::shared_heap::open_or_create("h", 1 << 20, c.asked, ec);
        EXPECT_EQ(ec, c.expected) << c.what << ": " << ec.message();
        EXPECT_EQ(static_cast<bool>(other), !ec) << c.what;
        other = {};
        made = {};
        vornish::shared_heap::remove("h");
    }
    EXPECT_TRUE(ns.Leftovers().empty());
    try {
        auto made = vornish::shared_heap::open_or_create("h", 1 << 20, kPersistent);
        vornish::shared_heap::open_or_create("h", 1 << 20);
        ADD_FAILURE() << "no error";
    } catch (const vornish::error& e) {
        EXPECT_NE(std::string(e.what()).find("lifetime persistent"), std::string::npos) << e.what();
    }
    vornish::shared_heap::remove("h");
}

// A heap whose region bytes can be damaged from outside: a persistent heap through its
// named object, or a heap file.
struct KeptKind {
    const char* name;
    bool file;
};

class FoundHeap : public testing::TestWithParam<KeptKind> {
protected:
    // The damage in IsCheckedWholeAndRepairedOrRefused is written at the classic header's words.
    vornish::shared_heap Open(vornish::options opts = {}, vornish::format format = vornish::format::classic) {
        opts.format = format;
        return GetParam().file ? vornish::shared_heap::open_or_create_file(dir.Path("h.heap"), 1 << 20, opts)
                               : vornish::shared_heap::open_or_create("h", 1 << 20, Persistent(opts));
    }
    void Remove() {
        if (GetParam().file) {
            std::remove(dir.Path("h.heap").c_str());
        } else {
            vornish::shared_heap::remove("h");
        }
    }
    static vornish::options Persistent(vornish::options opts) {
        opts.lifetime = vornish::lifetime::persistent;
        return opts;
    }
    // Writes `word` at region offset `offset` through the file that holds the region.
    void Damage(uint64_t offset, uint32_t word) {
        const std::string path = GetParam().file ? dir.Path("h.heap") : ns.File("R-h");
        const uint64_t at = (GetParam().file ? 64 * 1024 : 0) + offset;
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::pwrite(fd, &word, sizeof word, static_cast<off_t>(at)), static_cast<ssize_t>(sizeof word));
        ::close(fd);
    }
    // A heap with some blocks in use and some free, and a named object.
    void Fill(vornish::shared_heap& h) {
        std::vector<void*> blocks;
        for (int i = 0; i < 64; ++i) blocks.push_back(h.allocate(100 + 50 * i));
        for (size_t i = 0; i < blocks.size(); i += 2) h.deallocate(blocks[i]);
        h.find_or_construct<uint64_t>("answer", 42u);
    }
    void TearDown() override {
        if (!GetParam().file) vornish::shared_heap::remove("h");
    }

    TestNamespace ns{"lib-found"};
    TestDirectory dir{"found"};
};

// Damage that a rebuild repairs, and damage that leaves no heap to rebuild; each met
// by an opener that finds no live user, and by one beside a live user with and without
// options::verify.
TEST_P(FoundHeap, IsCheckedWholeAndRepairedOrRefused) {
    const struct {
        const char* what;
        uint64_t offset;
        uint32_t word;
        bool repairable;
    } damages[] = {
        {"both tree roots lost", 4, 0, true},
        {"the first block names another offset (the tiling is broken)", 32 + 12, 40, false},
    };
    enum class Opener { firstUser, besideUserVerifying, besideUser };
    for (const auto& d : damages) {
        for (const Opener opener : {Opener::firstUser, Opener::besideUserVerifying, Opener::besideUser}) {
            const std::string context = std::string(d.what) + ", opener " + std::to_string(static_cast<int>(opener));
            vornish::shared_heap live = Open();
            Fill(live);
            if (opener == Opener::firstUser) live = {};
            Damage(d.offset, d.word);
            vornish::options opts;
            opts.verify = opener == Opener::besideUserVerifying;
            std::error_code ec;
            vornish::shared_heap h;
            try {
                h = Open(opts);
            } catch (const vornish::error& e) {
                ec = e.code();
                EXPECT_NE(std::string(e.what()).find("beyond repair"), std::string::npos) << context << ": " << e.what();
            }
            if (opener == Opener::besideUser) {
                EXPECT_FALSE(ec) << context << ": without verify a live user's heap is taken as it is";
            } else if (d.repairable) {
                EXPECT_FALSE(ec) << context << ": " << ec.message();
                ASSERT_TRUE(h) << context;
                EXPECT_TRUE(h.check().ok) << context << ": " << h.check().fault;
                EXPECT_NE(h.allocate(1000), nullptr) << context;
            } else {
                EXPECT_EQ(ec, vornish::errc::heap_refused) << context;
            }
            h = {};
            live = {};
            Remove();
        }
    }
}

// A fast heap whose header this build cannot take as it stands (an earlier build's
// version, a table out of place) is refused as a region of another layout, saying why,
// not as a lack of memory.
TEST_P(FoundHeap, AFastHeaderThatThisBuildCannotTakeIsRefusedSayingWhy) {
    const struct {
        const char* what;
        uint64_t offset;
        uint32_t word;
        const char* says;
    } damages[] = {
        {"an earlier build's version", 8, 1, "a fast region of another version"},
        {"the map's offset", 56, 4096, "a fast region whose geometry does not match its size"},
    };
    for (const auto& d : damages) {
        {
            vornish::shared_heap made = Open({}, vornish::format::fast);
            Fill(made);
        }
        Damage(d.offset, d.word);
        try {
            Open({}, vornish::format::fast);
            ADD_FAILURE() << d.what << ": opened";
        } catch (const vornish::error& e) {
            EXPECT_EQ(e.code(), vornish::errc::incompatible_region) << d.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(d.says), std::string::npos) << d.what << ": " << e.what();
        }
        Remove();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FoundHeap, testing::Values(KeptKind{"persistent", false}, KeptKind{"file", true}),
                         [](const testing::TestParamInfo<KeptKind>& info) { return std::string(info.param.name); });

// Pages of [base, base + bytes) that are in memory (the region's own pages, whoever
// touched them).
uint64_t ResidentBytes(const void* base, size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(base), bytes, in.data()) != 0) return UINT64_MAX;
    uint64_t resident = 0;
    for (unsigned char v : in) resident += (v & 1) ? page : 0;
    return resident;
}

TEST(Residency, OpeningAGibibyteHeapMakesLittleOfItResident) {
    TestNamespace ns("lib-resident");
    TestDirectory dir("resident");
    constexpr size_t kGiB = size_t{1} << 30;
    constexpr uint64_t kBound = 16u << 20;
    const struct {
        const char* what;
        std::function<vornish::shared_heap()> open;
    } cases[] = {
        {"shared, made", [] { return vornish::shared_heap::open_or_create("big", kGiB); }},
        {"persistent, made", [] { return vornish::shared_heap::open_or_create("kept", kGiB, kPersistent); }},
        {"persistent, reopened with no live user", [] { return vornish::shared_heap::open("kept"); }},
        {"file, made", [&] { return vornish::shared_heap::open_or_create_file(dir.Path("big.heap"), kGiB); }},
        {"file, reopened", [&] { return vornish::shared_heap::open_file(dir.Path("big.heap")); }},
    };
    for (const auto& c : cases) {
        const uint64_t before = ProcessResidentBytes();
        auto h = c.open();
        ASSERT_EQ(h.region_size(), kGiB) << c.what;
        EXPECT_LT(ResidentBytes(h.region_base(), h.region_size()), kBound) << c.what;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow of the region's free payloads counts there
        EXPECT_LT(ProcessResidentBytes() - std::min(before, ProcessResidentBytes()), kBound) << c.what;
#endif
        // A first allocation stays cheap too.
        void* p = h.allocate(1000);
        EXPECT_NE(p, nullptr) << c.what;
        h.deallocate(p);
        EXPECT_LT(ResidentBytes(h.region_base(), h.region_size()), kBound) << c.what;
    }
    vornish::shared_heap::remove("kept");
}

}  // namespace

namespace {

// An opener that stopped in the middle of its decision (here: the test holds the file's
// guard byte) keeps the next one waiting only as long as options::lock_wait says.
TEST(HeapFile, AnOpenerWaitsForAnotherOnesDecisionAtMostTheWaitLimit) {
    TestDirectory dir("guard");
    const std::string path = dir.Path("h.heap");
    { vornish::shared_heap::open_or_create_file(path, 1 << 20); }
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock guard {};
    guard.l_type = F_WRLCK;
    guard.l_whence = SEEK_SET;
    guard.l_start = 0;
    guard.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &guard), 0);
    vornish::options opts;
    opts.lock_wait = std::chrono::milliseconds(50);
    std::error_code ec;
    try {
        vornish::shared_heap::open_file(path, opts);
    } catch (const vornish::error& e) {
        ec = e.code();
    }
    EXPECT_EQ(ec, vornish::errc::lock_timeout);
    ::close(fd);
    EXPECT_TRUE(vornish::shared_heap::open_file(path, opts)) << "free again";
}

}  // namespace
