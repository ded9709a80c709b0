// The bounded, checked walk of an older build's list of named objects.
#include "lib/DirectoryVersion1.h"

#include <cstring>

namespace vornish::core {

void WalkVersion1(const unsigned char* base, uint64_t size, uint64_t rootOffset, const CDirectoryVisitor& visit) {
    if (rootOffset < kFirstDirectoryRecord || rootOffset % 8 != 0 || rootOffset > size ||
        size - rootOffset < sizeof(DirectoryRootV1))
        return;
    const auto* root = reinterpret_cast<const DirectoryRootV1*>(base + rootOffset);
    if (root->tag != DirectoryRoot::kTag || root->version != DirectoryRootV1::kVersion) return;
    uint64_t link = rootOffset + offsetof(DirectoryRootV1, head);
    // Every entry takes at least a block header and its own 32 bytes.
    for (uint64_t steps = size / (32 + sizeof(DirectoryEntryV1)); steps != 0; --steps) {
        uint32_t o;
        std::memcpy(&o, base + link, 4);
        if (o < kFirstDirectoryRecord || o % 8 != 0 || uint64_t{o} + sizeof(DirectoryEntryV1) > size) return;
        const auto* e = reinterpret_cast<const DirectoryEntryV1*>(base + o);
        if (e->nameLength == 0 || e->nameLength > kMaxObjectName || e->objectOffset < sizeof(DirectoryEntryV1) + e->nameLength ||
            uint64_t{o} + e->objectOffset + e->size > size)
            return;
        const CDirectoryEntryView view{o,
                                       uint64_t{o} + e->objectOffset,
                                       e->size,
                                       e->align,
                                       (uint64_t{e->typeHashHigh} << 32) | e->typeHashLow,
                                       std::string_view(reinterpret_cast<const char*>(e + 1), e->nameLength)};
        if (!visit(view)) return;
        link = o;  // the entry's next word is its first
    }
}

}  // namespace vornish::core
