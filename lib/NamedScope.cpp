// vornish::detail::named_scope: one named-object call under the heap's lock.
#include <cstring>

#include "lib/Directory.h"
#include "lib/HeapCore.h"
#include "vornish/heap.hpp"

namespace vornish::detail {
namespace {

uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

uint32_t* Word(const core::CRegionHeap& heap, uint32_t offset) { return reinterpret_cast<uint32_t*>(heap.Base() + offset); }

}  // namespace

named_scope::named_scope(heap& h, std::string_view name, const type_key& key) : core_(h.core_), name_(name), key_(key) {
    if (!core_) throw Failure(errc::invalid_options, "named object \"" + std::string(name) + "\": the handle holds no heap");
    if (name.empty() || name.size() > core::CDirectory::kMaxName)
        throw Failure(errc::invalid_name, "named object name of " + std::to_string(name.size()) + " bytes (1 to 255)");
    if (!core_->EnterWithinLimit()) throw Failure(errc::lock_timeout, "named object \"" + std::string(name) + "\"");
    try {
        Find();
    } catch (...) {
        core_->Leave();
        throw;
    }
}

void named_scope::Find() {
    const std::string_view name = name_;
    const type_key& key = key_;
    const core::CRegionHeap& heap = *core_->heap;
    const unsigned char* base = heap.Base();
    const uint64_t root = heap.Root(core::CDirectory::kSlot);
    if (!core::CDirectory::Valid(base, heap.Size(), root)) {
        throw Failure(errc::incompatible_region, "named object \"" + std::string(name) + "\": the heap's directory");
    }
    bool mismatch = false;
    core::CDirectory::Walk(base, heap.Size(), root, [&](const core::CDirectory::CEntryView& e) {
        if (e.name != name) return true;
        const uint64_t hash = (uint64_t{e.entry->typeHashHigh} << 32) | e.entry->typeHashLow;
        if (e.entry->size != key.size || e.entry->align != key.align || hash != key.hash) {
            mismatch = true;
        } else {
            entry_ = e.offset;
            link_ = e.link;
            object_ = heap.Base() + e.offset + e.entry->objectOffset;
        }
        return false;
    });
    if (mismatch) throw Failure(errc::type_mismatch, "named object \"" + std::string(name) + "\"");
}

named_scope::~named_scope() {
    if (reserved_) release();
    core_->Leave();
}

void* named_scope::reserve() noexcept {
    core::CRegionHeap& heap = *core_->heap;
    if (heap.Root(core::CDirectory::kSlot) == 0 && !core::CDirectory::Create(heap)) return nullptr;
    if (key_.size > UINT32_MAX / 2 || key_.align > core::CMemory::pageSize) return nullptr;
    const uint32_t align = key_.align > 8 ? static_cast<uint32_t>(key_.align) : 8;
    const uint32_t objectOffset = RoundUp(static_cast<uint32_t>(sizeof(core::DirectoryEntry) + name_.size()), align);
    const uint64_t total = uint64_t{objectOffset} + (key_.size ? key_.size : 1);
    if (total > INT32_MAX) return nullptr;
    auto* room = static_cast<unsigned char*>(heap.AllocateAligned(total, align));
    if (!room) return nullptr;
    auto* e = reinterpret_cast<core::DirectoryEntry*>(room);
    *e = core::DirectoryEntry{0,
                        objectOffset,
                        static_cast<uint32_t>(key_.size),
                        static_cast<uint32_t>(key_.align),
                        static_cast<uint32_t>(key_.hash),
                        static_cast<uint32_t>(key_.hash >> 32),
                        static_cast<uint32_t>(name_.size()),
                        0};
    std::memcpy(e + 1, name_.data(), name_.size());
    entry_ = static_cast<uint32_t>(heap.OffsetOf(room));
    reserved_ = true;
    return room + objectOffset;
}

void named_scope::publish() noexcept {
    const core::CRegionHeap& heap = *core_->heap;
    uint32_t* head = &reinterpret_cast<core::DirectoryRoot*>(heap.Base() + heap.Root(core::CDirectory::kSlot))->head;
    Word(heap, entry_)[0] = *head;  // the entry's next
    __atomic_store_n(head, entry_, __ATOMIC_RELEASE);
    reserved_ = false;
}

void named_scope::unpublish() noexcept {
    const core::CRegionHeap& heap = *core_->heap;
    __atomic_store_n(Word(heap, link_), Word(heap, entry_)[0], __ATOMIC_RELEASE);
}

void named_scope::release() noexcept {
    core_->heap->Release(core_->heap->Base() + entry_);
    reserved_ = false;
    object_ = nullptr;
}

}  // namespace vornish::detail
