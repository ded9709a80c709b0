// A group's heap used by two users of one group, in real processes: the member that
// leaves last removes the objects that the other member made.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace {

// A pipe each way between the test and one member: the member says 'r' once it uses the
// heap and 'd' once it closed it; it leaves when told.
struct CMemberPipes {
    int toMember[2] = {-1, -1};
    int fromMember[2] = {-1, -1};
    CMemberPipes() {
        if (::pipe(toMember) != 0 || ::pipe(fromMember) != 0) throw std::runtime_error("pipe");
    }
    ~CMemberPipes() {
        for (int fd : {toMember[0], toMember[1], fromMember[0], fromMember[1]})
            if (fd >= 0) ::close(fd);
    }
    char Await() {
        char c = 0;
        return ::read(fromMember[0], &c, 1) == 1 ? c : 0;  // the member's end closes if it dies
    }
};

// The body of a member: the user `uid` of the group `gid`, nothing else.
void Member(uid_t uid, gid_t gid, CMemberPipes& pipes) {
    ::close(pipes.toMember[1]);
    ::close(pipes.fromMember[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    vornish::options group;
    group.access = vornish::access::owner_group;
    try {
        auto h = vornish::shared_heap::open_or_create("h", 1 << 20, group);
        ++*h.find_or_construct<int>("members", 0);
        if (::write(pipes.fromMember[1], "r", 1) != 1) ::_exit(4);
        char go = 0;
        if (::read(pipes.toMember[0], &go, 1) != 1) ::_exit(5);
    } catch (const vornish::error& e) {
        std::fprintf(stderr, "member %u: %s\n", uid, e.what());
        ::_exit(6);
    }
    if (::write(pipes.fromMember[1], "d", 1) != 1) ::_exit(7);
}

TEST(GroupHeapProcesses, TheLastMemberToLeaveRemovesWhatAnotherMemberMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run two users of one group in forked children";
    TestNamespace ns("lib-group-users");
    const auto id = static_cast<unsigned>(::getpid() % 1000);
    const gid_t gid = 61000 + id;
    const uid_t maker = 62000 + 2 * id, joiner = maker + 1;
    const std::filesystem::path directory = "/dev/shm/vornish.g" + std::to_string(gid);
    struct CRemoveAtEnd {
        std::filesystem::path path;
        ~CRemoveAtEnd() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeAtEnd{directory};
    const auto objects = [&] {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(directory, ec))
            if (e.path().filename().string().rfind(ns.Name() + ".", 0) == 0) found.push_back(e.path().filename().string());
        return found;
    };

    CMemberPipes makerPipes, joinerPipes;
    ChildProcess first([&] { Member(maker, gid, makerPipes); });
    ASSERT_EQ(makerPipes.Await(), 'r');
    ChildProcess second([&] { Member(joiner, gid, joinerPipes); });
    ASSERT_EQ(joinerPipes.Await(), 'r');
    struct stat st {};
    ASSERT_EQ(::stat((directory / (ns.Name() + ".R-h")).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, maker) << "the first member made the region";

    // The maker leaves first; the joiner, who did not make them, closes last.
    ASSERT_EQ(::write(makerPipes.toMember[1], "x", 1), 1);
    EXPECT_EQ(makerPipes.Await(), 'd');
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(objects().size(), 2u) << "region and lock stay while the joiner uses them";
    ASSERT_EQ(::write(joinerPipes.toMember[1], "x", 1), 1);
    EXPECT_EQ(joinerPipes.Await(), 'd');
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_TRUE(objects().empty()) << "the last member removed them: " << (objects().empty() ? "" : objects().front());
    EXPECT_TRUE(std::filesystem::is_directory(directory)) << "the group's directory stays, empty";
}

}  // namespace
