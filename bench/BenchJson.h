// The benchmark's results as JSON (the --json file, and the rows of the tool's own runs under another malloc).
#pragma once

#include <nlohmann/json.hpp>

#include "bench/BenchResults.h"

namespace bench {

// `ratioToMalloc` 0 leaves the ratio out.
nlohmann::json RowToJson(const CBenchRow& row, int steps, double ratioToMalloc);
CBenchRow RowFromJson(const nlohmann::json& j);  // throws nlohmann::json::exception on a malformed row
nlohmann::json ResultsToJson(const CBenchResults& results);

}  // namespace bench
