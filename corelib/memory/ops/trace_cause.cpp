// trace_cause (one hop back from an outcome: graph recall, else a text match
// on outcome chunks) and trace_cause_chain (multi-hop chains through one
// recursive query).
#include "corelib/memory/ops/trace_cause.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "corelib/memory/memory.h"
#include "corelib/memory/ops.h"
#include "corelib/memory/recall_text.h"
#include "corelib/store/chain_walks.h"
#include "corelib/store/chunks.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/edges.h"
#include "corelib/util/json.h"
#include "corelib/util/numbers.h"

namespace qv::memory::ops {

namespace {

// trace_cause passes these two to render_recall only; the text match it falls back to has no limit
// of its own here.
constexpr uint64_t kTraceRecallLimit = 5;
constexpr const char* kTraceRecallDetail = "l1";
// The defaults stand in for arguments left out of trace_cause_chain. A default depth still goes
// through the clamp there, as a given one does.
constexpr uint64_t kDefaultMaxDepth = 3;
constexpr double kDefaultMinConfidence = 0.5;
constexpr uint64_t kDefaultChainLimit = 5;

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

// "timeout" becomes "%timeout%", so LIKE finds the description at any place in an outcome's text.
std::string like_pattern(std::string_view description) { return fmt::format("%{}%", description); }

// Shortest text that reads back to `v`, never in exponent notation.
std::string plain_decimal(double v) {
    // Worded before to_chars is reached, which has its own spelling for NaN.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Room for any finite double: the smallest, 5e-324, takes 326 characters in fixed notation and
    // the largest has 309 digits, so to_chars cannot run out of space.
    char buf[512];
    // Without a precision, to_chars picks the shortest digits: 0.5 gives "0.5" and 1e-7 gives
    // "0.0000001".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// Replaces the 0.0 a CauseHop starts with, which would bring the running product to zero for that
// hop and those after it.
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
        // A negative hop number keeps the initial 0 instead of wrapping to a huge unsigned value.
        if (it->is_number_unsigned() || it->get<int64_t>() >= 0) h.hop = it->get<uint64_t>();
    }
    if (auto it = el.find("edge_id"); it != el.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            const auto u = it->get<uint64_t>();
            // An unsigned id above INT64_MAX has no int64_t equal and becomes 0; the largest one
            // kept is 9223372036854775807.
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

// Hops are built in array order, so the last hop of a chain carries the product of the whole
// chain. The text cache spans all paths, and the edge ids are queued once, after the last path.
std::vector<CauseChain> chains_from_paths(const store::CausalStore& store, sqlite::Connection& conn,
                                          const store::ContentId& read_under, const std::vector<std::string>& paths) {
    std::vector<CauseChain> chains;
    // Chains share their chunks: each text is read once.
    std::unordered_map<std::string, std::optional<std::string>> texts;
    // Returns a reference into the map. Inserting into an unordered_map leaves references to its
    // elements valid, so `from` below survives the lookup of `to`; a container that moves its
    // elements would break this.
    auto text_of = [&](const std::string& id) -> const std::optional<std::string>& {
        auto it = texts.find(id);
        if (it == texts.end()) {
            auto read = store::chunk_text(conn, id);
            // A failed read is stored as an empty optional too, so the same chunk is not tried
            // again in this call.
            it = texts.emplace(id, read.ok() ? std::move(*read) : std::nullopt).first;
        }
        return it->second;
    };
    for (const auto& path : paths) {
        auto parsed = json::parse(path);
        if (!parsed.ok() || !parsed->is_array()) continue;
        CauseChain chain;
        double product = 1.0;
        for (const auto& el : *parsed) {
            CauseHop h = hop_from_json(el);
            // Both texts, or neither when a chunk cannot be read.
            const auto& from = text_of(h.from_id);
            // When the first text is missing, `to` just refers to the same empty optional and the
            // second read is saved.
            const auto& to = from ? text_of(h.to_id) : from;
            if (from && to) {
                h.from_text = *from;
                h.to_text = *to;
            }
            // Confidences 0.9, 0.8 and 0.5 give running products 0.9, 0.72 and 0.36.
            product *= h.conf;
            h.chain_confidence = product;
            chain.push_back(std::move(h));
        }
        // The path "[]" parses but yields no hops. Keeping it out lets trace_cause_chain call
        // back() on each chain unchecked.
        if (!chain.empty()) chains.push_back(std::move(chain));
    }

    // Ids are gathered hop by hop without removing repeats: an edge shared by two chains is listed
    // twice.
    std::vector<int64_t> ids;
    for (const auto& c : chains)
        for (const auto& h : c) ids.push_back(h.edge_id);
    store.queue_access(read_under, ids);
    return chains;
}

Result<std::vector<CauseChain>> walk_chains(
    const store::CausalStore& store, const std::function<Result<std::vector<std::string>>(sqlite::Connection&)>& walk) {
    QV_TRY(pc, store.conn());
    auto& conn = pc.conn();
    // Opened before the content id is read, so that the id, the paths and the chunk texts all
    // describe one state of the database even if another connection writes meanwhile.
    QV_TRY(snapshot, sqlite::Transaction::savepoint(conn));
    QV_TRY(content, store::read_content_id(conn));
    QV_TRY(paths, walk(conn));
    std::vector<CauseChain> chains = chains_from_paths(store, conn, content, paths);
    // Comes after the chunk texts are read, since ending the snapshot earlier would let them come
    // from a later state. If the commit fails, its error is returned and the chains are dropped.
    QV_CHECK(snapshot.commit());
    return chains;
}

Result<std::vector<CauseChain>> query_cause_chains(const store::CausalStore& store, std::string_view description,
                                                   uint64_t max_depth, double min_confidence) {
    // 0 becomes 1 and 25 becomes 10.
    const uint64_t depth = std::clamp(max_depth, kMinChainDepth, kMaxChainDepth);
    // Capturing by reference is fine because walk_chains runs the walk before it returns.
    return walk_chains(store, [&](sqlite::Connection& conn) {
        return store::cause_chain_paths(conn, like_pattern(description), min_confidence, depth);
    });
}

std::string trace_cause(const MemoryPtr& m, const TraceCauseParams& args) {
    // Any text from the graph recall is the whole answer; the edge search below runs only when
    // recall yields nothing.
    if (auto text = hippocampus::render_recall(*m, args.outcome_description, std::nullopt, true, kTraceRecallLimit,
                                               kTraceRecallDetail, 0, false)) {
        return *text;
    }
    const auto& store = m->store();
    store::ContentId content;
    // The lambda gives QV_TRY a Result to return into, since trace_cause itself returns a string.
    // It also ends the connection's checkout before the accesses are queued and the text is built.
    auto edges = [&]() -> Result<std::vector<store::CausalEdge>> {
        QV_TRY(pc, store.conn());
        // Read ahead of the edges: there is no snapshot here, so a write between the two reads can
        // leave the id older than the rows but not newer.
        QV_TRY(before, store::read_content_id(*pc));
        content = before;
        return store::live_edges_outcome_like(*pc, like_pattern(args.outcome_description));
    }();
    if (!edges.ok()) return fmt::format(kTraceFailed, edges.error().to_string());
    store::queue_access_bumps(store, content, *edges);
    if (edges->empty()) return kTraceEmpty;
    std::string out = fmt::format(kTraceHeader, edges->size());
    size_t n = 0;
    for (const auto& e : *edges) {
        out += fmt::format(kTraceLine, ++n, e.id, e.from_text, e.relation, e.to_text, num::percent(e.confidence));
    }
    return out;
}

std::string trace_cause_chain(const MemoryPtr& m, const TraceCauseChainParams& args) {
    if (auto refused = refuse_non_finite("min_confidence", args.min_confidence)) return *refused;
    // Clamped here as well as in query_cause_chains because the header line prints the depth; the
    // second clamp then changes nothing.
    const uint64_t depth = std::clamp(args.max_depth.value_or(kDefaultMaxDepth), kMinChainDepth, kMaxChainDepth);
    const double min_conf = args.min_confidence.value_or(kDefaultMinConfidence);
    // The limit trims only what is printed. The query does not see it, and the hops of chains left
    // out are queued for access counting as well.
    const uint64_t lim = args.limit.value_or(kDefaultChainLimit);
    auto chains = query_cause_chains(m->store(), args.outcome_description, depth, min_conf);
    if (!chains.ok()) return fmt::format(kChainFailed, chains.error().to_string());
    if (chains->empty()) return kChainEmpty;
    // With 12 chains and a limit of 5 the header says 12 found, showing 5; a limit of 0 prints the
    // header alone. The minimum never exceeds the vector's size, so the cast loses nothing.
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(chains->size(), lim));
    std::string out = fmt::format(kChainHeader, chains->size(), shown, depth, plain_decimal(min_conf));
    for (size_t i = 0; i < shown; ++i) {
        const auto& chain = (*chains)[i];
        // The last hop's running product is the confidence of the full chain, while the hop lines
        // below print each edge's own confidence.
        out += fmt::format(kChainTitle, i + 1, num::percent(chain.back().chain_confidence));
        for (const auto& h : chain) {
            out += fmt::format(kChainHop, h.hop, h.from_text, h.rel, h.to_text, num::percent(h.conf));
        }
        out += "\n";
    }
    return out;
}

}  // namespace qv::memory::ops
