// vornish-inspect: shows the heap region of a running group, or of a library heap by
// name with its named objects, without writing into it.
//
// It opens the named region only when it exists (it never creates one), holds the
// heap's lock just long enough to copy the region into private memory, and reads the
// copy from then on. In --watch mode it opens the region afresh for every refresh, so
// it never keeps the region of an ended group alive.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <string>

#include "fast/FastHeap.h"
#include "inspect/RegionSnapshot.h"
#include "lib/Directory.h"
#include "lib/LibraryNames.h"
#include "sys/Lock.h"
#include "sys/Memory.h"
#include "sys/ObjectNames.h"
#include "sys/Process.h"

namespace vornish::core {

namespace {

// Whether pid runs the vornish program (a live member), by the group's own rule.
bool RunsVornish(uint32_t pid) { return sys::RunsProgram(pid, "vornish"); }

std::string SizeClassName(uint32_t limit) { return limit ? fmt::format("<= {}", limit) : std::string("larger"); }

// A heap lock that stays held for --lock-wait seconds has a stopped or hung holder.
int g_lockWait = 10;

struct Inspection {
    std::string regionPath;
    std::string objectNamespace;
    bool library = false;  // a library heap: its directory instead of the group's slots
    std::unique_ptr<CRegionSnapshot> snapshot;
    std::string failure;  // why there is no snapshot
};

// Test hook: with this variable set to a file name, an inspection creates that file
// between its opening of the lock and of the region and waits there until the file is
// removed, so that a test can make other processes end in that moment.
constexpr const char* kPauseVariable = "VORNISH_INSPECT_PAUSE";

void PauseBetweenOpens() {
    const char* file = std::getenv(kPauseVariable);
    if (!file || !*file) return;
    std::ofstream(file).put('\n');
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) {
        const timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
}

// What to inspect: the demonstration's region, or with --region a library heap's.
struct Target {
    std::string heapName;         // empty: the demonstration's
    std::string objectNamespace;  // empty: the one in force
    CHeapNames Names() const { return heapName.empty() ? CHeapNames{} : LibraryHeapNames(heapName); }
    std::string Namespace() const { return objectNamespace.empty() ? sys::ObjectNamespace() : objectNamespace; }
};

Inspection Inspect(const Target& target) {
    Inspection result;
    const CHeapNames names = target.Names();
    result.objectNamespace = target.Namespace();
    result.library = !target.heapName.empty();
    result.regionPath = "/dev/shm" + sys::ObjectPathIn(result.objectNamespace, names.region);
    const auto nothingThere = [&](const CSysError& error) {
        result.failure = fmt::format("no heap region {} ({} in namespace \"{}\"): {}", result.regionPath,
                                     target.heapName.empty() ? "no group runs" : "no process has heap " + target.heapName,
                                     result.objectNamespace, error.Text());
        return std::move(result);
    };
    // The lock before the region, as every user opens them, and the region given up
    // first: while any process holds the region it holds the lock's object too, so
    // the journal beside the lock can never be lost under a region in use.
    CProcessLock lock(names.lock.c_str(), result.objectNamespace, false, true);
    if (!lock.IsValid()) return nothingThere(lock.Error());
    PauseBetweenOpens();
    CSharedMemory region;
    region.hugePages = false;  // backing huge pages would fill the region, which is only read here
    if (!region.CreateIn(result.objectNamespace, 0, names.region.c_str(), true)) return nothingThere(region.Error());
    if (!lock.EnterWithin(std::chrono::seconds(g_lockWait))) {
        const std::string holder = CProcessLock::TimedOutHolding().Text();
        result.failure = holder.empty() ? fmt::format("the heap's lock was not had within {} s; no inspection", g_lockWait)
                                        : fmt::format("the heap's lock has been {} (stopped?); no inspection", holder);
        return result;
    }
    result.snapshot = CRegionSnapshot::Copy(region.base, region.bytes, region.mapping.handle);
    lock.Leave();
    if (!result.snapshot) result.failure = fmt::format("no private memory for a copy of {} bytes", region.bytes);
    return result;
}

struct NamedObject {
    std::string name;
    uint64_t offset, size;
    uint32_t align;
};

// The directory of a library heap (of this version or the older one), read from the
// copy with every offset checked, by name.
std::vector<NamedObject> NamedObjects(const CRegionSnapshot& s) {
    std::vector<NamedObject> found;
    CDirectory::Walk(s.Bytes(), s.Size(), s.Header().slots[CDirectory::kRootWord], [&](const CDirectoryEntryView& e) {
        found.push_back({std::string(e.name), e.objectOffset, e.size, e.align});
        return true;
    });
    std::sort(found.begin(), found.end(), [](const NamedObject& a, const NamedObject& b) { return a.name < b.name; });
    return found;
}

nlohmann::json ToJson(const Inspection& in, const CHeapReport& check, const std::string& status) {
    nlohmann::json j;
    j["region"] = in.regionPath;
    j["namespace"] = in.objectNamespace;
    CRegionSnapshot& s = *in.snapshot;
    const HeapHeader& h = s.Header();
    j["size"] = s.Size();
    j["header"] = {{"sizeRoot", h.sizeRoot}, {"addrRoot", h.addrRoot},       {"freeBytes", h.freeBytes},
                   {"usedBytes", h.usedBytes}, {"slots", std::vector<uint32_t>(h.slots, h.slots + 4)}};
    j["status"] = status;
    const BlockMap map = s.Blocks();
    nlohmann::json classes = nlohmann::json::array();
    for (const SizeClass& c : map.classes) {
        classes.push_back({{"limit", c.limit}, {"freeBlocks", c.freeBlocks}, {"freeBytes", c.freeBytes},
                           {"usedBlocks", c.usedBlocks}, {"usedBytes", c.usedBytes}});
    }
    j["blocks"] = {{"freeBlocks", map.freeBlocks},   {"usedBlocks", map.usedBlocks},
                   {"freeBytes", map.freeBytes},     {"usedBytes", map.usedBytes},
                   {"largestFree", map.largestFree}, {"fragmentation", map.fragmentation},
                   {"classes", classes},             {"fault", map.fault}};
    if (in.library) {
        nlohmann::json objects = nlohmann::json::array();
        for (const NamedObject& o : NamedObjects(s))
            objects.push_back({{"name", o.name}, {"offset", o.offset}, {"size", o.size}, {"align", o.align}});
        j["objects"] = objects;
    }
    nlohmann::json slots = nlohmann::json::array();
    for (int i = 0; i < 4 && !in.library; ++i) {
        const SlotSummary slot = s.Slot(i);
        nlohmann::json top = nlohmann::json::array();
        for (const auto& t : slot.top) top.push_back(Utf8(t));
        slots.push_back({{"slot", i},
                         {"offset", slot.offset},
                         {"stack", slot.hasStack},
                         {"processId", slot.processId},
                         {"alive", RunsVornish(slot.processId)},
                         {"count", slot.count},
                         {"top", top}});
    }
    if (!in.library) j["slots"] = slots;
    j["check"] = {{"ok", check.ok},       {"fault", check.fault},           {"faultOffset", check.faultOffset},
                  {"faults", check.faults}, {"freeBlocks", check.freeBlocks}, {"usedBlocks", check.usedBlocks}};
    return j;
}

void PrintText(const Inspection& in, const CHeapReport& check, const std::string& status) {
    CRegionSnapshot& s = *in.snapshot;
    const HeapHeader& h = s.Header();
    fmt::print("region  {} ({} bytes, namespace \"{}\")\n", in.regionPath, s.Size(), in.objectNamespace);
    fmt::print("header  sizeRoot={} addrRoot={} freeBytes={} usedBytes={} slots={},{},{},{}\n", h.sizeRoot, h.addrRoot,
               h.freeBytes, h.usedBytes, h.slots[0], h.slots[1], h.slots[2], h.slots[3]);
    fmt::print("status  {}\n", status);
    const BlockMap map = s.Blocks();
    fmt::print("blocks  {} free ({} bytes), {} used ({} bytes), largest free {}, fragmentation {:.1f}%\n",
               map.freeBlocks, map.freeBytes, map.usedBlocks, map.usedBytes, map.largestFree, map.fragmentation * 100);
    fmt::print("        {:>10} {:>7} {:>11} {:>7} {:>11}\n", "payload", "free", "free bytes", "used", "used bytes");
    for (const SizeClass& c : map.classes) {
        if (c.freeBlocks + c.usedBlocks == 0) continue;
        fmt::print("        {:>10} {:>7} {:>11} {:>7} {:>11}\n", SizeClassName(c.limit), c.freeBlocks, c.freeBytes,
                   c.usedBlocks, c.usedBytes);
    }
    if (!map.fault.empty()) fmt::print("        block walk: {}\n", map.fault);
    if (in.library) {
        const std::vector<NamedObject> objects = NamedObjects(s);
        fmt::print("objects {} named object{}\n", objects.size(), objects.size() == 1 ? "" : "s");
        for (const NamedObject& o : objects)
            fmt::print("          {} at {}, {} bytes, aligned {}\n", o.name, o.offset, o.size, o.align);
    }
    for (int i = 0; i < 4 && !in.library; ++i) {
        const SlotSummary slot = s.Slot(i);
        if (!slot.hasStack) {
            fmt::print("slot {}  offset {}: no stack\n", i, slot.offset);
            continue;
        }
        fmt::print("slot {}  stack at {}, process {} ({}), {} {}\n", i, slot.offset, slot.processId,
                   slot.processId == 0 ? "free" : RunsVornish(slot.processId) ? "alive" : "not running", slot.count,
                   slot.count == 1 ? "message" : "messages");
        for (const auto& t : slot.top) fmt::print("          {}\n", Utf8(t));
    }
    if (check.ok) {
        fmt::print("check   ok ({} free blocks, {} used blocks)\n", check.freeBlocks, check.usedBlocks);
    } else {
        fmt::print("check   FAILED: {} at offset {} ({} faults)\n", check.fault, check.faultOffset, check.faults);
    }
}

// A fast region's view, read from the copy without its lock: the slabs by class (how
// many, their blocks and how many are free), the large blocks and the free runs, the
// named objects and the check. Returns InspectOnce's status.
int InspectFast(const Inspection& in, bool json, bool check) {
    CRegionSnapshot& s = *in.snapshot;
    auto* bytes = const_cast<unsigned char*>(s.Bytes());
    if (const char* refusal = fast::CFastHeap::Refusal(bytes, s.Size())) {
        if (json) {
            std::puts(nlohmann::json{{"region", in.regionPath}, {"format", "fast"}, {"error", refusal}}.dump().c_str());
        } else {
            fmt::print("region  {} ({} bytes, namespace \"{}\")\nformat  fast, refused: {}\n", in.regionPath, s.Size(),
                       in.objectNamespace, refusal);
        }
        return 1;
    }
    fast::CFastHeap heap(bytes, s.Size());
    const fast::CFastReport report = heap.CheckUnlocked();
    struct CClassSum {
        uint64_t slabs = 0, blocks = 0, free = 0;
    };
    std::vector<CClassSum> classes(fast::kClassCount);
    uint64_t largeBlocks = 0, largeBytes = 0, runs = 0, runBytes = 0, largestRun = 0;
    heap.WalkUnlocked([&](const fast::CUnitView& v) {
        if (v.kind == fast::EUnitKind::smallHead) {
            CClassSum& c = classes[v.sizeClass];
            ++c.slabs;
            c.blocks += v.blockCount;
            c.free += v.freeBlocks;
        } else if (v.kind == fast::EUnitKind::largeHead) {
            ++largeBlocks;
            largeBytes += v.bytes;
        } else {
            ++runs;
            runBytes += v.bytes;
            largestRun = std::max(largestRun, v.bytes);
        }
    });
    std::vector<NamedObject> objects;
    if (in.library)
        CDirectory::Walk(s.Bytes(), s.Size(), heap.header->roots[CDirectory::kRootWord].load(), [&](const CDirectoryEntryView& e) {
            objects.push_back({std::string(e.name), e.objectOffset, e.size, e.align});
            return true;
        });
    std::sort(objects.begin(), objects.end(), [](const NamedObject& a, const NamedObject& b) { return a.name < b.name; });
    uint64_t users = 0;
    const auto* userTable = reinterpret_cast<const fast::CUserEntry*>(s.Bytes() + heap.header->usersOffset);
    for (uint32_t i = 0; i < fast::kUserCount; ++i) users += userTable[i].identity.load() != 0;
    if (json) {
        nlohmann::json j;
        j["region"] = in.regionPath;
        j["namespace"] = in.objectNamespace;
        j["format"] = "fast";
        j["size"] = s.Size();
        j["units"] = {{"unitBytes", fast::kUnitSize}, {"count", heap.header->unitCount}, {"first", heap.header->firstUnit},
                      {"highWater", heap.header->highWater.load()}};
        j["users"] = users;
        nlohmann::json slabs = nlohmann::json::array();
        for (uint32_t c = 0; c < fast::kClassCount; ++c)
            if (classes[c].slabs)
                slabs.push_back({{"blockSize", fast::ClassSizeOf(c)}, {"slabs", classes[c].slabs},
                                 {"blocks", classes[c].blocks}, {"freeBlocks", classes[c].free}});
        j["slabs"] = slabs;
        j["large"] = {{"blocks", largeBlocks}, {"bytes", largeBytes}};
        j["freeRuns"] = {{"runs", runs}, {"bytes", runBytes}, {"largest", largestRun}};
        nlohmann::json named = nlohmann::json::array();
        for (const NamedObject& o : objects)
            named.push_back({{"name", o.name}, {"offset", o.offset}, {"size", o.size}, {"align", o.align}});
        if (in.library) j["objects"] = named;
        j["check"] = {{"ok", report.ok}, {"fault", report.fault}, {"faultOffset", report.faultOffset}, {"faults", report.faults}};
        std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        fmt::print("region  {} ({} bytes, namespace \"{}\")\n", in.regionPath, s.Size(), in.objectNamespace);
        fmt::print("format  fast: {} units of 64 KiB, blocks from unit {}, high water {}, {} user{}\n", heap.header->unitCount,
                   heap.header->firstUnit, heap.header->highWater.load(), users, users == 1 ? "" : "s");
        fmt::print("slabs   {:>10} {:>6} {:>8} {:>8}\n", "block size", "slabs", "blocks", "free");
        for (uint32_t c = 0; c < fast::kClassCount; ++c)
            if (classes[c].slabs)
                fmt::print("        {:>10} {:>6} {:>8} {:>8}\n", fast::ClassSizeOf(c), classes[c].slabs, classes[c].blocks,
                           classes[c].free);
        fmt::print("large   {} block{} ({} bytes)\n", largeBlocks, largeBlocks == 1 ? "" : "s", largeBytes);
        fmt::print("free    {} run{} of units ({} bytes), largest {}\n", runs, runs == 1 ? "" : "s", runBytes, largestRun);
        if (in.library) {
            fmt::print("objects {} named object{}\n", objects.size(), objects.size() == 1 ? "" : "s");
            for (const NamedObject& o : objects)
                fmt::print("        {} at {}, {} bytes, aligned to {}\n", o.name, o.offset, o.size, o.align);
        }
        if (report.ok)
            fmt::print("check   ok\n");
        else
            fmt::print("check   FAILED: {} at offset {} ({} faults)\n", report.fault, report.faultOffset, report.faults);
    }
    std::fflush(stdout);
    return check && !report.ok ? 1 : 0;
}

// One inspection, printed. Returns the exit status: 1 without a region (or, with
// `check`, when the heap's check fails), else 0.
int InspectOnce(const Target& target, bool json, bool check) {
    const Inspection in = Inspect(target);
    if (!in.snapshot) {
        if (json) {
            std::puts(nlohmann::json{{"region", in.regionPath}, {"error", in.failure}}.dump().c_str());
        } else {
            fmt::print(stderr, "vornish-inspect: {}\n", in.failure);
        }
        std::fflush(stdout);
        return 1;
    }
    if (fast::CFastHeap::HasMagic(in.snapshot->Bytes(), in.snapshot->Size())) return InspectFast(in, json, check);
    const CHeapReport report = in.snapshot->Check();
    // The status line walks the trees; on a damaged heap only the check is trusted.
    const std::string status = report.ok ? Utf8(in.snapshot->StatusText()) : "(not computed: the heap is damaged)";
    if (json) {
        std::puts(ToJson(in, report, status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        PrintText(in, report, status);
    }
    std::fflush(stdout);
    return check && !report.ok ? 1 : 0;
}

enum class Wake { periodOver, interrupted, failed };

// Waits `period` or until one of `signals` (SIGINT, SIGTERM) comes. They are blocked
// and taken here, so one that comes during a refresh ends the next wait at once.
Wake Pause(std::chrono::nanoseconds period, const sigset_t& signals) {
    const auto end = std::chrono::steady_clock::now() + period;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wake::periodOver;
        const timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        if (sigtimedwait(&signals, nullptr, &wait) >= 0) return Wake::interrupted;
        if (errno == EAGAIN) return Wake::periodOver;
        if (errno != EINTR) return Wake::failed;  // never retried: a wait that fails must not become a busy loop
    }
}

// Refreshes every `seconds` until SIGINT or SIGTERM. Returns 1 when any refresh would
// have exited with 1 (no region, or with `check` a failed check), or the wait failed.
int Watch(const Target& target, double seconds, bool json, bool check) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;  // clear the screen only where there is one
    int status = 0;
    for (;;) {
        if (!json && terminal) fmt::print("\033[H\033[2J");
        status = std::max(status, InspectOnce(target, json, check));
        switch (Pause(period, signals)) {
            case Wake::periodOver:
                continue;
            case Wake::interrupted:
                return status;
            case Wake::failed:
                fmt::print(stderr, "vornish-inspect: cannot wait between refreshes: {}\n", std::strerror(errno));
                return 1;
        }
    }
}

// Whether `text` is a number of seconds that --watch accepts.
std::string CheckPeriod(const std::string& text) {
    double v = 0;
    if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0.1 || v > 3600)
        return "Value " + text + " is not a number of seconds from 0.1 to 3600";
    return {};
}

}  // namespace

int RunInspectTool(int argc, char** argv) {
    CLI::App app{"Shows the shared heap region of a running vornish group, or of a library heap (--region), without writing into it.", "vornish-inspect"};
    bool json = false;
    bool check = false;
    double watch = 0;
    app.add_flag("--json", json, "print one JSON object (one per refresh with --watch)");
    app.add_option("--watch", watch, "refresh every SECONDS (0.1 to 3600) until interrupted")
        ->option_text("SECONDS")
        ->check(CLI::Validator(CheckPeriod, ""));
    app.add_flag("--check", check, "exit with status 1 when the heap's check fails");
    app.add_option("--lock-wait", g_lockWait, "give up after SECONDS waiting for the heap's lock")
        ->option_text("SECONDS")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    Target target;
    app.add_option("--region", target.heapName, "inspect the library heap NAME (vornish::shared_heap) and its named objects")
        ->option_text("NAME")
        ->check(CLI::Validator(
            [](const std::string& v) {
                return v.size() <= 62 && sys::IsValidObjectName(v) ? std::string() : "not a heap name (1 to 62 of A-Z a-z 0-9 _ -)";
            },
            ""));
    app.add_option("--namespace", target.objectNamespace, "the object namespace (default: VORNISH_NAMESPACE, then \"default\")")
        ->option_text("NS")
        ->check(CLI::Validator(
            [](const std::string& v) { return sys::IsValidObjectName(v) ? std::string() : "not a namespace (1 to 64 of A-Z a-z 0-9 _ -)"; },
            ""));
    app.set_version_flag("--version", std::string("vornish-inspect ") + VORNISH_VERSION, "Print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::string help = app.help();
        help.erase(help.find_last_not_of('\n') + 1);  // CLI11 ends its help in blank lines
        std::puts(help.c_str());
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::puts(e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        fmt::print(stderr, "vornish-inspect: {}\n", e.what());
        return 2;  // a usage error, as command-line tools do
    }
    return watch > 0 ? Watch(target, watch, json, check) : InspectOnce(target, json, check);
}

}  // namespace vornish::core

int main(int argc, char** argv) { return vornish::core::RunInspectTool(argc, argv); }
