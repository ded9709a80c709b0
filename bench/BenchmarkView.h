// What the benchmark's run needs from whoever shows it: progress between rounds.
#pragma once

namespace vornish::core {

class CBenchmarkView {
public:
    virtual ~CBenchmarkView() = default;
    virtual void ShowProgress() = 0;          // at the start of each round
    virtual void ProcessPendingEvents() = 0;  // after each round, outside the timed passes
};

}  // namespace vornish::core
