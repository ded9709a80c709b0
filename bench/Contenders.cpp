// Construction of the heap and Boost contenders over the regions they allocate in.
#include "bench/Contenders.h"

#include "bench/Allocators.h"
#include "bench/BoostPeers.h"
#include "bench/HeapContext.h"

namespace vornish::core::bench {

namespace {

CHeapMode ModeOf(const std::string& mode) {
    return mode == "t" ? CHeapMode::unlocked : mode == "tc" ? CHeapMode::threadLocked : CHeapMode::shared;
}

// The allocator and the check hold a raw segment pointer. It stays valid because `owner` is handed
// to the contender as the resource it keeps alive. A null segment means the owner could not set it
// up, and its cause is copied to `error`.
template <class Segment, class Owner>
std::unique_ptr<CContender> MakeBoost(const std::string& mode, uint32_t slots, std::shared_ptr<Owner> owner,
                                      bool checkEmpty, std::string& error, CSlotSlice slice = {}) {
    Segment* segment = owner->Segment();
    if (!segment) {
        error = owner->failure;
        return nullptr;
    }
    auto contender = std::make_unique<TContender<BoostAllocator<Segment>>>(kBoostName, mode, slots,
                                                                           BoostAllocator<Segment>{segment}, owner, slice);
    if (checkEmpty) contender->checkEmpty = [segment] { return BoostEmptyFault(*segment); };
    return contender;
}

// The heap of a mode, or null with the cause in `error`.
std::shared_ptr<CHeapContext> MakeHeapContext(const std::string& mode, int32_t pages, CRegionUse use, std::string& error) {
    auto context = std::make_shared<CHeapContext>(ModeOf(mode), pages);
    if (!context->Heap()) error = "Failed to allocate shared memory: " + context->Failure();
    else if (use == CRegionUse::create && !context->Created()) error = "the shared region is in use by another process of this namespace";
    else if (use == CRegionUse::open && context->Created()) error = "the shared region was gone";
    return error.empty() ? context : nullptr;
}

}  // namespace

std::unique_ptr<CContender> MakeHeapContender(const std::string& mode, uint32_t slots, int32_t pages, CRegionUse use,
                                              std::string& error, CSlotSlice slice) {
    auto context = MakeHeapContext(mode, pages, use, error);
    if (!context) return nullptr;
    CHeap* heap = context->Heap();
    auto contender = std::make_unique<TContender<HeapAllocator>>(kHeapName, mode, slots, HeapAllocator{heap, heap}, context, slice);
    contender->format = "classic";  // the program's own format, always
    if (use == CRegionUse::create) contender->checkEmpty = [heap] { return FormattedStateFault(*heap); };
    return contender;
}

std::unique_ptr<CContender> MakeBoostPrivateContender(uint32_t slots, int32_t pages, std::string& error) {
    return MakeBoost<BoostPrivateSegment>("t", slots, std::make_shared<CBoostPrivate>(pages), true, error);
}

std::unique_ptr<CContender> MakeBoostSharedContender(uint32_t slots, int32_t pages, CRegionUse use, std::string& error,
                                                     CSlotSlice slice) {
    const auto how = use == CRegionUse::create ? CBoostShared::Open::create : CBoostShared::Open::existing;
    // As with the heap, an opener gets no emptiness check.
    return MakeBoost<bip::managed_shared_memory>("tm", slots, std::make_shared<CBoostShared>(pages, how),
                                                 use == CRegionUse::create, error, slice);
}

}  // namespace vornish::core::bench
