// Shared heaps in one process: opening, options and the errors of bad input.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace {

// Opens shared heaps through several handles in one process and checks who creates, who attaches
// and which error a refusal gives. Each test declares its TestNamespace first, so handles made
// later are gone before it is destroyed. Many checks look past the handles at the named objects
// behind them, whose names start with R- for the region and K- beside it. This helper reads such
// an object whole, in binary, for a byte comparison.
std::vector<char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SharedHeap, FirstOpenerCreatesLaterOnesAttach) {
    TestNamespace ns("lib-open");
    // Not a multiple of the page, so the size must be rounded up: with 4096-byte pages, 100000
    // becomes 102400.
    auto a = vornish::shared_heap::open_or_create("h", 100000);
    EXPECT_TRUE(a.created());
    EXPECT_EQ(a.region_size() % static_cast<size_t>(::sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_GE(a.region_size(), 100000u);
    int* n = a.find_or_construct<int>("n", 41);
    auto b = vornish::shared_heap::open_or_create("h", 5 << 20);
    EXPECT_FALSE(b.created());
    EXPECT_EQ(b.region_size(), a.region_size()) << "an existing heap keeps its size";
    auto c = vornish::shared_heap::open("h");
    // Written through c's mapping and read through the pointer from a's, so 42 proves that both
    // show the same memory.
    ++*c.find<int>("n");
    EXPECT_EQ(*n, 42);
    EXPECT_TRUE(ns.Exists("R-h"));
    EXPECT_TRUE(ns.Exists("K-h"));
    // Assigning an empty handle drops this user of the heap; n points into a's mapping and must
    // not be used from here on.
    a = vornish::shared_heap();
    b = vornish::shared_heap();
    EXPECT_TRUE(ns.Exists("R-h")) << "a user is left";
    c = vornish::shared_heap();
    EXPECT_FALSE(ns.Exists("R-h")) << "the last user removes the region";
    EXPECT_FALSE(ns.Exists("K-h"));
    std::error_code ec;
    // Unlike open_or_create, open does not make a missing heap, so the removed name gives an empty
    // handle and not_found.
    EXPECT_FALSE(vornish::shared_heap::open("h", ec));
    EXPECT_EQ(ec, vornish::errc::not_found);
}

TEST(SharedHeap, BadInputIsAClearErrorAndMakesNothing) {
    TestNamespace ns("lib-bad");
    vornish::options badNamespace;
    badNamespace.object_namespace = "a/b";
    vornish::options classic;
    classic.format = vornish::format::classic;
    const struct {
        const char* what;
        std::string name;
        size_t bytes;
        vornish::options opts;
        vornish::errc expected;
    } cases[] = {
        {"empty name", "", 4096, {}, vornish::errc::invalid_name},
        {"slash", "a/b", 4096, {}, vornish::errc::invalid_name},
        {"dot", "..", 4096, {}, vornish::errc::invalid_name},
        {"too long", std::string(63, 'x'), 4096, {}, vornish::errc::invalid_name},
        {"zero bytes", "h", 0, {}, vornish::errc::invalid_size},
        {"classic over 2 GiB", "h", (size_t{1} << 31) + 1, classic, vornish::errc::region_too_large},
        {"fast over 1 TiB", "h", (size_t{1} << 40) + 1, {}, vornish::errc::region_too_large},
        {"absurd", "h", ~size_t{0}, {}, vornish::errc::region_too_large},
        {"bad namespace", "h", 4096, badNamespace, vornish::errc::invalid_name},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        EXPECT_FALSE(vornish::shared_heap::open_or_create(c.name, c.bytes, c.opts, ec)) << c.what;
        EXPECT_EQ(ec, c.expected) << c.what << ": " << ec.message();
        try {
            vornish::shared_heap::open_or_create(c.name, c.bytes, c.opts);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const vornish::error& e) {
            EXPECT_EQ(e.code(), c.expected) << c.what;
            EXPECT_NE(std::string(e.what()).find(':'), std::string::npos) << "says what failed: " << e.what();
        }
    }
    EXPECT_TRUE(vornish::shared_heap::open_or_create(std::string(62, 'x'), 4096)) << "62 is the longest name";
    EXPECT_TRUE(ns.Leftovers().empty());
}

// An existing region keeps its format: an opener that asks for the other one is
// refused with format_mismatch and changes nothing, whichever format the heap has.
TEST(SharedHeap, AnOpenerOfAnotherFormatIsAFormatMismatch) {
    TestNamespace ns("lib-format");
    const struct {
        const char* what;
        vornish::format made, asked;
    } cases[] = {
        {"a fast heap opened as classic", vornish::format::fast, vornish::format::classic},
        {"a classic heap opened as fast", vornish::format::classic, vornish::format::fast},
    };
    for (const auto& c : cases) {
        vornish::options made, asked;
        made.format = c.made;
        asked.format = c.asked;
        auto owner = vornish::shared_heap::open_or_create("formats", 4 << 20, made);
        void* p = owner.allocate(100);
        ASSERT_NE(p, nullptr) << c.what;
        std::error_code ec;
        EXPECT_FALSE(vornish::shared_heap::open_or_create("formats", 4 << 20, asked, ec)) << c.what;
        EXPECT_EQ(ec, vornish::errc::format_mismatch) << c.what << ": " << ec.message();
        EXPECT_FALSE(vornish::shared_heap::open("formats", asked, ec)) << c.what;
        EXPECT_EQ(ec, vornish::errc::format_mismatch) << c.what;
        EXPECT_TRUE(vornish::shared_heap::open("formats", made, ec)) << c.what << ": the heap's own format still opens it";
        EXPECT_NE(owner.usable_size(p), 0u) << c.what;
        EXPECT_TRUE(owner.check().ok) << c.what;
    }
    EXPECT_TRUE(ns.Leftovers().empty());
}

// A region under the name that is not a heap of this layout, which a live process
// holds: refused, and left byte for byte as it was.
TEST(SharedHeap, ARegionOfAnotherLayoutIsRefusedAndLeftAlone) {
    TestNamespace ns("lib-foreign");
    const std::string path = "/vornish." + std::to_string(::geteuid()) + "." + ns.Name() + ".R-foreign";
    // O_EXCL makes the call fail if the name already exists, so the junk cannot land in somebody
    // else's object.
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The lock lasts as long as the descriptor, so fd has to stay open until both refusals and the
    // byte comparison are done.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // in use, as the named objects count it
    std::vector<char> junk(8192);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 31 + 7);
    // A new shared memory object has length zero; this write gives it its size as well as its
    // contents.
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    std::error_code ec;
    // Asks for exactly the size the object has, so a difference in size cannot be the reason for
    // the refusal.
    EXPECT_FALSE(vornish::shared_heap::open_or_create("foreign", 8192, ec));
    EXPECT_EQ(ec, vornish::errc::incompatible_region) << ec.message();
    EXPECT_FALSE(vornish::shared_heap::open("foreign", ec));
    EXPECT_EQ(ec, vornish::errc::incompatible_region) << ec.message();
    EXPECT_EQ(Bytes(ns.File("R-foreign")), junk);
    ::close(fd);
}

TEST(SharedHeap, NamespaceOptionChoosesTheObjects) {
    TestNamespace other("lib-ns-other");
    TestNamespace ns("lib-ns");
    vornish::options opts;
    // Names the namespace for this heap alone; calls without options keep using the default one.
    opts.object_namespace = other.Name();
    auto a = vornish::shared_heap::open_or_create("h", 4096, opts);
    EXPECT_TRUE(other.Exists("R-h"));
    EXPECT_FALSE(ns.Exists("R-h"));
    auto b = vornish::shared_heap::open_or_create("h", 4096);
    EXPECT_TRUE(b.created()) << "the default namespace is another heap";
    auto c = vornish::shared_heap::open("h", opts);
    EXPECT_FALSE(c.created());
}

// Group access: the region and its lock are the group's objects, readable and
// writable by the group, under a name that every user of the group computes alike;
// an owner-only heap of the same name is another heap.
TEST(SharedHeap, GroupAccessSharesTheObjectsWithTheGroup) {
    TestNamespace ns("lib-group");
    const std::string groupPrefix = "/dev/shm/vornish.g" + std::to_string(::getegid()) + "/" + ns.Name() + ".";
    struct CRemoveAtEnd {  // the namespace's cleanup covers the user's objects only
        std::string prefix;
        ~CRemoveAtEnd() {
            for (const char* o : {"R-h", "K-h", ".guard"}) std::remove((prefix + o).c_str());
            ::rmdir(prefix.substr(0, prefix.rfind('/')).c_str());  // the group's directory, when nothing else is in it
        }
    } removeAtEnd{groupPrefix};
    vornish::options group;
    group.access = vornish::access::owner_group;
    auto a = vornish::shared_heap::open_or_create("h", 4096, group);
    EXPECT_TRUE(a.created());
    for (const char* o : {"R-h", "K-h"}) {
        struct stat st {};
        ASSERT_EQ(::stat((groupPrefix + o).c_str(), &st), 0) << o;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << o;
    }
    EXPECT_FALSE(ns.Exists("R-h"));
    auto b = vornish::shared_heap::open("h", group);
    const int* n = b.find_or_construct<int>("n", 1);
    EXPECT_EQ(b.offset_of(n), a.offset_of(a.find<int>("n")));
    std::error_code ec;
    EXPECT_FALSE(vornish::shared_heap::open("h", ec)) << "owner-only is another heap";
    EXPECT_EQ(ec, vornish::errc::not_found);
}

// What lies at a heap's name decides the error code, by the reason sys/ and the set-up
// give (not by the wording of their texts); the object is left as it was.
struct ForeignObjectCase {
    const char* what;
    mode_t mode;
    size_t size;
    bool magic;  // starts with another format's magic
    std::error_code expected;
};

class SharedHeapForeignObjects : public ::testing::TestWithParam<ForeignObjectCase> {};

TEST_P(SharedHeapForeignObjects, AreRefusedWithTheCodeOfTheirReason) {
    const ForeignObjectCase& c = GetParam();
    TestNamespace ns("lib-reason");
    const std::string path = "/vornish." + std::to_string(::geteuid()) + "." + ns.Name() + ".R-there";
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // in use, as the named objects count it
    std::vector<char> bytes(c.size);
    const uint64_t magic = 0x00000001F0F0F0F1ull;
    if (c.magic) std::memcpy(bytes.data(), &magic, sizeof magic);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::error_code ec;
    EXPECT_FALSE(vornish::shared_heap::open_or_create("there", 8192, ec));
    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_EQ(Bytes(ns.File("R-there")), bytes);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, SharedHeapForeignObjects,
    ::testing::Values(
        ForeignObjectCase{"OpenToOtherUsers", 0644, 8192, false, vornish::make_error_code(vornish::errc::open_to_others)},
        ForeignObjectCase{"NotWholePages", 0600, 5000, false, vornish::make_error_code(vornish::errc::incompatible_region)},
        ForeignObjectCase{"AnotherFormatsMagic", 0600, 8192, true,
                          vornish::make_error_code(vornish::errc::incompatible_region)}),
    [](const auto& info) { return std::string(info.param.what); });

// A constructor that waits holds the heap's lock: another opener with a wait limit
// gives up with lock_timeout instead of waiting for ever.
TEST(SharedHeap, WaitLimitForTheLock) {
    TestNamespace ns("lib-wait");
    auto a = vornish::shared_heap::open_or_create("h", 1 << 16);
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    struct Blocker {
        // Runs inside find_or_construct, signals that it has been entered and then blocks. Both
        // pointers refer to the test's locals, which outlive it because the holder thread is
        // joined.
        Blocker(std::promise<void>* h, std::shared_future<void>* r) {
            h->set_value();
            r->wait();
        }
    };
    std::thread holder([&] { a.find_or_construct<Blocker>("blocker", &holding, &released); });
    // Without this wait the limited open could run before the constructor is entered, find the
    // lock free and succeed.
    holding.get_future().wait();
    vornish::options limited;
    limited.lock_wait = std::chrono::milliseconds(20);
    std::error_code ec;
    EXPECT_FALSE(vornish::shared_heap::open("h", limited, ec));
    EXPECT_EQ(ec, vornish::errc::lock_timeout);
    vornish::shared_heap c;  // no limit: had once the holder is done
    // Whether this thread reaches the lock before or after the release makes no difference;
    // without a limit it succeeds either way.
    std::thread waiter([&] { c = vornish::shared_heap::open("h"); });
    // Has to come before the joins: the holder cannot finish until it is released, and joining it
    // first would hang the test.
    release.set_value();
    holder.join();
    // c is assigned in the waiter thread, so it may be read only after this join.
    waiter.join();
    EXPECT_TRUE(c);
    EXPECT_NE(c.find<Blocker>("blocker"), nullptr);
}

// check() and stats() honour the wait limit as the other calls do: beside a holder
// that keeps the lock they fail with lock_timeout, with the cache too (which must
// not be given back while the lock cannot be had). The holder gives up after a
// generous deadline, so a check that waits for it ends the test with a failure.
class SharedHeapWaits : public ::testing::TestWithParam<bool> {};

TEST_P(SharedHeapWaits, CheckAndFiguresGiveUpBesideAHolder) {
    TestNamespace ns("lib-check-wait");
    auto a = vornish::shared_heap::open_or_create("h", 1 << 16);
    vornish::options limited;
    limited.lock_wait = std::chrono::milliseconds(20);
    limited.cached = GetParam();
    auto b = vornish::shared_heap::open("h", limited);
    b.deallocate(b.allocate(48));  // a block in b's cache when it has one
    std::promise<void> holding, done;
    std::thread holder([&] {
        a.lock();
        holding.set_value();
        done.get_future().wait_for(std::chrono::seconds(30));
        a.unlock();
    });
    holding.get_future().wait();
    const auto code = [](auto call) {
        try {
            call();
        } catch (const vornish::error& e) {
            return e.code();
        }
        return std::error_code();
    };
    EXPECT_EQ(code([&] { (void)b.check(); }), vornish::errc::lock_timeout);
    EXPECT_EQ(code([&] { (void)b.stats(); }), vornish::errc::lock_timeout);
    done.set_value();
    holder.join();
    EXPECT_TRUE(b.check().ok);
    EXPECT_EQ(b.stats().used_bytes, 0u) << "the cache went back once the lock was had";
}

INSTANTIATE_TEST_SUITE_P(Heap, SharedHeapWaits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Uncached"; });

}  // namespace
