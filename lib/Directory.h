// CDirectory: the named-object directory of a heap, an open-addressing hash table in
// the heap's region (records and invariants: lib/DirectoryRecords.h).
//
// Creating, finding and taking out a name cost a few probes of the table whatever the
// number of names; the table grows (or shrinks) by building a whole new one, a cost
// that falls on one call in many. Readers (Walk, Unusable) work on any copy of a
// region; a CDirectory changes one, and every call expects the heap's lock held.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/DirectoryHeap.h"
#include "lib/DirectoryRecords.h"

namespace vornish::core {

class CDirectory {
public:
    static constexpr int kRootWord = 0;  // the heap's root word that names the directory

    // Why this build cannot use the directory that `root` names (a text that says so),
    // or null when it can: no directory yet, or a whole one of this version.
    static const char* Unusable(const unsigned char* base, uint64_t size, uint64_t root);
    // Visits every published entry, of this version or the older one, until visit
    // returns false; skips entries that do not lie inside the region.
    static void Walk(const unsigned char* base, uint64_t size, uint64_t root, const CDirectoryVisitor& visit);

    // Over a heap whose directory Unusable found usable.
    explicit CDirectory(CDirectoryHeap& heap) : heap(heap) {}

    // What a name stands for. `nested`: the caller is inside another named-object call
    // of this thread (only such a caller can be building an object).
    struct CLookup {
        bool building = false;                  // the caller is constructing the name's object
        const DirectoryEntry* entry = nullptr;  // the published entry, null for none
        uint64_t entryOffset = 0;
        uint64_t slot = 0;  // the region offset of the table slot that names it
    };
    CLookup Find(std::string_view name, bool nested) const;

    // The offset of a new entry for a name that Find did not find, with room behind it
    // for an object of `size` bytes at `align` and a table slot kept for it; the entry
    // counts as being built from now on. 0 when the heap has no room.
    uint64_t Reserve(std::string_view name, uint64_t size, uint32_t align, uint64_t typeHash, bool nested);
    // The object behind a reserved entry is whole: one store publishes it. False, with
    // the entry left unpublished and its block allocated, only in a damaged table.
    bool Publish(uint64_t entry, bool nested);
    // A reserved entry that will not be published: no longer built, its block given back.
    void Abandon(uint64_t entry);
    // Takes the published entry at `slot` out (one store); its block stays to the caller.
    void Remove(uint64_t slot, bool nested);
    // The block of an entry that is not published.
    void ReleaseEntry(uint64_t entry) { heap.Release(heap.Base() + entry); }

    // The object behind an entry, null for an offset that names no entry.
    void* Object(uint64_t entry) const;

private:
    DirectoryRoot* Root() const;
    DirectoryTable* Table() const;
    DirectoryEntry* Entry(uint64_t offset) const;
    // The entries being built by the caller, innermost first: f(offset, entry).
    template <class F>
    void ForEachBuilding(bool nested, F f) const;
    uint64_t BuildingCount(bool nested) const;
    bool MakeRoot();
    // Makes and publishes a table that holds the live entries and `extra` more at
    // most a third full; false, with the old table kept, when the heap has no room.
    bool Rebuild(uint64_t extra);

    CDirectoryHeap& heap;
};

}  // namespace vornish::core
