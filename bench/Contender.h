// One allocator under test with a table of its own, timed pass by pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/StepPass.h"
#include "bench/Trace.h"
#include "bench/TraceReplay.h"

namespace vornish::core::bench {

class CContender;

// Test hook: sees the slot index of every step of every contender.
using StepRecorder = std::function<void(const CContender&, uint32_t index)>;

// The two phases of a pass: the steps (or a trace's operations), then the
// release of every block still held.
struct CPassTime {
    uint64_t stepsNs = 0;
    uint64_t releaseNs = 0;
    uint64_t releasedBlocks = 0;
};

class CContender {
public:
    CContender(std::string allocatorName, std::string modeName) : allocator(std::move(allocatorName)), mode(std::move(modeName)) {}
    virtual ~CContender() = default;

    // One pass over `indices`, then the release of every block. Failed
    // allocations are added to `failed`.
    virtual CPassTime Pass(std::span<const uint32_t> indices, const StepRecorder* recorder) = 0;
    // The operations of `trace`, then the release of the blocks it left live.
    virtual CPassTime Replay(const CTrace& trace) = 0;

    // Empty when the allocator is back to the state it had before the first pass,
    // otherwise what differs.
    std::function<std::string()> checkEmpty;

    const std::string allocator;
    const std::string mode;  // "t", "tc", "tm", or "-" for an allocator without modes
    bool cached = false;     // a front end keeps released small blocks for reuse
    std::string format;      // the heap's region format, "classic" or "fast"; empty for other allocators
    uint64_t failed = 0;
    int32_t bytesInUse = 0;
};

// A contender over an allocator value; `resources` keeps alive what the
// allocator works in (a region, a segment) and is released last. `slice` says
// which sizes its table of `slots` entries holds.
template <class Allocator>
class TContender final : public CContender {
public:
    TContender(std::string allocatorName, std::string modeName, uint32_t slots, Allocator a,
               std::shared_ptr<void> keep = nullptr, CSlotSlice tableSlice = {})
        : CContender(std::move(allocatorName), std::move(modeName)),
          resources(std::move(keep)),
          allocator(a),
          table(slots),
          slice(tableSlice) {}

    CPassTime Pass(std::span<const uint32_t> indices, const StepRecorder* recorder) override {
        size_t k = 0;
        auto next = [&] { return indices[k++]; };
        auto onFailure = [this](int32_t) { ++failed; };
        const int steps = static_cast<int>(indices.size());
        CPassTime time;
        const auto t0 = Clock::now();
        if (recorder) {
            RunSteps(table, steps, next, allocator, bytesInUse, onFailure, [&](uint32_t i) { (*recorder)(*this, i); }, slice);
        } else {
            RunSteps(table, steps, next, allocator, bytesInUse, onFailure, NoStepHook{}, slice);
        }
        const auto t1 = Clock::now();
        time.releasedBlocks = ReleaseTable(table, allocator, bytesInUse, slice);
        const auto t2 = Clock::now();
        time.stepsNs = Ns(t1 - t0);
        time.releaseNs = Ns(t2 - t1);
        return time;
    }

    CPassTime Replay(const CTrace& trace) override {
        if (table.size() < trace.slots) table.resize(trace.slots);
        CPassTime time;
        const auto t0 = Clock::now();
        ReplayOps(trace.ops, table, allocator, failed);
        const auto t1 = Clock::now();
        time.releasedBlocks = ReleaseBlocks(table, allocator);
        const auto t2 = Clock::now();
        time.stepsNs = Ns(t1 - t0);
        time.releaseNs = Ns(t2 - t1);
        return time;
    }

private:
    using Clock = std::chrono::steady_clock;
    static uint64_t Ns(Clock::duration d) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

    std::shared_ptr<void> resources;
    Allocator allocator;
    std::vector<unsigned char*> table;
    CSlotSlice slice;
};

}  // namespace vornish::core::bench
