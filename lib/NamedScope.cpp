// vornish::detail::named_scope: one named-object call under the heap's lock.
#include <algorithm>

#include "lib/Directory.h"
#include "lib/HeapCore.h"
#include "vornish/heap.hpp"

namespace vornish::detail {
namespace {

// The named-object calls that this thread is inside, over every heap. Only a call
// inside another one (from a constructor, say) can meet an object of its own thread
// that is still being built.
thread_local unsigned t_namedCalls = 0;

std::string Quoted(std::string_view name) { return "named object \"" + std::string(name) + "\""; }

// The heap's directory, after a check that this build can use it.
core::CDirectoryHeap DirectoryHeap(heap_core& core, std::string_view name) {
    core::CRegionHeap& heap = *core.heap;
    if (const char* why = core::CDirectory::Unusable(heap.Base(), heap.Size(), heap.Root(core::CDirectory::kRootWord)))
        throw Failure(errc::incompatible_region, Quoted(name) + ": the heap's named-object directory is " + why);
    return core::CDirectoryHeap(heap, core::CDirectory::kRootWord);
}

// What the directory holds under a name: nothing (all 0), or the object of the key's type.
struct CFound {
    std::uint64_t entry = 0;
    std::uint64_t slot = 0;
    void* object = nullptr;
};

CFound Look(heap_core& core, std::string_view name, const type_key& key, bool nested) {
    core::CDirectoryHeap view = DirectoryHeap(core, name);
    const core::CDirectory directory(view);
    const core::CDirectory::CLookup found = directory.Find(name, nested);
    if (found.building) throw Failure(errc::under_construction, Quoted(name));
    if (!found.entry) return {};
    const core::DirectoryEntry& e = *found.entry;
    if (e.size != key.size || e.align != key.align || e.typeHash != key.hash) throw Failure(errc::type_mismatch, Quoted(name));
    return {found.entryOffset, found.slot, directory.Object(found.entryOffset)};
}

}  // namespace

named_scope::named_scope(heap& h, std::string_view name, const type_key& key) : core_(h.core_), name_(name), key_(key) {
    if (!core_) throw Failure(errc::invalid_options, Quoted(name) + ": the handle holds no heap");
    if (name.empty() || name.size() > core::kMaxObjectName)
        throw Failure(errc::invalid_name, "named object name of " + std::to_string(name.size()) + " bytes (1 to 255)");
    if (!core_->EnterWithinLimit()) throw LockTimeout(Quoted(name));
    nested_ = t_namedCalls != 0;
    ++t_namedCalls;
    try {
        const CFound found = Look(*core_, name_, key_, nested_);
        entry_ = found.entry;
        slot_ = found.slot;
        object_ = found.object;
    } catch (...) {
        --t_namedCalls;
        core_->Leave();
        throw;
    }
}

named_scope::~named_scope() {
    if (reserved_) {  // the constructor threw: no object
        core::CDirectoryHeap view(*core_->heap, core::CDirectory::kRootWord);
        core::CDirectory(view).Abandon(entry_);
    }
    --t_namedCalls;
    core_->Leave();
}

void* named_scope::reserve() noexcept {
    if (key_.align > UINT32_MAX) return nullptr;
    core::CDirectoryHeap view(*core_->heap, core::CDirectory::kRootWord);
    core::CDirectory directory(view);
    entry_ = directory.Reserve(name_, key_.size, static_cast<uint32_t>(key_.align), key_.hash, nested_);
    if (entry_ == 0) return nullptr;
    reserved_ = true;
    return core_->Reached(directory.Object(entry_));
}

void named_scope::publish() noexcept {
    core::CDirectoryHeap view(*core_->heap, core::CDirectory::kRootWord);
    core::CDirectory(view).Publish(entry_, nested_);
    reserved_ = false;
}

void named_scope::unpublish() noexcept {
    core::CDirectoryHeap view(*core_->heap, core::CDirectory::kRootWord);
    core::CDirectory(view).Remove(slot_, nested_);
}

void named_scope::release() noexcept {
    core::CDirectoryHeap view(*core_->heap, core::CDirectory::kRootWord);
    core::CDirectory(view).ReleaseEntry(entry_);
    reserved_ = false;
    object_ = nullptr;
}

}  // namespace vornish::detail

namespace vornish {

std::vector<object_info> heap::named_objects() const {
    std::vector<object_info> objects;
    if (!core_) return objects;
    if (!core_->EnterWithinLimit()) throw detail::Failure(errc::lock_timeout, "the heap's named objects");
    {
        struct CLeave {
            detail::heap_core* core;
            ~CLeave() { core->Leave(); }
        } leave{core_};
        core::CRegionHeap& h = *core_->heap;
        const uint64_t root = h.Root(core::CDirectory::kRootWord);
        if (const char* why = core::CDirectory::Unusable(h.Base(), h.Size(), root))
            throw detail::Failure(errc::incompatible_region, std::string("the heap's named-object directory is ") + why);
        core::CDirectory::Walk(h.Base(), h.Size(), root, [&](const core::CDirectoryEntryView& e) {
            objects.push_back(object_info{std::string(e.name), static_cast<std::size_t>(e.size), e.objectOffset});
            return true;
        });
    }
    std::sort(objects.begin(), objects.end(), [](const object_info& a, const object_info& b) { return a.name < b.name; });
    return objects;
}

}  // namespace vornish
