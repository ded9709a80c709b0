// The benchmark's results as text tables for the terminal.
#pragma once

#include <string>

#include "bench/BenchResults.h"

namespace vornish::core::bench {

std::string FormatTables(const CBenchResults& results);

}  // namespace vornish::core::bench
