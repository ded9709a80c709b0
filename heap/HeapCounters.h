// The heap header's counters change with 32-bit wrap-around, so that the counters and
// sizes that a damaged region holds cannot make the arithmetic undefined.
#pragma once

#include <cstdint>

namespace vornish::core {

inline void Add(int32_t& counter, uint32_t change) { counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + change); }
inline void Subtract(int32_t& counter, uint32_t change) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) - change);
}

}  // namespace vornish::core
