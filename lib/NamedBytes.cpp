// Named runs of bytes: a vornish::bytes record in the directory, the bytes in a block of
// their own, both made and taken out under the heap's lock.
#include <cstring>
#include <mutex>

#include "lib/HeapCore.h"
#include "vornish/bytes.hpp"

namespace vornish {
namespace {

// The record's bytes, checked to lie inside one live block of this heap: a record is
// read from a region that other processes write.
void* BytesOf(heap& h, std::string_view name, const bytes& record) {
    void* p = h.pointer_at(record.offset);
    if (!p || h.usable_size(p) < record.size)
        throw detail::Failure(errc::incompatible_region, "named bytes \"" + std::string(name) + "\": a record outside the heap");
    return p;
}

}  // namespace

void* find_or_create_bytes(heap& h, std::string_view name, std::size_t size, bool* created) {
    if (created) *created = false;
    std::lock_guard<heap> guard(h);  // the lookup, the block and the record are one step
    if (const bytes* found = h.find<bytes>(name)) return BytesOf(h, name, *found);
    void* p = h.allocate(size);
    if (!p) return nullptr;
    std::memset(p, 0, size);
    // A process killed before the record is published leaves the block allocated and
    // unnamed: the name is there whole or not at all.
    if (!h.find_or_construct<bytes>(name, bytes{h.offset_of(p), size})) {
        h.deallocate(p);
        return nullptr;
    }
    if (created) *created = true;
    return p;
}

void* find_bytes(heap& h, std::string_view name, std::size_t* size) {
    std::lock_guard<heap> guard(h);
    const bytes* found = h.find<bytes>(name);
    if (!found) return nullptr;
    void* p = BytesOf(h, name, *found);
    if (size) *size = static_cast<std::size_t>(found->size);
    return p;
}

bool destroy_bytes(heap& h, std::string_view name) {
    std::lock_guard<heap> guard(h);
    const bytes* found = h.find<bytes>(name);
    if (!found) return false;
    void* p = h.pointer_at(found->offset);  // a bad record still leaves the directory
    h.destroy<bytes>(name);
    h.deallocate(p);
    return true;
}

}  // namespace vornish
