// vornish::shared_heap: lock first, then the region, formatted under the lock.
#include <cstdlib>
#include <cstring>

#include "lib/Directory.h"
#include "lib/HeapCore.h"
#include "sys/ObjectNames.h"
#include "vornish/shared_heap.hpp"

namespace vornish {
namespace {

// A library heap's objects: "R-<name>" for the region and "K-<name>" for its lock,
// names that the demonstration's objects never have.
constexpr size_t kMaxNameLength = 62;

std::string CheckedName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || !sys::IsValidObjectName(name))
        throw detail::Failure(errc::invalid_name, "shared heap name \"" + std::string(name) +
                                                      "\" (1 to 62 of A-Z a-z 0-9 _ -)");
    return std::string(name);
}

std::string CheckedNamespace(const options& opts) {
    const std::string ns = opts.object_namespace.empty() ? sys::ObjectNamespace() : opts.object_namespace;
    if (!sys::IsValidObjectName(ns))
        throw detail::Failure(errc::invalid_name, "object namespace \"" + (ns.empty() ? std::string(std::getenv(sys::kNamespaceVariable)) : ns) +
                                                      "\" (1 to 64 of A-Z a-z 0-9 _ -)");
    return ns;
}

// Whether a heap that another process formatted looks like one of ours: counters
// that add up, roots inside the region, a directory that is ours or none.
bool LooksLikeHeap(const CHeap& heap) {
    const HeapHeader& h = *heap.header;
    const uint32_t size = heap.memory->size;
    if (size < kMinRegionSize || size > kMaxRegionSize || h.freeBytes < 0 || h.usedBytes < 0) return false;
    if (int64_t{h.freeBytes} + h.usedBytes != int64_t{size} - 64) return false;
    if ((h.sizeRoot != 0 && h.sizeRoot >= size) || (h.addrRoot != 0 && h.addrRoot >= size)) return false;
    return CDirectory::Valid(heap.memory->base, size);
}

detail::heap_core* Open(std::string_view rawName, std::size_t bytes, const options& opts, bool openOnly) {
    const std::string name = CheckedName(rawName);
    const std::string ns = CheckedNamespace(opts);
    const std::string what = "shared heap \"" + name + "\" in namespace \"" + ns + "\"";
    if (opts.access != access::owner_only)
        throw detail::Failure(errc::invalid_options, what + ": only owner-only access is supported");
    if (!openOnly && bytes == 0) throw detail::Failure(errc::invalid_size, what + " of 0 bytes");
    if (bytes > kMaxRegionSize) throw detail::Failure(errc::region_too_large, what);

    const std::u16string lockName = u"K-" + std::u16string(name.begin(), name.end());
    auto lock = std::make_unique<CProcessLock>(lockName.c_str(), ns);
    if (!lock->IsValid()) throw detail::SystemFailure(lock->Error(), what + ": its lock");
    // Held from before the region is opened until it is formatted or checked, so that
    // no process ever uses a region that its creator has not formatted.
    if (opts.lock_wait == no_wait_limit) lock->Enter();
    else if (!lock->EnterWithin(opts.lock_wait)) throw detail::Failure(errc::lock_timeout, what);
    struct CLeave {
        CLock& lock;
        ~CLeave() { lock.Leave(); }
    } leave{*lock};

    auto region = std::make_unique<CSharedMemory>();
    const uint32_t page = CMemory::pageSize;
    const auto pages = static_cast<int32_t>((bytes + page - 1) / page);
    const std::string regionName = "R-" + name;
    if (!region->CreateIn(ns, pages, regionName.c_str(), openOnly)) {
        // Open only: no object, or a leftover that no live process uses.
        const CSysError& e = region->Error();
        if (openOnly && (e.code == ENOENT || (e.code == 0 && e.what && std::strstr(e.what, "leftover"))))
            throw detail::Failure(errc::not_found, what);
        throw detail::SystemFailure(region->Error(), what);
    }
    if (region->size > kMaxRegionSize) throw detail::Failure(errc::incompatible_region, what + ": larger than 2 GiB");
    auto heap = std::make_unique<CHeap>(region.get(), lock.get(), region->created);
    if (!region->created && !heap->RecoverIfInterrupted()) throw detail::Failure(errc::heap_refused, what);
    if (region->created) CDirectory::Create(*heap);
    else if (!LooksLikeHeap(*heap)) throw detail::Failure(errc::incompatible_region, what);
    const std::chrono::milliseconds wait = opts.lock_wait;
    return new detail::heap_core(std::move(lock), std::move(region), std::move(heap), wait);
}

}  // namespace

shared_heap shared_heap::open_or_create(std::string_view name, std::size_t bytes, const options& opts) {
    detail::heap_core* core = Open(name, bytes, opts, false);
    return shared_heap(core, core->memory && static_cast<CSharedMemory*>(core->memory.get())->created);
}

shared_heap shared_heap::open(std::string_view name, const options& opts) { return shared_heap(Open(name, 0, opts, true), false); }

shared_heap shared_heap::open_or_create(std::string_view name, std::size_t bytes, const options& opts,
                                        std::error_code& ec) noexcept {
    detail::heap_core* core = detail::Catching(ec, [&] { return Open(name, bytes, opts, false); });
    return shared_heap(core, core && static_cast<CSharedMemory*>(core->memory.get())->created);
}

shared_heap shared_heap::open(std::string_view name, const options& opts, std::error_code& ec) noexcept {
    return shared_heap(detail::Catching(ec, [&] { return Open(name, 0, opts, true); }), false);
}

}  // namespace vornish
