// The C interface: extern "C" functions over the C++ library, which catch whatever it
// throws and hand back int codes (lib/CErrors.h).
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

#include "lib/CErrors.h"
#include "vornish/bytes.hpp"
#include "vornish/private_heap.hpp"
#include "vornish/shared_heap.hpp"
#include "vornish/vornish.h"

namespace vornish::core {
namespace {

// What a vornish_heap* points to (the C type is never defined, so that it brings no
// C++ names of its own): one of the two kinds of heap.
struct CHandle {
    shared_heap shared;
    private_heap local;

    vornish::heap& Heap() { return shared ? static_cast<vornish::heap&>(shared) : local; }
    const vornish::heap& Heap() const { return shared ? static_cast<const vornish::heap&>(shared) : local; }
};

CHandle* Of(vornish_heap* h) { return reinterpret_cast<CHandle*>(h); }
const CHandle* Of(const vornish_heap* h) { return reinterpret_cast<const CHandle*>(h); }
vornish_heap* HandleOf(CHandle* h) { return reinterpret_cast<vornish_heap*>(h); }

error InvalidOptions(const char* what) { return error(make_error_code(errc::invalid_options), what); }

options OptionsOf(const vornish_options* c) {
    options o;
    if (!c) return o;
    if (c->object_namespace) o.object_namespace = c->object_namespace;
    switch (c->access) {
        case VORNISH_ACCESS_OWNER_ONLY: o.access = access::owner_only; break;
        case VORNISH_ACCESS_OWNER_GROUP: o.access = access::owner_group; break;
        default: throw InvalidOptions("options: access");
    }
    switch (c->lifetime) {
        case VORNISH_LIFETIME_WHILE_OPEN: o.lifetime = lifetime::while_open; break;
        case VORNISH_LIFETIME_PERSISTENT: o.lifetime = lifetime::persistent; break;
        default: throw InvalidOptions("options: lifetime");
    }
    switch (c->format) {
        case VORNISH_FORMAT_DEFAULT: break;
        case VORNISH_FORMAT_CLASSIC: o.format = format::classic; break;
        case VORNISH_FORMAT_FAST: o.format = format::fast; break;
        default: throw InvalidOptions("options: format");
    }
    switch (c->cache) {
        case VORNISH_CACHE_DEFAULT: break;
        case VORNISH_CACHE_OFF: o.cached = false; break;
        case VORNISH_CACHE_ON: o.cached = true; break;
        default: throw InvalidOptions("options: cache");
    }
    if (c->cache_bytes != 0) o.cache_bytes = c->cache_bytes;
    if (c->lock_wait_ms == VORNISH_NO_WAIT_LIMIT) o.lock_wait = no_wait_limit;
    else if (c->lock_wait_ms >= 0) o.lock_wait = std::chrono::milliseconds(c->lock_wait_ms);
    else throw InvalidOptions("options: lock wait");
    o.verify = c->verify != 0;
    o.thread_safe = c->thread_safe != 0;
    return o;
}

std::string_view NameOf(const char* name) {
    if (!name) throw error(make_error_code(errc::invalid_name), "no name");
    return name;
}

std::filesystem::path PathOf(const char* path) {
    if (!path) throw error(make_error_code(errc::invalid_name), "no path");
    return path;
}

vornish::heap& HeapOf(vornish_heap* h) {
    if (!h) throw std::system_error(EINVAL, std::system_category(), "no heap");
    return Of(h)->Heap();
}

vornish_heap* Shared(shared_heap heap) {
    auto* handle = new CHandle;
    handle->shared = std::move(heap);
    return HandleOf(handle);
}

}  // namespace
}  // namespace vornish::core

using namespace vornish;
using core::CGuarded;

extern "C" {

void vornish_options_init(vornish_options* o) {
    if (o) *o = vornish_options VORNISH_OPTIONS_INIT;
}

vornish_heap* vornish_shared_open_or_create_with(const char* name, size_t bytes, const vornish_options* opts, int* err) {
    return CGuarded(err, static_cast<vornish_heap*>(nullptr),
                    [&] { return core::Shared(shared_heap::open_or_create(core::NameOf(name), bytes, core::OptionsOf(opts))); });
}

vornish_heap* vornish_shared_open_or_create(const char* name, size_t bytes, int* err) {
    return vornish_shared_open_or_create_with(name, bytes, nullptr, err);
}

vornish_heap* vornish_shared_open_with(const char* name, const vornish_options* opts, int* err) {
    return CGuarded(err, static_cast<vornish_heap*>(nullptr),
                    [&] { return core::Shared(shared_heap::open(core::NameOf(name), core::OptionsOf(opts))); });
}

vornish_heap* vornish_shared_open(const char* name, int* err) { return vornish_shared_open_with(name, nullptr, err); }

int vornish_shared_remove(const char* name, const vornish_options* opts, int* err) {
    return CGuarded(err, 0, [&] { return shared_heap::remove(core::NameOf(name), core::OptionsOf(opts)) ? 1 : 0; });
}

vornish_heap* vornish_shared_open_or_create_file(const char* path, size_t bytes, const vornish_options* opts, int* err) {
    return CGuarded(err, static_cast<vornish_heap*>(nullptr), [&] {
        return core::Shared(shared_heap::open_or_create_file(core::PathOf(path), bytes, core::OptionsOf(opts)));
    });
}

vornish_heap* vornish_shared_open_file(const char* path, const vornish_options* opts, int* err) {
    return CGuarded(err, static_cast<vornish_heap*>(nullptr),
                    [&] { return core::Shared(shared_heap::open_file(core::PathOf(path), core::OptionsOf(opts))); });
}

int vornish_flush(vornish_heap* h) {
    int err = 0;
    CGuarded(&err, 0, [&] {
        core::HeapOf(h);  // refuses a NULL heap
        core::Of(h)->shared.flush();  // a private heap's handle holds no shared one: nothing to write
        return 0;
    });
    return err;
}

vornish_heap* vornish_private_create_with(size_t bytes, const vornish_options* opts, int* err) {
    return CGuarded(err, static_cast<vornish_heap*>(nullptr), [&] {
        private_heap heap(bytes, core::OptionsOf(opts));
        auto* handle = new core::CHandle;
        handle->local = std::move(heap);
        return core::HandleOf(handle);
    });
}

vornish_heap* vornish_private_create(size_t bytes, int* err) { return vornish_private_create_with(bytes, nullptr, err); }

int vornish_created(const vornish_heap* h) { return h && core::Of(h)->shared.created() ? 1 : 0; }

void vornish_close(vornish_heap* h) { delete core::Of(h); }

void* vornish_alloc(vornish_heap* h, size_t n) { return h ? core::Of(h)->Heap().allocate(n) : nullptr; }

void* vornish_alloc_aligned(vornish_heap* h, size_t n, size_t alignment) {
    return h ? core::Of(h)->Heap().allocate(n, alignment) : nullptr;
}

void vornish_free(vornish_heap* h, void* p) {
    if (h) core::Of(h)->Heap().deallocate(p);
}

size_t vornish_usable_size(const vornish_heap* h, const void* p) {
    return h ? core::Of(h)->Heap().usable_size(p) : 0;
}

uint64_t vornish_offset_of(const vornish_heap* h, const void* p) {
    if (!p) return 0;
    return h ? core::Of(h)->Heap().offset_of(p) : VORNISH_NO_OFFSET;
}

void* vornish_pointer_at(const vornish_heap* h, uint64_t offset) {
    return h ? core::Of(h)->Heap().pointer_at(offset) : nullptr;
}

void* vornish_find_or_create(vornish_heap* h, const char* name, size_t size, int* created) {
    if (created) *created = 0;
    return CGuarded(nullptr, static_cast<void*>(nullptr), [&]() -> void* {
        bool made = false;
        void* p = find_or_create_bytes(core::HeapOf(h), core::NameOf(name), size, &made);
        if (!p) throw std::bad_alloc();  // the heap has no room
        if (created) *created = made ? 1 : 0;
        return p;
    });
}

void* vornish_find(vornish_heap* h, const char* name, size_t* size) {
    if (size) *size = 0;
    return CGuarded(nullptr, static_cast<void*>(nullptr), [&] { return find_bytes(core::HeapOf(h), core::NameOf(name), size); });
}

int vornish_destroy(vornish_heap* h, const char* name) {
    int err = 0;
    const bool destroyed = CGuarded(&err, false, [&] { return destroy_bytes(core::HeapOf(h), core::NameOf(name)); });
    if (err == 0 && !destroyed) err = VORNISH_ENOT_FOUND;
    core::CLastError() = err;
    return err;
}

int vornish_lock(vornish_heap* h) {
    int err = 0;
    CGuarded(&err, 0, [&] {
        core::HeapOf(h).lock();
        return 0;
    });
    return err;
}

void vornish_unlock(vornish_heap* h) {
    if (h) core::Of(h)->Heap().unlock();
}

int vornish_check(vornish_heap* h) {
    int err = 0;
    const bool ok = CGuarded(&err, false, [&] { return core::HeapOf(h).check().ok; });
    if (err == 0 && !ok) err = VORNISH_EHEAP_REFUSED;
    core::CLastError() = err;
    return err;
}

const char* vornish_strerror(int err) { return core::CErrorText(err); }

int vornish_last_error(void) { return core::CLastError(); }

}  // extern "C"
