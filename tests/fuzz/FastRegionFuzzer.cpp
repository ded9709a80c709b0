// Damaged fast regions: a region made by a recipe of allocations and releases, then
// damaged by the input's writes into its header, tables, map, links and slab headers.
// The opener and the check refuse it or repair it; a region that they accept serves
// allocations, releases, figures and a walk. Nothing may crash, hang, or touch a byte
// outside the region (a buffer of exactly its size, for AddressSanitizer).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fast/FastHeap.h"
#include "tests/fuzz/FuzzRegion.h"

using namespace vornish::core;
using namespace vornish::core::fast;

namespace {

uint32_t Step(uint32_t& state) { return state = state * 1103515245u + 12345u; }

// A few small and large blocks of every kind of slab, some released again.
void MakeRecipe(unsigned char* base, uint64_t size, uint32_t state) {
    CFastHeap heap(base, size);
    std::vector<void*> blocks;
    for (int i = 0; i < 400; ++i) {
        const uint32_t r = Step(state) >> 8;
        void* p = heap.Alloc(r % 16 == 0 ? 1 + r % 150000 : 1 + r % 3000);
        if (p) blocks.push_back(p);
        if (!blocks.empty() && r % 3 == 0) {
            const size_t k = (Step(state) >> 8) % blocks.size();
            heap.Free(blocks[k]);
            blocks[k] = blocks.back();
            blocks.pop_back();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    CFuzzBytes in(data, length);
    const uint32_t seed = in.Next16();
    const uint64_t size = kMinRegionSize + (in.Next() % 64) * kUnitSize;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
    unsigned char* base = buffer.get();
    if (!CFastHeap::Format(base, size)) return 0;
    MakeRecipe(base, size, seed);

    const auto* h = reinterpret_cast<const CFastHeader*>(base);
    const uint64_t mapBytes = h->unitCount * 8, firstUnit = h->firstUnit, units = h->unitCount;
    const uint64_t mapOffset = h->mapOffset, linksOffset = h->linksOffset;
    while (!in.Empty()) {
        const uint8_t what = in.Next();
        uint64_t at = 0;
        switch (what % 5) {
        case 0: at = in.Next16() % sizeof(CFastHeader); break;
        case 1: at = mapOffset + in.Next16() % mapBytes; break;
        case 2: at = linksOffset + in.Next16() % mapBytes; break;
        case 3:  // a slab's header and bitmaps, of any colour
            at = ((firstUnit + in.Next() % (units - firstUnit)) << kUnitShift) + in.Next16() % (kLastBitmapsAt + 16 * 64);
            break;
        default: at = kHeaderSize + in.Next16() % (mapOffset - kHeaderSize); break;  // users and threads
        }
        const uint8_t width = (what >> 4) % 3 == 0 ? 8 : 1;
        for (uint8_t k = 0; k < width && at + k < size; ++k) base[at + k] = in.Next();
    }

    if (CFastHeap::Refusal(base, size)) return 0;
    CFastHeap heap(base, size);
    if (!heap.Recover()) return 0;  // refused as damaged beyond repair
    const CFastReport report = heap.Check();
    if (!report.ok) __builtin_trap();  // the opener accepted a heap its check refuses

    std::vector<unsigned char*> taken;
    uint32_t state = seed + 1;
    for (int i = 0; i < 64; ++i) {
        const uint32_t r = Step(state) >> 8;
        auto* p = static_cast<unsigned char*>(heap.Alloc(r % 8 == 0 ? 1 + r % 200000 : 1 + r % 2000));
        if (p) {
            const uint64_t usable = heap.UsableSize(p);
            if (p < base || p + (usable ? usable : 1) > base + size) __builtin_trap();
            std::memset(p, 0xA5, usable < 64 ? usable : 64);
            taken.push_back(p);
        }
        if (r % 5 == 0) heap.Free(base + (Step(state) % size));  // anything at all
    }
    for (unsigned char* p : taken) heap.Free(p);
    (void)heap.Figures();
    heap.Walk([](const CUnitView&) {});
    (void)heap.Check();
    return 0;
}
