// Parsing of the benchmark tool's options with CLI11.
#include "bench/BenchOptions.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include "bench/StepPass.h"
#include "setup/ProgramHeapContext.h"
#include "sys/Platform.h"

namespace vornish::core::bench {

namespace {

// Reads the command line into CBenchOptions and works out how large a heap region a table needs.
// CLI11 writes straight into the fields of the options, so these are reset first and keep their
// initial values where an option is not given. Checks on a single value sit on the option itself;
// those that need several fields follow the parse. RegionPages serves both the size check here and
// the run that later creates the region.
constexpr uint32_t kMaxSlots = 1u << 18;  // 32 times the sizes 1..8192: about 1.1 GB of blocks
constexpr int kMaxProcs = 64;

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero
// would pass that test too, so it is excluded first.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Bytes that a full table takes in the heap: every payload rounded as the heap
// rounds it, plus its block header.
uint64_t FullTableBytes(uint32_t slots) {
    // Adding 8 before the low three bits are cleared rounds up to a multiple of 8 that is strictly
    // larger than the size: 7 becomes 8, but 8 becomes 16.
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < slots; ++i) bytes += ((static_cast<uint64_t>(bench::SlotSize(i)) + 8) & ~7ull) + kHeaderSize;
    return bytes;
}

}  // namespace

int32_t RegionPages(uint32_t slots) {
    const uint64_t page = sys::PageSize();
    // A fifth more than the live blocks leaves room for the holes that random sizes make.
    const uint64_t bytes = FullTableBytes(slots) * 6 / 5;
    // Rounds up to whole pages, so with 4096-byte pages 4097 bytes take 2. Small tables are raised
    // to the dialog's region.
    const uint64_t pages = std::max<uint64_t>((bytes + page - 1) / page, CHeapTest::kBenchmarkPages);
    // A region of exactly 2^31 bytes is refused as well; with 4096-byte pages the largest accepted
    // is 524287 pages.
    if (pages * page >= (1ull << 31)) return 0;
    return static_cast<int32_t>(pages);
}

int ParseBenchOptions(int argc, const char* const* argv, CBenchOptions& options, std::string& message) {
    options = CBenchOptions{};
    options.seed = static_cast<uint32_t>(::getpid());
    CLI::App app{"Times the heap against malloc and its peers on random release-and-allocate steps, "
                 "or on the allocation traces of real programs.",
                 "vornish-bench"};
    app.add_option("--mode", options.modes, "heap modes: t (no lock), tc (thread lock), tm (process lock, shared region)")
        ->check(CLI::IsMember({"t", "tc", "tm"}))
        ->delimiter(',')
        ->default_str("t,tc,tm");
    std::string format = "both";
    app.add_option("--format", format, "region formats of the library's heaps: classic, fast or both")
        ->check(CLI::IsMember({"classic", "fast", "both"}))
        ->capture_default_str();
    app.add_option("--rounds", options.rounds, "timed passes per allocator")->check(CLI::Range(1, 1000000))->capture_default_str();
    app.add_option("--steps", options.steps, "release-and-allocate steps per pass")->check(CLI::Range(1, 10000000))->capture_default_str();
    app.add_option("--slots", options.slots, "slots of the table, a power of two")
        ->check(CLI::Validator(
            [](std::string& s) {
                uint32_t v = 0;
                if (!CLI::detail::lexical_cast(s, v) || !IsPowerOfTwo(v) || v > kMaxSlots)
                    return "Value " + s + " is not a power of two from 1 to " + std::to_string(kMaxSlots);
                return std::string{};
            },
            "POWER OF TWO"))
        ->capture_default_str();
    app.add_option("--seed", options.seed, "seed of the step sequence, the same for every allocator (default: the pid)");
    app.add_flag("--peers", options.peers, "also time Boost.Interprocess, jemalloc, mimalloc and tcmalloc");
    app.add_flag("--scaling", options.scaling, "run with 1024, 8192 and 65536 slots instead of --slots");
    app.add_option("--procs", options.procs,
                   "contention: 1, 2, 4 .. N processes on one shared heap (and glibc's and mimalloc's threads), "
                   "each with a table of its own, releasing their own blocks and each other's")
        ->check(CLI::Range(1, kMaxProcs));
    app.add_option("--trace", options.traces, "replay this mtrace log (repeatable) instead of the random steps")
        ->check(CLI::ExistingFile);
    app.add_option("--pattern", options.patterns, "replay a synthetic trace (repeatable) instead of the random steps: "
                   "larson (20,000 slots, 8-1,000 B, 2,000,000 replacements)")
        ->check(CLI::IsMember({"larson"}));
    app.add_option("--pages", options.pages, "heap region pages (default: sized from the slots or the trace)")->check(CLI::Range(1, 1 << 19));
    app.add_option("--json", options.json, "also write the results to this file as JSON (- for the standard output)");
    app.add_flag("--quiet", options.quiet, "no progress bar");
    app.add_option("--lock-wait", options.lockWait, "give up after SECONDS waiting for a held process lock")
        ->option_text("SECONDS")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.set_version_flag("--version", std::string("vornish-bench ") + VORNISH_VERSION, "Print the version and exit");
    app.add_option("--malloc-peer", options.mallocPeer)->group("");  // set by the tool for its own runs under LD_PRELOAD
    app.add_flag("--contention-threads", options.contentionThreads)->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        message = app.help();
        message.erase(message.find_last_not_of('\n') + 1);  // CLI11 ends its help in blank lines
        return 0;
    } catch (const CLI::CallForVersion& e) {
        message = e.what();
        return 0;
    } catch (const CLI::ParseError& e) {
        message = std::string("vornish-bench: ") + e.what();
        return 2;
    }
    options.formats = format == "both" ? std::vector<std::string>{"classic", "fast"} : std::vector<std::string>{format};
    std::vector<std::string> unique;
    for (const std::string& m : options.modes)
        if (std::find(unique.begin(), unique.end(), m) == unique.end()) unique.push_back(m);
    options.modes = unique;

    const uint32_t largest = std::max(options.scaling ? kScalingSlots.back() : options.slots, options.slots);
    if (options.pages == 0 && RegionPages(largest) == 0) {
        message = "vornish-bench: --slots " + std::to_string(largest) + " needs a heap region over 2 GiB";
        return 2;
    }
    return -1;
}

}  // namespace vornish::core::bench
