// What a benchmark run measured: one row per allocator, mode and table size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"

namespace vornish::core::bench {

struct CPassTime;

// The figures of one row that others are compared with: medians over the rounds.
struct CPhaseFigures {
    double wholeMs = 0;            // a whole pass
    double stepsMs = 0;            // its steps (or a trace's operations)
    double releaseNsPerBlock = 0;  // its final release, per block released
};

// The phases a ratio can compare.
enum class CPhase { whole, steps, release };

struct CBenchRow {
    std::string allocator;         // "glibc malloc", "vornish", "boost rbtree_best_fit", "jemalloc", ...
    std::string mode;              // "t", "tc", "tm", or "-"
    uint32_t slots = 0;            // of the table, or the most blocks a trace holds at once
    std::string trace;             // the trace's name; empty for the random steps
    bool cached = false;           // the heap ran with a cache of released blocks in front
    std::string format;            // the heap's region format ("classic", "fast"); empty for other allocators
    uint64_t steps = 0;            // steps, or the trace's operations, per pass
    std::vector<uint64_t> passNs;  // one per round: steps and release together
    std::vector<uint64_t> stepsNs;         // one per round, when the phases were timed apart
    std::vector<uint64_t> releaseNs;       // one per round
    std::vector<uint64_t> releasedBlocks;  // one per round: blocks the final release released
    // glibc malloc measured beside this row in the same process and rounds, for a
    // row that ran in a process of its own (the other mallocs).
    std::optional<CPhaseFigures> reference;
    uint64_t failed = 0;           // allocations that returned null, all rounds
    std::string sequence;          // digest of the slot indices the passes ran
    std::string error;             // why the allocator could not run; then passNs is empty

    // A pass with failed allocations did less work than the others, so its
    // times compare with nothing: such a row gets no ratio.
    bool Comparable() const { return error.empty() && failed == 0; }
    void AddPass(const CPassTime& time);
    double MinMs() const;
    double MedianMs() const;
    double NsPerStep() const;  // of the median pass
    bool HasPhases() const { return !stepsNs.empty() && stepsNs.size() == releaseNs.size(); }
    CPhaseFigures Figures() const;  // phases 0 when they were not timed apart
};

struct CContentionRow {
    std::string allocator;
    std::string mode;        // "tm": processes on one shared region; "threads": threads of one process
    std::string format;      // of the library's heap; empty for the others
    std::string releases;    // "local": each worker releases its own blocks; "remote": the next worker does
    int procs = 0;           // workers, processes or threads
    uint32_t slots = 0;      // of each worker's table
    uint64_t steps = 0;      // steps of all workers together
    uint64_t elapsedNs = 0;  // from the first worker's start to the last one's end
    uint64_t failed = 0;
    std::string error;

    bool Comparable() const { return error.empty() && failed == 0; }  // as CBenchRow's
    double StepsPerSecond() const { return elapsedNs ? static_cast<double>(steps) * 1e9 / static_cast<double>(elapsedNs) : 0; }
    // The row of one worker that this one compares with.
    bool SameKind(const CContentionRow& other) const {
        return allocator == other.allocator && mode == other.mode && format == other.format && releases == other.releases;
    }
};

// What a replayed trace holds, for the reader of the results.
struct CTraceInfo {
    std::string name;
    uint64_t ops = 0;
    uint32_t slots = 0;
    uint32_t medianSize = 0;
    uint64_t peakBytes = 0;
    uint64_t liveAtEnd = 0;
    uint64_t unmatched = 0;
    uint64_t reissued = 0;
};

struct CBenchResults {
    CBenchOptions options;
    std::vector<CTraceInfo> traces;
    std::vector<CBenchRow> rows;
    std::vector<CContentionRow> contention;
    std::vector<std::string> problems;  // an allocator not back to its empty state, a sequence that differs

    // `phase` of `row` over that of glibc malloc on the same workload (table size
    // or trace), measured in the same process: its reference when it has one; 0
    // when unknown or when either row is not comparable.
    double RatioToMalloc(const CBenchRow& row, CPhase phase = CPhase::whole) const;
    // steps per second of `row` over N times that of one worker of the same kind
    // (N the row's workers): 1 when N workers each go as fast as one alone; 0 as above.
    double RatioToOneProcess(const CContentionRow& row) const;
    // A problem for every row with failed allocations, so that the run ends with status 1.
    void NoteFailedAllocations();
};

inline constexpr const char* kMallocName = "glibc malloc";

}  // namespace vornish::core::bench
