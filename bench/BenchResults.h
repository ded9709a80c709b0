// What a benchmark run measured: one row per allocator, mode and table size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"

namespace bench {

struct CBenchRow {
    std::string allocator;         // "glibc malloc", "vornish", "boost rbtree_best_fit", "jemalloc", ...
    std::string mode;              // "t", "tc", "tm", or "-"
    uint32_t slots = 0;
    std::vector<uint64_t> passNs;  // one per round
    uint64_t failed = 0;           // allocations that returned null, all rounds
    std::string sequence;          // digest of the slot indices the passes ran
    std::string error;             // why the allocator could not run; then passNs is empty

    // A pass with failed allocations did less work than the others, so its
    // times compare with nothing: such a row gets no ratio.
    bool Comparable() const { return error.empty() && failed == 0; }
    double MinMs() const;
    double MedianMs() const;
    double NsPerStep(int steps) const;  // of the median pass
};

struct CContentionRow {
    std::string allocator;
    std::string mode;
    int procs = 0;
    uint32_t slots = 0;
    uint64_t steps = 0;      // steps of all processes together
    uint64_t elapsedNs = 0;  // from the first process's start to the last one's end
    uint64_t failed = 0;
    std::string error;

    bool Comparable() const { return error.empty() && failed == 0; }  // as CBenchRow's
    double StepsPerSecond() const { return elapsedNs ? static_cast<double>(steps) * 1e9 / static_cast<double>(elapsedNs) : 0; }
};

struct CBenchResults {
    CBenchOptions options;
    std::vector<CBenchRow> rows;
    std::vector<CContentionRow> contention;
    std::vector<std::string> problems;  // an allocator not back to its empty state, a sequence that differs

    // ns per step of `row` over that of glibc malloc at the same table size; 0 when
    // unknown or when either row is not comparable.
    double RatioToMalloc(const CBenchRow& row) const;
    // steps per second of `row` over that of one process of the same allocator; 0 as above.
    double RatioToOneProcess(const CContentionRow& row) const;
    // A problem for every row with failed allocations, so that the run ends with status 1.
    void NoteFailedAllocations();
};

inline constexpr const char* kMallocName = "glibc malloc";

}  // namespace bench
