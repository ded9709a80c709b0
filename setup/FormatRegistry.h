// The heap formats this build knows, and how an opener tells a region's format.
//
// Adding a format: a folder of its own with a CRegionHeap implementation and one
// CFormatEntry (format/FormatEntry.h), a value of CRegionFormat, and one line in
// FormatRegistry.cpp. The registry asks the formats with a magic first and the
// classic one, recognised by its invariants, last.
#pragma once

#include <cstdint>
#include <span>

#include "format/FormatEntry.h"

namespace vornish::core {

// Every format of this build; the classic one last.
std::span<const CFormatEntry* const> Formats();
// The entry of `format`, null when this build has none.
const CFormatEntry* FindFormat(CRegionFormat format);
// The entry whose header the region carries, null when no format of this build claims it.
const CFormatEntry* RecogniseFormat(const unsigned char* base, uint64_t size);

}  // namespace vornish::core
