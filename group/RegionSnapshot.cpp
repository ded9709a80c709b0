// CRegionSnapshot: copy, block map, slots and texts of a heap region, read defensively.
#include "group/RegionSnapshot.h"

#include <cstring>
#include <unordered_set>

#include "group/Info.h"
#include "group/Stack.h"
#include "sys/Platform.h"

// Reads a heap region from a private copy, so once Copy returns nothing here needs the region's
// lock and every result describes one fixed moment. Copy fills its own memory and lays a CHeap
// over it; block map, slots and status line are then derived from those bytes. Blocks combines two
// views, the address tree for what is free and the walk in memory order for what exists.
std::unique_ptr<CRegionSnapshot> CRegionSnapshot::Copy(const unsigned char* base, uint32_t size) {
    const uint32_t page = sys::PageSize();
    // Create takes a page count, so a size that is no whole number of pages would be cut by the
    // division: 10000 bytes at 4096 per page would become 2 pages.
    if (size < page || size % page != 0) return nullptr;
    std::unique_ptr<CRegionSnapshot> snapshot(new CRegionSnapshot);
    if (!snapshot->memory.Create(static_cast<int32_t>(size / page)) || snapshot->memory.size != size) return nullptr;
    std::memcpy(snapshot->memory.base, base, size);
    snapshot->heap = std::make_unique<CHeap>(&snapshot->memory, nullptr, false, nullptr);
    return snapshot;
}

std::u16string CRegionSnapshot::StatusText() {
    char16_t buffer[300] = {};
    return heap->GetStatusText(buffer);
}

namespace {

// Offsets of the free blocks, collected through the address tree (nodes at block + 12).
std::unordered_set<uint32_t> FreeBlocks(const CHeap& heap, std::string& fault) {
    std::unordered_set<uint32_t> blocks;
    std::vector<uint32_t> pending;
    if (heap.header->addrRoot != 0) pending.push_back(heap.header->addrRoot);
    const uint32_t size = heap.memory->size;
    while (!pending.empty()) {
        const uint32_t node = pending.back();
        pending.pop_back();
        const uint32_t block = node - kAddrNodeOffset;
        if (node < kHeaderSize + kAddrNodeOffset || block % 8 != 0 || block > size - kHeaderSize) {
            if (fault.empty()) fault = "address tree link " + std::to_string(node) + " names no block";
            continue;
        }
        if (!blocks.insert(block).second) {
            if (fault.empty()) fault = "address tree reaches block " + std::to_string(block) + " twice";
            continue;
        }
        const auto* n = reinterpret_cast<const TreeNode*>(heap.memory->base + node);
        if (n->left) pending.push_back(n->left);
        if (n->right) pending.push_back(n->right);
    }
    return blocks;
}

}  // namespace

BlockMap CRegionSnapshot::Blocks() const {
    BlockMap map;
    for (uint32_t limit : {64u, 256u, 1024u, 4096u, 16384u, 65536u, 0u}) map.classes.push_back(SizeClass{limit});
    const std::unordered_set<uint32_t> freeSet = FreeBlocks(*heap, map.fault);
    const uint32_t end = memory.size;
    uint32_t o = kHeaderSize;
    while (o != end) {
        if (o > end - kHeaderSize) {
            map.fault = "block at " + std::to_string(o) + " runs past the region's end";
            break;
        }
        const auto* b = reinterpret_cast<const BlockHeader*>(memory.base + o);
        if (b->size % 8 != 0 || b->size > end - o - kHeaderSize) {
            map.fault = "block at " + std::to_string(o) + " has a bad size " + std::to_string(b->size);
            break;
        }
        const bool isFree = freeSet.count(o) != 0;
        SizeClass* c = &map.classes.back();
        for (SizeClass& k : map.classes) {
            if (k.limit != 0 && b->size <= k.limit) {
                c = &k;
                break;
            }
        }
        if (isFree) {
            ++c->freeBlocks, c->freeBytes += b->size, ++map.freeBlocks, map.freeBytes += b->size;
            if (b->size > map.largestFree) map.largestFree = b->size;
        } else {
            ++c->usedBlocks, c->usedBytes += b->size, ++map.usedBlocks, map.usedBytes += b->size;
        }
        o += kHeaderSize + b->size;
    }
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
    // With a LiveCount of 5 this reads items 4, 3 and 2. An entry that does not resolve still
    // takes one of the three places.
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
            // 0xE9 becomes 0xC3 0xA9: the upper bits go in the lead byte, the low six in the next.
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
