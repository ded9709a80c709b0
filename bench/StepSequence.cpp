// CStepSequence: the rounds of slot indices and their digest.
#include "bench/StepSequence.h"

#include <fmt/format.h>

namespace vornish::core::bench {

// Seeds a private generator and sizes one index buffer, which NextRound refills on each call while
// folding every index into the digest. The returned span views that buffer, so its values last
// only until the next call.
CStepSequence::CStepSequence(uint32_t seed, uint32_t slots, int steps)
    : count(slots), mask((slots & (slots - 1)) == 0 ? slots - 1 : 0), indices(static_cast<size_t>(steps)) {
    initstate_r(seed, state, sizeof state, &generator);
}

std::span<const uint32_t> CStepSequence::NextRound() {
    for (uint32_t& i : indices) {
        int32_t value = 0;
        random_r(&generator, &value);
        // 8,192 slots use the mask 8191 and 1,000 slots the remainder. One slot has mask 0 as
        // well, which correctly gives index 0.
        i = mask || count == 1 ? static_cast<uint32_t>(value) & mask : static_cast<uint32_t>(value) % count;
        for (int shift = 0; shift < 32; shift += 8) {
            digest ^= (i >> shift) & 0xFFu;
            digest *= 1099511628211ull;
        }
    }
    return indices;
}

std::string CStepSequence::Digest() const { return fmt::format("{:016x}", digest); }

}  // namespace vornish::core::bench
