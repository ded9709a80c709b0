// vornish::shared_heap: lock first, then the region, formatted under the lock; or a heap file.
#include <cerrno>

#include "lib/Directory.h"
#include "lib/HeapCore.h"
#include "lib/LibraryNames.h"
#include "setup/FormatRegistry.h"
#include "sys/NamedObject.h"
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

// Huge pages backed at once when a shared heap is made; the rest as its blocks reach them.
constexpr uint64_t kHugePagesAtCreation = 4u << 20;

// Before a heap found is handed out (the set-up repaired what the journal asked for):
// its directory must be the library's, and a heap that nobody watched (no live user had
// it open) or that the caller asks to verify is checked whole: rebuilt when the check
// fails, refused when even that does not give a sound heap.
void CheckFoundHeap(core::CRegionHeap& heap, bool whole, std::chrono::milliseconds wait, const std::string& what) {
    if (!heap.Lock(wait)) throw detail::LockTimeout(what);
    const char* why = core::CDirectory::Unusable(heap.Base(), heap.Size(), heap.Root(core::CDirectory::kRootWord));
    heap.Unlock();
    if (why) throw detail::Failure(errc::incompatible_region, what + ": its named-object directory is " + why);
    if (!whole) return;
    core::CHeapCheck report;
    if (!heap.Check(report, wait)) throw detail::LockTimeout(what);
    if (report.ok) return;
    if (!heap.Lock(wait)) throw detail::LockTimeout(what);
    const bool rebuilt = heap.Rebuild();
    heap.Unlock();
    if (!rebuilt)
        throw detail::Failure(errc::heap_refused, what + ": the heap is damaged (" + report.fault + " at offset " +
                                                      std::to_string(report.faultOffset) +
                                                      ") beyond repair; remove it (or its file) and make it anew");
}

detail::heap_core* Open(std::string_view rawName, std::size_t bytes, const options& opts, bool openOnly) {
    const std::string name = CheckedName(rawName);
    const std::string ns = CheckedNamespace(opts);
    const std::string what = "shared heap \"" + name + "\" in namespace \"" + ns + "\"";
    if (!openOnly && bytes == 0) throw detail::Failure(errc::invalid_size, what + " of 0 bytes");
    const core::CFormatEntry* format = core::FindFormat(detail::FormatOf(opts));
    if (format && bytes > format->maxRegionSize) throw detail::TooLarge(what, *format);
    if (!format) throw detail::Failure(errc::invalid_options, what + ": this build has no heap format of that kind");

    const bool keep = opts.lifetime == lifetime::persistent;
    core::CSharedOpening opening{ns, openOnly, opts.access == access::owner_group, opts.lock_wait};
    opening.keep = keep;
    opening.hugePagesAtCreation = kHugePagesAtCreation;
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
    if (!openOnly && !setup->Created() && setup->Kept() != keep)
        throw detail::Failure(errc::lifetime_mismatch,
                              what + (setup->Kept() ? ": it exists and is kept until removed (lifetime persistent); "
                                                      "open it with that lifetime, or remove it first"
                                                    : ": it exists and lives while open; open it with that lifetime, "
                                                      "or after its users have closed it"));
    if (!setup->Created()) CheckFoundHeap(*setup->RegionHeap(), setup->NoLiveUser() || opts.verify, opts.lock_wait, what);
    auto* region = dynamic_cast<core::CSharedMemory*>(setup->Memory());
    auto* core = new detail::heap_core(std::move(setup), opts.lock_wait);
    core->UseHugePagesOf(region);
    core->description = what;
    return core;
}

detail::heap_core* OpenFile(const std::filesystem::path& path, std::size_t bytes, const options& opts, bool openOnly) {
    const std::string what = "heap file \"" + path.string() + "\"";
    if (path.empty()) throw detail::Failure(errc::invalid_name, what + ": an empty path");
    if (!openOnly && bytes == 0) throw detail::Failure(errc::invalid_size, what + " of 0 bytes");
    const core::CFormatEntry* format = core::FindFormat(detail::FormatOf(opts));
    if (format && bytes > format->maxRegionSize) throw detail::TooLarge(what, *format);
    if (!format) throw detail::Failure(errc::invalid_options, what + ": this build has no heap format of that kind");
    core::CHeapChoice choice;
    choice.format = format->format;
    choice.cacheBytes = detail::CacheBytes(opts, false);
    auto setup = std::make_unique<core::CHeapSetup>(
        path.string(), bytes, core::CFileOpening{openOnly, opts.access == access::owner_group, opts.lock_wait}, choice);
    if (!setup->RegionHeap()) {
        if (openOnly && setup->Fault() == core::CSetupFault::region && setup->SysError().code == ENOENT)
            throw detail::Failure(errc::not_found, what + ": " + setup->SysError().Text());
        throw detail::SetupFailure(*setup, what);
    }
    if (!setup->Created()) CheckFoundHeap(*setup->RegionHeap(), setup->NoLiveUser() || opts.verify, opts.lock_wait, what);
    setup->EndOpening();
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
    // The core is null after a failure, so it is tested before Created is asked.
    return shared_heap(core, core && core->setup->Created());
}

// Catching keeps exceptions inside; one that left a noexcept function would end the program.
shared_heap shared_heap::open(std::string_view name, const options& opts, std::error_code& ec) noexcept {
    return shared_heap(detail::Catching(ec, [&] { return Open(name, 0, opts, true); }), false);
}

shared_heap shared_heap::open_or_create_file(const std::filesystem::path& path, std::size_t bytes, const options& opts) {
    detail::heap_core* core = OpenFile(path, bytes, opts, false);
    return shared_heap(core, core->setup->Created());
}

shared_heap shared_heap::open_file(const std::filesystem::path& path, const options& opts) {
    return shared_heap(OpenFile(path, 0, opts, true), false);
}

bool shared_heap::remove(std::string_view rawName, const options& opts) {
    const std::string name = CheckedName(rawName);
    const std::string ns = CheckedNamespace(opts);
    const bool group = opts.access == access::owner_group;
    const core::CHeapNames names = core::LibraryHeapNames(name);
    const std::string lockName(names.lock.begin(), names.lock.end());
    // The region first: an opener that holds the lock then finds no region and makes a
    // new heap under a new lock (see core::CHeapSetup), never one under the removed lock.
    core::CSysError refused;
    const bool removed = core::sys::RemoveNamedObjects(
        {core::sys::ObjectPathIn(ns, names.region, group), core::sys::ObjectPathIn(ns, lockName, group)}, refused);
    if (refused)
        throw detail::SystemFailure(refused, "shared heap \"" + name + "\" in namespace \"" + ns + "\": not removed");
    return removed;
}

void shared_heap::flush() const {
    auto* file = core() ? core()->setup->File() : nullptr;
    if (file && !file->Flush()) throw detail::SystemFailure(file->Error(), "heap file \"" + file->Path() + "\": flush");
}

}  // namespace vornish
