// The group with real processes: vornish started offscreen in a namespace of its own,
// watched through vornish-inspect --json.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/NextProcessId.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Polls `condition` every quarter second (each poll starts a process) until it holds or
// the generous deadline passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(250ms);
    }
    return true;
}

// The group's region as vornish-inspect --json shows it; nullopt when the tool failed.
std::optional<json> Inspect() {
    const auto [status, out] = RunCommand(std::string(VORNISH_INSPECT) + " --json");
    if (status != 0) return std::nullopt;
    json j = json::parse(out, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

uint32_t SlotPid(const json& j, int i) { return j["slots"][i]["processId"].get<uint32_t>(); }
int SlotCount(const json& j, int i) { return j["slots"][i]["count"].get<int>(); }

// The live vornish processes of a namespace, found through their environment.
std::set<pid_t> GroupProcesses(const std::string& ns) {
    std::set<pid_t> found;
    const std::string mark = std::string("VORNISH_NAMESPACE=") + ns;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Copies run /proc/self/exe, so the executable's name tells, not the command name.
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.filename() != "vornish") continue;
        std::ifstream environ(entry.path() / "environ");
        std::string variable;
        while (std::getline(environ, variable, '\0')) {
            if (variable == mark) found.insert(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

// One test's group: its own namespace, offscreen windows, and every process of it
// killed at the end, whatever happened.
class GroupProcessTest : public testing::Test {
protected:
    GroupProcessTest() { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }
    ~GroupProcessTest() override {
        for (int round = 0; round < 100 && !GroupProcesses(ns.Name()).empty(); ++round) {
            for (pid_t p : GroupProcesses(ns.Name())) ::kill(p, SIGKILL);
            std::this_thread::sleep_for(50ms);
        }
    }

    std::unique_ptr<ChildProcess> Start() { return std::make_unique<ChildProcess>(VORNISH_PROGRAM, std::vector<std::string>{}); }

    // Waits until four members hold the slots and no other process of the group is left.
    json Settled() {
        json j;
        const bool settled = Eventually([&] {
            const auto got = Inspect();
            if (!got) return false;
            j = *got;
            std::set<pid_t> members;
            for (int i = 0; i < 4; ++i) {
                if (!j["slots"][i]["stack"].get<bool>() || SlotPid(j, i) == 0) return false;
                members.insert(static_cast<pid_t>(SlotPid(j, i)));
            }
            return members.size() == 4 && GroupProcesses(ns.Name()) == members;
        });
        EXPECT_TRUE(settled) << j.dump();
        return j;
    }

    bool SlotBecomes(int i, const std::function<bool(const json&)>& test) {
        return Eventually([&] {
            const auto j = Inspect();
            return j && test((*j)["slots"][i]);
        });
    }

    // The region now: the next inspection that succeeds (a failed one fails the test).
    json Current() {
        std::optional<json> j;
        EXPECT_TRUE(Eventually([&] { return (j = Inspect()).has_value(); })) << "vornish-inspect kept failing";
        return j.value_or(json::object());
    }

    // SIGTERM to a member and wait until its teardown has given its slot back.
    void Terminate(int slot, uint32_t pid) {
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
        EXPECT_TRUE(SlotBecomes(slot, [](const json& s) { return s["processId"] == 0; })) << "slot " << slot;
    }

    // A new instance takes slot 0 and becomes instance 0 over the stacks at `offsets`,
    // the group fills and stays sound; then members leave first, instance 0 last.
    void TakeOverAndEnd(const uint32_t (&offsets)[4]) {
        auto next = Start();
        ASSERT_TRUE(SlotBecomes(0, [&](const json& s) { return s["processId"] == next->Pid(); }));
        const json j = Settled();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(j["slots"][i]["offset"].get<uint32_t>(), offsets[i]) << i;
        EXPECT_EQ(RunCommand(std::string(VORNISH_INSPECT) + " --check >/dev/null").first, 0);

        for (int i = 1; i < 4; ++i) Terminate(i, SlotPid(j, i));
        ASSERT_EQ(::kill(next->Pid(), SIGTERM), 0);
        EXPECT_EQ(next->Wait(), 0);
        ExpectNoNamedObjects();
    }

    void ExpectNoNamedObjects() {
        for (const char* name : {"heap_test_shm", "heap_test_lock", "heal_l_0", "heal_l_1", "heal_l_2", "heal_l_3"}) {
            EXPECT_TRUE(Eventually([&] { return !ns.Exists(name); })) << name;
        }
    }

    TestNamespace ns{"group"};
};

TEST_F(GroupProcessTest, FillsExchangesHealsAndEndsCleanly) {
    auto first = Start();
    ASSERT_TRUE(first->Started());
    json j = Settled();
    ASSERT_EQ(SlotPid(j, 0), static_cast<uint32_t>(first->Pid()));

    // Messages flow: the stacks change, and the heap stays sound while they do.
    const json before = j;
    EXPECT_TRUE(Eventually([&] {
        const auto now = Inspect();
        if (!now) return false;
        for (int i = 0; i < 4; ++i) {
            if (SlotCount(*now, i) != SlotCount(before, i) || (*now)["status"] != before["status"]) return true;
        }
        return false;
    }));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(RunCommand(std::string(VORNISH_INSPECT) + " --check >/dev/null").first, 0);

    // A member killed outright: instance 0 frees its slot, and a new instance takes
    // that slot with the same stack.
    const uint32_t stack1 = j["slots"][1]["offset"].get<uint32_t>();
    ASSERT_EQ(::kill(static_cast<pid_t>(SlotPid(j, 1)), SIGKILL), 0);
    ASSERT_TRUE(SlotBecomes(1, [](const json& s) { return s["processId"] == 0; }));
    auto late = Start();
    ASSERT_TRUE(SlotBecomes(1, [&](const json& s) { return s["processId"] == late->Pid(); }));
    j = Current();
    EXPECT_EQ(j["slots"][1]["offset"].get<uint32_t>(), stack1);

    // Members leave first, instance 0 last; every teardown runs.
    for (int i = 1; i < 4; ++i) Terminate(i, SlotPid(j, i));
    ASSERT_EQ(::kill(first->Pid(), SIGTERM), 0);
    EXPECT_EQ(first->Wait(), 0);
    EXPECT_EQ(late->Wait(), 0);
    EXPECT_TRUE(Eventually([&] { return GroupProcesses(ns.Name()).empty(); }));
    ExpectNoNamedObjects();
}

TEST_F(GroupProcessTest, InstanceZeroCancelledFirstLeavesTheOthersTheirStacks) {
    auto first = Start();
    ASSERT_TRUE(first->Started());
    json j = Settled();
    uint32_t offsets[4];
    for (int i = 0; i < 4; ++i) offsets[i] = j["slots"][i]["offset"].get<uint32_t>();

    ASSERT_EQ(::kill(first->Pid(), SIGTERM), 0);
    EXPECT_EQ(first->Wait(), 0);
    j = Current();
    EXPECT_EQ(SlotPid(j, 0), 0u);
    EXPECT_EQ(RunCommand(std::string(VORNISH_INSPECT) + " --check >/dev/null").first, 0);

    // The next instance becomes instance 0 over the same stacks; the members go on.
    TakeOverAndEnd(offsets);
}

TEST_F(GroupProcessTest, AGroupWhoseInstanceZeroWasKilledHeals) {
    auto first = Start();
    ASSERT_TRUE(first->Started());
    json j = Settled();
    uint32_t offsets[4];
    for (int i = 0; i < 4; ++i) offsets[i] = j["slots"][i]["offset"].get<uint32_t>();

    // Members behind a live one that are killed lose their slots all the same.
    for (int i : {2, 3}) ASSERT_EQ(::kill(static_cast<pid_t>(SlotPid(j, i)), SIGKILL), 0);
    for (int i : {2, 3}) EXPECT_TRUE(SlotBecomes(i, [](const json& s) { return s["processId"] == 0; })) << "slot " << i;

    // Instance 0 killed outright: its slot keeps its pid, and the next instance takes
    // it, keeps every stack and starts the copies that fill the group again.
    ASSERT_EQ(::kill(first->Pid(), SIGKILL), 0);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);
    TakeOverAndEnd(offsets);
}

// Instance 0 and the member of slot 1 killed outright, and instance 0's process id given
// to the next instance: that instance finds its own id in slot 0, which the process table
// shows alive, and still takes the slot as instance 0; its copy takes slot 1.
TEST_F(GroupProcessTest, ANewcomerWithTheKilledInstanceZerosIdTakesItsSlot) {
    if (!NextProcessIdSettable())
        GTEST_SKIP() << "/proc/sys/kernel/ns_last_pid is not writable here (needs root): a dead member's id cannot be given to a new process";
    auto first = Start();
    ASSERT_TRUE(first->Started());
    const json j = Settled();
    const pid_t killed = first->Pid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);
    ASSERT_EQ(::kill(static_cast<pid_t>(SlotPid(j, 1)), SIGKILL), 0);
    ASSERT_TRUE(SlotBecomes(1, [](const json& s) { return s["alive"] == false; }));

    ASSERT_TRUE(SetNextProcessId(killed));
    auto next = Start();
    ASSERT_TRUE(next->Started());
    if (next->Pid() != killed) GTEST_SKIP() << "another process of the machine took the freed id first";
    const json healed = Settled();  // four members: not the newcomer in slot 1 beside its own dead id in slot 0
    EXPECT_EQ(SlotPid(healed, 0), static_cast<uint32_t>(killed));
}

TEST_F(GroupProcessTest, InspectorWithoutARegionSaysSoAndFails) {
    const auto [status, out] = RunCommand(std::string(VORNISH_INSPECT) + " 2>&1");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("no heap region"), std::string::npos) << out;
    EXPECT_FALSE(ns.Exists("heap_test_shm"));
    EXPECT_EQ(RunCommand(std::string(VORNISH_INSPECT) + " --watch -1 2>/dev/null").first, 2);
}

}  // namespace

}  // namespace vornish::core
