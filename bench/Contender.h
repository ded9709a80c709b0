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

namespace bench {

class CContender;

// Test hook: sees the slot index of every step of every contender.
using StepRecorder = std::function<void(const CContender&, uint32_t index)>;

class CContender {
public:
    CContender(std::string allocatorName, std::string modeName) : allocator(std::move(allocatorName)), mode(std::move(modeName)) {}
    virtual ~CContender() = default;

    // One pass over `indices`, then the release of every block; returns the
    // elapsed nanoseconds of both. Failed allocations are added to `failed`.
    virtual uint64_t Pass(std::span<const uint32_t> indices, const StepRecorder* recorder) = 0;

    // Empty when the allocator is back to the state it had before the first pass,
    // otherwise what differs.
    std::function<std::string()> checkEmpty;

    const std::string allocator;
    const std::string mode;  // "t", "tc", "tm", or "-" for an allocator without modes
    uint64_t failed = 0;
    int32_t bytesInUse = 0;
};

// A contender over an allocator value; `resources` keeps alive what the
// allocator works in (a region, a segment) and is released last.
template <class Allocator>
class TContender final : public CContender {
public:
    TContender(std::string allocatorName, std::string modeName, uint32_t slots, Allocator a,
               std::shared_ptr<void> keep = nullptr)
        : CContender(std::move(allocatorName), std::move(modeName)), resources(std::move(keep)), allocator(a), table(slots) {}

    uint64_t Pass(std::span<const uint32_t> indices, const StepRecorder* recorder) override {
        size_t k = 0;
        auto next = [&] { return indices[k++]; };
        auto onFailure = [this](int32_t) { ++failed; };
        const int steps = static_cast<int>(indices.size());
        const auto t0 = std::chrono::steady_clock::now();
        if (recorder) {
            RunSteps(table, steps, next, allocator, bytesInUse, onFailure, [&](uint32_t i) { (*recorder)(*this, i); });
        } else {
            RunSteps(table, steps, next, allocator, bytesInUse, onFailure);
        }
        ReleaseTable(table, allocator, bytesInUse);
        const auto t1 = std::chrono::steady_clock::now();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }

private:
    std::shared_ptr<void> resources;
    Allocator allocator;
    std::vector<unsigned char*> table;
};

}  // namespace bench
