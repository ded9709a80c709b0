// The slot indices of a run, drawn once per round so that every allocator runs the same steps.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vornish::core::bench {

// Draws each round's `steps` indices as rand() & (slots - 1), the dialog's draw
// for a table of 8,192 slots (rand() % slots when slots is not a power of two), from a generator of its own that gives exactly the
// C library's rand() sequence after srand(seed); the process's rand() is not
// touched. The same seed gives the same rounds in every process of this program.
class CStepSequence {
public:
    CStepSequence(uint32_t seed, uint32_t slots, int steps);

    std::span<const uint32_t> NextRound();
    // FNV-1a of every index drawn so far, in hex: equal digests, equal steps.
    std::string Digest() const;

private:
    alignas(int32_t) char state[128];  // the size of the C library's default rand() state
    random_data generator{};
    uint32_t count;
    uint32_t mask;  // count - 1 for a power of two, else 0
    std::vector<uint32_t> indices;
    uint64_t digest = 14695981039346656037ull;
};

}  // namespace vornish::core::bench
