// The one place where the heap formats of this build are listed.
#include "setup/FormatRegistry.h"

#include "fast/FastFormat.h"
#include "heap/ClassicHeap.h"

namespace vornish::core {
// Formats with a magic first; the classic one, recognised by its invariants, last.
std::span<const CFormatEntry* const> Formats() {
    static const CFormatEntry* const entries[] = {
        &fast::FastFormat(),
        &ClassicFormat(),
    };
    return entries;
}

const CFormatEntry* FindFormat(CRegionFormat format) {
    for (const CFormatEntry* entry : Formats())
        if (entry->format == format) return entry;
    return nullptr;
}

const CFormatEntry* RecogniseFormat(const unsigned char* base, uint64_t size) {
    if (!base) return nullptr;
    for (const CFormatEntry* entry : Formats())
        if (entry->claims(base, size)) return entry;
    return nullptr;
}

}  // namespace vornish::core
