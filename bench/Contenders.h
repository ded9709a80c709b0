// The allocators under test, each made ready as a contender with a table of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/Contender.h"

namespace vornish::core::bench {

inline constexpr const char* kHeapName = "vornish";
inline constexpr const char* kBoostName = "boost rbtree_best_fit";

// Whether the contender makes its shared region, or opens the one another process made.
enum class CRegionUse { create, open };

// Each returns null with the cause in `error` when its allocator cannot be had.
// The program's heap (CHeap, called as the program's modes call it) in mode "t",
// "tc" or "tm" over `pages` pages; the tm region is checked to be new (create) or
// another's (open). Created ones check that they end formatted.
// `slice` says which sizes the table holds (StepPass.h).
std::unique_ptr<CContender> MakeHeapContender(const std::string& mode, uint32_t slots, int32_t pages, CRegionUse use,
                                              std::string& error, CSlotSlice slice = {});
// Boost's rbtree_best_fit without a lock over a private buffer.
std::unique_ptr<CContender> MakeBoostPrivateContender(uint32_t slots, int32_t pages, std::string& error);
// Boost's managed shared-memory segment with its process-shared mutex.
std::unique_ptr<CContender> MakeBoostSharedContender(uint32_t slots, int32_t pages, CRegionUse use, std::string& error,
                                                     CSlotSlice slice = {});

}  // namespace vornish::core::bench
