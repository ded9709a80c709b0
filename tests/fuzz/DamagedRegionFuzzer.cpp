// Damaged regions: the input is a region image with arbitrary header and block
// bytes. Attaching to it, checking it, the status line, the inspector's report,
// a few allocations and releases, and a rebuild of the indexes must neither
// crash, hang nor touch a byte outside the region.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "heap/Heap.h"
#include "inspect/RegionSnapshot.h"
#include "tests/fuzz/FuzzRegion.h"

namespace vornish::core {

int FuzzDamagedRegion(const uint8_t* data, size_t size) {
    CFuzzBytes in(data, size);
    const uint8_t seed = in.Next();
    size_t length = 0;
    const uint8_t* image = in.Rest(length);
    // The region is the image rounded up to 8 bytes (128 bytes to 16 KiB); a short
    // image leaves zeros behind it.
    const uint32_t bytes = std::clamp<uint32_t>(static_cast<uint32_t>((std::min<size_t>(length, 1u << 14) + 7) & ~size_t{7}), 128u, 1u << 14);
    CFuzzRegion region(bytes);
    std::memset(region.base, 0, bytes);
    std::memcpy(region.base, image, std::min<size_t>(length, bytes));

    CHeap heap(&region, nullptr, false, nullptr);
    (void)heap.Check();
    char16_t text[64];
    heap.GetStatusText(text);
    if (const auto snapshot = CRegionSnapshot::Copy(region.base, bytes)) {
        (void)snapshot->Blocks();
        for (int i = 0; i < 4; ++i) (void)snapshot->Slot(i);
        (void)snapshot->StatusText();
    }

    // A few allocations and releases; whatever they hand out must lie in the region.
    std::vector<unsigned char*> taken;
    uint32_t state = seed * 2654435761u + 1;
    for (int i = 0; i < 16; ++i) {
        state = state * 1103515245u + 12345u;
        const int32_t n = static_cast<int32_t>(1 + (state >> 16) % 256);
        auto* p = static_cast<unsigned char*>(heap.Alloc(n));
        if (p) {
            if (region.Contains(p, static_cast<uint64_t>(n) + 1) < 0) FuzzFault("allocation reaches outside the region");
            std::memset(p, 0xA5, static_cast<size_t>(n) + 1);
            taken.push_back(p);
        }
        if (!taken.empty() && (state >> 8) % 3 == 0) {
            heap.Free(taken[(state >> 4) % taken.size()]);
            taken.erase(taken.begin() + static_cast<std::ptrdiff_t>((state >> 4) % taken.size()));
        }
    }
    for (unsigned char* p : taken) heap.Free(p);
    (void)heap.Check();
    heap.GetStatusText(text);
    // The rebuild that follows an interrupted operation, on whatever the region holds:
    // either it refuses the region or the heap it leaves passes the check.
    if (heap.Recover() && !heap.Check().ok) FuzzFault("a rebuilt heap fails its check");
    if (void* p = heap.Alloc(static_cast<int32_t>(1 + seed))) {
        if (region.Contains(p, 2u + seed) < 0) FuzzFault("allocation after a rebuild reaches outside the region");
        heap.Free(p);
    }
    return 0;
}

}  // namespace vornish::core

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vornish::core::FuzzDamagedRegion(data, size); }
