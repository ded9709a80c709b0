// The Boost.Interprocess segments of the benchmark's peers.
#include "bench/BoostPeers.h"

#include "sys/ObjectNames.h"
#include "sys/Platform.h"

namespace vornish::core::bench {

// A failed region or a std::exception from Boost ends up in `failure`, with Segment() left null.
// The segment lives inside `region`, which is declared first and therefore outlives it.
CBoostPrivate::CBoostPrivate(int32_t pages) {
    if (!region.Create(pages)) {
        failure = region.Error().Text();
        return;
    }
    try {
        segment = std::make_unique<BoostPrivateSegment>(bip::create_only, region.base, region.size);
    } catch (const std::exception& e) {
        failure = e.what();
    }
}

std::string CBoostShared::Name() { return sys::ObjectPath("bench_boost_shm").substr(1); }

CBoostShared::CBoostShared(int32_t pages, Open how) {
    const std::string name = Name();
    try {
        if (how == Open::create) {
            // create_only throws if the name exists, so a leftover has to go first.
            bip::shared_memory_object::remove(name.c_str());
            const size_t bytes = static_cast<size_t>(pages) * sys::PageSize();
            segment = std::make_unique<bip::managed_shared_memory>(bip::create_only, name.c_str(), bytes, nullptr,
                                                                   bip::permissions(0600));
            // Set only once creation succeeded, so a failed creator does not remove the name on
            // destruction.
            owner = true;
        } else {
            segment = std::make_unique<bip::managed_shared_memory>(bip::open_only, name.c_str());
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
}

CBoostShared::~CBoostShared() {
    // Unmaps before the name is removed; an opener leaves the name in place.
    segment.reset();
    if (owner) bip::shared_memory_object::remove(Name().c_str());
}

}  // namespace vornish::core::bench
