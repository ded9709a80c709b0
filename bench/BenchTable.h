// The benchmark's results as text tables for the terminal.
#pragma once

#include <string>

#include "bench/BenchResults.h"

namespace bench {

std::string FormatTables(const CBenchResults& results);

}  // namespace bench
