// What stands at a heap's name or path when it is refused: each cause its own code and
// a text that says what is there and what to do.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/TestDirectory.h"
#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// A file with `bytes` at `path`; with `inUse` it is held open under a shared flock, as a
// live user of a named object holds it, until the object is destroyed.
class CPlanted {
public:
    CPlanted(const std::string& path, const std::string& bytes, mode_t mode, bool inUse) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
        if (fd < 0) return;
        ::fchmod(fd, mode);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
        if (inUse) ::flock(fd, LOCK_SH);
        ok = true;
    }
    ~CPlanted() {
        if (fd >= 0) ::close(fd);
    }
    bool ok = false;

private:
    int fd = -1;
};

// A lock record of 40 bytes: tag, shared word, holder, depth, asker, last taker, pid namespace.
std::string LockRecord(uint32_t tag, uint64_t pidNamespace) {
    std::string r(40, '\0');
    std::memcpy(r.data(), &tag, 4);
    std::memcpy(r.data() + 32, &pidNamespace, 8);
    return r;
}

constexpr uint32_t kLockTag = 0x324B4C56;   // "VLK2"
constexpr uint32_t kOlderTag = 0x4B434C56;  // "VLCK"

struct CCause {
    const char* what;
    bool file;  // a heap file's path, else a shared heap's name "h"
    bool needsRoot;
    std::function<bool(const std::string& path)> plant;  // at the path of the object or file; false: not planted
    std::error_code expected;
    const char* says;    // what is there
    const char* advice;  // what to do
};

TEST(RefusedNames, EachCauseHasItsOwnCodeAndSaysWhatToDo) {
    std::unique_ptr<CPlanted> held;
    const auto plantFile = [&](const std::string& bytes, mode_t mode, bool inUse) {
        return [&held, bytes, mode, inUse](const std::string& path) {
            held = std::make_unique<CPlanted>(path, bytes, mode, inUse);
            return held->ok;
        };
    };
    const auto otherUsers = [&](const std::string& bytes) {
        return [&held, bytes](const std::string& path) {
            held = std::make_unique<CPlanted>(path, bytes, 0600, false);
            return held->ok && ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
        };
    };
    const auto fifo = [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; };
    const auto directory = [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; };
    const auto link = [](const std::string& path) { return ::symlink("/tmp/somewhere-else", path.c_str()) == 0; };
    const CCause causes[] = {
        {"lock object too small", false, false, plantFile("tiny", 0600, true), vornish::errc::lock_too_small, "too small",
         "remove it"},
        {"lock object of the older layout", false, false, plantFile(LockRecord(kOlderTag, 0), 0600, true),
         vornish::errc::lock_older_layout, "older build", "end the processes"},
        {"lock object of another pid namespace", false, false, plantFile(LockRecord(kLockTag, 1), 0600, true),
         vornish::errc::foreign_pid_namespace, "another pid namespace", "open it from that namespace"},
        {"lock object with a foreign tag", false, false, plantFile(LockRecord(0x12345678, 0), 0600, true),
         vornish::errc::not_a_lock, "no lock of this library", "choose another name"},
        {"FIFO at the region's name", false, false, fifo, vornish::errc::special_file, "FIFO", "remove it"},
        {"directory at the region's name", false, false, directory, vornish::errc::directory_at_name, "directory", "remove it"},
        {"symbolic link at the region's name", false, false, link, vornish::errc::symbolic_link, "symbolic link", "remove it"},
        {"another user's region", false, true, otherUsers(""), vornish::errc::foreign_owner, "another user", "remove it"},
        {"a region open to others", false, false, plantFile("", 0644, false), vornish::errc::open_to_others,
         "open to other users", "restrict its mode"},
        {"symbolic link at the file's path", true, false, link, vornish::errc::symbolic_link, "symbolic link", "remove it"},
        {"directory at the file's path", true, false, directory, vornish::errc::directory_at_name, "directory", "remove it"},
        {"FIFO at the file's path", true, false, fifo, vornish::errc::special_file, "FIFO", "remove it"},
        {"a file of other data", true, false, plantFile(std::string(200, 'x'), 0600, false), vornish::errc::not_a_heap_file,
         "other data", "choose another path"},
        {"another user's file", true, true, otherUsers("data"), vornish::errc::foreign_owner, "another user", "remove it"},
        {"a file open to others", true, false, plantFile(std::string(200, 'x'), 0644, false), vornish::errc::open_to_others,
         "open to other users", "chmod"},
    };
    for (const CCause& c : causes) {
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root (it plants another user's file): " << c.what << std::endl;
            continue;
        }
        TestNamespace ns("lib-causes");
        TestDirectory dir("causes");
        const bool atLock = std::string(c.what).rfind("lock object", 0) == 0;
        const std::string path = c.file ? dir.Path("h.heap") : ns.File(atLock ? "K-h" : "R-h");
        ASSERT_TRUE(c.plant(path)) << c.what;
        std::string text;
        std::error_code code;
        try {
            if (c.file)
                vornish::shared_heap::open_or_create_file(path, 1 << 20);
            else
                vornish::shared_heap::open_or_create("h", 1 << 20);
        } catch (const vornish::error& e) {
            code = e.code();
            text = e.what();
        }
        EXPECT_EQ(code, c.expected) << c.what << ": " << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.advice), std::string::npos) << c.what << ": " << text;
        EXPECT_FALSE(code.message().empty()) << c.what;
        held.reset();
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}  // namespace
