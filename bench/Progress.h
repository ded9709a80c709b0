// A progress bar on stderr, drawn only when stderr is a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace vornish::core::bench {

class CProgress {
public:
    // `total` units of work; nothing is drawn unless `wanted` and stderr is a terminal.
    CProgress(uint64_t total, bool wanted);
    ~CProgress();  // clears the bar
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    void Advance(uint64_t units, const std::string& what);

private:
    void Draw(const std::string& what);

    uint64_t total;
    uint64_t done = 0;
    bool enabled;
    int lastPermille = -1;
    std::string lastWhat;
};

}  // namespace vornish::core::bench
