// Conversion of the benchmark's rows to and from JSON.
#include "bench/BenchJson.h"

namespace vornish::core::bench {

namespace {

// Turns benchmark rows into JSON and back, so that a row can pass between processes as well as
// land in the result file. The raw nanoseconds of the rounds travel with the row, and medians,
// time per step and ratios are written beside them for readers. Reading skips those derived
// figures, because CBenchRow computes them again from the raw times. The exception is the
// reference: its rounds are not kept, so its medians are stored and read back as they are.
nlohmann::json FiguresToJson(const CPhaseFigures& f) {
    return {{"allocator", kMallocName},
            {"median_ms", f.wholeMs},
            {"steps_median_ms", f.stepsMs},
            {"release_ns_per_block", f.releaseNsPerBlock}};
}

}  // namespace

nlohmann::json RowToJson(const CBenchRow& row, const CBenchResults* results) {
    nlohmann::json j{{"allocator", row.allocator}, {"mode", row.mode},     {"slots", row.slots},
                     {"cached", row.cached},       {"steps", row.steps},   {"pass_ns", row.passNs},
                     {"failed", row.failed},       {"sequence", row.sequence}};
    if (!row.format.empty()) j["format"] = row.format;
    if (!row.trace.empty()) j["trace"] = row.trace;
    if (row.HasPhases()) {
        j["steps_ns"] = row.stepsNs;
        j["release_ns"] = row.releaseNs;
        j["released_blocks"] = row.releasedBlocks;
    }
    if (row.reference) j["reference"] = FiguresToJson(*row.reference);
    if (!row.error.empty()) {
        j["error"] = row.error;
        return j;
    }
    const CPhaseFigures f = row.Figures();
    j["min_ms"] = row.MinMs();
    j["median_ms"] = f.wholeMs;
    j["ns_per_step"] = row.NsPerStep();
    if (row.HasPhases()) {
        j["steps_median_ms"] = f.stepsMs;
        j["release_ns_per_block"] = f.releaseNsPerBlock;
    }
    if (!results) return j;
    // None for a row that compares with nothing.
    if (const double r = results->RatioToMalloc(row, CPhase::whole); r > 0) j["ratio_to_malloc"] = r;
    if (const double r = results->RatioToMalloc(row, CPhase::steps); r > 0) j["steps_ratio_to_malloc"] = r;
    if (const double r = results->RatioToMalloc(row, CPhase::release); r > 0) j["release_ratio_to_malloc"] = r;
    return j;
}

CBenchRow RowFromJson(const nlohmann::json& j) {
    CBenchRow row;
    row.allocator = j.at("allocator").get<std::string>();
    row.mode = j.at("mode").get<std::string>();
    row.slots = j.at("slots").get<uint32_t>();
    row.trace = j.value("trace", std::string{});
    row.cached = j.value("cached", false);
    row.format = j.value("format", std::string{});
    row.steps = j.value("steps", uint64_t{0});
    row.passNs = j.at("pass_ns").get<std::vector<uint64_t>>();
    row.stepsNs = j.value("steps_ns", std::vector<uint64_t>{});
    row.releaseNs = j.value("release_ns", std::vector<uint64_t>{});
    row.releasedBlocks = j.value("released_blocks", std::vector<uint64_t>{});
    row.failed = j.at("failed").get<uint64_t>();
    row.sequence = j.at("sequence").get<std::string>();
    row.error = j.value("error", std::string{});
    if (j.contains("reference")) {
        const nlohmann::json& r = j.at("reference");
        row.reference = CPhaseFigures{r.at("median_ms").get<double>(), r.at("steps_median_ms").get<double>(),
                                      r.at("release_ns_per_block").get<double>()};
    }
    return row;
}

nlohmann::json ContentionToJson(const CContentionRow& c, const CBenchResults* results) {
    nlohmann::json j{{"allocator", c.allocator}, {"mode", c.mode},   {"releases", c.releases},
                     {"procs", c.procs},         {"slots", c.slots}, {"steps", c.steps},
                     {"elapsed_ns", c.elapsedNs}, {"failed", c.failed}, {"steps_per_second", c.StepsPerSecond()}};
    if (!c.format.empty()) j["format"] = c.format;
    if (results)
        if (const double ratio = results->RatioToOneProcess(c); ratio > 0) j["ratio_to_n_times_one"] = ratio;
    if (!c.error.empty()) j["error"] = c.error;
    return j;
}

CContentionRow ContentionFromJson(const nlohmann::json& j) {
    CContentionRow c;
    c.allocator = j.at("allocator").get<std::string>();
    c.mode = j.at("mode").get<std::string>();
    c.format = j.value("format", std::string{});
    c.releases = j.at("releases").get<std::string>();
    c.procs = j.at("procs").get<int>();
    c.slots = j.at("slots").get<uint32_t>();
    c.steps = j.at("steps").get<uint64_t>();
    c.elapsedNs = j.at("elapsed_ns").get<uint64_t>();
    c.failed = j.at("failed").get<uint64_t>();
    c.error = j.value("error", std::string{});
    return c;
}

nlohmann::json ResultsToJson(const CBenchResults& results) {
    const CBenchOptions& o = results.options;
    nlohmann::json j{{"tool", "vornish-bench"}, {"rounds", o.rounds}, {"steps", o.steps}, {"seed", o.seed},
                     {"modes", o.modes}, {"formats", o.formats},        {"peers", o.peers},   {"scaling", o.scaling}};
    j["traces"] = nlohmann::json::array();
    for (const CTraceInfo& t : results.traces)
        j["traces"].push_back({{"trace", t.name}, {"ops", t.ops}, {"slots", t.slots}, {"median_size", t.medianSize},
                               {"peak_bytes", t.peakBytes}, {"live_at_end", t.liveAtEnd}, {"unmatched_releases", t.unmatched},
                               {"reissued", t.reissued}});
    j["rows"] = nlohmann::json::array();
    for (const CBenchRow& row : results.rows) j["rows"].push_back(RowToJson(row, &results));
    j["contention"] = nlohmann::json::array();
    for (const CContentionRow& c : results.contention) j["contention"].push_back(ContentionToJson(c, &results));
    j["problems"] = results.problems;
    return j;
}

}  // namespace vornish::core::bench
