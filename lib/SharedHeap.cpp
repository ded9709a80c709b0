// vornish::shared_heap: lock first, then the region, formatted under the lock.
#include "lib/Directory.h"
#include "lib/HeapCore.h"
#include "lib/LibraryNames.h"
#include "setup/FormatRegistry.h"
#include "sys/ObjectNames.h"
#include "sys/Platform.h"
#include "vornish/shared_heap.hpp"

namespace vornish {
namespace {

// The longest name that leaves room for the prefix of core::LibraryHeapNames.
constexpr size_t kMaxNameLength = 62;

std::string CheckedName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || !core::sys::IsValidObjectName(name))
        throw detail::Failure(errc::invalid_name, "shared heap name \"" + std::string(name) +
                                                      "\" (1 to 62 of A-Z a-z 0-9 _ -)");
    return std::string(name);
}

std::string CheckedNamespace(const options& opts) {
    const std::string ns = opts.object_namespace.empty() ? core::sys::ObjectNamespace() : opts.object_namespace;
    if (!core::sys::IsValidObjectName(ns))  // empty: the environment variable holds no valid name
        throw detail::Failure(errc::invalid_name, (opts.object_namespace.empty() ? std::string(core::sys::kNamespaceVariable)
                                                                                 : "object namespace \"" + ns + "\"") +
                                                      " is not a namespace (1 to 64 of A-Z a-z 0-9 _ -)");
    return ns;
}

detail::heap_core* Open(std::string_view rawName, std::size_t bytes, const options& opts, bool openOnly) {
    const std::string name = CheckedName(rawName);
    const std::string ns = CheckedNamespace(opts);
    const std::string what = "shared heap \"" + name + "\" in namespace \"" + ns + "\"";
    if (!openOnly && bytes == 0) throw detail::Failure(errc::invalid_size, what + " of 0 bytes");
    const core::CFormatEntry* format = core::FindFormat(detail::FormatOf(opts));
    if (format && bytes > format->maxRegionSize) throw detail::Failure(errc::region_too_large, what);
    if (!format || opts.lifetime != lifetime::while_open)
        throw detail::Failure(errc::invalid_options, what + ": only the classic format while open is available");

    const core::CSharedOpening opening{ns, openOnly, opts.access == access::owner_group, opts.lock_wait};
    core::CHeapChoice choice;
    choice.format = format->format;
    choice.cacheBytes = detail::CacheBytes(opts, false);
    const uint32_t page = core::sys::PageSize();
    const auto pages = static_cast<int32_t>((bytes + page - 1) / page);
    auto setup = std::make_unique<core::CHeapSetup>(core::CHeapMode::shared, pages, core::LibraryHeapNames(name), opening, choice);
    if (!setup->RegionHeap()) {
        // Open only: no object, or a leftover that no live process uses.
        const core::CSysError& e = setup->SysError();
        if (openOnly && setup->Fault() == core::CSetupFault::region && (e.code == ENOENT || e.reason == core::CSysFault::leftover))
            throw detail::Failure(errc::not_found, what);
        throw detail::SetupFailure(*setup, what);
    }
    // The named-object directory is the library's own record in the heap.
    core::CRegionHeap& heap = *setup->RegionHeap();
    if (!setup->Created()) {
        if (!heap.Lock(opts.lock_wait)) throw detail::LockTimeout(what);
        const char* why = core::CDirectory::Unusable(heap.Base(), heap.Size(), heap.Root(core::CDirectory::kRootWord));
        heap.Unlock();
        if (why) throw detail::Failure(errc::incompatible_region, what + ": its named-object directory is " + why);
    }
    auto* core = new detail::heap_core(std::move(setup), opts.lock_wait);
    core->description = what;
    return core;
}

}  // namespace

shared_heap shared_heap::open_or_create(std::string_view name, std::size_t bytes, const options& opts) {
    detail::heap_core* core = Open(name, bytes, opts, false);
    return shared_heap(core, core->setup->Created());
}

shared_heap shared_heap::open(std::string_view name, const options& opts) { return shared_heap(Open(name, 0, opts, true), false); }

shared_heap shared_heap::open_or_create(std::string_view name, std::size_t bytes, const options& opts,
                                        std::error_code& ec) noexcept {
    detail::heap_core* core = detail::Catching(ec, [&] { return Open(name, bytes, opts, false); });
    return shared_heap(core, core && core->setup->Created());
}

shared_heap shared_heap::open(std::string_view name, const options& opts, std::error_code& ec) noexcept {
    return shared_heap(detail::Catching(ec, [&] { return Open(name, 0, opts, true); }), false);
}

}  // namespace vornish
