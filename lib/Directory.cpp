// The named-object directory: its root and a bounded, checked walk of its entries.
#include "lib/Directory.h"

#include <cstring>

namespace vornish::core {

namespace {

// The directory's entries lie at offsets of 32 bits, past a heap's header and first block header.
constexpr uint32_t kFirstEntry = 64;

const DirectoryRoot* RootIn(const unsigned char* base, uint64_t size, uint64_t o) {
    if (o < kFirstEntry || o % 8 != 0 || o > UINT32_MAX || o + sizeof(DirectoryRoot) > size) return nullptr;
    const auto* root = reinterpret_cast<const DirectoryRoot*>(base + o);
    return root->tag == DirectoryRoot::kTag && root->version == DirectoryRoot::kVersion ? root : nullptr;
}

}  // namespace

bool CDirectory::Valid(const unsigned char* base, uint64_t size, uint64_t root) {
    return root == 0 || RootIn(base, size, root) != nullptr;
}

bool CDirectory::Create(vornish::core::CRegionHeap& heap) {
    auto* root = static_cast<DirectoryRoot*>(heap.Allocate(sizeof(DirectoryRoot)));
    if (!root) return false;
    *root = DirectoryRoot{DirectoryRoot::kTag, DirectoryRoot::kVersion, 0, 0};
    heap.SetRoot(kSlot, heap.OffsetOf(root));
    return true;
}

void CDirectory::Walk(const unsigned char* base, uint64_t size, uint64_t rootOffset,
                      const std::function<bool(const CEntryView&)>& visit) {
    const DirectoryRoot* root = RootIn(base, size, rootOffset);
    if (!root) return;
    uint32_t link = static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(&root->head) - base);
    // Every entry takes at least a block header and its own 32 bytes.
    for (uint64_t steps = size / (32 + sizeof(DirectoryEntry)); steps != 0; --steps) {
        uint32_t o;
        std::memcpy(&o, base + link, 4);
        if (o < kFirstEntry || o % 8 != 0 || uint64_t{o} + sizeof(DirectoryEntry) > size) return;
        const auto* e = reinterpret_cast<const DirectoryEntry*>(base + o);
        if (e->nameLength == 0 || e->nameLength > kMaxName || e->objectOffset < sizeof(DirectoryEntry) + e->nameLength ||
            uint64_t{o} + e->objectOffset + e->size > size)
            return;
        const std::string_view name(reinterpret_cast<const char*>(e + 1), e->nameLength);
        if (!visit(CEntryView{o, link, e, name})) return;
        link = o;  // the entry's next word is its first
    }
}

}  // namespace vornish::core
