// Named regions and mutexes within one process: sharing by name, lifetime, refused objects.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "setup/ProgramHeapContext.h"
#include "tests/sys/SetupContext.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

const uint32_t kPage = [] { return CVirtualMemory().pageSize; }();

TEST(SharedRegion, SecondObjectOfANameSeesTheSameBytesAtTheCreatorsSize) {
    TestNamespace ns("share");
    CSharedMemory first;
    ASSERT_TRUE(first.Create(2)) << first.Error().Text();
    EXPECT_TRUE(first.created);
    // Seven letters and the terminating zero, so the bytes can be compared as a string below. They
    // lie in the second page, which shows that more than the first page is shared.
    std::memcpy(first.base + kPage, "vornish", 8);
    {
        CSharedMemory second;
        // Asks for 3000 pages on purpose: the size of an existing region wins over the request.
        ASSERT_TRUE(second.Create(3000));
        EXPECT_FALSE(second.created);
        EXPECT_EQ(second.size, 2 * kPage) << "an opener maps the region at its real size";
        // Each object has its own mapping, even within one process, so the same bytes have two
        // addresses and a pointer into one mapping means nothing in the other.
        EXPECT_NE(second.base, first.base);
        EXPECT_STREQ(reinterpret_cast<char*>(second.base + kPage), "vornish");
    }
    EXPECT_TRUE(ns.Exists("heap_test_shm")) << "the first object still uses it";
    first.Free();
    EXPECT_TRUE(ns.Leftovers().empty()) << "the last user removes the region and the guard";
}

TEST(SharedRegion, ObjectsAreTheOwnersOnlyWhateverTheUmask) {
    TestNamespace ns("umask");
    // Umask 0 removes no mode bits, while 0277 would turn a requested 0600 into 0400 and take the
    // owner's write access. The result is 0600 under both only if the mode is set apart from the
    // open call.
    for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
        const mode_t old = ::umask(mask);
        CHeapTest context;
        // The result is kept and not asserted here, because the umask belongs to the whole process
        // and must be restored before an assertion can leave the test.
        const bool made = context.Setup(2, false) != nullptr;
        ::umask(old);
        ASSERT_TRUE(made) << context.failure;
        for (const char* object : {"heap_test_shm", "heap_test_lock"}) {
            struct stat st {};
            ASSERT_EQ(::stat(ns.File(object).c_str(), &st), 0) << object;
            // The mask 07777 drops the file type but keeps the set-id and sticky bits, so those
            // must be clear too.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << object << " under umask " << std::oct << mask;
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        // Removes both objects, so that the second round creates its own under the other umask
        // instead of opening these.
        Teardown(context);
    }
}

TEST(SharedRegion, InvalidNamesAreRefused) {
    TestNamespace ns("names");
    for (const char* name : {"", "a/b", "../x", "with space", "dot.ted"}) {
        CSharedMemory region;
        EXPECT_FALSE(region.Create(1, name)) << name;
        EXPECT_EQ(region.base, nullptr);
        // The lock takes its name in UTF-16. These names are plain ASCII, so widening each char
        // gives the same name.
        CProcessLock lock(std::u16string(name, name + std::strlen(name)).c_str());
        EXPECT_FALSE(lock.IsValid()) << name;
        EXPECT_TRUE(lock.Error());
    }
    // A letter, but outside ASCII: it must be refused, not cut down to some other name.
    CProcessLock wide(u"lock\u00e9");
    EXPECT_FALSE(wide.IsValid());
    EXPECT_TRUE(ns.Leftovers().empty());
}

TEST(SharedRegion, AnInvalidNamespaceFailsTheSetUpInsteadOfJoiningTheDefault) {
    TestNamespace ns("badns");  // restores the variable afterwards
    // The last value holds only letters and digits and is refused for its length alone.
    for (const char* value : {"my.group", "a/b", "with space", "x123456789012345678901234567890123456789012345678901234567890abcd"}) {
        ::setenv(sys::kNamespaceVariable, value, 1);
        // An empty path is how an invalid namespace is reported; falling back to the default would
        // join processes that were meant to be apart.
        EXPECT_EQ(sys::ObjectPath("heap_test_shm"), "") << value;
        CHeapTest context;
        EXPECT_EQ(context.Setup(2, false), nullptr) << value;
        // The message names the variable, so the user can tell which setting stopped the set-up.
        EXPECT_NE(context.failure.find("VORNISH_NAMESPACE"), std::string::npos) << context.failure;
        Teardown(context);
    }
    ::setenv(sys::kNamespaceVariable, "", 1);
    EXPECT_EQ(sys::ObjectNamespace(), "default") << "an empty variable is the same as none";
}

TEST(ProcessLock, LastUserRemovesTheMutexObject) {
    TestNamespace ns("lockgone");
    // Allocated by hand so that the test can destroy it while it is held.
    auto* first = new CProcessLock(u"heal_l_0");
    ASSERT_TRUE(first->IsValid()) << first->Error().Text();
    {
        CProcessLock second(u"heal_l_0");
        ASSERT_TRUE(second.IsValid());
        first->Enter();
        // Both objects stand for one mutex. If the second object did not recognise the calling
        // thread as the holder, the test would wait here for itself.
        second.Enter();  // the same thread through another object of the name nests
        second.Leave();
        first->Leave();
    }
    EXPECT_TRUE(ns.Exists("heal_l_0"));
    first->Enter();
    delete first;  // destroyed while held: the mutex is given back, then removed
    EXPECT_TRUE(ns.Leftovers().empty());
    CProcessLock again(u"heal_l_0");
    again.Enter();
    // The mutex was released when first was destroyed, and its file was removed, so the new one
    // must not report a dead holder.
    EXPECT_FALSE(again.WasAbandoned());
    again.Leave();
}

// An object of the older layout (a pthread mutex, tag "VLCK") that live processes of an
// older build use must be refused with that reason, neither misread nor changed.
TEST(ProcessLock, AnObjectOfTheOlderLayoutIsRefusedWithItsReason) {
    TestNamespace ns("olderlock");
    const std::string path = ns.File("heap_test_lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Stored in little-endian order, the bytes are 56 4C 43 4B, which read "VLCK".
    const uint32_t olderTag = 0x4B434C56;
    ASSERT_EQ(::ftruncate(fd, 56), 0);
    ASSERT_EQ(::pwrite(fd, &olderTag, sizeof olderTag, 0), static_cast<ssize_t>(sizeof olderTag));
    // The shared flock marks the file as in use. Without it the file would count as an unused
    // leftover and be made anew instead of refused.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // in use by the older build
    {
        CProcessLock lock(u"heap_test_lock");
        EXPECT_FALSE(lock.IsValid());
        EXPECT_NE(lock.Error().Text().find("older build"), std::string::npos) << lock.Error().Text();
    }
    struct stat after {};
    // Asks through the descriptor, so it sees the planted file itself, even if the name had been
    // removed or given to another file.
    EXPECT_EQ(::fstat(fd, &after), 0);
    EXPECT_EQ(after.st_size, 56);
    ::close(fd);
}

// Holders are looked up by thread id, which means something only in the pid namespace
// of the lock's users: a process of another namespace must not join them.
TEST(ProcessLock, ALockOfAnotherPidNamespaceIsRefused) {
    TestNamespace ns("pidns");
    // Stays alive through the test, so the second object finds a lock in use and has to check it
    // instead of making it afresh.
    CProcessLock user(u"heap_test_lock");
    ASSERT_TRUE(user.IsValid()) << user.Error().Text();
    const int fd = ::open(ns.File("heap_test_lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t pidNamespace = 0;  // the creator's namespace, after the tag, words and counts
    // Reads 8 bytes at offset 32 of the lock file. This ties the test to the file's layout: if
    // that field moves, the offset here and in the write below must follow.
    ASSERT_EQ(::pread(fd, &pidNamespace, sizeof pidNamespace, 32), static_cast<ssize_t>(sizeof pidNamespace));
    EXPECT_NE(pidNamespace, 0u);
    // Flipping one bit is enough to give a number that differs from this process's namespace.
    pidNamespace ^= 1;  // as if made in another namespace
    ASSERT_EQ(::pwrite(fd, &pidNamespace, sizeof pidNamespace, 32), static_cast<ssize_t>(sizeof pidNamespace));
    ::close(fd);
    CProcessLock other(u"heap_test_lock");
    EXPECT_FALSE(other.IsValid());
    EXPECT_NE(other.Error().Text().find("pid namespace"), std::string::npos) << other.Error().Text();
}

TEST(Setup, Mode2FormatsANewRegionAndLeavesNothingBehind) {
    TestNamespace ns("setup");
    // The second round needs a larger region under the same name, so it also shows that the first
    // one was really removed.
    for (bool benchmark : {false, true}) {
        CHeapTest context;
        CHeap* heap = context.Setup(2, benchmark);
        ASSERT_NE(heap, nullptr) << context.failure;
        EXPECT_EQ(g_pHeap, heap);
        EXPECT_NE(dynamic_cast<CProcessLock*>(context.lock), nullptr);
        const uint32_t size = (benchmark ? 10000 : 3000) * kPage;
        ASSERT_EQ(context.memory->size, size);
        EXPECT_TRUE(static_cast<CSharedMemory*>(context.memory)->created);
        // Compared as raw words and not through the heap's own types, because processes that share
        // the region depend on these exact offsets.
        const auto* h = reinterpret_cast<const uint32_t*>(context.memory->base);
        // The header and the first block take 32 bytes each, so size - 64 remains free. With
        // 4096-byte pages and no benchmark that is 12288000 - 64 = 12287936.
        const uint32_t header[8] = {32, 44, size - 64, 0, 0, 0, 0, 0};
        const uint32_t block[8] = {size - 64, 0, 0, 32, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(h[i], header[i]) << "header word " << i;
            EXPECT_EQ(h[8 + i], block[i]) << "first block word " << i;
        }
        EXPECT_EQ(context.lock->ownerThreadId, 0u) << "the set-up leaves the lock free";
        Teardown(context);
        EXPECT_TRUE(ns.Leftovers().empty());
    }
}

// An object planted under a documented name before the set-up, and what must happen.
struct Planted {
    const char* name;
    const char* object;  // "heap_test_shm", "heap_test_lock" or ".guard" (the namespace's guard)
    // A return of -2 means that planting failed; the test then stops with the system's error text.
    std::function<int(const std::string& path)> plant;  // returns a descriptor to keep open, or -1
    // Set where the object must belong to another user, since only root can give a file away.
    bool needsRoot = false;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

// Makes a zero-filled file of the given size and mode. Returns its descriptor when it is to look
// in use, -1 when it was closed, and -2 on failure.
int PlantFile(const std::string& path, mode_t mode, off_t size, bool inUse) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // fchmod sets the exact mode, because the umask can take bits from the mode given to open:
    // 0666 under a umask of 022 would become 0644.
    if (fd < 0 || ::fchmod(fd, mode) != 0 || ::ftruncate(fd, size) != 0) return -2;
    if (!inUse) {
        ::close(fd);
        return -1;
    }
    ::flock(fd, LOCK_SH);  // a live user of a damaged object
    // The flock lasts as long as this descriptor is open. It belongs to the open file and not to
    // the process, so the set-up, which opens the file again, meets it as it would a stranger's.
    return fd;
}

class RefusedObject : public ::testing::TestWithParam<Planted> {};

TEST_P(RefusedObject, MakesTheSetUpFailAndIsLeftAlone) {
    // Checked before anything is created, so a skipped case plants nothing.
    if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's object";
    TestNamespace ns("refused");
    const std::string path = ns.File(GetParam().object);
    const int keep = GetParam().plant(path);
    ASSERT_NE(keep, -2) << std::strerror(errno);
    struct stat before {};
    // lstat looks at the name itself: for a planted symlink stat would describe the target and
    // miss a replaced link.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    CHeapTest context;
    EXPECT_EQ(context.Setup(2, false), nullptr);
    EXPECT_EQ(g_pHeap, nullptr);
    EXPECT_FALSE(context.failure.empty());
    RecordProperty("failure", context.failure);
    // Called after a failed set-up as well, so it has to cope with a context that was only partly
    // filled.
    Teardown(context);

    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the refused object is not removed";
    // The same inode shows that the object was not deleted and made again; the equal size and mode
    // below show that it was not repaired either.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (keep >= 0) ::close(keep);
}

// The size that a set-up without benchmark would ask for, so files planted with it are refused for
// their mode, owner or type and not for their size.
const off_t kRegionBytes = 3000 * static_cast<off_t>(kPage);

// 63 bytes is one short of the 64 that the header and first block need, and 4097 is one byte over
// a 4096-byte page. These damaged objects are planted as in use, because an unused one would be
// resized and formatted again, not refused.
INSTANTIATE_TEST_SUITE_P(
    Objects, RefusedObject,
    ::testing::Values(
        Planted{"RegionOpenToOthers", "heap_test_shm", [](auto& p) { return PlantFile(p, 0644, kRegionBytes, false); }},
        Planted{"RegionOfAnotherUser", "heap_test_shm",
                [](auto& p) {
                    // The descriptor is opened before the owner changes and stays usable
                    // afterwards, so the region looks like one that another user has in use.
                    const int fd = PlantFile(p, 0600, kRegionBytes, true);
                    return fd >= 0 && ::fchown(fd, 12345, 12345) == 0 ? fd : -2;
                },
                true},
        Planted{"RegionSymlink", "heap_test_shm",
                [](auto& p) {
                    // The target is a well-formed region of the right size and mode, so the link
                    // itself is the only reason left for a refusal.
                    const std::string target = p + "-target";
                    if (PlantFile(target, 0600, kRegionBytes, false) == -2) return -2;
                    return ::symlink(target.c_str(), p.c_str()) == 0 ? -1 : -2;
                }},
        Planted{"RegionDirectory", "heap_test_shm", [](auto& p) { return ::mkdir(p.c_str(), 0700) == 0 ? -1 : -2; }},
        Planted{"RegionFifo", "heap_test_shm", [](auto& p) { return ::mkfifo(p.c_str(), 0600) == 0 ? -1 : -2; }},
        Planted{"RegionTooSmallInUse", "heap_test_shm", [](auto& p) { return PlantFile(p, 0600, 63, true); }},
        Planted{"RegionNotWholePagesInUse", "heap_test_shm", [](auto& p) { return PlantFile(p, 0600, 4097, true); }},
        Planted{"LockOpenToOthers", "heap_test_lock", [](auto& p) { return PlantFile(p, 0666, 64, false); }},
        Planted{"LockSymlink", "heap_test_lock",
                [](auto& p) { return ::symlink("/dev/null", p.c_str()) == 0 ? -1 : -2; }},
        Planted{"LockFifo", "heap_test_lock", [](auto& p) { return ::mkfifo(p.c_str(), 0600) == 0 ? -1 : -2; }},
        Planted{"LockDirectory", "heap_test_lock", [](auto& p) { return ::mkdir(p.c_str(), 0700) == 0 ? -1 : -2; }},
        Planted{"GuardFifo", ".guard", [](auto& p) { return ::mkfifo(p.c_str(), 0600) == 0 ? -1 : -2; }},
        Planted{"GuardSymlink", ".guard", [](auto& p) { return ::symlink("/dev/null", p.c_str()) == 0 ? -1 : -2; }},
        Planted{"GuardDirectory", ".guard", [](auto& p) { return ::mkdir(p.c_str(), 0700) == 0 ? -1 : -2; }},
        Planted{"LockTooSmallInUse", "heap_test_lock", [](auto& p) { return PlantFile(p, 0600, 8, true); }},
        Planted{"LockThatIsNoMutexInUse", "heap_test_lock", [](auto& p) { return PlantFile(p, 0600, 4096, true); }}),
    [](const auto& info) { return info.param.name; });

// An unused leftover of ours (its users all died) counts as new, whatever its size.
TEST(SharedRegion, UnusedLeftoverIsResizedAndFormattedAgain) {
    TestNamespace ns("leftover");
    // Empty, too small for the header, and twice the wanted size: the file has to be grown in two
    // cases and cut in the third.
    for (off_t size : {off_t{0}, off_t{100}, kRegionBytes * 2}) {
        ASSERT_EQ(PlantFile(ns.File("heap_test_shm"), 0600, size, false), -1);
        // The lock gets a leftover of 3 bytes too, so one set-up must renew both objects.
        ASSERT_EQ(PlantFile(ns.File("heap_test_lock"), 0600, 3, false), -1);
        CHeapTest context;
        ASSERT_NE(context.Setup(2, false), nullptr) << context.failure;
        EXPECT_TRUE(static_cast<CSharedMemory*>(context.memory)->created);
        EXPECT_EQ(context.memory->size, 3000 * kPage);
        // The leftover's old size must not show in the heap: the free bytes follow from 3000 pages
        // less the 64 bytes of header and first block.
        EXPECT_EQ(context.heap->header->freeBytes, static_cast<int32_t>(3000 * kPage - 64));
        Teardown(context);
        // Needed by the next round as well, since PlantFile fails when the name still exists.
        EXPECT_TRUE(ns.Leftovers().empty());
    }
}

// Open-only (the inspector's way in): never creates, opens only a region in use.
TEST(SharedRegion, OpenOnlyNeverCreatesAndSkipsUnusedLeftovers) {
    TestNamespace ns("openonly");
    CSharedMemory missing;
    // The third argument asks for open-only. The page count has no effect then, as nothing is
    // created.
    EXPECT_FALSE(missing.Create(2, "heap_test_shm", true));
    EXPECT_EQ(missing.base, nullptr);
    // Looking for a missing region must not leave a guard file behind either.
    EXPECT_TRUE(ns.Leftovers().empty());

    ASSERT_EQ(PlantFile(ns.File("heap_test_shm"), 0600, 2 * kPage, false), -1);
    CSharedMemory leftover;
    EXPECT_FALSE(leftover.Create(2, "heap_test_shm", true));
    EXPECT_TRUE(ns.Exists("heap_test_shm")) << "a leftover is left as it is";
    // Removed by hand, because the refused open rightly left the file in place.
    ASSERT_EQ(::unlink(ns.File("heap_test_shm").c_str()), 0);

    CSharedMemory owner;
    ASSERT_TRUE(owner.Create(2));
    {
        CSharedMemory viewer;
        // Asks for 0 pages and still gets the owner's 2, since an opener takes the size from the
        // region.
        ASSERT_TRUE(viewer.Create(0, "heap_test_shm", true)) << viewer.Error().Text();
        EXPECT_FALSE(viewer.created);
        EXPECT_EQ(viewer.size, 2 * kPage);
    }
    EXPECT_TRUE(ns.Exists("heap_test_shm")) << "the viewer is not the last user";
    // The viewer is gone by now, so this is the last user and the name goes with it.
    owner.Free();
    EXPECT_FALSE(ns.Exists("heap_test_shm"));
}


// Whether process `pid` waits for a flock (the kernel lists waiters with "->").
bool WaitsForAFlock(pid_t pid) {
    // Opened anew on each call, because the caller polls and needs the current list of locks.
    std::ifstream locks("/proc/locks");
    // The blanks on both sides keep pid 12 from matching inside 123 or 312.
    const std::string owner = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(owner) != std::string::npos)
            return true;
    // Also the answer when the list cannot be read; the caller's wait then runs out and the test
    // fails with its own message.
    return false;
}

// A process that waits for the guard while its holder leaves (and removes it) checks
// afterwards that the name still names the file it locked. A FIFO planted at the name
// in that moment must neither hang that check nor be taken for the guard.
TEST(Guard, AFifoPlantedDuringAHandOverFailsTheWaiterInsteadOfHangingIt) {
    TestNamespace ns("guardfifo");
    const std::string guardPath = ns.File(".guard");
    const int guard = ::open(guardPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(guard, 0) << std::strerror(errno);
    // The test plays the process that holds the guard, so the child's set-up has to queue behind
    // it.
    ASSERT_EQ(::flock(guard, LOCK_EX), 0);

    ChildProcess child(VORNISH_SYS_HELPER, {"serve"});
    ASSERT_TRUE(child.Started());
    // No answer is read yet: the child cannot reply before the guard is released below.
    ASSERT_TRUE(child.WriteLine("setup"));
    // The child must already be waiting on the old file. If the FIFO were planted earlier, the
    // child could meet it on its first open and the check after the wait would not be tested.
    ASSERT_TRUE(WaitUntil([&] { return WaitsForAFlock(child.Pid()); })) << "the set-up never waited for the guard";

    // Done while the guard is still held. The child keeps the old file open, so when it gets the
    // lock, the name leads to the FIFO and no longer to the file it locked.
    ASSERT_EQ(::unlink(guardPath.c_str()), 0);
    ASSERT_EQ(::mkfifo(guardPath.c_str(), 0600), 0);
    ::close(guard);  // hands the guard over to the waiting set-up

    const auto answer = child.ReadLine();
    // Opening a FIFO for reading or writing alone normally blocks until the other side is opened,
    // so a careless check would hang and no line would come before the deadline.
    ASSERT_TRUE(answer.has_value()) << "the set-up hangs on the planted FIFO";
    // rfind from position 0 tests whether the line starts with this text.
    EXPECT_EQ(answer->rfind("setup failed", 0), 0u) << *answer;
    EXPECT_NE(answer->find("not a regular file"), std::string::npos) << *answer;
    struct stat st {};
    // lstat examines the name without opening it, so the test cannot get stuck on the FIFO itself.
    ASSERT_EQ(::lstat(guardPath.c_str(), &st), 0) << "the planted FIFO is left alone";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The failed set-up must leave the helper able to take further commands and end normally.
    child.WriteLine("exit");
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace

}  // namespace vornish::core
