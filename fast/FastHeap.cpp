// CFastHeap: attaching, small blocks through the owner's slabs, large blocks by units.
#include "fast/FastHeap.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fast/FastThread.h"
#include "sys/Platform.h"

namespace vornish::core::fast {
namespace {

std::atomic<uint64_t> g_nextHeapId{1};
std::atomic<uint32_t> g_forkGeneration{0};

thread_local bool t_ended = false;

inline uint32_t BinOf(uint64_t length) {
    const uint32_t b = 63 - static_cast<uint32_t>(__builtin_clzll(length));
    return b < kBinCount ? b : kBinCount - 1;
}

// A slab keeps its owner while collecting from it gives at least this many blocks.
inline uint32_t KeepThreshold(uint32_t c) {
    const uint32_t t = kShapes[c].blockCount / 16;
    return t ? t : 1;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void OnForkChild() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    t_lastId = 0;
    t_last = nullptr;
}

// Moves the remote bits of a slab that the caller owns into its free bits: a bit is
// set in freeBits before it leaves remoteBits, so a kill between the two leaves the
// block free in both (counted once).
uint32_t Collect(CSlabHeader* s, uint32_t c) {
    std::atomic<uint64_t>* free = FreeBitsOf(s);
    std::atomic<uint64_t>* remote = RemoteBitsOf(s, c);
    uint32_t got = 0;
    for (uint32_t w = 0; w < kShapes[c].bitmapWords; ++w) {
        const uint64_t r = remote[w].load(std::memory_order_acquire);
        if (r == 0) continue;
        const uint64_t v = free[w].load(std::memory_order_relaxed);
        free[w].store(v | r, std::memory_order_relaxed);
        remote[w].fetch_and(~r, std::memory_order_relaxed);
        got += static_cast<uint32_t>(__builtin_popcountll(r & ~v));
    }
    return got;
}

// Before a slab changes hands: a collection that its owner left cut short is finished.
void ClearCollected(CSlabHeader* s, uint32_t c) {
    std::atomic<uint64_t>* free = FreeBitsOf(s);
    std::atomic<uint64_t>* remote = RemoteBitsOf(s, c);
    for (uint32_t w = 0; w < kShapes[c].bitmapWords; ++w) {
        const uint64_t both = free[w].load(std::memory_order_relaxed) & remote[w].load(std::memory_order_acquire);
        if (both) remote[w].fetch_and(~both, std::memory_order_relaxed);
    }
}

}  // namespace

// Gives the ending thread's slabs back, in every heap it used.
struct CFastThreadExit {
    struct CEntry {
        uint64_t heapId;
        std::shared_ptr<CFastThread> state;
    };
    std::vector<CEntry> entries;
    ~CFastThreadExit() {
        t_ended = true;
        t_lastId = 0;
        t_last = nullptr;
        const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
        for (CEntry& e : entries) {
            if (e.state->generation != generation) continue;
            std::lock_guard<std::mutex> guard(e.state->guard);
            if (CFastHeap* heap = e.state->heap.exchange(nullptr)) {
                heap->LockHeap();
                heap->ReleaseThreadLocked(*e.state);
                heap->UnlockHeap();
            }
        }
    }
};

namespace {
thread_local CFastThreadExit t_exit;
}

bool CFastHeap::HasMagic(const unsigned char* base, uint64_t size) {
    return base && size >= sizeof(CFastHeader) && reinterpret_cast<const CFastHeader*>(base)->magic == kMagic;
}

bool CFastHeap::Format(unsigned char* base, uint64_t size) {
    if (!base || size < kMinRegionSize || size > kMaxRegionSize) return false;
    const CFastGeometry g = CFastGeometry::For(size);
    if (g.firstUnit + 2 > g.unitCount) return false;
    auto* h = reinterpret_cast<CFastHeader*>(base);
    // Only the header, the tables and the two ends of the map and links are written:
    // the rest of a new region stays untouched (zero) until it is used.
    std::memset(base, 0, g.mapOffset);
    std::memset(base + g.mapOffset + g.firstUnit * 8, 0, 8);
    h->version = kVersion;
    h->unitShift = kUnitShift;
    h->regionSize = size;
    h->unitCount = g.unitCount;
    h->firstUnit = g.firstUnit;
    h->usersOffset = g.usersOffset;
    h->threadsOffset = g.threadsOffset;
    h->mapOffset = g.mapOffset;
    h->linksOffset = g.linksOffset;
    h->userCount = kUserCount;
    h->threadCount = kThreadCount;
    h->classCount = kClassCount;
    h->highWater.store(g.firstUnit, std::memory_order_relaxed);
    auto* map = reinterpret_cast<std::atomic<uint64_t>*>(base + g.mapOffset);
    auto* links = reinterpret_cast<CUnitLinks*>(base + g.linksOffset);
    const uint64_t length = g.unitCount - g.firstUnit;
    map[g.firstUnit].store(CUnitEntry::Make(EUnitKind::freeHead, static_cast<uint32_t>(length)), std::memory_order_relaxed);
    map[g.unitCount - 1].store(CUnitEntry::Make(EUnitKind::freeTail, static_cast<uint32_t>(length - 1)),
                               std::memory_order_relaxed);
    links[g.firstUnit] = {static_cast<uint32_t>(g.firstUnit), static_cast<uint32_t>(g.firstUnit)};
    h->binHead[BinOf(length)] = static_cast<uint32_t>(g.firstUnit);
    h->magic = kMagic;
    h->formatted.store(kFormattedMark, std::memory_order_release);
    return true;
}

const char* CFastHeap::Refusal(const unsigned char* base, uint64_t size) {
    if (!HasMagic(base, size)) return "not a fast region (no magic)";
    const auto* h = reinterpret_cast<const CFastHeader*>(base);
    if (h->formatted.load(std::memory_order_acquire) != kFormattedMark) return "a fast region whose making was cut short";
    if (h->version != kVersion) return "a fast region of another version";
    if (h->regionSize > size || h->regionSize < kMinRegionSize || h->regionSize > kMaxRegionSize)
        return "a fast region of another size";
    const CFastGeometry g = CFastGeometry::For(h->regionSize);
    if (h->unitShift != kUnitShift || h->unitCount != g.unitCount || h->firstUnit != g.firstUnit ||
        h->usersOffset != g.usersOffset || h->threadsOffset != g.threadsOffset || h->mapOffset != g.mapOffset ||
        h->linksOffset != g.linksOffset || h->userCount != kUserCount || h->threadCount != kThreadCount ||
        h->classCount != kClassCount)
        return "a fast region whose geometry does not match its size";
    const uint64_t hw = h->highWater.load(std::memory_order_relaxed);
    if (hw < g.firstUnit || hw > g.unitCount) return "a fast region whose high-water mark lies outside it";
    for (uint32_t c = 0; c < kClassCount; ++c)
        if (h->classHead[c] != 0 && (h->classHead[c] < g.firstUnit || h->classHead[c] >= g.unitCount))
            return "a fast region whose slab lists lead outside it";
    for (uint32_t b = 0; b < kBinCount; ++b)
        if (h->binHead[b] != 0 && (h->binHead[b] < g.firstUnit || h->binHead[b] >= g.unitCount))
            return "a fast region whose free-run lists lead outside it";
    return nullptr;
}

CFastHeap::CFastHeap(unsigned char* b, uint64_t s)
    : base(b),
      size(reinterpret_cast<CFastHeader*>(b)->regionSize),
      header(reinterpret_cast<CFastHeader*>(b)),
      map(reinterpret_cast<std::atomic<uint64_t>*>(b + header->mapOffset)),
      links(reinterpret_cast<CUnitLinks*>(b + header->linksOffset)),
      users(reinterpret_cast<CUserEntry*>(b + header->usersOffset)),
      records(reinterpret_cast<CThreadRecord*>(b + header->threadsOffset)),
      unitCount(header->unitCount),
      firstUnit(header->firstUnit),
      blockUnits(unitCount - firstUnit),
      shapeMemory(unitCount * sizeof(uint64_t)),
      shapes(reinterpret_cast<std::atomic<uint64_t>*>(shapeMemory.base)),
      id(g_nextHeapId.fetch_add(1, std::memory_order_relaxed)),
      userLock({header->userLock, header->userLockSequence, header->userLockWaiters, &header->userLockProcess}, header->userLockDepth) {
    (void)s;
    if (!shapes) throw std::bad_alloc();  // no room for the shape copies' reservation
    static const bool forkHandler = ::pthread_atfork(nullptr, nullptr, OnForkChild) == 0;
    (void)forkHandler;
}

// Enters this process in the table of users (a forked child as a user of its own);
// under threadsMutex.
bool CFastHeap::AttachUser() {
    const uint64_t me = ProcessIdentity();
    if (userIndex != UINT32_MAX && attachedIdentity == me) return true;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < kUserCount; ++i) {
            uint64_t free = 0;
            if (users[i].identity.load(std::memory_order_relaxed) == 0 &&
                users[i].identity.compare_exchange_strong(free, me, std::memory_order_acq_rel)) {
                const bool forked = attachedIdentity != 0;  // the parent attached in this copy
                if (attachedIdentity != me) {  // the parent's threads are not ours
                    threads.clear();
                    fallback.reset();
                }
                userIndex = i;
                attachedIdentity = me;
                if (forked && privateMapping) ReclaimDeadUsers();  // a private copy: its parent's slabs
                return true;
            }
        }
        if (ReclaimDeadUsers() == 0) break;
    }
    return false;
}

// With no other live user, the heap is checked before the dead users' slabs go back,
// and repaired when the check finds a fault: giving them back writes the index, which a
// damaged region may have sent anywhere. It is checked again only when some went back.
bool CFastHeap::Recover() {
    if (Refusal(base, size)) return false;
    bool alone = true;
    for (uint32_t i = 0; i < kUserCount; ++i) {
        const uint64_t identity = users[i].identity.load(std::memory_order_acquire);
        if (i != userIndex && identity != 0 && !ProcessHasEnded(identity)) alone = false;
    }
    if (alone && !Check().ok && !Repair()) return false;
    LockHeap();
    const uint32_t reclaimed = ReclaimDeadLocked();
    UnlockHeap();
    return !alone || reclaimed == 0 || Check().ok || Repair();
}

bool CFastHeap::Repair() {
    if (Refusal(base, size)) return false;
    LockHeap();
    Rebuild();
    UnlockHeap();
    return Check().ok;
}

CFastHeap::~CFastHeap() {
    std::vector<std::shared_ptr<CFastThread>> all;
    {
        std::lock_guard<std::mutex> guard(threadsMutex);
        all.swap(threads);
        if (fallback) all.push_back(std::move(fallback));
    }
    const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    const bool own = userIndex != UINT32_MAX && attachedIdentity == ProcessIdentity();
    for (const auto& t : all) {
        if (t->generation != generation) continue;  // a forked parent's
        std::lock_guard<std::mutex> guard(t->guard);
        if (t->heap.exchange(nullptr) != this) continue;
        LockHeap();
        ReleaseThreadLocked(*t);
        UnlockHeap();
    }
    if (own) users[userIndex].identity.store(0, std::memory_order_release);
    if (t_lastId == id) {
        t_lastId = 0;
        t_last = nullptr;
    }
}

void CFastHeap::LockHeap() {
    if (HeapLock().Take()) {
        header->recoveries.fetch_add(1, std::memory_order_relaxed);
        Rebuild();
    }
}

// --- threads -----------------------------------------------------------------------

inline CFastThread* CFastHeap::Local() {
    if (t_lastId == id) [[likely]] return t_last;
    return Register();
}

uint32_t CFastHeap::ClaimRecord() {
    const uint64_t state = uint64_t{sys::CurrentThreadId()} << 32 | (userIndex + 1);
    for (int round = 0; round < 2; ++round) {
        for (uint32_t r = 0; r < kThreadCount; ++r) {
            uint64_t free = 0;
            if (records[r].state.load(std::memory_order_relaxed) == 0 &&
                records[r].state.compare_exchange_strong(free, state, std::memory_order_acq_rel))
                return r;
        }
        if (ReclaimDeadUsers() == 0) break;
    }
    return UINT32_MAX;
}

CFastThread* CFastHeap::Register() {
    if (t_ended) return nullptr;
    const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    std::erase_if(t_exit.entries, [generation](const CFastThreadExit::CEntry& e) {
        return e.state->generation != generation || e.state->heap.load(std::memory_order_relaxed) == nullptr;
    });
    for (const auto& e : t_exit.entries)
        if (e.heapId == id) {
            t_lastId = id;
            t_last = e.state.get();
            return t_last;
        }
    {
        std::lock_guard<std::mutex> guard(threadsMutex);
        if (!AttachUser()) return nullptr;
    }
    const uint32_t record = ClaimRecord();
    if (record == UINT32_MAX) return nullptr;
    auto state = std::make_shared<CFastThread>();
    state->record = record;
    state->generation = generation;
    state->heap.store(this, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(threadsMutex);
        std::erase_if(threads, [](const std::shared_ptr<CFastThread>& t) {
            return t->heap.load(std::memory_order_relaxed) == nullptr;
        });
        threads.push_back(state);
    }
    t_exit.entries.push_back({id, state});
    t_lastId = id;
    t_last = state.get();
    return t_last;
}

void CFastHeap::ReleaseThread() {
    if (t_lastId != id || !t_last) return;
    CFastThread* t = t_last;
    t_lastId = 0;
    t_last = nullptr;
    std::lock_guard<std::mutex> guard(t->guard);
    if (t->heap.exchange(nullptr) != this) return;
    LockHeap();
    ReleaseThreadLocked(*t);
    UnlockHeap();
}

void CFastHeap::ReleaseThreadLocked(CFastThread& t) {
    GiveSparesLocked(t);
    for (uint32_t c = 0; c < kClassCount; ++c) {
        if (t.current[c].slab) Disown(t.current[c].slab, c);
        t.current[c] = {};
    }
    records[t.record].state.store(0, std::memory_order_release);
}

// The thread's spare slabs go back: wholly free ones to the units, the rest to their
// class's list. Whether there were any.
bool CFastHeap::GiveSparesLocked(CFastThread& t) {
    bool any = false;
    for (uint32_t c = 0; c < kClassCount; ++c) {
        CFastThread::CSpares& spares = t.spares[c];
        for (uint32_t k = 0; k < spares.count; ++k) Disown(spares.slab[k], c);
        any |= spares.count != 0;
        spares = {};
    }
    return any;
}

// --- small blocks ------------------------------------------------------------------

namespace {

// Takes out a spare slab of class c with enough free blocks, null when none has. The
// look starts past where the last one ended (as a list that turns), so that it mostly
// reads one or two slabs: each lies a unit from the next and costs a miss.
CSlabHeader* TakeSpare(CFastThread::CSpares& spares, uint32_t c) {
    for (uint32_t looked = 0; looked < spares.count; ++looked) {
        const uint32_t k = (spares.next + looked) % spares.count;
        CSlabHeader* s = spares.slab[k];
        Collect(s, c);
        std::atomic<uint64_t>* free = FreeBitsOf(s);
        uint32_t n = 0;
        for (uint32_t w = 0; w < kShapes[c].bitmapWords; ++w)
            n += static_cast<uint32_t>(__builtin_popcountll(free[w].load(std::memory_order_relaxed)));
        if (n >= KeepThreshold(c)) {
            spares.slab[k] = spares.slab[--spares.count];
            spares.next = k + 1;
            return s;
        }
    }
    return nullptr;
}

// A spare with room becomes the current slab and the current one a spare: no lock, as
// the thread owns both.
bool SwitchToSpare(CFastThread::CCurrent& cur, CFastThread::CSpares& spares, uint32_t c) {
    CSlabHeader* s = TakeSpare(spares, c);
    if (!s) return false;
    spares.slab[spares.count++] = cur.slab;
    cur.Use(s, c);
    return true;
}

}  // namespace

// The small path reads only the word where the thread's search stands; the words past
// it, and then a refill, lie out of line, so that the usual call saves no register.
void* CFastHeap::AllocFurther(CFastThread& t, uint32_t c) noexcept {
    CFastThread::CCurrent& cur = t.current[c];
    if (std::atomic<uint64_t>* bits = cur.bits) {
        for (uint32_t w = cur.word + 1u; w < kShapes[c].bitmapWords; ++w)
            if (bits[w].load(std::memory_order_relaxed)) {
                cur.word = static_cast<uint16_t>(w);
                return AllocSmall(t, c);
            }
    }
    return Refill(t, c);
}

void* CFastHeap::Refill(CFastThread& t, uint32_t c) {
    CFastThread::CCurrent& cur = t.current[c];
    CFastThread::CSpares& spares = t.spares[c];
    if (cur.slab) {
        const uint32_t got = Collect(cur.slab, c);
        cur.word = 0;
        if (got >= KeepThreshold(c)) return AllocSmall(t, c);
        // Remote releases into the current slab mean that others release this
        // thread's blocks, and then into its spares too.
        if (got != 0 || cur.spareReleases >= KeepThreshold(c) || ++spares.refillsUnlooked >= 8) {
            cur.spareReleases = 0;
            spares.refillsUnlooked = 0;
            if (SwitchToSpare(cur, spares, c)) return AllocSmall(t, c);
        }
    }
    LockHeap();
    if (cur.slab) {
        if (spares.count < kSpareSlabs)
            spares.slab[spares.count++] = cur.slab;
        else
            Disown(cur.slab, c);
    }
    cur.Use(nullptr, c);
    const uint32_t owner = t.record + 1;
    CSlabHeader* s = AdoptSlab(c, owner);
    if (!s) s = TakeSpare(spares, c);  // other threads' releases into the spares, before any new slab
    if (!s) {
        const int64_t now = NowMs();
        if (now - lastReclaimLook.load(std::memory_order_relaxed) > 1000) {
            lastReclaimLook.store(now, std::memory_order_relaxed);
            if (ReclaimDeadLocked()) s = AdoptSlab(c, owner);
        }
    }
    if (!s) s = NewSlab(c, owner);
    if (!s && (ReclaimDeadLocked() | GiveSparesLocked(t) | TrimLocked())) s = AdoptSlab(c, owner);
    if (!s) s = NewSlab(c, owner);
    UnlockHeap();
    if (!s) return nullptr;
    cur.Use(s, c);
    return AllocSmall(t, c);
}

// A release into a slab that another thread owns, or that nobody owns: one fetch_or on
// its remote bits, out of line, so that the owner's release keeps to the registers that
// need no saving.
bool CFastHeap::FreeRemote(std::atomic<uint64_t>* free, std::atomic<uint64_t>* remote, uint64_t bit) noexcept {
    if (free->load(std::memory_order_relaxed) & bit) [[unlikely]] return Reject();
    if (remote->fetch_or(bit, std::memory_order_release) & bit) [[unlikely]] return Reject();
    return true;
}

bool CFastHeap::Reject() noexcept {
    header->rejectedReleases.fetch_add(1, std::memory_order_relaxed);
    return false;
}


// A large block, a small one for a thread that is not the last one seen, or one for a
// thread that ends or one beyond the table of threads (one state for all such).
void* CFastHeap::AllocOther(uint64_t n) noexcept {
    if (n > kLargestSmall) return AllocLarge(n);
    if (CFastThread* t = Local()) return AllocSmall(*t, ClassOf(n));
    std::lock_guard<std::mutex> guard(threadsMutex);
    if (!AttachUser()) return nullptr;
    if (fallback && fallback->generation != g_forkGeneration.load(std::memory_order_relaxed)) fallback.reset();
    if (!fallback) {
        const uint32_t record = ClaimRecord();
        if (record == UINT32_MAX) return nullptr;
        fallback = std::make_shared<CFastThread>();
        fallback->record = record;
        fallback->generation = g_forkGeneration.load(std::memory_order_relaxed);
        fallback->heap.store(this, std::memory_order_relaxed);
    }
    return AllocSmall(*fallback, ClassOf(n));
}

void* CFastHeap::AllocAligned(uint64_t n, uint64_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > sys::PageSize()) return nullptr;
    if (alignment <= 16) return Alloc(n);
    uint64_t need = n > alignment ? n : alignment;
    if (need > kLargestSmall) return AllocLarge(need);  // units are 64 KiB aligned
    need = uint64_t{1} << (64 - __builtin_clzll(need - 1));  // a power-of-two class holds its alignment
    return Alloc(need);
}

// What BlockAt does not find: a small block at a slab's head whose shape this process
// has no copy of yet (it is kept for the next release), a large block (found only where
// its head entry lies), or nothing that a release may name.
CBlockAt CFastHeap::FindBlock(uint64_t off) const noexcept {
    if (const CBlockAt at = BlockAt(off); at.kind == EUnitKind::smallHead) return at;
    const uint64_t unit = off >> kUnitShift;
    if (unit - firstUnit >= blockUnits) return {};
    const CUnitEntry e{map[unit].load(std::memory_order_acquire)};
    const uint32_t c = e.SizeClass();
    if (e.Kind() == EUnitKind::largeHead && (off & (kUnitSize - 1)) == 0) return {EUnitKind::largeHead, unit, 0, e.Length()};
    if (e.Kind() != EUnitKind::smallHead || c >= kClassCount) return {};
    shapes[unit].store(kHeadCopies[c], std::memory_order_relaxed);
    uint64_t i;
    if (!BlockIndexAt(kShapes[c], off & (kUnitSize - 1), i)) return {};
    return {EUnitKind::smallHead, unit, c, 0, i};
}

bool CFastHeap::FreeOther(uint64_t off) noexcept {
    if (off == 0 - reinterpret_cast<uintptr_t>(base)) return true;  // null
    const CBlockAt at = FindBlock(off);
    if (at.kind == EUnitKind::smallHead) return FreeSmall(at);
    if (at.kind == EUnitKind::largeHead) return FreeLarge(at.unit);
    return Reject();
}

uint64_t CFastHeap::UsableSize(const void* p) const {
    if (!p) return 0;
    const CBlockAt at = FindBlock(static_cast<uint64_t>(static_cast<const unsigned char*>(p) - base));
    if (at.kind == EUnitKind::largeHead) return uint64_t{at.units} << kUnitShift;
    if (at.kind != EUnitKind::smallHead) return 0;
    CSlabHeader* s = Slab(at.unit);
    const uint64_t bit = uint64_t{1} << (at.index & 63);
    const uint64_t either = FreeBitsOf(s)[at.index >> 6].load(std::memory_order_relaxed) |
                            RemoteBitsOf(s, at.sizeClass)[at.index >> 6].load(std::memory_order_relaxed);
    return either & bit ? 0 : kShapes[at.sizeClass].blockSize;
}

// --- slabs, under the heap lock ----------------------------------------------------

CSlabHeader* CFastHeap::NewSlab(uint32_t c, uint32_t owner) {
    const CSlabShape& shape = kShapes[c];
    const uint64_t unit = TakeUnits(shape.spanUnits);
    if (unit == 0) return nullptr;
    CSlabHeader* s = Slab(unit);
    FormatSlab(s, c, unit, owner, ESlabBlocks::allFree);
    for (uint32_t k = 1; k < shape.spanUnits; ++k)
        map[unit + k].store(CUnitEntry::Make(EUnitKind::smallTail, k), std::memory_order_relaxed);
    map[unit].store(CUnitEntry::Make(EUnitKind::smallHead, shape.spanUnits, c), std::memory_order_release);
    return s;
}

// Takes an unowned slab of class c with enough free blocks, looking at a few from the
// list's head on; the list turns past those looked at. Empty ones go back to the units.
CSlabHeader* CFastHeap::AdoptSlab(uint32_t c, uint32_t owner) {
    uint32_t& head = header->classHead[c];
    CSlabHeader* chosen = nullptr;
    for (int looked = 0; head != 0 && looked < 8 && !chosen; ++looked) {
        const uint64_t u = head;
        CSlabHeader* s = Slab(u);
        if (FreeCountOf(s, c) >= KeepThreshold(c)) {
            ListRemove(head, u);
            chosen = s;
        } else {
            head = links[u].next;  // the list turns past it
        }
    }
    if (!chosen) return nullptr;
    ClearCollected(chosen, c);
    chosen->owner.store(owner, std::memory_order_release);
    Collect(chosen, c);
    return chosen;
}

uint64_t CFastHeap::Trim() {
    LockHeap();
    const uint64_t n = TrimLocked();
    UnlockHeap();
    return n;
}

uint64_t CFastHeap::TrimLocked() {
    uint64_t returned = 0;
    for (uint32_t c = 0; c < kClassCount; ++c) {
        uint32_t& head = header->classHead[c];
        uint64_t count = 0;
        for (uint64_t u = head; u != 0 && count < unitCount;) {
            ++count;
            u = links[u].next;
            if (u == head) break;
        }
        for (uint64_t k = 0; k < count && head != 0; ++k) {
            const uint64_t u = head;
            if (FreeCountOf(Slab(u), c) == kShapes[c].blockCount) {
                ListRemove(head, u);
                ClearCollected(Slab(u), c);
                ReturnUnits(u, kShapes[c].spanUnits);
                ++returned;
            } else {
                head = links[u].next;
            }
        }
    }
    return returned;
}

void CFastHeap::Disown(CSlabHeader* s, uint32_t c) {
    const uint64_t unit = static_cast<uint64_t>(reinterpret_cast<unsigned char*>(s) - base) >> kUnitShift;
    s->owner.store(0, std::memory_order_release);
    if (FreeCountOf(s, c) == kShapes[c].blockCount) {
        ClearCollected(s, c);
        ReturnUnits(unit, kShapes[c].spanUnits);
    } else {
        ListPush(header->classHead[c], unit);
    }
}

void CFastHeap::ListPush(uint32_t& head, uint64_t unit) {
    const auto u = static_cast<uint32_t>(unit);
    if (head == 0) {
        links[u] = {u, u};
        head = u;
        return;
    }
    const uint32_t last = links[head].prev;
    links[u] = {head, last};
    links[last].next = u;
    links[head].prev = u;
}

void CFastHeap::ListRemove(uint32_t& head, uint64_t unit) {
    const auto u = static_cast<uint32_t>(unit);
    const CUnitLinks l = links[u];
    if (l.next == u) {
        head = 0;
    } else {
        links[l.prev].next = l.next;
        links[l.next].prev = l.prev;
        if (head == u) head = l.next;
    }
    links[u] = {0, 0};
}

// --- units -------------------------------------------------------------------------

// n units from a free run (the first that fits among a few of its bin, else any run
// of a higher bin); the caller publishes them with their head entry. 0 when none.
uint64_t CFastHeap::TakeUnits(uint64_t n) {
    uint64_t found = 0, length = 0;
    for (uint32_t b = BinOf(n); b < kBinCount && !found; ++b) {
        uint64_t u = header->binHead[b];
        for (int looked = 0; u != 0 && looked < 16; ++looked) {
            const uint64_t l = CUnitEntry{map[u].load(std::memory_order_relaxed)}.Length();
            if (l >= n && (!found || l < length)) {
                found = u;
                length = l;
                if (l == n) break;
            }
            u = links[u].next;
            if (u == header->binHead[b]) break;
        }
    }
    if (!found) return 0;
    ListRemove(header->binHead[BinOf(length)], found);
    if (found + n > header->highWater.load(std::memory_order_relaxed))
        header->highWater.store(found + n, std::memory_order_relaxed);
    if (length > n) {
        const uint64_t rest = found + n, left = length - n;
        map[rest].store(CUnitEntry::Make(EUnitKind::freeHead, static_cast<uint32_t>(left)), std::memory_order_relaxed);
        if (left > 1)
            map[rest + left - 1].store(CUnitEntry::Make(EUnitKind::freeTail, static_cast<uint32_t>(left - 1)),
                                       std::memory_order_relaxed);
        ListPush(header->binHead[BinOf(left)], rest);
    } else if (length > 1) {
        map[found + length - 1].store(0, std::memory_order_relaxed);
    }
    return found;
}

// Frees n units at unit: one store of a free head publishes it, then the run joins its
// neighbours (index work, which a takeover of the lock would redo).
void CFastHeap::ReturnUnits(uint64_t unit, uint64_t n) {
    map[unit].store(CUnitEntry::Make(EUnitKind::freeHead, static_cast<uint32_t>(n)), std::memory_order_release);
    for (uint64_t k = 1; k < n; ++k)
        if (map[unit + k].load(std::memory_order_relaxed) != 0) map[unit + k].store(0, std::memory_order_relaxed);
    const uint64_t next = unit + n;
    if (next < unitCount) {
        const CUnitEntry e{map[next].load(std::memory_order_relaxed)};
        if (e.Kind() == EUnitKind::freeHead && e.Length() != 0 && next + e.Length() <= unitCount) {
            ListRemove(header->binHead[BinOf(e.Length())], next);
            n += e.Length();
            map[unit].store(CUnitEntry::Make(EUnitKind::freeHead, static_cast<uint32_t>(n)), std::memory_order_relaxed);
            map[next].store(0, std::memory_order_relaxed);
        }
    }
    if (unit > firstUnit) {
        const CUnitEntry e{map[unit - 1].load(std::memory_order_relaxed)};
        uint64_t p = 0;
        if (e.Kind() == EUnitKind::freeTail && e.Length() < unit - firstUnit) p = unit - 1 - e.Length();
        if (e.Kind() == EUnitKind::freeHead && e.Length() == 1) p = unit - 1;
        const CUnitEntry pe{p ? map[p].load(std::memory_order_relaxed) : 0};
        if (p && pe.Kind() == EUnitKind::freeHead && p + pe.Length() == unit) {
            ListRemove(header->binHead[BinOf(pe.Length())], p);
            n += pe.Length();
            map[p].store(CUnitEntry::Make(EUnitKind::freeHead, static_cast<uint32_t>(n)), std::memory_order_relaxed);
            map[unit].store(0, std::memory_order_relaxed);
            if (unit - 1 != p) map[unit - 1].store(0, std::memory_order_relaxed);
            unit = p;
        }
    }
    if (n > 1) map[unit + n - 1].store(CUnitEntry::Make(EUnitKind::freeTail, static_cast<uint32_t>(n - 1)), std::memory_order_relaxed);
    ListPush(header->binHead[BinOf(n)], unit);
    if (unit + n == unitCount) GiveBackTop(unit);
}

// The top free run keeps the pages of its first kKeptTopUnits, so that a heap that
// frees and takes back its top does not fault them in again each time (glibc keeps up
// to its trim threshold, 32 MiB at most); the pages beyond, up to highWater, go back
// to the system once they are twice that, and highWater comes down to what is kept.
// Under the heap lock: no unit given back can be taken meanwhile. A kill before the
// store of highWater leaves free units whose pages read as zeros, which is all that
// their lying above highWater would mean.
void CFastHeap::GiveBackTop(uint64_t runStart) {
    const uint64_t hw = header->highWater.load(std::memory_order_relaxed);
    const uint64_t keep = runStart + kKeptTopUnits;
    if (hw >= keep + kKeptTopUnits && DiscardUnits(keep, hw - keep)) header->highWater.store(keep, std::memory_order_relaxed);
}

void* CFastHeap::AllocLarge(uint64_t n) {
    if (n > size) return nullptr;
    const uint64_t units = (n + kUnitSize - 1) >> kUnitShift;
    LockHeap();
    uint64_t unit = TakeUnits(units);
    CFastThread* t = t_lastId == id ? t_last : nullptr;  // only the calling thread's spares may go back
    if (!unit && (ReclaimDeadLocked() | (t && GiveSparesLocked(*t)) | TrimLocked())) unit = TakeUnits(units);
    if (unit) map[unit].store(CUnitEntry::Make(EUnitKind::largeHead, static_cast<uint32_t>(units)), std::memory_order_release);
    UnlockHeap();
    return unit ? base + (unit << kUnitShift) : nullptr;
}

// A block of kKeptTopUnits or more gives its pages back wherever it lies, as glibc
// unmaps its blocks of 32 MiB and more at once; a kill between the two leaves it
// allocated with zeroed pages, which its releaser no longer reads.
bool CFastHeap::FreeLarge(uint64_t unit) noexcept {
    LockHeap();
    const CUnitEntry e{map[unit].load(std::memory_order_relaxed)};
    const bool live = e.Kind() == EUnitKind::largeHead && e.Length() != 0 && unit + e.Length() <= unitCount;
    if (live && e.Length() >= kKeptTopUnits) DiscardUnits(unit, e.Length());
    if (live) ReturnUnits(unit, e.Length());
    UnlockHeap();
    return live || Reject();
}

// --- dead users --------------------------------------------------------------------

uint32_t CFastHeap::ReclaimDeadUsers() {
    LockHeap();
    const uint32_t n = ReclaimDeadLocked();
    UnlockHeap();
    return n;
}

// A user is dead when its process has ended; its records' slabs become unowned, then
// its records and entry are cleared. A slab whose owner names no live record (a kill
// between a record's release and its slabs') is taken back alike.
uint32_t CFastHeap::ReclaimDeadLocked() {
    bool dead[kUserCount] = {};
    uint32_t deadUsers = 0;
    for (uint32_t i = 0; i < kUserCount; ++i) {
        const uint64_t identity = users[i].identity.load(std::memory_order_acquire);
        if (identity != 0 && identity != attachedIdentity && (privateMapping || ProcessHasEnded(identity))) {
            dead[i] = true;
            ++deadUsers;
        }
    }
    std::vector<bool> gone(kThreadCount, false);
    for (uint32_t r = 0; r < kThreadCount; ++r) {
        const uint64_t state = records[r].state.load(std::memory_order_acquire);
        const uint32_t user = static_cast<uint32_t>(state) - 1;
        gone[r] = state == 0 || user >= kUserCount || dead[user] || users[user].identity.load(std::memory_order_relaxed) == 0;
    }
    const uint64_t hw = header->highWater.load(std::memory_order_relaxed);
    uint32_t orphans = 0;
    for (uint64_t u = firstUnit; u < hw;) {
        const CUnitEntry e{map[u].load(std::memory_order_relaxed)};
        const uint64_t length = e.Length() ? e.Length() : 1;
        if (e.Kind() == EUnitKind::smallHead && e.SizeClass() < kClassCount) {
            CSlabHeader* s = Slab(u);
            const uint32_t owner = s->owner.load(std::memory_order_relaxed);
            if (owner != 0 && (owner > kThreadCount || gone[owner - 1])) {
                ClearCollected(s, e.SizeClass());
                Disown(s, e.SizeClass());
                ++orphans;
            }
        }
        u += e.Kind() == EUnitKind::none || e.Kind() == EUnitKind::freeTail || e.Kind() == EUnitKind::smallTail ? 1 : length;
    }
    for (uint32_t r = 0; r < kThreadCount; ++r) {
        const uint64_t state = records[r].state.load(std::memory_order_relaxed);
        const uint32_t user = static_cast<uint32_t>(state) - 1;
        if (state != 0 && (user >= kUserCount || dead[user])) records[r].state.store(0, std::memory_order_release);
    }
    for (uint32_t i = 0; i < kUserCount; ++i)
        if (dead[i]) users[i].identity.store(0, std::memory_order_release);
    if (deadUsers) header->reclaims.fetch_add(deadUsers, std::memory_order_relaxed);
    (void)orphans;
    return deadUsers;
}

}  // namespace vornish::core::fast
