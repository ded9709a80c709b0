// The benchmark's results as JSON (the --json file, and the rows of the tool's own runs under another malloc).
#pragma once

#include <nlohmann/json.hpp>

#include "bench/BenchResults.h"

namespace vornish::core::bench {

// With `results`, the row's ratios to glibc malloc among them (none for a row
// that compares with nothing); without, no ratios.
nlohmann::json RowToJson(const CBenchRow& row, const CBenchResults* results = nullptr);
CBenchRow RowFromJson(const nlohmann::json& j);  // throws nlohmann::json::exception on a malformed row
// The same for a contention row: its ratio to one worker only with `results`.
nlohmann::json ContentionToJson(const CContentionRow& row, const CBenchResults* results = nullptr);
CContentionRow ContentionFromJson(const nlohmann::json& j);  // throws as RowFromJson
nlohmann::json ResultsToJson(const CBenchResults& results);

}  // namespace vornish::core::bench
