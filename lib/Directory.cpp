// The named-object directory: its root and a bounded, checked walk of its entries.
#include "lib/Directory.h"

#include <cstring>

namespace vornish::core {

namespace {

const DirectoryRoot* RootIn(const unsigned char* base, uint32_t size) {
    const uint32_t o = reinterpret_cast<const HeapHeader*>(base)->slots[CDirectory::kSlot];
    if (o < 2 * kHeaderSize || o % 8 != 0 || uint64_t{o} + sizeof(DirectoryRoot) > size) return nullptr;
    const auto* root = reinterpret_cast<const DirectoryRoot*>(base + o);
    return root->tag == DirectoryRoot::kTag && root->version == DirectoryRoot::kVersion ? root : nullptr;
}

}  // namespace

bool CDirectory::Valid(const unsigned char* base, uint32_t size) {
    return reinterpret_cast<const HeapHeader*>(base)->slots[kSlot] == 0 || RootIn(base, size) != nullptr;
}

bool CDirectory::Create(CHeap& heap) {
    auto* root = static_cast<DirectoryRoot*>(heap.Alloc(sizeof(DirectoryRoot) - 1));
    if (!root) return false;
    *root = DirectoryRoot{DirectoryRoot::kTag, DirectoryRoot::kVersion, 0, 0};
    __atomic_store_n(&heap.header->slots[kSlot], heap.PtrToOffset(root), __ATOMIC_RELEASE);
    return true;
}

void CDirectory::Walk(const unsigned char* base, uint32_t size, const std::function<bool(const CEntryView&)>& visit) {
    const DirectoryRoot* root = RootIn(base, size);
    if (!root) return;
    uint32_t link = static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(&root->head) - base);
    for (uint32_t steps = size / (kHeaderSize + sizeof(DirectoryEntry)); steps != 0; --steps) {
        uint32_t o;
        std::memcpy(&o, base + link, 4);
        if (o < 2 * kHeaderSize || o % 8 != 0 || uint64_t{o} + sizeof(DirectoryEntry) > size) return;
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
