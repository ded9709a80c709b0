// CProgress: "[#####.....]  50%  what" redrawn in place on a terminal.
#include "bench/Progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vornish::core::bench {

namespace {
// Keeps a single line on stderr up to date by returning to its start, erasing it and printing it
// again. Advance adds up the work, capped at the total, and Draw prints only when the permille or
// the text has changed.
constexpr int kBarWidth = 30;
}

// A total of 0 becomes 1, because Draw divides by it.
CProgress::CProgress(uint64_t t, bool wanted) : total(std::max<uint64_t>(t, 1)), enabled(wanted && ::isatty(2)) {}

CProgress::~CProgress() {
    if (enabled && lastPermille >= 0) std::fputs("\r\033[K", stderr);
}

void CProgress::Advance(uint64_t units, const std::string& what) {
    done = std::min(total, done + units);
    if (enabled) Draw(what);
}

void CProgress::Draw(const std::string& what) {
    const int permille = static_cast<int>(done * 1000 / total);
    if (permille == lastPermille && what == lastWhat) return;
    lastPermille = permille;
    lastWhat = what;
    // Rounds down: permille 555 fills 16 of the 30 cells and prints as 55%.
    const int filled = permille * kBarWidth / 1000;
    fmt::print(stderr, "\r\033[K[{}{}] {:3}%  {}", std::string(static_cast<size_t>(filled), '#'),
               std::string(static_cast<size_t>(kBarWidth - filled), '.'), permille / 10, what);
    std::fflush(stderr);
}

}  // namespace vornish::core::bench
