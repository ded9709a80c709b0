// CDirectory: the named-object table's lookups, insertions, removals and rebuilds.
#include "lib/Directory.h"

#include <algorithm>
#include <cstring>

#include "lib/DirectoryVersion1.h"
#include "sys/Platform.h"

namespace vornish::core {

namespace {

// A record of type T at offset o, or null when it would not lie wholly inside the region.
template <class T>
T* RecordAt(const unsigned char* base, uint64_t size, uint64_t o) {
    if (o < kFirstDirectoryRecord || o % 8 != 0 || o > size || size - o < sizeof(T)) return nullptr;
    return reinterpret_cast<T*>(const_cast<unsigned char*>(base) + o);
}

DirectoryTable* TableAt(const unsigned char* base, uint64_t size, uint64_t o) {
    auto* t = RecordAt<DirectoryTable>(base, size, o);
    if (!t || t->tag != DirectoryTable::kTag) return nullptr;
    const uint64_t n = t->slotCount;
    if (n < DirectoryTable::kMinSlots || (n & (n - 1)) != 0 || n > (size - o - sizeof(DirectoryTable)) / 8) return nullptr;
    return t;
}

DirectoryEntry* EntryAt(const unsigned char* base, uint64_t size, uint64_t o) {
    auto* e = RecordAt<DirectoryEntry>(base, size, o);
    if (!e || e->nameLength == 0 || e->nameLength > kMaxObjectName) return nullptr;
    const uint64_t room = size - o;  // at least sizeof(DirectoryEntry)
    if (e->objectOffset < sizeof(DirectoryEntry) + e->nameLength || e->objectOffset > room || e->size > room - e->objectOffset)
        return nullptr;
    return e;
}

uint64_t* Slots(DirectoryTable* t) { return reinterpret_cast<uint64_t*>(t + 1); }

std::string_view NameOf(const DirectoryEntry& e) { return {reinterpret_cast<const char*>(&e + 1), e.nameLength}; }

bool Names(const DirectoryEntry& e, std::string_view name, uint64_t hash) { return e.nameHash == hash && NameOf(e) == name; }

// The one store that makes a change visible; the region's other users read under the lock.
void Store(uint64_t& word, uint64_t value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }

}  // namespace

const char* CDirectory::Unusable(const unsigned char* base, uint64_t size, uint64_t root) {
    if (root == 0) return nullptr;
    const auto* r = RecordAt<DirectoryRoot>(base, size, root);
    if (!r || r->tag != DirectoryRoot::kTag) return "damaged (the heap's root word names no directory)";
    if (r->version == DirectoryRootV1::kVersion)
        return "of version 1 (an older build's list), which this build does not change: use the heap with builds of "
               "one version at a time";
    if (r->version != DirectoryRoot::kVersion) return "of a version that this build does not know";
    if (r->table != 0 && !TableAt(base, size, r->table)) return "damaged (its table is not whole)";
    return nullptr;
}

void CDirectory::Walk(const unsigned char* base, uint64_t size, uint64_t root, const CDirectoryVisitor& visit) {
    const auto* r = RecordAt<DirectoryRoot>(base, size, root);
    if (!r || r->tag != DirectoryRoot::kTag) return;
    if (r->version == DirectoryRootV1::kVersion) return WalkVersion1(base, size, root, visit);
    if (r->version != DirectoryRoot::kVersion) return;
    DirectoryTable* t = TableAt(base, size, r->table);
    if (!t) return;
    const uint64_t* slots = Slots(t);
    for (uint64_t i = 0; i < t->slotCount; ++i) {
        const uint64_t o = slots[i];
        if (o == kEmptySlot || o == kRemovedSlot) continue;
        const DirectoryEntry* e = EntryAt(base, size, o);
        if (!e) continue;
        if (!visit(CDirectoryEntryView{o, o + e->objectOffset, e->size, e->align, e->typeHash, NameOf(*e)})) return;
    }
}

DirectoryRoot* CDirectory::Root() const {
    auto* r = RecordAt<DirectoryRoot>(heap.Base(), heap.Size(), heap.Root());
    return r && r->tag == DirectoryRoot::kTag && r->version == DirectoryRoot::kVersion ? r : nullptr;
}

DirectoryTable* CDirectory::Table() const {
    const DirectoryRoot* r = Root();
    return r ? TableAt(heap.Base(), heap.Size(), r->table) : nullptr;
}

DirectoryEntry* CDirectory::Entry(uint64_t offset) const { return EntryAt(heap.Base(), heap.Size(), offset); }

template <class F>
void CDirectory::ForEachBuilding(bool nested, F f) const {
    const DirectoryRoot* root = Root();
    if (!nested || !root) return;  // an outermost call builds nothing yet: any chain is a killed builder's
    const uint32_t process = sys::CurrentProcessId();
    const uint32_t thread = sys::CurrentThreadId();
    uint64_t o = root->building;
    for (uint64_t steps = heap.Size() / sizeof(DirectoryEntry); o != 0 && steps != 0; --steps) {
        const DirectoryEntry* e = Entry(o);
        if (!e || e->builderProcess != process || e->builderThread != thread) return;
        f(o, *e);
        o = e->nextBuilding;
    }
}

uint64_t CDirectory::BuildingCount(bool nested) const {
    uint64_t n = 0;
    ForEachBuilding(nested, [&](uint64_t, const DirectoryEntry&) { ++n; });
    return n;
}

CDirectory::CLookup CDirectory::Find(std::string_view name, bool nested) const {
    CLookup found;
    const uint64_t hash = NameHash(name);
    ForEachBuilding(nested, [&](uint64_t, const DirectoryEntry& e) { found.building = found.building || Names(e, name, hash); });
    DirectoryTable* t = Table();
    if (found.building || !t) return found;
    const uint64_t mask = t->slotCount - 1;
    uint64_t* slots = Slots(t);
    for (uint64_t i = hash & mask, steps = t->slotCount; steps != 0; --steps, i = (i + 1) & mask) {
        const uint64_t o = slots[i];
        if (o == kEmptySlot) break;
        if (o == kRemovedSlot) continue;
        const DirectoryEntry* e = Entry(o);
        if (e && Names(*e, name, hash)) {
            found.entry = e;
            found.entryOffset = o;
            found.slot = heap.OffsetOf(&slots[i]);
            break;
        }
    }
    return found;
}

bool CDirectory::MakeRoot() {
    auto* r = static_cast<DirectoryRoot*>(heap.AllocateAligned(sizeof(DirectoryRoot), 8));
    if (!r) return false;
    *r = DirectoryRoot{DirectoryRoot::kTag, DirectoryRoot::kVersion, 0, 0, 0};
    heap.SetRoot(heap.OffsetOf(r));
    return true;
}

bool CDirectory::Rebuild(uint64_t extra) {
    DirectoryRoot* root = Root();
    DirectoryTable* old = Table();
    if (!root) return false;
    uint64_t entries = 0;
    if (old) entries = static_cast<uint64_t>(std::count_if(Slots(old), Slots(old) + old->slotCount,
                                                           [](uint64_t o) { return o != kEmptySlot && o != kRemovedSlot; }));
    const uint64_t wanted = entries + extra;
    const uint64_t most = heap.Size() / 8;
    uint64_t count = DirectoryTable::kMinSlots;
    while (count < wanted * 3) {
        if (count > most / 2) return false;
        count *= 2;
    }
    auto* t = static_cast<DirectoryTable*>(heap.AllocateAligned(sizeof(DirectoryTable) + count * 8, 8));
    if (!t) return false;
    uint64_t* slots = Slots(t);
    std::memset(slots, 0, count * 8);
    const uint64_t mask = count - 1;
    uint64_t live = 0;
    for (uint64_t i = 0; old && i < old->slotCount; ++i) {
        const uint64_t o = Slots(old)[i];
        if (o == kEmptySlot || o == kRemovedSlot) continue;
        const DirectoryEntry* e = Entry(o);
        if (!e) continue;  // a damaged slot is dropped
        uint64_t k = e->nameHash & mask;
        while (slots[k] != kEmptySlot) k = (k + 1) & mask;  // ends: at most a third of the slots are taken
        slots[k] = o;
        ++live;
    }
    t->tag = DirectoryTable::kTag;
    t->reserved = 0;
    t->slotCount = count;
    t->live = live;
    t->used = live;
    Store(root->table, heap.OffsetOf(t));
    if (old) heap.Release(old);
    return true;
}

uint64_t CDirectory::Reserve(std::string_view name, uint64_t size, uint32_t align, uint64_t typeHash, bool nested) {
    if (name.empty() || name.size() > kMaxObjectName || align == 0 || (align & (align - 1)) != 0 ||
        align > sys::PageSize() || size > heap.Size())
        return 0;
    if (heap.Root() == 0 ? !MakeRoot() : !Root()) return 0;  // a root word that names something else stays
    // Room in the table for this entry and every one being built around it.
    const uint64_t pending = BuildingCount(nested) + 1;
    const DirectoryTable* t = Table();
    if (!t || t->used + pending > t->slotCount / 2) {
        if (!Rebuild(pending) && (!t || t->used + pending >= t->slotCount)) return 0;
    }
    const uint32_t alignment = std::max<uint32_t>(align, 8);
    const uint64_t objectOffset = (sizeof(DirectoryEntry) + name.size() + alignment - 1) / alignment * alignment;
    auto* room = static_cast<unsigned char*>(heap.AllocateAligned(objectOffset + std::max<uint64_t>(size, 1), alignment));
    if (!room) return 0;
    uint64_t outer = 0;  // the innermost entry being built around this one
    ForEachBuilding(nested, [&](uint64_t o, const DirectoryEntry&) {
        if (outer == 0) outer = o;
    });
    auto* e = reinterpret_cast<DirectoryEntry*>(room);
    *e = DirectoryEntry{NameHash(name),
                        typeHash,
                        size,
                        align,
                        static_cast<uint32_t>(objectOffset),
                        static_cast<uint32_t>(name.size()),
                        sys::CurrentProcessId(),
                        sys::CurrentThreadId(),
                        0,
                        outer};
    std::memcpy(e + 1, name.data(), name.size());
    const uint64_t offset = heap.OffsetOf(room);
    Store(Root()->building, offset);
    return offset;
}

bool CDirectory::Publish(uint64_t entry, bool nested) {
    DirectoryRoot* root = Root();
    const DirectoryEntry* e = Entry(entry);
    if (!root || !e) return false;
    bool published = false;
    for (int attempt = 0; attempt < 2 && !published; ++attempt) {
        if (DirectoryTable* t = Table()) {
            const uint64_t mask = t->slotCount - 1;
            uint64_t* slots = Slots(t);
            for (uint64_t i = e->nameHash & mask, steps = t->slotCount; steps != 0; --steps, i = (i + 1) & mask) {
                if (slots[i] != kEmptySlot && slots[i] != kRemovedSlot) continue;
                if (slots[i] == kEmptySlot) ++t->used;  // counts go up before the store
                ++t->live;
                Store(slots[i], entry);
                published = true;
                break;
            }
        }
        // Reserve kept a slot; none is left only in a damaged table, which a rebuild mends.
        if (!published && !Rebuild(BuildingCount(nested))) break;
    }
    if (root->building == entry) Store(root->building, e->nextBuilding);
    return published;
}

void CDirectory::Abandon(uint64_t entry) {
    DirectoryRoot* root = Root();
    const DirectoryEntry* e = Entry(entry);
    if (root && e && root->building == entry) Store(root->building, e->nextBuilding);
    ReleaseEntry(entry);
}

void CDirectory::Remove(uint64_t slot, bool nested) {
    DirectoryTable* t = Table();
    const uint64_t first = t ? heap.OffsetOf(Slots(t)) : 0;
    if (!t || slot < first || (slot - first) / 8 >= t->slotCount || slot % 8 != 0) return;
    Store(*reinterpret_cast<uint64_t*>(heap.Base() + slot), kRemovedSlot);
    if (t->live > 0) --t->live;  // counts go down after the store
    // A table that has become mostly empty is made small again.
    if (t->slotCount > DirectoryTable::kMinSlots && t->live * 16 < t->slotCount) Rebuild(BuildingCount(nested) + 1);
}

void* CDirectory::Object(uint64_t entry) const {
    const DirectoryEntry* e = Entry(entry);
    return e ? heap.Base() + entry + e->objectOffset : nullptr;
}

}  // namespace vornish::core
