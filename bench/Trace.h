// An allocation trace of a real program, parsed once into a compact array of
// operations on slots, so that replaying it touches no map and no text.
//
// The text is glibc's mtrace log: "+ ADDR SIZE" an allocation (malloc, calloc,
// memalign), "- ADDR" a release, "< OLD" followed by "> NEW SIZE" a realloc that
// kept or moved the block, "! ADDR SIZE" a realloc that failed; each line may
// begin with "@ CALLER " and the log with "= Start". Addresses become slots: a
// slot holds at most one live block, and a released slot is given to the next
// allocation, so the table is as large as the most blocks ever live at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vornish::core::bench {

enum class CTraceOpKind : uint8_t { alloc, release, realloc };

// alloc: a block of `size` bytes into the empty `slot`; release: the slot's block
// (the slot is then empty); realloc: a new block of `size` bytes, the smaller of
// the two sizes copied into it from the slot's block, then the old block released.
struct CTraceOp {
    CTraceOpKind kind;
    uint32_t slot;
    uint32_t size;  // at least 1: malloc(0) hands out a block, the heap refuses 0
    // realloc: the size of the slot's block as the log has it. The replay's own
    // block is smaller when an earlier realloc of the slot failed there.
    uint32_t held;
};

struct CTrace {
    std::string name;  // the file's base name, or the pattern's name
    std::vector<CTraceOp> ops;
    uint32_t slots = 0;          // the most blocks live at once
    uint64_t peakBytes = 0;      // the most payload bytes live at once
    uint64_t liveAtEnd = 0;      // blocks still live when the trace ends (released after the steps)
    uint64_t unmatched = 0;      // releases of addresses the trace never handed out, skipped
    uint64_t reissued = 0;       // addresses handed out while still live (their release is not in the log)

    // The median size of the blocks the trace allocates (reallocs included); 0 for none.
    uint32_t MedianSize() const;

    // FNV-1a of the operations, in hex: equal digests, equal replays.
    std::string Digest() const;

    // Heap region pages that hold the peak with room for fragmentation; 0 when
    // that is over the heap's 2 GiB.
    int32_t RegionPages() const;
};

// The longest line that the parser reads; a longer one is refused without being
// read in full.
inline constexpr size_t kMaxTraceLine = 64 * 1024;

// Parses the log in `in`. On a malformed line returns false with
// "NAME:LINE: what is wrong" in `error`, quoting at most an excerpt of the line.
bool ParseTrace(std::istream& in, const std::string& name, CTrace& trace, std::string& error);
// Reads and parses the file at `path`; the trace's name is the file's base name.
bool LoadTrace(const std::string& path, CTrace& trace, std::string& error);

// A larson-like pattern: `slots` blocks of random sizes from `minSize` to
// `maxSize` bytes, then `replacements` times a random slot's block released and
// a new one of a random size allocated in its place. The same seed gives the
// same trace.
CTrace MakeLarsonTrace(uint32_t seed, uint32_t slots = 20000, uint32_t minSize = 8, uint32_t maxSize = 1000,
                       uint32_t replacements = 2000000);

}  // namespace vornish::core::bench
