// Conversion of the benchmark's rows to and from JSON.
#include "bench/BenchJson.h"

namespace bench {

nlohmann::json RowToJson(const CBenchRow& row, int steps, double ratioToMalloc) {
    nlohmann::json j{{"allocator", row.allocator}, {"mode", row.mode},     {"slots", row.slots},
                     {"pass_ns", row.passNs},      {"failed", row.failed}, {"sequence", row.sequence}};
    if (!row.error.empty()) {
        j["error"] = row.error;
        return j;
    }
    j["min_ms"] = row.MinMs();
    j["median_ms"] = row.MedianMs();
    j["ns_per_step"] = row.NsPerStep(steps);
    if (ratioToMalloc > 0) j["ratio_to_malloc"] = ratioToMalloc;  // none for a row that compares with nothing
    return j;
}

CBenchRow RowFromJson(const nlohmann::json& j) {
    CBenchRow row;
    row.allocator = j.at("allocator").get<std::string>();
    row.mode = j.at("mode").get<std::string>();
    row.slots = j.at("slots").get<uint32_t>();
    row.passNs = j.at("pass_ns").get<std::vector<uint64_t>>();
    row.failed = j.at("failed").get<uint64_t>();
    row.sequence = j.at("sequence").get<std::string>();
    row.error = j.value("error", std::string{});
    return row;
}

nlohmann::json ResultsToJson(const CBenchResults& results) {
    const CBenchOptions& o = results.options;
    nlohmann::json j{{"tool", "vornish-bench"}, {"rounds", o.rounds}, {"steps", o.steps}, {"seed", o.seed},
                     {"modes", o.modes},        {"peers", o.peers},   {"scaling", o.scaling}};
    j["rows"] = nlohmann::json::array();
    for (const CBenchRow& row : results.rows) j["rows"].push_back(RowToJson(row, o.steps, results.RatioToMalloc(row)));
    j["contention"] = nlohmann::json::array();
    for (const CContentionRow& c : results.contention) {
        nlohmann::json cj{{"allocator", c.allocator}, {"mode", c.mode},           {"procs", c.procs},
                          {"slots", c.slots},         {"steps", c.steps},         {"elapsed_ns", c.elapsedNs},
                          {"failed", c.failed},       {"steps_per_second", c.StepsPerSecond()}};
        if (const double ratio = results.RatioToOneProcess(c); ratio > 0) cj["ratio_to_one_process"] = ratio;
        if (!c.error.empty()) cj["error"] = c.error;
        j["contention"].push_back(cj);
    }
    j["problems"] = results.problems;
    return j;
}

}  // namespace bench
