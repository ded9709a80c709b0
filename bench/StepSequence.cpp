// CStepSequence: the rounds of slot indices and their digest.
#include "bench/StepSequence.h"

#include <fmt/format.h>


namespace bench {

CStepSequence::CStepSequence(uint32_t seed, uint32_t slots, int steps) : mask(slots - 1), indices(static_cast<size_t>(steps)) {
    initstate_r(seed, state, sizeof state, &generator);
}

std::span<const uint32_t> CStepSequence::NextRound() {
    for (uint32_t& i : indices) {
        int32_t value = 0;
        random_r(&generator, &value);
        i = static_cast<uint32_t>(value) & mask;
        for (int shift = 0; shift < 32; shift += 8) {
            digest ^= (i >> shift) & 0xFFu;
            digest *= 1099511628211ull;
        }
    }
    return indices;
}

std::string CStepSequence::Digest() const { return fmt::format("{:016x}", digest); }

}  // namespace bench
