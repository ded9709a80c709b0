// CRegionSnapshot: copy, block map, slots and texts of a heap region, read defensively.
#include "inspect/RegionSnapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "group/Info.h"
#include "group/Stack.h"
#include "heap/ClassicHeap.h"
#include "sys/Platform.h"

namespace vornish::core {

namespace {

// Copies the parts of [0, size) that hold data in the object `fd`; false when the
// filesystem cannot tell (the caller then copies all of it).
bool CopyDataOnly(unsigned char* to, const unsigned char* from, uint64_t size, int fd) {
    for (uint64_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) return errno == ENXIO;  // no data past `at`
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return false;
        const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
        if (static_cast<uint64_t>(data) >= end) break;
        std::memcpy(to + data, from + data, end - static_cast<uint64_t>(data));
        at = end;
    }
    return true;
}

}  // namespace

std::unique_ptr<CRegionSnapshot> CRegionSnapshot::Copy(const unsigned char* base, uint64_t size, int fd) {
    const uint32_t page = sys::PageSize();
    if (size < page || size % page != 0 || size / page > INT32_MAX) return nullptr;
    std::unique_ptr<CRegionSnapshot> snapshot(new CRegionSnapshot);
    if (!snapshot->memory.Create(static_cast<int32_t>(size / page)) || snapshot->memory.bytes != size) return nullptr;
    if (fd < 0 || !CopyDataOnly(snapshot->memory.base, base, size, fd)) std::memcpy(snapshot->memory.base, base, size);
    snapshot->heap = std::make_unique<CHeap>(&snapshot->memory, nullptr, false, nullptr);
    return snapshot;
}

std::u16string CRegionSnapshot::StatusText() {
    char16_t buffer[300] = {};
    return heap->GetStatusText(buffer);
}

// The blocks as the classic format's walk gives them, counted by size class.
BlockMap CRegionSnapshot::Blocks() const {
    BlockMap map;
    for (uint32_t limit : {64u, 256u, 1024u, 4096u, 16384u, 65536u, 0u}) map.classes.push_back(SizeClass{limit});
    const CWalkEnd end = CClassicHeap(*heap).Walk([&](const CHeapArea& area) {
        if (area.kind == CAreaKind::format) return true;
        const auto size = static_cast<uint32_t>(area.bytes - kHeaderSize);
        SizeClass* c = &map.classes.back();
        for (SizeClass& k : map.classes) {
            if (k.limit != 0 && size <= k.limit) {
                c = &k;
                break;
            }
        }
        if (area.kind == CAreaKind::free) {
            ++c->freeBlocks, c->freeBytes += size, ++map.freeBlocks, map.freeBytes += size;
            if (size > map.largestFree) map.largestFree = size;
        } else {
            ++c->usedBlocks, c->usedBytes += size, ++map.usedBlocks, map.usedBytes += size;
        }
        return true;
    });
    map.fault = end.fault;
    map.fragmentation = map.freeBytes ? 1.0 - static_cast<double>(map.largestFree) / static_cast<double>(map.freeBytes) : 0;
    return map;
}

SlotSummary CRegionSnapshot::Slot(int i) const {
    SlotSummary slot;
    slot.index = i;
    slot.offset = heap->header->slots[i];
    const CStack* s = ResolveObject<CStack>(*heap, slot.offset);
    if (!s) return slot;
    slot.hasStack = true;
    slot.processId = s->processId;
    slot.count = s->count;
    for (int32_t k = s->LiveCount() - 1; k >= 0 && slot.top.size() < 3; --k) {
        const CInfo* message = ResolveObject<CInfo>(*heap, s->items[k]);
        slot.top.push_back(message ? message->Text(*heap) : u"(entry does not resolve)");
    }
    return slot;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace vornish::core
