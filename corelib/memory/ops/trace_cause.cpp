// trace_cause (one hop back from an outcome: graph recall, else a text match
// on outcome chunks) and trace_cause_chain (multi-hop chains through one
// recursive query).
#include "corelib/memory/ops/trace_cause.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/recall_text.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"
#include "corelib/util/json.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {

namespace {

constexpr uint64_t kTraceRecallLimit = 5;
constexpr const char* kTraceRecallDetail = "l1";
constexpr uint64_t kDefaultMaxDepth = 3;
constexpr double kDefaultMinConfidence = 0.5;
constexpr uint64_t kDefaultChainLimit = 5;

constexpr const char* kTraceWhere =
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks cf ON cf.id = ce.from_id"
    "\n             JOIN chunks ct ON ct.id = ce.to_id"
    "\n             WHERE ct.text LIKE ?1 AND ce.valid_to IS NULL"
    "\n             ORDER BY ce.confidence DESC";

constexpr const char* kChunkText = "SELECT text FROM chunks WHERE id = ?1";

// Walks back from matching outcomes. `visited` holds the chunks of the path
// between unit separators (char(31)), so a step never re-enters one.
constexpr const char* kCauseChains = R"SQL(
            WITH RECURSIVE chain(node_id, path_json, depth, chain_confidence, visited) AS (
                SELECT ce.from_id,
                       json_array(json_object(
                           'hop', 1,
                           'edge_id', ce.id,
                           'from_id', ce.from_id,
                           'to_id', ce.to_id,
                           'rel', ce.relation,
                           'conf', ce.confidence,
                           'pol', ce.outcome_polarity
                       )),
                       1,
                       ce.confidence,
                       char(31) || ce.to_id || char(31) || ce.from_id || char(31)
                FROM causal_edges ce
                JOIN chunks c ON c.id = ce.to_id
                WHERE c.text LIKE ?1
                  AND ce.confidence >= ?2
                  AND ce.valid_to IS NULL

                UNION ALL

                SELECT ce2.from_id,
                       json_insert(ch.path_json, '$[#]', json_object(
                           'hop', ch.depth + 1,
                           'edge_id', ce2.id,
                           'from_id', ce2.from_id,
                           'to_id', ce2.to_id,
                           'rel', ce2.relation,
                           'conf', ce2.confidence,
                           'pol', ce2.outcome_polarity
                       )),
                       ch.depth + 1,
                       ch.chain_confidence * ce2.confidence,
                       ch.visited || ce2.from_id || char(31)
                FROM causal_edges ce2
                JOIN chain ch ON ce2.to_id = ch.node_id
                WHERE ch.depth < ?3
                  AND ce2.confidence >= ?2
                  AND ch.chain_confidence * ce2.confidence >= ?2
                  AND ce2.valid_to IS NULL
                  AND instr(ch.visited, char(31) || ce2.from_id || char(31)) = 0
            )
            SELECT path_json FROM chain
            WHERE depth >= 2
            ORDER BY depth DESC, chain_confidence DESC
            LIMIT 50
            )SQL";

constexpr const char* kTraceFailed = "❌ Trace failed: {}";
constexpr const char* kTraceEmpty = "📭 No past decisions found that match this outcome.";
constexpr const char* kTraceHeader = "Traced {} possible cause(s):\n\n";
constexpr const char* kTraceLine = "{}. (#{}) \"{}\"\n   →({})→ \"{}\"\n   confidence: {}%\n\n";

constexpr const char* kChainFailed = "❌ Chain trace failed: {}";
constexpr const char* kChainEmpty =
    "📭 No multi-hop causal chains found. Try widening max_depth or lowering min_confidence.";
constexpr const char* kChainHeader = "Found {} causal chain(s) (showing {}, max_depth={}, min_conf={}):\n\n";
constexpr const char* kChainTitle = "Chain {} (chain confidence: {}%):\n";
constexpr const char* kChainHop = "  hop {}: \"{}\"\n         →({})→ \"{}\"\n         edge confidence: {}%\n";

std::string like_pattern(std::string_view description) { return fmt::format("%{}%", description); }

// Shortest text that reads back to `v`, never in exponent notation.
std::string plain_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

}  // namespace

Result<std::pair<std::string, std::string>> edge_chunk_texts(sqlite::Connection& conn, std::string_view first_id,
                                                             std::string_view second_id) {
    std::pair<std::string, std::string> out;
    for (int i = 0; i < 2; ++i) {
        QV_TRY(stmt, conn.prepare_cached(kChunkText));
        QV_CHECK(stmt.bind(1, i == 0 ? first_id : second_id));
        QV_TRY(row, stmt.step());
        if (!row) return Error(fmt::format("chunk {} not found", i == 0 ? first_id : second_id));
        QV_TRY(text, stmt.get_text(0));
        (i == 0 ? out.first : out.second) = std::move(text);
    }
    return out;
}

namespace {

constexpr double kMissingHopConfidence = 0.5;

std::string json_text(const json::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One hop from its path object; missing or mistyped members take defaults.
CauseHop hop_from_json(const json::Json& el) {
    CauseHop h;
    h.conf = kMissingHopConfidence;
    if (!el.is_object()) return h;
    if (auto it = el.find("hop"); it != el.end() && it->is_number_integer()) {
        if (it->is_number_unsigned() || it->get<int64_t>() >= 0) h.hop = it->get<uint64_t>();
    }
    if (auto it = el.find("edge_id"); it != el.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            const auto u = it->get<uint64_t>();
            h.edge_id = u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
        } else {
            h.edge_id = it->get<int64_t>();
        }
    }
    h.from_id = json_text(el, "from_id");
    h.to_id = json_text(el, "to_id");
    h.rel = json_text(el, "rel");
    if (auto it = el.find("conf"); it != el.end() && it->is_number()) h.conf = it->get<double>();
    if (auto it = el.find("pol"); it != el.end() && it->is_string()) h.pol = it->get<std::string>();
    return h;
}

}  // namespace

Result<std::vector<CauseChain>> collect_chain_paths(const store::CausalStore& store, sqlite::Connection& conn,
                                                    sqlite::Statement& stmt) {
    std::vector<std::string> paths;
    while (true) {
        auto row = stmt.step();
        if (!row.ok()) return Error(fmt::format("CTE query failed: {}", row.error().to_string()));
        if (!*row) break;
        paths.push_back(stmt.column_text(0));
    }

    std::vector<CauseChain> chains;
    for (const auto& path : paths) {
        auto parsed = json::parse(path);
        if (!parsed.ok() || !parsed->is_array()) continue;
        CauseChain chain;
        double product = 1.0;
        for (const auto& el : *parsed) {
            CauseHop h = hop_from_json(el);
            if (auto texts = edge_chunk_texts(conn, h.from_id, h.to_id); texts.ok()) {
                h.from_text = std::move(texts->first);
                h.to_text = std::move(texts->second);
            }
            product *= h.conf;
            h.chain_confidence = product;
            chain.push_back(std::move(h));
        }
        if (!chain.empty()) chains.push_back(std::move(chain));
    }

    std::vector<int64_t> ids;
    for (const auto& c : chains)
        for (const auto& h : c) ids.push_back(h.edge_id);
    store.queue_access(ids);
    return chains;
}

Result<std::vector<CauseChain>> query_cause_chains(const store::CausalStore& store, std::string_view description,
                                                   uint64_t max_depth, double min_confidence) {
    const uint64_t depth = std::clamp(max_depth, kMinChainDepth, kMaxChainDepth);
    QV_TRY(pc, store.conn());
    auto& conn = pc.conn();
    QV_TRY(stmt, conn.prepare(kCauseChains));
    QV_CHECK(stmt.bind_all(like_pattern(description), min_confidence, depth));
    return collect_chain_paths(store, conn, stmt);
}

std::string trace_cause(const MemoryPtr& m, const TraceCauseParams& args) {
    if (auto text = hippocampus::render_recall(*m, args.outcome_description, std::nullopt, true, kTraceRecallLimit,
                                               kTraceRecallDetail, 0, false)) {
        return *text;
    }
    const auto& store = m->store();
    auto edges = [&]() -> Result<std::vector<store::CausalEdge>> {
        QV_TRY(pc, store.conn());
        const std::string sql = "SELECT " + std::string(store::EDGE_COLUMNS) + kTraceWhere;
        return store::query_edges(pc.conn(), sql, {like_pattern(args.outcome_description)});
    }();
    if (!edges.ok()) return fmt::format(kTraceFailed, edges.error().to_string());
    store::queue_access_bumps(store, *edges);
    if (edges->empty()) return kTraceEmpty;
    std::string out = fmt::format(kTraceHeader, edges->size());
    size_t n = 0;
    for (const auto& e : *edges) {
        out += fmt::format(kTraceLine, ++n, e.id, e.from_text, e.relation, e.to_text, num::percent(e.confidence));
    }
    return out;
}

std::string trace_cause_chain(const MemoryPtr& m, const TraceCauseChainParams& args) {
    const uint64_t depth = std::clamp(args.max_depth.value_or(kDefaultMaxDepth), kMinChainDepth, kMaxChainDepth);
    const double min_conf = args.min_confidence.value_or(kDefaultMinConfidence);
    const uint64_t lim = args.limit.value_or(kDefaultChainLimit);
    auto chains = query_cause_chains(m->store(), args.outcome_description, depth, min_conf);
    if (!chains.ok()) return fmt::format(kChainFailed, chains.error().to_string());
    if (chains->empty()) return kChainEmpty;
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(chains->size(), lim));
    std::string out = fmt::format(kChainHeader, chains->size(), shown, depth, plain_decimal(min_conf));
    for (size_t i = 0; i < shown; ++i) {
        const auto& chain = (*chains)[i];
        out += fmt::format(kChainTitle, i + 1, num::percent(chain.back().chain_confidence));
        for (const auto& h : chain) {
            out += fmt::format(kChainHop, h.hop, h.from_text, h.rel, h.to_text, num::percent(h.conf));
        }
        out += "\n";
    }
    return out;
}

}  // namespace qv::memory::ops
