// The slot indices of a run, drawn once per round so that every allocator runs the same steps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bench {

// Seeds the C library's rand() with `seed` and draws each round's `steps` indices
// as rand() & (slots - 1), the dialog's draw for a table of 8,192 slots. The same
// seed gives the same rounds in every process of this program.
class CStepSequence {
public:
    CStepSequence(uint32_t seed, uint32_t slots, int steps);

    std::span<const uint32_t> NextRound();
    // FNV-1a of every index drawn so far, in hex: equal digests, equal steps.
    std::string Digest() const;

private:
    uint32_t mask;
    std::vector<uint32_t> indices;
    uint64_t digest = 14695981039346656037ull;
};

}  // namespace bench
