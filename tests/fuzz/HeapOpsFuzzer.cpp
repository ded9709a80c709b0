// Operation streams on a small private heap: the input's bytes decode to
// allocations, valid and invalid releases and status lines. After every step the
// heap must pass CHeap::Check, and every live payload keeps its pattern (verified
// before its release, every 16 steps and at the end).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "heap/Heap.h"
#include "tests/fuzz/FuzzRegion.h"

namespace vornish::core {

namespace {

struct Live {
    unsigned char* p;
    int32_t n;  // bytes asked for; n + 1 carry the pattern
};

uint8_t PatternByte(uint32_t offset, int32_t i) {
    return static_cast<uint8_t>((offset >> 3) * 131u + static_cast<uint32_t>(i) * 7u + 1u);
}

class CRun {
public:
    explicit CRun(uint32_t bytes) : region(bytes), heap(&region, nullptr, true, nullptr) {}

    void Step(CFuzzBytes& in) {
        switch (in.Next() % 8) {
        case 0:
        case 1: Allocate(in); break;
        case 2: ReleaseLive(in); break;
        case 3: ReleaseStale(in); break;
        case 4: ReleaseInterior(in); break;
        case 5: ReleaseMisaligned(in); break;
        case 6: ReleaseOutside(in); break;
        default: Status(); break;
        }
        Verify();
    }

    void ReleaseAll() {
        for (const Live& l : live) VerifyPattern(l);
        while (!live.empty()) Release(live.size() - 1);
        Verify();
        if (heap.Check().usedBlocks != 0) FuzzFault("blocks still in use after every release");
    }

private:
    uint32_t Offset(const void* p) const { return static_cast<uint32_t>(region.Contains(p, 0)); }

    void Allocate(CFuzzBytes& in) {
        const uint32_t raw = in.Next16();
        // Mostly small requests, some up to the whole region, a few zero or negative.
        const int32_t n = raw & 0x8000 ? static_cast<int32_t>(raw % region.size) : static_cast<int32_t>(raw % 72) - 4;
        const int32_t before = heap.header->freeBytes;
        auto* p = static_cast<unsigned char*>(heap.Alloc(n));
        if (n <= 0 && (p || heap.header->freeBytes != before)) FuzzFault("allocation of n <= 0 changed the heap");
        if (!p) return;
        const int64_t at = region.Contains(p, static_cast<uint64_t>(n) + 1);
        if (at < 64 || at % 8 != 0) FuzzFault("allocation outside the region or misaligned");
        const int32_t rounded = (n + 8) & ~7;
        if (p[rounded - 1] != 0) FuzzFault("last byte of the rounded size is not 0");
        for (int32_t i = 0; i <= n; ++i) p[i] = PatternByte(static_cast<uint32_t>(at), i);
        live.push_back({p, n});
    }

    void Release(size_t i) {
        const Live block = live[i];
        live[i] = live.back();
        live.pop_back();
        VerifyPattern(block);
        Expect(block.p, 0);
        stale.push_back(block.p);
        if (stale.size() > 16) stale.erase(stale.begin());
    }

    void ReleaseLive(CFuzzBytes& in) {
        if (!live.empty()) Release(in.Next() % live.size());
    }

    // A pointer released before and not handed out again since: a double release.
    // Skipped when it now lies inside a live block: its old header may survive there
    // in bytes that the new owner has not written, and such a header (right
    // selfOffset, zero links, ending on a block boundary) is the one invalid release
    // that the heap's O(1) validation cannot tell from a live one.
    void ReleaseStale(CFuzzBytes& in) {
        if (stale.empty()) return;
        unsigned char* p = stale[in.Next() % stale.size()];
        if (std::any_of(live.begin(), live.end(), [p](const Live& l) { return l.p == p || Inside(l, p); })) return;
        Expect(p, 1);
    }

    // Whether p lies past l's header and before its block's end.
    static bool Inside(const Live& l, const unsigned char* p) {
        const CConstBlockView b(reinterpret_cast<const uint32_t*>(l.p - kHeaderSize));
        return p > l.p - kHeaderSize && p < l.p + b.Size();
    }

    // An aligned pointer inside a live payload.
    void ReleaseInterior(CFuzzBytes& in) {
        if (live.empty()) return;
        const Live& l = live[in.Next() % live.size()];
        const int32_t step = 8 * (1 + in.Next() % 64);
        if (step <= l.n) Expect(l.p + step, 1);
    }

    // A live payload pointer moved by 1 to 7 bytes, or a pointer into the region's header.
    void ReleaseMisaligned(CFuzzBytes& in) {
        const uint8_t pick = in.Next();
        if (pick & 0x80 || live.empty()) {
            Expect(region.base + pick % 64, 1);
            return;
        }
        const Live& l = live[pick % live.size()];
        Expect(l.p + 1 + in.Next() % 7, 1);
    }

    // Null and pointers outside the region change nothing at all.
    void ReleaseOutside(CFuzzBytes& in) {
        unsigned char local = 0;
        const uintptr_t start = reinterpret_cast<uintptr_t>(region.base);
        const uintptr_t choices[] = {0, start - 1, start - 32, start + region.size, start + region.size + 32,
                                     reinterpret_cast<uintptr_t>(&local)};
        const std::vector<unsigned char> before(region.base, region.base + region.size);
        heap.Free(reinterpret_cast<void*>(choices[in.Next() % std::size(choices)]));
        if (!std::equal(before.begin(), before.end(), region.base)) FuzzFault("release outside the region wrote to it");
    }

    void Status() {
        char16_t text[64];
        heap.GetStatusText(text);
        std::string line;
        for (const char16_t* c = text; *c; ++c) line += static_cast<char>(*c);
        unsigned t = 0, l = 0, p = 0;
        int f = 0;
        if (line.size() > 55 || std::sscanf(line.c_str(), "T=%u,F=%d,L=%u,P=%u", &t, &f, &l, &p) != 4)
            FuzzFault("malformed status line", line.c_str());
        const uint32_t freeBlocks = heap.Check().freeBlocks;
        if (t != region.size - 64 || f != heap.header->freeBytes || l != freeBlocks || p != freeBlocks)
            FuzzFault("status line disagrees with the heap", line.c_str());
    }

    // Releases p; an invalid release (rejected = 1) must be counted and change no counter.
    void Expect(unsigned char* p, uint32_t rejected) {
        const uint32_t count = heap.rejectedFrees;
        const int32_t freeBytes = heap.header->freeBytes;
        heap.Free(p);
        if (heap.rejectedFrees != count + rejected) FuzzFault(rejected ? "invalid release not rejected" : "valid release rejected");
        if (rejected && heap.header->freeBytes != freeBytes) FuzzFault("rejected release changed freeBytes");
    }

    void Verify() {
        const CHeapReport report = heap.Check();
        if (!report.ok) FuzzFault("check failed:", report.fault.c_str());
        if (report.usedBlocks != live.size()) FuzzFault("check counts another number of blocks in use");
        if (heap.header->freeBytes + heap.header->usedBytes != static_cast<int32_t>(region.size - 64))
            FuzzFault("freeBytes + usedBytes differs from the region size - 64");
        if (++steps % 16 == 0)
            for (const Live& l : live) VerifyPattern(l);
    }

    void VerifyPattern(const Live& l) const {
        const uint32_t at = Offset(l.p);
        for (int32_t i = 0; i <= l.n; ++i)
            if (l.p[i] != PatternByte(at, i)) FuzzFault("a live payload lost its pattern");
    }

    CFuzzRegion region;
    CHeap heap;
    std::vector<Live> live;
    std::vector<unsigned char*> stale;  // released pointers, most recent last
    uint32_t steps = 0;
};

}  // namespace

int FuzzHeapOps(const uint8_t* data, size_t size) {
    CFuzzBytes in(data, size);
    // Regions of 512 bytes to 16 KiB, so that both exhaustion and deep trees are reached.
    CRun run(512u * (1u + in.Next() % 32u));
    for (int steps = 0; !in.Empty() && steps < 1024; ++steps) run.Step(in);
    run.ReleaseAll();
    return 0;
}

}  // namespace vornish::core

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vornish::core::FuzzHeapOps(data, size); }
