// What the sys tests and their helper program share about a set-up heap context.
#pragma once

#include <cstdint>
#include <string>

#include "setup/ProgramHeapContext.h"

namespace vornish::core {

// Deletes what the set-up made, as the program's teardown does (the last user of a
// named object removes it), and clears the record.
inline void Teardown(CHeapTest& context) {
    context.Release();
    context = CHeapTest{};
    g_pHeap = nullptr;
}

// The eight 32-bit words at p as "w0,w1,...,w7": a header or a block header.
inline std::string Words(const void* p) {
    std::string s;
    const auto* w = static_cast<const uint32_t*>(p);
    for (int i = 0; i < 8; ++i) s += (i ? "," : "") + std::to_string(w[i]);
    return s;
}

}  // namespace vornish::core
