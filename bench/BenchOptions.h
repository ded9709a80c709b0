// Options of the command-line benchmark and their parsing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornish::core::bench {

struct CBenchOptions {
    std::vector<std::string> modes{"t", "tc", "tm"};  // heap modes to time, in this order
    std::vector<std::string> formats{"classic", "fast"};  // region formats of the library's heaps, in this order
    int rounds = 32;
    int steps = 50000;
    uint32_t slots = 8192;  // a power of two
    uint32_t seed = 0;      // the pid unless given
    bool peers = false;     // Boost.Interprocess, jemalloc, mimalloc, tcmalloc beside the heap
    bool scaling = false;   // tables of 1,024, 8,192 and 65,536 slots instead of --slots
    int procs = 0;          // contention of 1, 2, 4 .. procs processes sharing one table; 0 = none
    std::vector<std::string> traces;  // mtrace logs to replay instead of the random steps
    std::vector<std::string> patterns;  // synthetic traces ("larson") to replay instead of the random steps
    int32_t pages = 0;      // region pages; 0 = sized from the slots (and processes)
    std::string json;       // write the results here as JSON
    bool quiet = false;     // no progress bar
    int lockWait = 30;      // seconds to wait for a held process lock before giving up
    std::string mallocPeer; // internal: run only the malloc pass, under this malloc's name
    bool contentionThreads = false;  // internal, with mallocPeer: only that malloc's threads of --procs
    std::string program{"/proc/self/exe"};  // not an option: the tool that runs under the malloc peers
};

// Slot counts of --scaling.
inline const std::vector<uint32_t> kScalingSlots{1024, 8192, 65536};

// Parses the command line into `options`. Returns -1 when the run should go on;
// otherwise the exit status (0 after --help, 2 for bad input) with the text to
// print in `message` (the usage, or one line that says what is wrong).
int ParseBenchOptions(int argc, const char* const* argv, CBenchOptions& options, std::string& message);

// Heap region pages for a table of `slots` slots full of blocks, with room for
// fragmentation; at least the dialog's benchmark region. 0 when the region would
// not fit the heap's 32-bit signed byte counters.
int32_t RegionPages(uint32_t slots);

}  // namespace vornish::core::bench
