// Generated file stores for the consolidation benchmarks: live edges over
// Zipf-worded decisions (some decisions recorded more than once) with 200
// task tags, retired edges, facts and meta edges. Each store is built once
// per shape under the temp directory and reused by later runs.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "benches/bench_words.h"
#include "benches/cached_store.h"
#include "corelib/sqlite/sqlite.h"
#include "corelib/store/store.h"

namespace qv::bench {

struct StoreShape {
    int64_t live_edges = 100000;
    int64_t decisions = 60000;  // distinct decision texts behind the live edges
    int64_t retired_edges = 0;
    int64_t facts = 10000;
    int64_t meta_edges = 0;
    int64_t tags = 200;

    // The shape scaled by `factor`.
    StoreShape times(int64_t factor) const {
        return {live_edges * factor, decisions * factor,  retired_edges * factor,
                facts * factor,      meta_edges * factor, tags};
    }
    std::string name() const {
        return fmt::format("e{}_d{}_r{}_f{}_m{}_t{}_v1", live_edges, decisions, retired_edges, facts, meta_edges, tags);
    }
};

// "Now" of the generated stores: every time in them lies before it.
inline constexpr int64_t kStoreNow = 1'800'000'000;

inline void check(const Status& st, const char* what) {
    if (!st.ok()) throw std::runtime_error(std::string(what) + ": " + st.error().to_string());
}

// Binds `args` and runs the statement once.
template <class... Args>
void insert(sqlite::Statement& stmt, const char* what, const Args&... args) {
    check(stmt.bind_all(args...), what);
    auto done = stmt.execute();
    if (!done.ok()) throw std::runtime_error(std::string(what) + ": " + done.error().to_string());
}

inline void fill_store(const store::CausalStore& s, const StoreShape& shape) {
    Words words(20260101);
    auto& rng = words.rng();
    auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
    auto pc = s.conn();
    if (!pc.ok()) throw std::runtime_error(pc.error().to_string());
    auto& c = **pc;
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    auto chunk = c.prepare("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
    auto edge = c.prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at,"
        " valid_to, task_tag, last_accessed_at) VALUES (?1, ?2, 'caused', ?3, ?4, ?5, ?5, ?6, ?7, ?8)");
    auto fact = c.prepare(
        "INSERT OR IGNORE INTO agent_facts (key, value, scope, confidence, created_at, updated_at)"
        " VALUES (?1, ?2, 'user', ?3, ?4, ?4)");
    auto meta = c.prepare(
        "INSERT INTO meta_causal_edges (from_id, to_id, relation, pattern, confidence, discovered_at, valid_from)"
        " VALUES (?1, ?2, ?3, 'generated', ?4, ?5, ?5)");
    if (!tx.ok() || !chunk.ok() || !edge.ok() || !fact.ok() || !meta.ok()) throw std::runtime_error("prepare");

    const char* endings[] = {"and the build failed", "tests passed", "nothing changed", "deploy ok",
                             "request timeout seen"};
    const char* discoverers[] = {"llm_inferred", "user_feedback", "temporal", "extractor"};
    const char* relations[] = {"similar_to", "repeated", "contradicts", "refines"};
    std::vector<int64_t> decision_time(shape.decisions);
    for (int64_t d = 0; d < shape.decisions; ++d) {
        decision_time[d] = kStoreNow - pick(200 * 86400);
        insert(*chunk, "chunk", fmt::format("d{}", d), words.text(8), decision_time[d]);
    }
    const int64_t all_edges = shape.live_edges + shape.retired_edges;
    for (int64_t e = 0; e < all_edges; ++e) {
        const int64_t d = e < shape.decisions ? e : pick(shape.decisions);
        const int64_t t = decision_time[d] + pick(86400);
        const std::string outcome = fmt::format("o{}", e);
        insert(*chunk, "chunk", outcome, words.text(6) + " " + endings[pick(5)], t);
        const bool retired = e >= shape.live_edges;
        const std::optional<int64_t> valid_to = retired ? std::optional<int64_t>(t + 3600) : std::nullopt;
        const std::optional<int64_t> accessed =
            pick(10) < 3 ? std::optional<int64_t>(kStoreNow - pick(30 * 86400)) : std::nullopt;
        insert(*edge, "edge", fmt::format("d{}", d), outcome, 0.05 + 0.9 * static_cast<double>(pick(1000)) / 1000.0,
               discoverers[pick(4)], t, valid_to, fmt::format("tag{}", pick(shape.tags)), accessed);
    }
    for (int64_t f = 0; f < shape.facts; ++f) {
        insert(*fact, "fact", fmt::format("key{}", pick(100)), words.text(5),
               0.1 + 0.9 * static_cast<double>(pick(1000)) / 1000.0, kStoreNow - pick(200 * 86400));
    }
    for (int64_t m = 0; m < shape.meta_edges; ++m) {
        insert(*meta, "meta", fmt::format("d{}", pick(shape.decisions)), fmt::format("d{}", pick(shape.decisions)),
               relations[pick(4)], 0.3 + 0.6 * static_cast<double>(pick(1000)) / 1000.0, kStoreNow - pick(100 * 86400));
    }
    check(tx->commit(), "commit");
}

// The path of a store of this shape, built on first use (checkpointed, no
// side files). Callers that write copy it first.
inline std::filesystem::path store_file(const StoreShape& shape) {
    return cached_store_file("qv_consolidate_bench", shape.name(),
                             [&](store::CausalStore& s) { fill_store(s, shape); });
}

// A fresh copy of the store at `target` (side files of an earlier copy removed).
inline void copy_store(const std::filesystem::path& base, const std::filesystem::path& target) {
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(target.string() + ext);
    std::filesystem::copy_file(base, target);
}

}  // namespace qv::bench
