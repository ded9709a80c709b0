// vornish-inspect as a user runs it: texts, usage errors, and the exit status of --watch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "setup/ProgramHeapContext.h"
#include "tests/group/GroupFakes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OlderDirectory.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestNamespace.h"
#include "vornish/vornish.hpp"

namespace vornish::core {

namespace {

const std::string kInspect = VORNISH_INSPECT;

// A shared heap of the test's own namespace, made as the program makes it, so that
// the inspector finds a group's region; released at the end, also when the test fails.
class Inspector : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(context.Setup(2, false), nullptr) << context.failure; }
    void TearDown() override { context.Release(); }

    // Counters that disagree with the blocks: the heap's check fails.
    void Damage() { context.heap->header->freeBytes += 8; }

    TestNamespace ns{"inspect"};
    CHeapTest context;
};

TEST_F(Inspector, CountsItsMessagesInGoodEnglish) {
    CFixedRandom random(5);
    CStack* stacks[3] = {CStack::Create(), CStack::Create(), CStack::Create()};
    const int counts[3] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(stacks[i], nullptr);
        context.heap->header->slots[i] = context.heap->PtrToOffset(stacks[i]);
        for (int k = 0; k < counts[i]; ++k) stacks[i]->Push(CInfo::Create(7, random));
    }
    const auto [status, out] = RunCommand(kInspect);
    for (CStack* s : stacks) CHeapObject::Delete(s);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(", 1 message\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", 2 messages\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", 0 messages\n"), std::string::npos) << out;
}

TEST_F(Inspector, WatchExitsWithTheStatusOfWhatItSaw) {
    struct Case {
        const char* what;
        bool damaged, removed, check, json;
        int status;
    };
    const Case cases[]{
        {"a sound heap", false, false, true, true, 0},
        {"a damaged heap, not checked", true, false, false, true, 0},
        {"a damaged heap, checked", true, false, true, true, 1},
        {"a damaged heap, checked, as text", true, false, true, false, 1},
        {"no region", false, true, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.damaged) Damage();
        if (c.removed) context.Release();
        // A long period: the signal must end the wait between refreshes, not its end.
        std::vector<std::string> args{"--watch", "3600"};
        if (c.check) args.push_back("--check");
        if (c.json) args.push_back("--json");
        ChildProcess watch(kInspect, args);
        ASSERT_TRUE(watch.Started());
        const std::optional<std::string> first = watch.ReadLine();  // the first refresh has been made
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->find('\033'), std::string::npos) << "screen codes on a pipe: " << *first;
        if (c.json) {
            const nlohmann::json j = nlohmann::json::parse(*first, nullptr, false);
            EXPECT_EQ(j.contains("error"), c.removed) << *first;
        }
        EXPECT_EQ(watch.Kill(SIGTERM), c.status);
        if (c.damaged) context.heap->header->freeBytes -= 8;
        if (c.removed) {
            ASSERT_NE(context.Setup(2, false), nullptr) << context.failure;
        }
    }
}

// A library heap by name, in the namespace in force or in another one given by option:
// its named objects are listed; a heap that no process has is an error.
TEST(InspectorRegion, ShowsALibraryHeapsNamedObjects) {
    TestNamespace other("inspect-lib-other");
    TestNamespace ns("inspect-lib");
    vornish::options elsewhere;
    elsewhere.object_namespace = other.Name();
    auto here = vornish::shared_heap::open_or_create("lib", 1 << 16);
    auto there = vornish::shared_heap::open_or_create("lib", 1 << 16, elsewhere);
    ASSERT_NE(here.find_or_construct<int>("answer", 42), nullptr);
    ASSERT_NE(here.find_or_construct<double>("pi", 3.14), nullptr);
    ASSERT_NE(there.find_or_construct<long>("far", 1L), nullptr);
    const struct {
        std::string args;
        std::vector<std::string> names;
    } cases[] = {
        {"--region lib", {"answer", "pi"}},  // by name
        {"--region lib --namespace " + other.Name(), {"far"}},
    };
    for (const auto& c : cases) {
        const auto [status, out] = RunCommand(kInspect + " --json " + c.args);
        ASSERT_EQ(status, 0) << c.args << ": " << out;
        const auto j = nlohmann::json::parse(out);
        std::vector<std::string> names;
        for (const auto& o : j["objects"]) names.push_back(o["name"]);
        EXPECT_EQ(names, c.names) << c.args;
        EXPECT_TRUE(j["check"]["ok"]) << c.args;
        EXPECT_FALSE(j.contains("slots")) << c.args;
    }
    const auto [text, out] = RunCommand(kInspect + " --region lib");
    EXPECT_NE(out.find("answer at " + std::to_string(here.offset_of(here.find<int>("answer"))) + ", 4 bytes"),
              std::string::npos) << out;
    const auto [missing, error] = RunCommand(kInspect + " --region nothere 2>&1");
    EXPECT_EQ(missing, 1);
    EXPECT_NE(error.find("no process has heap nothere"), std::string::npos) << error;
}

// A 64 GiB fast heap with an object above 4 GiB: the inspector shows its whole size and
// the object's offset, and reads the region without making it resident (the object in
// /dev/shm keeps only the pages that the heap wrote).
TEST(InspectorRegion, ShowsALargeSparseHeapWithoutFillingIt) {
    TestNamespace ns("inspect-large");
    constexpr uint64_t kBytes = uint64_t{64} << 30;
    auto h = vornish::shared_heap::open_or_create("large", kBytes);
    void* big = h.allocate(size_t{5} << 30);
    ASSERT_NE(big, nullptr);
    const long* high = h.find_or_construct<long>("high", 7L);
    ASSERT_NE(high, nullptr);
    const auto [status, out] = RunCommand(kInspect + " --json --region large");
    ASSERT_EQ(status, 0) << out;
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["size"], kBytes);
    EXPECT_TRUE(j["check"]["ok"]) << out;
    ASSERT_EQ(j["objects"].size(), 1u) << out;
    EXPECT_EQ(j["objects"][0]["offset"], h.offset_of(high));
    EXPECT_GT(h.offset_of(big) + (uint64_t{5} << 30), uint64_t{4} << 30);
    struct stat st {};
    ASSERT_EQ(::stat(ns.File("R-large").c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{64} << 20) << "the inspection kept the region sparse";
    h.deallocate(big);
}

// A library heap whose directory an older build made (version 1, a list): the library
// refuses it, the inspector still lists its objects.
TEST(InspectorRegion, ListsTheObjectsOfAnOlderBuildsDirectory) {
    TestNamespace ns("inspect-older");
    vornish::options classic;  // the older build's format
    classic.format = vornish::format::classic;
    auto h = vornish::shared_heap::open_or_create("older", 1 << 16, classic);
    ASSERT_TRUE(PlantOlderDirectory(h, {{"first", 8}, {"second", 24}}));
    const auto [status, out] = RunCommand(kInspect + " --json --region older");
    ASSERT_EQ(status, 0) << out;
    const auto j = nlohmann::json::parse(out);
    std::vector<std::pair<std::string, uint64_t>> objects;
    for (const auto& o : j["objects"]) objects.emplace_back(o["name"], o["size"]);
    EXPECT_EQ(objects, (std::vector<std::pair<std::string, uint64_t>>{{"first", 8}, {"second", 24}}));
}

TEST(InspectorOptions, UsageErrorsNameTheProgramAndExitWithTwo) {
    TestNamespace ns("inspect-usage");  // should a bad period pass, it finds no region of another test
    for (const char* args : {"--watch nan", "--watch -nan", "--watch inf", "--watch 0", "--watch 0.05", "--watch 3601",
                             "--watch", "--bogus", "extra", "--region a/b", "--namespace .."}) {
        // Under timeout: a period that passes the check may spin instead of ending.
        const auto [status, out] = RunCommand("timeout 60 " + kInspect + " " + args + " 2>&1 >/dev/null");
        EXPECT_EQ(status, 2) << args;
        EXPECT_EQ(out.rfind("vornish-inspect: ", 0), 0u) << args << ": " << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << args << ": " << out;
    }
}

TEST(InspectorOptions, VersionAndHelpGoToTheStandardOutput) {
    const auto [versionStatus, version] = RunCommand(kInspect + " --version 2>&1");
    EXPECT_EQ(versionStatus, 0);
    EXPECT_EQ(version, "vornish-inspect " VORNISH_VERSION "\n");
    const auto [helpStatus, help] = RunCommand(kInspect + " --help 2>/dev/null");
    EXPECT_EQ(helpStatus, 0);
    EXPECT_EQ(help.rfind("Shows the shared heap region", 0), 0u) << help;
    EXPECT_NE(help.find("Usage: vornish-inspect "), std::string::npos) << help;
    ASSERT_GE(help.size(), 2u);
    EXPECT_NE(help.substr(help.size() - 2), "\n\n") << "the help ends in a blank line";
}

}  // namespace

}  // namespace vornish::core
