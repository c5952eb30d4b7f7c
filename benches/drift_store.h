// Generated file stores for the drift and stats benchmarks: live and retired
// causal edges over 180 days and 200 task tags, some outcomes with a stored
// polarity, some edges discovered by user feedback, and 5% of the edges
// citing earlier ones in influenced_by. Each store is built once per shape
// under the temp directory and reused by later runs.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "benches/bench_words.h"
#include "benches/cached_store.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"

namespace qv::bench {

struct DriftShape {
    int64_t live_edges = 100000;
    int64_t retired_edges = 20000;
    int64_t tags = 200;
    int64_t days = 180;

    DriftShape times(int64_t factor) const { return {live_edges * factor, retired_edges * factor, tags, days}; }
    std::string name() const { return fmt::format("drift_e{}_r{}_t{}_d{}_v1", live_edges, retired_edges, tags, days); }
};

// The newest event time of the generated stores.
inline constexpr int64_t kDriftStoreNow = 1'800'000'000;

inline void fill_drift_store(const store::CausalStore& s, const DriftShape& shape) {
    Words words(20261214);
    auto& rng = words.rng();
    auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
    auto pc = s.conn();
    if (!pc.ok()) throw std::runtime_error(pc.error().to_string());
    auto& c = **pc;
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    auto chunk = c.prepare("INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
    auto edge = c.prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at,"
        " valid_to, task_tag, outcome_polarity, influenced_by) VALUES (?1, ?2, 'caused', ?3, ?4, ?5, ?5, ?6, ?7, ?8,"
        " ?9)");
    if (!tx.ok() || !chunk.ok() || !edge.ok()) throw std::runtime_error("prepare");
    auto run = [](sqlite::Statement& st, const auto&... args) {
        auto bound = st.bind_all(args...);
        if (!bound.ok()) throw std::runtime_error(bound.error().to_string());
        auto done = st.execute();
        if (!done.ok()) throw std::runtime_error(done.error().to_string());
    };

    const char* endings[] = {"and the build failed", "tests passed", "nothing changed", "deploy ok",
                             "request timeout seen"};
    const char* discoverers[] = {"llm_inferred", "user_feedback", "temporal", "extractor"};
    const char* polarities[] = {"positive", "negative", "mixed", "neutral"};
    const int64_t total = shape.live_edges + shape.retired_edges;
    const int64_t decisions = total * 3 / 5;
    for (int64_t e = 0; e < total; ++e) {
        const int64_t t = kDriftStoreNow - pick(shape.days * 86400);
        const int64_t d = e < decisions ? e : pick(decisions);
        run(*chunk, fmt::format("d{}", d), words.text(8), t);
        const std::string outcome = fmt::format("o{}", e);
        run(*chunk, outcome, words.text(6) + " " + endings[pick(5)], t);
        // Retired edges spread over the id range, as retirement comes late.
        const bool retired = pick(total) < shape.retired_edges;
        const auto valid_to = retired ? std::optional<int64_t>(t + 3600) : std::nullopt;
        const auto polarity = pick(3) == 0 ? std::optional<std::string>(polarities[pick(4)]) : std::nullopt;
        std::optional<std::string> influences;
        if (e > 10 && pick(20) == 0) {
            std::string ids = fmt::format("[{}", 1 + pick(e));
            for (int64_t k = pick(3); k > 0; --k) ids += fmt::format(",{}", 1 + pick(e));
            influences = ids + "]";
        }
        run(*edge, fmt::format("d{}", d), outcome, 0.05 + 0.9 * static_cast<double>(pick(1000)) / 1000.0,
            discoverers[pick(4)], t, valid_to, fmt::format("tag{}", pick(shape.tags)), polarity, influences);
    }
    auto committed = tx->commit();
    if (!committed.ok()) throw std::runtime_error(committed.error().to_string());
}

// The path of a store of this shape, built on first use (checkpointed, no
// side files).
inline std::filesystem::path drift_store_file(const DriftShape& shape) {
    return cached_store_file("qv_drift_bench", shape.name(),
                             [&](store::CausalStore& s) { fill_drift_store(s, shape); });
}

}  // namespace qv::bench
