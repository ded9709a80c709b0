// Property: any sequence of allocations, releases and bad releases keeps the heap consistent.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/PrivateHeap.h"

namespace vornish::core {

namespace {

// Each step is (kind, argument): allocate, release a live block, or release a
// pointer that is not live (misaligned, interior, or a block released before).
RC_GTEST_PROP(HeapProperty, AnySequenceKeepsTheHeapConsistent, (const std::vector<std::pair<uint8_t, uint16_t>>& steps)) {
    PrivateHeap h(4);
    struct Live {
        unsigned char* p;
        uint32_t n;
    };
    std::vector<Live> live;
    for (const auto& [kind, arg] : steps) {
        switch (kind % 4) {
        case 0:
        case 1: {
            const uint32_t n = arg % 2048;  // 0 included: refused
            auto* p = static_cast<unsigned char*>(h.heap->Alloc(static_cast<int32_t>(n)));
            if (n == 0) RC_ASSERT(p == nullptr);
            if (!p) break;
            FillPattern(p, h.Offset(p), n);
            live.push_back({p, n});
            break;
        }
        case 2:
            if (live.empty()) break;
            {
                const size_t i = arg % live.size();
                RC_ASSERT(HasPattern(live[i].p, h.Offset(live[i].p), live[i].n));
                h.heap->Free(live[i].p);
                live[i] = live.back();
                live.pop_back();
            }
            break;
        default: {
            if (live.empty()) break;
            const Live& b = live[arg % live.size()];
            const uint32_t rejected = h.heap->rejectedFrees;
            h.heap->Free(b.p + 1 + arg % 7);  // misaligned
            if (b.n >= 8) h.heap->Free(b.p + 8 * (1 + arg % (b.n / 8)));  // interior
            RC_ASSERT(h.heap->rejectedFrees == rejected + (b.n >= 8 ? 2u : 1u));
            break;
        }
        }
        const CHeapReport report = h.heap->Check();
        RC_ASSERT(report.ok);
        RC_ASSERT(report.usedBlocks == live.size());
    }
    for (const Live& b : live) h.heap->Free(b.p);
    RC_ASSERT(h.Blocks() == (std::vector<BlockInfo>{{32, h.Size() - 64, true}}));
}

}  // namespace

}  // namespace vornish::core
