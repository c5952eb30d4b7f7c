/*
 * Answers a recall query with ranked facts and causal edges, and records the call. unified_recall
 * tries the graph recall first and copies its hits over in graph_path; when that gives nothing,
 * fallback searches facts and edges directly, widens the edges with keyword_spread, and orders it
 * all with rrf_fuse. The semantic scans filled by the first attempt are handed to the second, so
 * equal work is not done twice. Both paths fill one UnifiedRecall, from which the audit row is
 * built before it is returned. The audit write may run after the answer, so its closures own their
 * data.
 */
#include "corelib/memory/unified_recall.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_set>

#include "corelib/hippocampus/activation.h"
#include "corelib/memory/causal_recall.h"
#include "corelib/memory/memory.h"
#include "corelib/observability/metrics.h"
#include "corelib/retrieval/semantic_edges.h"
#include "corelib/store/audit.h"
#include "corelib/store/edge_search.h"
#include "corelib/store/fact_search.h"
#include "corelib/store/side_writes.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/clock.h"
#include "corelib/util/json.h"
#include "corelib/util/log.h"
#include "corelib/util/text.h"

namespace qv::memory {

std::atomic<uint64_t> RECALL_AUDIT_WRITES{0};

namespace {

constexpr std::string_view kTarget = "quorvel_core::memory";
constexpr std::string_view kNoteSeed = "[seed]";

// Appends both ends of an edge, each id once and in first-met order; an edge whose two ends are
// the same chunk adds one entry.
void add_ends(std::vector<std::string>& ends, std::unordered_set<std::string>& seen, const std::string& a,
              const std::string& b) {
    if (seen.insert(a).second) ends.push_back(a);
    if (seen.insert(b).second) ends.push_back(b);
}

// The keyword spread: edges one and two steps away from the seed edges over
// shared decision and outcome chunks. Any failure gives nothing.
std::vector<store::CausalEdge> keyword_spread(const store::CausalStore& store, const retrieval::PreparedQuery& query,
                                              const std::vector<store::CausalEdge>& seed_edges, uint64_t cap) {
    const auto& tokens = query.tokens();
    auto pc = store.conn();
    if (!pc.ok()) return {};
    // Read on the connection that also reads the edges, and before them: queue_access_bumps gets
    // this id together with the edges it belongs to.
    auto content = store::read_content_id(**pc);
    if (!content.ok()) return {};
    std::vector<std::string> ends;
    std::unordered_set<std::string> seen;
    for (const auto& e : seed_edges) {
        auto found = store::live_edge_ends(**pc, e.id);
        if (!found.ok()) return {};
        // A seed without live ends adds nothing to start from, but its id is still excluded below.
        if (*found) add_ends(ends, seen, (*found)->first, (*found)->second);
    }
    if (ends.empty()) return {};

    // Grows with each step: the seeds are kept out of step one, and the seeds and step-one edges
    // out of step two, so no edge is handed back twice.
    std::vector<int64_t> excluded;
    excluded.reserve(seed_edges.size());
    for (const auto& e : seed_edges) excluded.push_back(e.id);
    auto one = store::live_edges_touching(**pc, ends, excluded, store::Touching::kAny);
    if (!one.ok()) return {};

    std::vector<store::CausalEdge> two;
    if (!one->empty()) {
        // Starts from the ends of the step-one edges alone. These include chunks shared with the
        // seeds, so without the exclusion list the second look would meet the same edges again.
        std::vector<std::string> ends2;
        std::unordered_set<std::string> seen2;
        for (const auto& e : *one) {
            add_ends(ends2, seen2, e.from_id, e.to_id);
            excluded.push_back(e.id);
        }
        auto r = store::live_edges_touching(**pc, ends2, excluded, store::Touching::kDistilledOnly);
        if (!r.ok()) return {};
        // Two steps away is a loose link, so these edges pass an extra filter on the query's
        // tokens, which step one does not need.
        two = store::retain_overlapping(std::move(r).value(), tokens);
    }

    std::vector<store::CausalEdge> spread;
    store::rank_by_overlap(std::move(one).value(), tokens, spread);
    store::rank_by_overlap(std::move(two), tokens, spread);
    // Cut before the accesses are queued, so that an edge dropped by the cap is not counted as
    // accessed.
    if (spread.size() > cap) spread.resize(cap);
    store::queue_access_bumps(store, *content, spread);
    return spread;
}

// Bit-for-bit equal vectors score every row alike.
bool same_vector(const std::vector<float>& a, const std::vector<float>& b) {
    // The empty check keeps memcmp from being given a null data pointer. Comparing bytes is
    // stricter than comparing floats for zeros (0.0 and -0.0 differ), and a mismatch costs only a
    // repeated scan.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// `scans` holds what the graph path's seed stage scanned with the same query,
// scope and tag; only access counts changed since, which the ranking reads
// afresh, so a scan made with the same vector is ranked instead of repeated.
void fallback(Memory& memory, retrieval::PreparedQuery& query, const std::optional<std::string>& task_tag,
              const std::optional<std::string>& scope, uint64_t limit, const retrieval::SemanticScans& scans,
              UnifiedRecall& out) {
    const store::CausalStore& store = memory.store();
    // Each search fetches more than asked, so that fusion has candidates to choose from: limit 3
    // gives 10, limit 20 gives 40. Doubling above UINT64_MAX / 2 would wrap around, so it is
    // pinned to the maximum.
    const uint64_t L = std::max<uint64_t>(limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit, 10);

    const std::optional<std::vector<float>>& vec = query.vector();
    const bool scanned = vec && scans.vector && same_vector(*scans.vector, *vec);

    std::vector<store::AgentFact> facts;
    // Stays true without a vector, and also when the semantic search fails or finds nothing; in
    // each case the keyword search takes over. Edges follow the same rule below, independently of
    // the facts.
    bool facts_by_keyword = true;
    if (vec) {
        auto r = scanned && scans.facts ? store::rank_fact_scan(store, *scans.facts, L)
                                        : store::search_facts_semantic(store, *vec, scope, L);
        if (r.ok() && !r->empty()) {
            for (auto& f : *r) facts.push_back(std::move(f.fact));
            facts_by_keyword = false;
        }
    }
    if (facts_by_keyword) {
        if (auto r = store::search_facts_bm25_tokens(store, query.tokens(), scope, L); r.ok())
            facts = std::move(r).value();
    }

    std::vector<store::CausalEdge> seed_edges;
    bool semantic_edges = false;
    if (vec) {
        auto r = scanned && scans.edges ? retrieval::rank_edge_scan(store, *scans.edges, query.text(), L)
                                        : retrieval::search_edges_semantic(store, *vec, query.text(), task_tag, L);
        if (r.ok() && !r->empty()) {
            for (auto& h : *r) seed_edges.push_back(std::move(h.edge));
            semantic_edges = true;
        }
    }
    if (semantic_edges) {
        out.mode = kModeSemantic;
    } else {
        if (auto r = search_causal_bm25_tracked(store, task_tag, query.tokens(), L); r.ok())
            seed_edges = std::move(r).value();
        // Keyword edges alone do not make the mode bm25: if the facts came from the vector search,
        // the recall still counts as semantic. Only with no vector, or with facts by keyword as
        // well, is it bm25.
        out.mode = (!vec || facts_by_keyword) ? kModeBm25 : kModeSemantic;
    }

    // Set before the early return, so an empty fallback still reports its single hop entry, with
    // zero hits.
    out.hop_counts_surfaced = {0};
    if (facts.empty() && seed_edges.empty()) return;

    std::unordered_map<int64_t, store::CausalEdge> edge_map;
    std::vector<std::string> fact_keys, seed_keys, spread_keys;
    for (const auto& f : facts) fact_keys.push_back(fact_key(f.id));
    for (const auto& e : seed_edges) {
        seed_keys.push_back(causal_key(e.id));
        // Copied rather than moved, because keyword_spread still needs the seed edges below.
        edge_map.emplace(e.id, e);
    }
    for (auto& e : keyword_spread(store, query, seed_edges, L)) {
        // Keeps the seed and spread lists disjoint, so an edge does not collect a score from both.
        if (edge_map.count(e.id)) continue;
        spread_keys.push_back(causal_key(e.id));
        const int64_t id = e.id;
        edge_map.emplace(id, std::move(e));
    }

    // A key found in one list scores by its position there, and ties go to the earlier list. The
    // first fact, first seed edge and first spread edge each score 1/61 and so rank 1, 2 and 3;
    // with limit 2 the spread edge is cut.
    const auto fused = ops::rrf_fuse({fact_keys, seed_keys, spread_keys});
    // The keys are views into the strings of `fused`, which must stay alive and unchanged as long
    // as this map is used.
    std::unordered_map<std::string_view, uint64_t> rank;
    rank.reserve(fused.size());
    for (size_t i = 0; i < fused.size(); ++i) rank.emplace(fused[i].first, i + 1);

    // Facts and edges share one ranking, so `limit` bounds them together, not each kind alone.
    // Facts are walked in search order, which fusion keeps, so they come out by ascending rank.
    for (auto& f : facts) {
        auto it = rank.find(fact_key(f.id));
        if (it != rank.end() && it->second <= limit) out.facts.push_back({it->second, std::move(f)});
    }
    for (auto& [id, e] : edge_map) {
        auto it = rank.find(causal_key(id));
        if (it != rank.end() && it->second <= limit) out.causal.push_back({it->second, std::move(e)});
    }
    // The edges come out of an unordered map, so their rank order has to be restored here.
    std::sort(out.causal.begin(), out.causal.end(),
              [](const RankedEdge& a, const RankedEdge& b) { return a.rank < b.rank; });

    for (const auto& f : out.facts) {
        out.explanations.emplace(fact_key(f.fact.id), kNoteSeed);
        observability::count_recall_result("facts", "seed");
    }
    // Edges found by keyword_spread get the seed note and label as well; this path keeps no hop
    // trace for its hits.
    for (const auto& e : out.causal) {
        out.explanations.emplace(causal_key(e.edge.id), kNoteSeed);
        observability::count_recall_result("causal", "seed");
    }
    out.hop_counts_surfaced = {out.facts.size() + out.causal.size()};
}

// Takes over the hits in the order the causal recall gave them. Ranks run on from facts to edges:
// with two facts and three edges, the facts get 1 and 2 and the edges 3 to 5.
void graph_path(retrieval::CausalRecall&& cr, UnifiedRecall& out) {
    out.seeds = std::move(cr.seeds);
    out.activated_nodes = cr.activated_nodes;
    out.max_hop = cr.max_hop;
    out.mode = kModeSpread;
    // One entry per hop including hop 0, so max_hop 2 gives three entries. The cast widens the
    // 8-bit value before the addition.
    out.hop_counts_surfaced.assign(static_cast<size_t>(cr.max_hop) + 1, 0);
    auto note = [](const retrieval::SpreadTrace& t) {
        std::optional<std::string_view> parent;
        if (t.parent_text) parent = *t.parent_text;
        return hippocampus::format_spread_note(t.hop, t.via, parent);
    };
    auto count_hop = [&](uint8_t hop) {
        // A hop beyond max_hop is left uncounted instead of being written past the end of the
        // vector.
        if (hop < out.hop_counts_surfaced.size()) ++out.hop_counts_surfaced[hop];
    };
    uint64_t rank = 0;
    for (auto& f : cr.facts) {
        // The key and the note are built before the fact is moved out at the end of the loop body;
        // the edges below follow the same order.
        out.explanations.emplace(fact_key(f.fact.id), note(f.trace));
        count_hop(f.trace.hop);
        observability::count_recall_result("facts", f.trace.hop == 0 ? "seed" : "spread");
        out.facts.push_back({++rank, std::move(f.fact)});
    }
    for (auto& e : cr.edges) {
        out.explanations.emplace(causal_key(e.edge.id), note(e.trace));
        count_hop(e.trace.hop);
        observability::count_recall_result("causal", e.trace.hop == 0 ? "seed" : "spread");
        out.causal.push_back({++rank, std::move(e.edge)});
    }
    observability::observe_activated_nodes(out.activated_nodes);
}

// The audit's JSON columns are written directly when every text in them is
// valid UTF-8: the bytes are the JSON library's for such texts. Otherwise
// the library writes them, replacing what is not UTF-8.
bool all_valid_utf8(std::initializer_list<std::string_view> texts) {
    for (auto t : texts) {
        if (!text::is_valid_utf8(t)) return false;
    }
    return true;
}

std::string seeds_json(const UnifiedRecall& r) {
    bool direct = true;
    // One invalid text sends the whole array through the library, so a column is not written half
    // one way and half the other.
    for (const auto& s : r.seeds) direct = direct && all_valid_utf8({s.id, s.source});
    if (direct) {
        std::string out = "[";
        for (const auto& s : r.seeds) {
            // The opening bracket alone has length 1, so a comma goes before each element but the
            // first; no seeds at all gives "[]".
            if (out.size() > 1) out += ',';
            out += "{\"id\":";
            json::append_quoted(out, s.id);
            out += ",\"source\":";
            json::append_quoted(out, s.source);
            out += '}';
        }
        return out + "]";
    }
    json::OJson arr = json::OJson::array();
    for (const auto& s : r.seeds) {
        json::OJson o;
        o["id"] = s.id;
        o["source"] = std::string(s.source);
        arr.push_back(std::move(o));
    }
    return json::dump(arr);
}

std::string results_json(const UnifiedRecall& r) {
    // The explanations sit in an unordered map, so sorting makes the column's order repeatable.
    // Keys compare as text, which puts "causal:10" before "causal:9" and every causal key before
    // the fact keys. The views point into `r`, which outlives this map.
    std::map<std::string_view, std::string_view> sorted;
    bool direct = true;
    for (const auto& [k, v] : r.explanations) {
        sorted.emplace(k, v);
        direct = direct && all_valid_utf8({k, v});
    }
    if (direct) {
        std::string out = "[";
        for (const auto& [k, v] : sorted) {
            if (out.size() > 1) out += ',';
            // The fields go out in the same order as in the library branch below; change both
            // together or the two forms will differ.
            out += "{\"explain\":";
            json::append_quoted(out, v);
            out += ",\"key\":";
            json::append_quoted(out, k);
            out += '}';
        }
        return out + "]";
    }
    json::OJson arr = json::OJson::array();
    for (const auto& [k, v] : sorted) {
        json::OJson o;
        o["explain"] = std::string(v);
        o["key"] = std::string(k);
        arr.push_back(std::move(o));
    }
    return json::dump(arr);
}

// An audit write that failed or was dropped: the counter and the warning.
void report_audit_failure(const std::string& server, const Error& error) {
    observability::count_audit_error();
    log::warn(kTarget, std::string(kMsgAuditFailed) + error.to_string(), {{"server", server}});
}

// Prunes old rows, as a side write of its own (store/side_writes.h): recall
// bookkeeping too, which changes nothing a shared graph is built from.
void prune_audit(const store::CausalStore& store, const std::string& server) {
    store::SideWrite write;
    write.rows = [](const store::CausalStore&, sqlite::Connection& conn, int64_t now) {
        return store::prune_recall_audit(conn, now);
    };
    // The server label is captured by value because the callback may run after this function has
    // returned. The size is 0 since, unlike audit_recall, this write carries no row.
    store::write_or_defer(
        store, std::move(write), [server](const Error& e) { report_audit_failure(server, e); }, 0);
}

// The recall's audit row, as a side write: written before the recall returns
// (with the edge accesses queued so far, in one commit) when the write lock
// is free and nothing is queued, else after the answer by the store's side
// writer; every kAuditPruneEvery-th row landed prunes. A failure is
// reported either way.
void audit_recall(const Memory& memory, store::RecallAuditWrite row) {
    // An estimate of the memory the queued row holds: the struct plus the lengths of its texts. It
    // has to be taken before the row is moved away on the next statement.
    const size_t bytes = sizeof row + row.query.size() + row.seeds_json.size() + row.results_json.size() +
                         row.mode.size() + row.server.size() + (row.task_tag ? row.task_tag->size() : 0);
    // Shared ownership keeps the row alive for a write that runs after this function has returned,
    // and lets copies of the closure share one row.
    auto held = std::make_shared<const store::RecallAuditWrite>(std::move(row));
    store::SideWrite write;
    write.rows = [held](const store::CausalStore&, sqlite::Connection& conn, int64_t) -> Status {
        auto id = store::insert_recall_audit(conn, *held);
        return id.ok() ? Status::Ok() : Status(id.error());
    };
    write.landed = [server = memory.server()](const store::CausalStore& s) {
        // fetch_add returns the count before the addition, so the landing that finds 99 is the
        // hundredth; it resets the counter and prunes.
        if (RECALL_AUDIT_WRITES.fetch_add(1) + 1 >= kAuditPruneEvery) {
            RECALL_AUDIT_WRITES.store(0);
            prune_audit(s, server);
        }
    };
    store::write_or_defer(
        memory.store(), std::move(write),
        [server = memory.server()](const Error& e) { report_audit_failure(server, e); }, bytes);
}

}  // namespace

// The prefix keeps a fact and an edge with the same number apart, since both kinds share one
// ranking and one explanations map.
std::string fact_key(int64_t id) { return "fact:" + std::to_string(id); }
std::string causal_key(int64_t id) { return "causal:" + std::to_string(id); }

Result<std::vector<store::CausalEdge>> search_causal_bm25_tracked(const store::CausalStore& store,
                                                                  const std::optional<std::string>& task_tag,
                                                                  std::string_view query, uint64_t limit) {
    return search_causal_bm25_tracked(store, task_tag, patterns::tokenizer::tokenize(query, true), limit);
}

Result<std::vector<store::CausalEdge>> search_causal_bm25_tracked(const store::CausalStore& store,
                                                                  const std::optional<std::string>& task_tag,
                                                                  const std::vector<std::string>& tokens,
                                                                  uint64_t limit) {
    store::ContentId content;
    // The search also fills `content`, so the access bumps are queued with the content id that
    // came with these hits.
    QV_TRY(hits, store::search_causal_bm25_tokens(store, task_tag, tokens, static_cast<size_t>(limit), &content));
    std::vector<store::CausalEdge> edges;
    edges.reserve(hits.size());
    for (auto& h : hits) edges.push_back(std::move(h.edge));
    store::queue_access_bumps(store, content, edges);
    return edges;
}

UnifiedRecall unified_recall(Memory& memory, std::string_view query, const std::optional<std::string>& task_tag,
                             const std::optional<std::string>& scope, uint64_t limit) {
    retrieval::PreparedQuery prepared(query);
    return unified_recall(memory, prepared, task_tag, scope, limit);
}

UnifiedRecall unified_recall(Memory& memory, retrieval::PreparedQuery& query,
                             const std::optional<std::string>& task_tag, const std::optional<std::string>& scope,
                             uint64_t limit) {
    const auto started = std::chrono::steady_clock::now();
    UnifiedRecall out;
    // Declared out here so that what the graph attempt scanned survives its failure and reaches
    // fallback.
    retrieval::SemanticScans scans;
    if (auto cr = retrieval::causal_recall(memory, query, task_tag, scope, limit, scans)) {
        graph_path(std::move(*cr), out);
    } else {
        fallback(memory, query, task_tag, scope, limit, scans, out);
    }

    // Taken before the audit row is built, so the latency covers the recall alone and not its
    // bookkeeping.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Whole seconds and the remaining nanoseconds are converted apart and then added: 1.25 s
    // splits into 1 and 250000000, giving (0.25 + 1) * 1000 = 1250 ms.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    store::RecallAuditWrite row;
    row.latency_ms = (static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(secs.count())) * 1000.0;
    row.created_at = clock::now_secs();
    row.query = query.text();
    row.task_tag = task_tag;
    row.server = memory.server();
    // The row gets its own copies of the mode, query and JSON texts, because it may be written
    // after `out` and the query are gone.
    row.mode = std::string(out.mode);
    row.seeds_json = seeds_json(out);
    row.activated_nodes = static_cast<int64_t>(out.activated_nodes);
    row.max_hop = out.max_hop;
    row.results_json = results_json(out);
    row.result_count = static_cast<int64_t>(out.facts.size() + out.causal.size());
    audit_recall(memory, std::move(row));
    return out;
}

}  // namespace qv::memory

namespace qv::memory::ops {

// Sums a score per key over all lists, so agreement between lists beats one good place. A key at
// positions 0 and 2 of two lists gets 1/61 + 1/63, about 0.0323, ahead of a key that is first in
// one list only, about 0.0164.
std::vector<std::pair<std::string, double>> rrf_fuse(const std::vector<std::vector<std::string>>& lists) {
    std::vector<std::pair<std::string, double>> acc;
    std::unordered_map<std::string, size_t> index;
    for (const auto& list : lists) {
        for (size_t r = 0; r < list.size(); ++r) {
            const double add = 1.0 / ((static_cast<double>(r) + kRrfK) + 1.0);
            // The map holds each key's slot in `acc`. The current size is the slot a new key is
            // about to take, and emplace leaves the stored slot alone when the key is already
            // known.
            auto [it, fresh] = index.emplace(list[r], acc.size());
            if (fresh) {
                acc.emplace_back(list[r], add);
            } else {
                acc[it->second].second += add;
            }
        }
    }
    // Must come after all the sums, since sorting moves entries away from the slots noted in
    // `index`. The sort is stable so that equal scores stay in first-met order, which fallback
    // relies on for repeatable ranks.
    std::stable_sort(acc.begin(), acc.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return acc;
}

}  // namespace qv::memory::ops
