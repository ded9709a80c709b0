// CFastHeap: the deep check, the figures, the inspector's walk, and the rebuild of the
// index after a dead holder of the heap lock.
#include <string>

#include "fast/FastHeap.h"
#include "fast/FastThread.h"

namespace vornish::core::fast {
namespace {

inline uint32_t BinOf(uint64_t length) {
    const uint32_t b = 63 - static_cast<uint32_t>(__builtin_clzll(length));
    return b < kBinCount ? b : kBinCount - 1;
}

std::string Unit(uint64_t u) { return "unit " + std::to_string(u); }

// Whether a slab's header says what its map entry and class say.
bool HeaderMatches(const CSlabHeader* s, uint64_t u, uint32_t c) {
    const CSlabShape& shape = kShapes[c];
    return s->unit == u && s->sizeClass == c && s->blockSize == shape.blockSize && s->blockCount == shape.blockCount &&
           s->firstBlock == shape.firstBlock && s->bitmapWords == shape.bitmapWords && s->spanUnits == shape.spanUnits;
}

// The bits of the last bitmap word that name no block.
inline uint64_t SpareBits(uint32_t c) {
    const uint32_t used = kShapes[c].blockCount % 64;
    return used ? ~((uint64_t{1} << used) - 1) : 0;
}

}  // namespace

// The index from the map's heads alone (see FastRegion.h): entries that no head covers
// are free and joined into runs; slab tails and large blocks' insides are made what a
// consistent map holds; a slab whose owner names no record is unowned and listed; a
// slab whose header was overwritten is written again with every block allocated, so
// that nothing that may be live is handed out. Under the heap lock.
void CFastHeap::Rebuild() {
    for (uint32_t r = 0; r < kThreadCount; ++r) {
        const uint64_t state = records[r].state.load(std::memory_order_relaxed);
        const uint32_t user = static_cast<uint32_t>(state) - 1;
        if (state != 0 && (user >= kUserCount || users[user].identity.load(std::memory_order_relaxed) == 0))
            records[r].state.store(0, std::memory_order_relaxed);
    }
    for (uint32_t& h : header->classHead) h = 0;
    for (uint32_t& h : header->binHead) h = 0;
    uint64_t hw = header->highWater.load(std::memory_order_relaxed);
    if (hw < firstUnit || hw > unitCount) hw = unitCount;
    header->highWater.store(hw, std::memory_order_relaxed);
    uint64_t runStart = 0;
    auto flush = [&](uint64_t end) {
        if (!runStart) return;
        const uint64_t length = end - runStart;
        map[runStart].store(CUnitEntry::Make(EUnitKind::freeHead, static_cast<uint32_t>(length)), std::memory_order_relaxed);
        if (length > 1)
            map[end - 1].store(CUnitEntry::Make(EUnitKind::freeTail, static_cast<uint32_t>(length - 1)),
                               std::memory_order_relaxed);
        ListPush(header->binHead[BinOf(length)], runStart);
        runStart = 0;
    };
    for (uint64_t u = firstUnit; u < hw;) {
        const CUnitEntry e{map[u].load(std::memory_order_relaxed)};
        const uint32_t c = e.SizeClass();
        if (e.Kind() == EUnitKind::smallHead && c < kClassCount && e.Length() == kShapes[c].spanUnits &&
            u + e.Length() <= unitCount) {
            flush(u);
            const CSlabShape& shape = kShapes[c];
            CSlabHeader* s = Slab(u);
            std::atomic<uint64_t>* free = FreeBitsOf(s, u);
            std::atomic<uint64_t>* remote = RemoteBitsOf(s, u, c);
            if (!HeaderMatches(s, u, c)) FormatSlab(s, c, u, 0, ESlabBlocks::allAllocated);
            free[shape.bitmapWords - 1].fetch_and(~SpareBits(c), std::memory_order_relaxed);
            remote[shape.bitmapWords - 1].fetch_and(~SpareBits(c), std::memory_order_relaxed);
            for (uint32_t k = 1; k < shape.spanUnits; ++k)
                map[u + k].store(CUnitEntry::Make(EUnitKind::smallTail, k), std::memory_order_relaxed);
            const uint32_t owner = s->owner.load(std::memory_order_relaxed);
            if (owner == 0 || owner > kThreadCount || records[owner - 1].state.load(std::memory_order_relaxed) == 0) {
                s->owner.store(0, std::memory_order_relaxed);
                ListPush(header->classHead[c], u);
            }
            u += shape.spanUnits;
            continue;
        }
        if (e.Kind() == EUnitKind::largeHead && e.Length() != 0 && u + e.Length() <= unitCount) {
            flush(u);
            for (uint64_t k = 1; k < e.Length(); ++k)
                if (map[u + k].load(std::memory_order_relaxed) != 0) map[u + k].store(0, std::memory_order_relaxed);
            u += e.Length();
            continue;
        }
        if (!runStart) runStart = u;
        if (e.word != 0) map[u].store(0, std::memory_order_relaxed);
        ++u;
    }
    if (hw < unitCount) {
        if (!runStart) runStart = hw;
        if (runStart != hw) map[hw].store(0, std::memory_order_relaxed);
    }
    flush(unitCount);
}

CFastReport CFastHeap::Check() {
    LockHeap();
    CFastReport report = CheckUnlocked();
    UnlockHeap();
    return report;
}

CFastReport CFastHeap::CheckUnlocked() {
    CFastReport report;
    auto fault = [&report](uint64_t offset, std::string text) {
        if (report.ok) {
            report.ok = false;
            report.faultOffset = offset;
            report.fault = std::move(text);
        }
        ++report.faults;
    };
    if (const char* refusal = Refusal(base, size)) {
        fault(0, refusal);
        return report;
    }
    const uint64_t hw = header->highWater.load(std::memory_order_relaxed);
    uint64_t unowned = 0, runs = 0;
    bool lastFree = false;
    uint64_t u = firstUnit;
    while (u < unitCount) {
        const uint64_t at = u << kUnitShift;
        const CUnitEntry e{map[u].load(std::memory_order_relaxed)};
        const uint64_t length = e.Length();
        if ((e.Kind() != EUnitKind::freeHead && e.Kind() != EUnitKind::smallHead && e.Kind() != EUnitKind::largeHead) ||
            length == 0 || u + length > unitCount) {
            fault(at, Unit(u) + ": no head of a slab, large block or free run where one should start");
            break;
        }
        if (e.Kind() != EUnitKind::freeHead && u + length > hw) fault(at, Unit(u) + ": in use above the high-water mark");
        if (e.Kind() == EUnitKind::freeHead) {
            if (lastFree) fault(at, Unit(u) + ": a free run beside another one, not joined");
            if (length > 1 && map[u + length - 1].load(std::memory_order_relaxed) !=
                                  CUnitEntry::Make(EUnitKind::freeTail, static_cast<uint32_t>(length - 1)))
                fault(at, Unit(u) + ": a free run whose last unit does not lead back to its head");
            ++runs;
            lastFree = true;
            u += length;
            continue;
        }
        lastFree = false;
        if (e.Kind() == EUnitKind::largeHead) {
            u += length;
            continue;
        }
        const uint32_t c = e.SizeClass();
        if (c >= kClassCount || length != kShapes[c].spanUnits) {
            fault(at, Unit(u) + ": a slab of no size class");
            u += length;
            continue;
        }
        CSlabHeader* s = Slab(u);
        if (!HeaderMatches(s, u, c)) fault(at, Unit(u) + ": a slab header that does not match its map entry");
        for (uint32_t k = 1; k < length; ++k)
            if (map[u + k].load(std::memory_order_relaxed) != CUnitEntry::Make(EUnitKind::smallTail, k))
                fault((u + k) << kUnitShift, Unit(u + k) + ": a slab's further unit that does not lead back to it");
        const uint32_t last = kShapes[c].bitmapWords - 1;
        if ((FreeBitsOf(s, u)[last].load(std::memory_order_relaxed) | RemoteBitsOf(s, u, c)[last].load(std::memory_order_relaxed)) &
            SpareBits(c))
            fault(at, Unit(u) + ": free bits beyond the slab's last block");
        const uint32_t owner = s->owner.load(std::memory_order_relaxed);
        if (owner == 0)
            ++unowned;
        else if (owner > kThreadCount || records[owner - 1].state.load(std::memory_order_relaxed) == 0)
            fault(at, Unit(u) + ": a slab owned by no thread record");
        u += length;
    }

    // The index holds every unowned slab and free run once, each where it belongs.
    auto walkList = [&](uint32_t head, const std::string& what, auto belongs) {
        uint64_t count = 0;
        uint64_t v = head;
        while (v != 0) {
            const uint64_t at = header->linksOffset + v * sizeof(CUnitLinks);
            if (v < firstUnit || v >= unitCount) {
                fault(at, what + ": a link outside the units");
                break;
            }
            if (!belongs(v)) fault(v << kUnitShift, what + ": " + Unit(v) + " does not belong in it");
            const uint64_t next = links[v].next;
            if (next < firstUnit || next >= unitCount || links[next].prev != v) {
                fault(at, what + ": links that do not agree");
                break;
            }
            if (++count > unitCount) {
                fault(at, what + ": a list without end");
                break;
            }
            v = next;
            if (v == head) break;
        }
        return count;
    };
    uint64_t listed = 0, binned = 0;
    for (uint32_t c = 0; c < kClassCount; ++c)
        listed += walkList(header->classHead[c], "the unowned slabs of class " + std::to_string(c), [&](uint64_t v) {
            const CUnitEntry e{map[v].load(std::memory_order_relaxed)};
            return e.Kind() == EUnitKind::smallHead && e.SizeClass() == c && v + kShapes[c].spanUnits <= unitCount &&
                   Slab(v)->owner.load(std::memory_order_relaxed) == 0;
        });
    for (uint32_t b = 0; b < kBinCount; ++b)
        binned += walkList(header->binHead[b], "the free runs of bin " + std::to_string(b), [&](uint64_t v) {
            const CUnitEntry e{map[v].load(std::memory_order_relaxed)};
            return e.Kind() == EUnitKind::freeHead && e.Length() != 0 && v + e.Length() <= unitCount && BinOf(e.Length()) == b;
        });
    if (report.ok && listed != unowned)
        fault(0, std::to_string(unowned) + " unowned slabs, " + std::to_string(listed) + " in the lists");
    if (report.ok && binned != runs) fault(0, std::to_string(runs) + " free runs, " + std::to_string(binned) + " in the bins");

    for (uint32_t r = 0; r < kThreadCount; ++r) {
        const uint64_t state = records[r].state.load(std::memory_order_relaxed);
        const uint32_t user = static_cast<uint32_t>(state) - 1;
        if (state != 0 && (user >= kUserCount || users[user].identity.load(std::memory_order_relaxed) == 0))
            fault(header->threadsOffset + r * sizeof(CThreadRecord), "thread record " + std::to_string(r) + " of no user");
    }
    return report;
}

void CFastHeap::Walk(const std::function<void(const CUnitView&)>& visit) {
    LockHeap();
    WalkUnlocked(visit);
    UnlockHeap();
}

void CFastHeap::WalkUnlocked(const std::function<void(const CUnitView&)>& visit) const {
    for (uint64_t u = firstUnit; u < unitCount;) {
        const CUnitEntry e{map[u].load(std::memory_order_relaxed)};
        const uint64_t length = e.Length();
        if (length == 0 || u + length > unitCount) break;
        CUnitView view{e.Kind(), u << kUnitShift, length << kUnitShift};
        if (e.Kind() == EUnitKind::smallHead) {
            const uint32_t c = e.SizeClass();
            if (c >= kClassCount) break;
            CSlabHeader* s = Slab(u);
            view.sizeClass = c;
            view.blockSize = kShapes[c].blockSize;
            view.blockCount = kShapes[c].blockCount;
            view.freeBlocks = FreeCountOf(s, c);
            view.owner = s->owner.load(std::memory_order_relaxed);
        } else if (e.Kind() != EUnitKind::freeHead && e.Kind() != EUnitKind::largeHead) {
            break;
        }
        visit(view);
        u += length;
    }
}

// A slab without an allocated block counts as free room: it can go back to the units.
CFastFigures CFastHeap::Figures() {
    CFastFigures f;
    f.capacity = (unitCount - firstUnit) << kUnitShift;
    uint64_t largestSmall = 0;
    Walk([&](const CUnitView& v) {
        switch (v.kind) {
        case EUnitKind::freeHead:
            ++f.freeRuns;
            ++f.freeBlocks;
            f.freeBytes += v.bytes;
            if (v.bytes > f.largestFree) f.largestFree = v.bytes;
            break;
        case EUnitKind::largeHead:
            ++f.largeBlocks;
            ++f.usedBlocks;
            f.usedBytes += v.bytes;
            break;
        default:
            ++f.slabs;
            if (v.freeBlocks == v.blockCount) {
                ++f.freeBlocks;
                f.freeBytes += v.bytes;
                if (v.bytes > f.largestFree) f.largestFree = v.bytes;
                break;
            }
            f.freeBlocks += v.freeBlocks;
            f.usedBlocks += v.blockCount - v.freeBlocks;
            f.freeBytes += uint64_t{v.freeBlocks} * v.blockSize;
            f.usedBytes += v.bytes - uint64_t{v.freeBlocks} * v.blockSize;
            if (v.freeBlocks && v.blockSize > largestSmall) largestSmall = v.blockSize;
        }
    });
    if (f.largestFree == 0) f.largestFree = largestSmall;
    f.rejectedReleases = header->rejectedReleases.load(std::memory_order_relaxed);
    f.recoveries = header->recoveries.load(std::memory_order_relaxed);
    f.reclaims = header->reclaims.load(std::memory_order_relaxed);
    return f;
}

}  // namespace vornish::core::fast
