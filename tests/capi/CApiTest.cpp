// The C interface seen from C++: its error codes against vornish::errc and errno, the
// guard that catches what the library throws, and its named objects against the C++
// interface's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/CErrors.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestDirectory.h"
#include "tests/support/TestNamespace.h"
#include "tests/support/TestSeed.h"
#include "vornish/bytes.hpp"
#include "vornish/vornish.h"
#include "vornish/vornish.hpp"

namespace {

using vornish::errc;

struct CodeCase {
    errc cause;
    int code;
    const char* name;
};

// Every errc, with the C code of its name.
const CodeCase kCodes[] = {
    {errc::invalid_name, VORNISH_EINVALID_NAME, "invalid_name"},
    {errc::invalid_size, VORNISH_EINVALID_SIZE, "invalid_size"},
    {errc::region_too_large, VORNISH_EREGION_TOO_LARGE, "region_too_large"},
    {errc::not_found, VORNISH_ENOT_FOUND, "not_found"},
    {errc::incompatible_region, VORNISH_EINCOMPATIBLE_REGION, "incompatible_region"},
    {errc::lock_timeout, VORNISH_ELOCK_TIMEOUT, "lock_timeout"},
    {errc::heap_refused, VORNISH_EHEAP_REFUSED, "heap_refused"},
    {errc::type_mismatch, VORNISH_ETYPE_MISMATCH, "type_mismatch"},
    {errc::invalid_options, VORNISH_EINVALID_OPTIONS, "invalid_options"},
    {errc::format_mismatch, VORNISH_EFORMAT_MISMATCH, "format_mismatch"},
    {errc::under_construction, VORNISH_EUNDER_CONSTRUCTION, "under_construction"},
    {errc::lifetime_mismatch, VORNISH_ELIFETIME_MISMATCH, "lifetime_mismatch"},
    {errc::lock_too_small, VORNISH_ELOCK_TOO_SMALL, "lock_too_small"},
    {errc::lock_older_layout, VORNISH_ELOCK_OLDER_LAYOUT, "lock_older_layout"},
    {errc::foreign_pid_namespace, VORNISH_EFOREIGN_PID_NAMESPACE, "foreign_pid_namespace"},
    {errc::not_a_lock, VORNISH_ENOT_A_LOCK, "not_a_lock"},
    {errc::special_file, VORNISH_ESPECIAL_FILE, "special_file"},
    {errc::directory_at_name, VORNISH_EDIRECTORY_AT_NAME, "directory_at_name"},
    {errc::symbolic_link, VORNISH_ESYMBOLIC_LINK, "symbolic_link"},
    {errc::foreign_owner, VORNISH_EFOREIGN_OWNER, "foreign_owner"},
    {errc::open_to_others, VORNISH_EOPEN_TO_OTHERS, "open_to_others"},
    {errc::not_a_heap_file, VORNISH_ENOT_A_HEAP_FILE, "not_a_heap_file"},
};

TEST(CApiErrors, EveryLibraryCauseHasItsCodeAndTextBothWays) {
    for (const CodeCase& c : kCodes) {
        SCOPED_TRACE(c.name);
        const std::error_code ec = vornish::make_error_code(c.cause);
        EXPECT_EQ(vornish::core::CErrorOf(ec), c.code);
        EXPECT_EQ(vornish::core::CErrorCode(c.code), ec);
        EXPECT_STREQ(vornish_strerror(c.code), ec.message().c_str());
        EXPECT_STRNE(vornish_strerror(c.code), "unknown error");
    }
    EXPECT_EQ(static_cast<int>(kCodes[std::size(kCodes) - 1].cause), VORNISH_ELAST);
    // A cause added to errc needs its code in vornish.h (and a row above).
    EXPECT_EQ(vornish::category().message(VORNISH_ELAST + 1), "unknown error");
    EXPECT_STREQ(vornish_strerror(VORNISH_ELAST + 1), "unknown error");
    EXPECT_STREQ(vornish_strerror(0), "success");
    EXPECT_EQ(vornish::core::CErrorOf({}), 0);
    EXPECT_FALSE(vornish::core::CErrorCode(0));
}

TEST(CApiErrors, EveryErrnoIsItsNegativeBothWays) {
    for (int e = 1; e < 134; ++e) {  // EPERM to EHWPOISON
        SCOPED_TRACE(e);
        EXPECT_EQ(vornish::core::CErrorOf({e, std::system_category()}), -e);
        EXPECT_EQ(vornish::core::CErrorOf({e, std::generic_category()}), -e);
        EXPECT_EQ(vornish::core::CErrorCode(-e), std::error_code(e, std::system_category()));
        const char* text = strerrordesc_np(e);  // null for the few numbers that name no error
        EXPECT_STREQ(vornish_strerror(-e), text ? text : "unknown error");
    }
    EXPECT_STREQ(vornish_strerror(-ENOENT), std::strerror(ENOENT));
    EXPECT_STREQ(vornish_strerror(-100000), "unknown error");
}

// What a call throws becomes its code, in err and in the thread's last error.
TEST(CApiErrors, TheGuardTurnsEveryExceptionIntoACode) {
    struct ThrowCase {
        const char* what;
        void (*raise)();
        int code;
    };
    const ThrowCase cases[] = {
        {"vornish::error", [] { throw vornish::error(errc::type_mismatch, "x"); }, VORNISH_ETYPE_MISMATCH},
        {"system_error", [] { throw std::system_error(EACCES, std::system_category(), "x"); }, -EACCES},
        {"bad_alloc", [] { throw std::bad_alloc(); }, -ENOMEM},
        {"another exception", [] { throw std::runtime_error("x"); }, -ENOTRECOVERABLE},
        {"not an exception", [] { throw 7; }, -ENOTRECOVERABLE},
    };
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        EXPECT_EQ(vornish::core::CGuarded(&err, -1, [&] {
                      c.raise();
                      return 1;
                  }),
                  -1);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(vornish_last_error(), c.code);
    }
    int err = 5;
    EXPECT_EQ(vornish::core::CGuarded(&err, -1, [] { return 3; }), 3);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vornish_last_error(), 0);
}

TEST(CApi, ANullHeapIsRefusedOrIgnored) {
    EXPECT_EQ(vornish_alloc(nullptr, 8), nullptr);
    EXPECT_EQ(vornish_alloc_aligned(nullptr, 8, 64), nullptr);
    vornish_free(nullptr, nullptr);
    EXPECT_EQ(vornish_usable_size(nullptr, &kCodes), 0u);
    EXPECT_EQ(vornish_offset_of(nullptr, &kCodes), VORNISH_NO_OFFSET);
    EXPECT_EQ(vornish_pointer_at(nullptr, 64), nullptr);
    EXPECT_EQ(vornish_find_or_create(nullptr, "x", 8, nullptr), nullptr);
    EXPECT_EQ(vornish_last_error(), -EINVAL);
    EXPECT_EQ(vornish_find(nullptr, "x", nullptr), nullptr);
    EXPECT_EQ(vornish_destroy(nullptr, "x"), -EINVAL);
    EXPECT_EQ(vornish_lock(nullptr), -EINVAL);
    vornish_unlock(nullptr);
    EXPECT_EQ(vornish_check(nullptr), -EINVAL);
    EXPECT_EQ(vornish_flush(nullptr), -EINVAL);
    EXPECT_EQ(vornish_created(nullptr), 0);
    vornish_close(nullptr);
}

// The options reach the C++ library: what it refuses is refused, namespaces choose objects.
TEST(CApi, OptionsPassThrough) {
    TestNamespace ns("capi-options");
    struct OptionCase {
        const char* what;
        void (*set)(vornish_options&);
        int code;
    };
    const OptionCase cases[] = {
        {"defaults", [](vornish_options&) {}, 0},
        {"classic", [](vornish_options& o) { o.format = VORNISH_FORMAT_CLASSIC; }, 0},
        {"cache on", [](vornish_options& o) { o.cache = VORNISH_CACHE_ON; o.cache_bytes = 1 << 16; }, 0},
        {"a lock wait", [](vornish_options& o) { o.lock_wait_ms = 10; }, 0},
        {"no such access", [](vornish_options& o) { o.access = 2; }, VORNISH_EINVALID_OPTIONS},
        {"no such lifetime", [](vornish_options& o) { o.lifetime = -1; }, VORNISH_EINVALID_OPTIONS},
        {"no such format", [](vornish_options& o) { o.format = 2; }, VORNISH_EINVALID_OPTIONS},
        {"no such cache", [](vornish_options& o) { o.cache = 3; }, VORNISH_EINVALID_OPTIONS},
        {"a negative wait", [](vornish_options& o) { o.lock_wait_ms = -2; }, VORNISH_EINVALID_OPTIONS},
        {"a bad namespace", [](vornish_options& o) { o.object_namespace = "no/slash"; }, VORNISH_EINVALID_NAME},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        vornish_options o;
        vornish_options_init(&o);
        c.set(o);
        int err = -1;
        vornish_heap* h = vornish_shared_open_or_create_with("opts", 1 << 16, &o, &err);
        EXPECT_EQ(err, c.code) << vornish_strerror(err);
        EXPECT_EQ(h != nullptr, c.code == 0);
        vornish_close(h);
    }
    vornish_options o = VORNISH_OPTIONS_INIT;
    const std::string other = ns.Name() + "-other";
    o.object_namespace = other.c_str();
    vornish_heap* h = vornish_shared_open_or_create_with("opts", 1 << 16, &o, nullptr);
    ASSERT_NE(h, nullptr);
    int err = 0;
    EXPECT_EQ(vornish_shared_open("opts", &err), nullptr) << "the heap is in the other namespace";
    EXPECT_EQ(err, VORNISH_ENOT_FOUND);
    vornish_close(h);
}

// One heap, a C handle and a C++ handle of it: each finds the other's named bytes.
TEST(CApi, NamedObjectsAreTheCxxInterfacesBytes) {
    TestNamespace ns("capi-bytes");
    auto cxx = vornish::shared_heap::open_or_create("both", 1 << 20);
    vornish_heap* c = vornish_shared_open("both", nullptr);
    ASSERT_NE(c, nullptr);

    int created = 0;
    auto* fromC = static_cast<char*>(vornish_find_or_create(c, "from-c", 24, &created));
    ASSERT_NE(fromC, nullptr);
    EXPECT_EQ(created, 1);
    std::strcpy(fromC, "written in C");
    std::size_t size = 0;
    auto* seen = static_cast<char*>(vornish::find_bytes(cxx, "from-c", &size));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(size, 24u);
    EXPECT_STREQ(seen, "written in C");
    const vornish::bytes* record = cxx.find<vornish::bytes>("from-c");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, 24u);
    EXPECT_EQ(record->offset, vornish_offset_of(c, fromC)) << "offsets are the same in every mapping";

    bool made = false;
    auto* fromCxx = static_cast<char*>(vornish::find_or_create_bytes(cxx, "from-c++", 16, &made));
    ASSERT_NE(fromCxx, nullptr);
    EXPECT_TRUE(made);
    std::strcpy(fromCxx, "written in C++");
    EXPECT_STREQ(static_cast<char*>(vornish_find(c, "from-c++", &size)), "written in C++");
    EXPECT_EQ(size, 16u);

    // Another type under a name is a mismatch both ways.
    ASSERT_NE(cxx.find_or_construct<int>("an-int", 5), nullptr);
    EXPECT_EQ(vornish_find(c, "an-int", nullptr), nullptr);
    EXPECT_EQ(vornish_last_error(), VORNISH_ETYPE_MISMATCH);
    EXPECT_EQ(vornish_destroy(c, "an-int"), VORNISH_ETYPE_MISMATCH);
    EXPECT_THROW(cxx.find<int>("from-c"), vornish::error);

    EXPECT_EQ(vornish_destroy(c, "from-c++"), 0);
    EXPECT_EQ(vornish::find_bytes(cxx, "from-c++"), nullptr);
    EXPECT_TRUE(vornish::destroy_bytes(cxx, "from-c"));
    EXPECT_EQ(vornish_destroy(c, "from-c"), VORNISH_ENOT_FOUND);
    EXPECT_EQ(vornish_check(c), 0);
    vornish_close(c);
}

// Remove takes a heap of either lifetime from later openers; a handle open meanwhile
// keeps working, and the name then makes a new heap.
TEST(CApi, RemoveTakesAHeapFromLaterOpeners) {
    TestNamespace ns("capi-remove");
    for (const int lifetime : {VORNISH_LIFETIME_PERSISTENT, VORNISH_LIFETIME_WHILE_OPEN}) {
        SCOPED_TRACE(lifetime == VORNISH_LIFETIME_PERSISTENT ? "persistent" : "while open");
        vornish_options o = VORNISH_OPTIONS_INIT;
        o.lifetime = lifetime;
        int err = -1;
        vornish_heap* h = vornish_shared_open_or_create_with("kept", 1 << 16, &o, &err);
        ASSERT_NE(h, nullptr) << vornish_strerror(err);
        auto* word = static_cast<std::uint64_t*>(vornish_find_or_create(h, "word", 8, nullptr));
        ASSERT_NE(word, nullptr);
        *word = 42;
        if (lifetime == VORNISH_LIFETIME_PERSISTENT) {
            vornish_close(h);
            h = vornish_shared_open("kept", &err);
            ASSERT_NE(h, nullptr) << "a persistent heap outlives its users: " << vornish_strerror(err);
            word = static_cast<std::uint64_t*>(vornish_find(h, "word", nullptr));
            ASSERT_NE(word, nullptr);
            EXPECT_EQ(*word, 42u);
        }
        err = -1;
        EXPECT_EQ(vornish_shared_remove("kept", &o, &err), 1);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(vornish_shared_open("kept", &err), nullptr);
        EXPECT_EQ(err, VORNISH_ENOT_FOUND);
        EXPECT_EQ(*word, 42u) << "the open handle keeps its heap";
        EXPECT_NE(vornish_alloc(h, 100), nullptr);
        EXPECT_EQ(vornish_check(h), 0);
        vornish_heap* anew = vornish_shared_open_or_create_with("kept", 1 << 16, &o, &err);
        ASSERT_NE(anew, nullptr) << vornish_strerror(err);
        EXPECT_EQ(vornish_created(anew), 1);
        EXPECT_EQ(vornish_find(anew, "word", nullptr), nullptr);
        vornish_close(anew);
        vornish_close(h);
        EXPECT_EQ(vornish_shared_remove("kept", &o, nullptr), lifetime == VORNISH_LIFETIME_PERSISTENT ? 1 : 0);
        err = -1;
        EXPECT_EQ(vornish_shared_remove("kept", nullptr, &err), 0) << "nothing left to remove";
        EXPECT_EQ(err, 0);
        EXPECT_EQ(vornish_last_error(), 0);
    }
    struct RefusedCase {
        const char* what;
        const char* name;
        int access;
        int code;
    };
    const RefusedCase refused[] = {
        {"no name", nullptr, VORNISH_ACCESS_OWNER_ONLY, VORNISH_EINVALID_NAME},
        {"a bad name", "no/slash", VORNISH_ACCESS_OWNER_ONLY, VORNISH_EINVALID_NAME},
        {"no such access", "kept", 9, VORNISH_EINVALID_OPTIONS},
    };
    for (const RefusedCase& c : refused) {
        SCOPED_TRACE(c.what);
        vornish_options o = VORNISH_OPTIONS_INIT;
        o.access = c.access;
        int err = 0;
        EXPECT_EQ(vornish_shared_remove(c.name, &o, &err), 0);
        EXPECT_EQ(err, c.code) << vornish_strerror(err);
        EXPECT_EQ(vornish_last_error(), c.code);
    }
}

// A heap file keeps its data across openings of the C interface and of the C++ one;
// flush writes it out and is nothing to do for heaps in memory.
TEST(CApi, AHeapFileKeepsItsDataAndFlushes) {
    TestDirectory dir("capi-file");
    const std::string path = dir.Path("c.heap");
    int err = 0;
    EXPECT_EQ(vornish_shared_open_file(path.c_str(), nullptr, &err), nullptr);
    EXPECT_EQ(err, VORNISH_ENOT_FOUND);

    vornish_heap* h = vornish_shared_open_or_create_file(path.c_str(), 1 << 20, nullptr, &err);
    ASSERT_NE(h, nullptr) << vornish_strerror(err);
    EXPECT_EQ(vornish_created(h), 1);
    auto* text = static_cast<char*>(vornish_find_or_create(h, "text", 32, nullptr));
    ASSERT_NE(text, nullptr);
    std::strcpy(text, "kept in a file");
    EXPECT_EQ(vornish_flush(h), 0);
    EXPECT_EQ(vornish_last_error(), 0);
    vornish_close(h);

    vornish_options o = VORNISH_OPTIONS_INIT;
    o.verify = 1;
    h = vornish_shared_open_file(path.c_str(), &o, &err);
    ASSERT_NE(h, nullptr) << vornish_strerror(err);
    EXPECT_EQ(vornish_created(h), 0);
    std::size_t size = 0;
    EXPECT_STREQ(static_cast<char*>(vornish_find(h, "text", &size)), "kept in a file");
    EXPECT_EQ(size, 32u);
    {
        auto cxx = vornish::shared_heap::open_file(path);
        EXPECT_STREQ(static_cast<char*>(vornish::find_bytes(cxx, "text")), "kept in a file");
    }
    vornish_heap* again = vornish_shared_open_or_create_file(path.c_str(), 1 << 16, nullptr, &err);
    ASSERT_NE(again, nullptr) << vornish_strerror(err);
    EXPECT_EQ(vornish_created(again), 0) << "the file holds a heap: opened, not made";
    vornish_close(again);
    vornish_close(h);

    TestNamespace ns("capi-flush");
    vornish_heap* local = vornish_private_create(1 << 16, nullptr);
    vornish_heap* memory = vornish_shared_open_or_create("in-memory", 1 << 16, nullptr);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(vornish_flush(local), 0);
    EXPECT_EQ(vornish_flush(memory), 0);
    vornish_close(memory);
    vornish_close(local);

    const std::string other = dir.Path("other-data");
    const int fd = ::open(other.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const char junk[4096] = "not a heap";
    ASSERT_EQ(::write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    ::close(fd);
    struct RefusedCase {
        const char* what;
        const char* path;
        std::size_t bytes;
        int code;
    };
    const std::string fresh = dir.Path("fresh.heap");
    const RefusedCase refused[] = {
        {"no path", nullptr, 1 << 16, VORNISH_EINVALID_NAME},
        {"an empty path", "", 1 << 16, VORNISH_EINVALID_NAME},
        {"no bytes", fresh.c_str(), 0, VORNISH_EINVALID_SIZE},
        {"a file of other data", other.c_str(), 1 << 16, VORNISH_ENOT_A_HEAP_FILE},
    };
    for (const RefusedCase& c : refused) {
        SCOPED_TRACE(c.what);
        err = 0;
        EXPECT_EQ(vornish_shared_open_or_create_file(c.path, c.bytes, nullptr, &err), nullptr);
        EXPECT_EQ(err, c.code) << vornish_strerror(err);
        EXPECT_EQ(vornish_last_error(), c.code);
    }
}

TEST(CApi, AFullHeapIsNoMemoryAndNamesNothing) {
    vornish_heap* h = vornish_private_create(1 << 16, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vornish_find_or_create(h, "big", 1 << 24, nullptr), nullptr);  // beyond the smallest region of any format
    EXPECT_EQ(vornish_last_error(), -ENOMEM);
    EXPECT_EQ(vornish_find(h, "big", nullptr), nullptr);
    EXPECT_EQ(vornish_last_error(), 0);
    EXPECT_STREQ(vornish_strerror(-ENOMEM), std::strerror(ENOMEM));
    vornish_close(h);
}

// A record that names no block of the heap, or more bytes than its block holds
// (another process wrote it so), is refused; destroy still takes the name out.
TEST(CApi, ARecordOutsideItsBlockIsRefused) {
    TestNamespace ns("capi-record");
    auto cxx = vornish::shared_heap::open_or_create("r", 1 << 16);
    vornish_heap* c = vornish_shared_open("r", nullptr);
    ASSERT_NE(c, nullptr);
    struct RecordCase {
        const char* what;
        void (*damage)(vornish::bytes&, std::uint64_t regionSize);
    };
    const RecordCase cases[] = {
        {"offset past the region", [](vornish::bytes& b, std::uint64_t size) { b.offset = size + 64; }},
        {"offset in the header", [](vornish::bytes& b, std::uint64_t) { b.offset = 8; }},
        {"size past the block", [](vornish::bytes& b, std::uint64_t size) { b.size = size; }},
    };
    for (const RecordCase& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NE(vornish_find_or_create(c, "x", 32, nullptr), nullptr);
        vornish::bytes* record = cxx.find<vornish::bytes>("x");
        ASSERT_NE(record, nullptr);
        k.damage(*record, cxx.region_size());
        EXPECT_EQ(vornish_find(c, "x", nullptr), nullptr);
        EXPECT_EQ(vornish_last_error(), VORNISH_EINCOMPATIBLE_REGION);
        EXPECT_EQ(vornish_find_or_create(c, "x", 32, nullptr), nullptr);
        EXPECT_EQ(vornish_last_error(), VORNISH_EINCOMPATIBLE_REGION);
        EXPECT_EQ(vornish_destroy(c, "x"), 0);
        EXPECT_EQ(vornish_find(c, "x", nullptr), nullptr);
    }
    vornish_close(c);
}

TEST(CApi, TheLockWaitLimitHoldsForNamedObjectsAndTheLock) {
    TestNamespace ns("capi-wait");
    vornish_heap* holder = vornish_shared_open_or_create("h", 1 << 16, nullptr);
    ASSERT_NE(holder, nullptr);
    vornish_options o = VORNISH_OPTIONS_INIT;
    o.lock_wait_ms = 20;
    vornish_heap* waiter = vornish_shared_open_with("h", &o, nullptr);
    ASSERT_NE(waiter, nullptr);
    std::promise<void> holding, release;
    std::thread t([&] {
        vornish_lock(holder);
        holding.set_value();
        release.get_future().wait();
        vornish_unlock(holder);
    });
    holding.get_future().wait();
    EXPECT_EQ(vornish_lock(waiter), VORNISH_ELOCK_TIMEOUT);
    EXPECT_EQ(vornish_find_or_create(waiter, "x", 8, nullptr), nullptr);
    EXPECT_EQ(vornish_last_error(), VORNISH_ELOCK_TIMEOUT);
    release.set_value();
    t.join();
    EXPECT_EQ(vornish_lock(waiter), 0);
    vornish_unlock(waiter);
    EXPECT_NE(vornish_find_or_create(waiter, "x", 8, nullptr), nullptr);
    vornish_close(waiter);
    vornish_close(holder);
}

// A C program killed at random moments among its named-object calls leaves every name
// whole: its record names a live block of its size (never a block it gave back), and
// the heap checks out.
TEST(CApiProcesses, KilledAmongNamedObjectCallsLeavesEveryNameWhole) {
    TestNamespace ns("capi-kill");
    std::mt19937 random(TestSeed());
    auto held = vornish::shared_heap::open_or_create("churn", 8 << 20);
    for (int round = 0; round < 20; ++round) {
        const std::string context = "round " + std::to_string(round);
        ChildProcess victim(VORNISH_CAPI_USER, {"churn", "churn", std::to_string(random())});
        ASSERT_TRUE(victim.Started());
        ASSERT_EQ(victim.ReadLine(), "opening") << context;
        const int steps = static_cast<int>(random() % 60);
        for (int i = 0; i < steps; ++i) ASSERT_TRUE(victim.ReadLine()) << context;
        victim.Kill();
        const vornish::check_report report = held.check();
        EXPECT_TRUE(report.ok) << context << ": " << report.fault << " at " << report.fault_offset;
        for (int k = 0; k < 32; ++k) {
            const std::string name = "obj-" + std::to_string(k);
            std::size_t size = 0;
            void* p = nullptr;
            EXPECT_NO_THROW(p = vornish::find_bytes(held, name, &size)) << context << ": " << name;
            if (p) {
                EXPECT_GE(held.usable_size(p), size) << context << ": " << name;
            }
        }
    }
}

}  // namespace
