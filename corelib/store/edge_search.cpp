#include "corelib/store/edge_search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <unordered_map>

#include "corelib/store/edge_keyword_index.h"
#include "corelib/store/live_edge_scoring.h"
#include "corelib/store/row_util.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/id_index.h"
#include "corelib/util/sql_text.h"

namespace qv::store {
namespace {

// The chunks holding one token, run once per distinct query token: the
// statement's text never grows with the query. Repeats are dropped by the
// reader: a look-up per row costs less than the temporary b-tree a DISTINCT
// fills.
constexpr std::string_view kCandidatesOfToken =
    "SELECT chunk_id FROM bm25_index\n             WHERE token = ?1 AND chunk_id NOT LIKE 'fact:%'";
// The scoring pass reads only what BM25 needs; whole records are read for
// the hits alone.
constexpr std::string_view kScoringSelect =
    "SELECT ce.id, cf.text, ct.text"
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks cf ON cf.id = ce.from_id"
    "\n             JOIN chunks ct ON ct.id = ce.to_id";
// Hits read per statement (a statement binds at most 32766 values).
constexpr size_t kHitBatch = 500;
constexpr std::string_view kLiveCondition = "\n             WHERE ce.valid_to IS NULL";
constexpr std::string_view kTagCondition = " AND ce.task_tag = ?";
// With candidate chunks, the unary "+" keeps the validity and tag indexes out
// of the plan, so the edges are found through idx_causal_from/idx_causal_to
// instead of every live edge being joined and then filtered.
constexpr std::string_view kNarrowedLiveCondition = "\n             WHERE +ce.valid_to IS NULL";
constexpr std::string_view kNarrowedTagCondition = " AND +ce.task_tag = ?";
constexpr std::string_view kLikeCondition = " AND (like_any_length(?, cf.text) OR like_any_length(?, ct.text))";

// A text column of the current row, valid until the next step.
std::string_view column_view(const sqlite::Statement& stmt, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), col));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt.raw(), col))) : std::string_view();
}

// The chunks holding a query token, at most `cap` of them (any `cap` when
// there are more). The set does not depend on repeats or on the order the
// tokens are looked up in (and past `cap` only their number counts), so a
// query of any number of tokens runs one statement once per distinct token,
// in the order the tokens first stand, and stops at `cap` without sorting
// or even reading the rest.
Result<std::vector<std::string>> candidate_chunks(sqlite::Connection& conn, const std::vector<std::string>& tokens,
                                                  size_t cap) {
    std::vector<std::string> ids;
    IdIndex seen;
    IdIndex asked;  // the tokens looked up so far
    QV_TRY(stmt, conn.prepare_cached(kCandidatesOfToken));
    for (const std::string& token : tokens) {
        if (ids.size() >= cap) break;
        const size_t before = asked.size();
        asked.intern(token);
        if (asked.size() == before) continue;  // looked up already
        stmt.reset();
        QV_CHECK(stmt.bind_static(1, token));
        while (ids.size() < cap) {
            auto row = stmt.step();
            if (!row.ok()) return row.error().context("index query failed");
            if (!*row) break;
            const auto id = rows::text_view(stmt, 0);
            if (!id) return stmt.get_text(0).error().context("index query failed");
            const size_t known = seen.size();
            seen.intern(*id);
            if (seen.size() > known) ids.emplace_back(*id);
        }
    }
    return ids;
}

// Every live edge of the tag (all tags when none) matching the LIKE pattern
// when a query is given, by confidence; queues nothing.
Result<std::vector<CausalEdge>> like_edges(sqlite::Connection& conn, const std::optional<std::string>& task_tag,
                                           const std::optional<std::string>& query) {
    std::string sql(kEdgeSelect);
    sql += kLiveCondition;
    std::vector<SqlValue> values;
    if (task_tag) {
        sql += kTagCondition;
        values.emplace_back(*task_tag);
    }
    if (query) {
        sql += kLikeCondition;
        std::string pattern = "%" + *query + "%";
        values.emplace_back(pattern);
        values.emplace_back(std::move(pattern));
    }
    sql += " ORDER BY ce.confidence DESC";
    return query_edges(conn, sql, values);
}

std::vector<int64_t> ids_of(const std::vector<CausalEdge>& edges) {
    std::vector<int64_t> ids;
    ids.reserve(edges.size());
    for (const auto& e : edges) ids.push_back(e.id);
    return ids;
}

std::string edge_document(const CausalEdge& e) {
    std::string doc;
    doc.reserve(e.from_text.size() + 1 + e.to_text.size());
    doc.append(e.from_text).append(" ").append(e.to_text);
    return doc;
}

// BM25 over the live edges of the tag read with both chunk texts: those at
// `candidates` when given, else every one.
Result<std::vector<bm25::ScoredDoc>> score_joined_edges(sqlite::Connection& conn,
                                                        const std::optional<std::string>& task_tag,
                                                        const std::vector<std::string>& tokens,
                                                        const std::vector<std::string>* candidates, size_t limit) {
    std::string sql(kScoringSelect);
    sql += candidates ? kNarrowedLiveCondition : kLiveCondition;
    std::vector<SqlValue> values;
    if (candidates) {
        const std::string p = sql::placeholders(candidates->size());
        sql += " AND (ce.from_id IN (" + p + ") OR ce.to_id IN (" + p + "))";
        values.reserve(2 * candidates->size() + 1);
        for (const auto& id : *candidates) values.emplace_back(id);
        for (const auto& id : *candidates) values.emplace_back(id);
    }
    if (task_tag) {
        sql += candidates ? kNarrowedTagCondition : kTagCondition;
        values.emplace_back(*task_tag);
    }
    sql += " ORDER BY ce.id";

    // Scoring pass over the loaded edges' texts: each document is kept as
    // its id, its length and its counts of the query's distinct tokens (the
    // statistics BM25 reads), then scored as bm25::score would score the
    // corpus of those documents.
    const std::vector<std::string_view> distinct = patterns::tokenizer::sorted_distinct(tokens);
    bm25::QueryTokenCounter counter(distinct);
    std::vector<int64_t> ids;
    std::vector<uint64_t> lengths;
    std::vector<bm25::TermCount> counts;  // document d's are counts[first[d] .. first[d + 1])
    std::vector<size_t> first{0};
    std::vector<uint64_t> doc_freqs(distinct.size(), 0);
    uint64_t total_length = 0;
    {
        QV_TRY(stmt, conn.prepare(sql));
        QV_CHECK(bind_values(stmt, values));
        std::string doc;
        while (true) {
            auto row = stmt.step();
            if (!row.ok()) return rows::query_failed(row.error());
            if (!*row) break;
            auto id = stmt.get_int64(0);
            if (!id.ok()) return rows::query_failed(id.error());
            // The texts are read in place; a column of another type fails as
            // the strict reader does.
            for (int col : {1, 2}) {
                if (stmt.column_type(col) != sqlite::ColumnType::Text)
                    return rows::query_failed(stmt.get_text(col).error());
            }
            doc.assign(column_view(stmt, 1)).append(" ").append(column_view(stmt, 2));
            counter.count(doc);
            ids.push_back(*id);
            lengths.push_back(counter.length());
            total_length += counter.length();
            counter.take_counts(counts);
            for (size_t i = first.back(); i < counts.size(); ++i) ++doc_freqs[counts[i].index];
            first.push_back(counts.size());
        }
    }
    if (ids.empty()) return std::vector<bm25::ScoredDoc>();
    bm25::StreamRanker ranker(tokens, distinct, doc_freqs, ids.size(), total_length, limit);
    for (size_t d = 0; d < ids.size(); ++d) {
        ranker.add(ids[d], lengths[d],
                   std::span<const bm25::TermCount>(counts).subspan(first[d], first[d + 1] - first[d]));
    }
    return ranker.take();
}

// The ranked search in one read transaction of `pc`. With `threaded`, every
// live edge is scored with the chunk table read on threads when it is large
// (`checked` is then set: the answer stands only if nothing was committed
// since the transaction's snapshot, whose mark is `mark`).
Result<std::vector<ScoredEdge>> ranked_search(const CausalStore& store, PooledConn& pc,
                                              const std::optional<std::string>& task_tag,
                                              const std::vector<std::string>& tokens, size_t limit, bool threaded,
                                              std::optional<KeywordMark>& mark, bool& checked) {
    std::vector<ScoredEdge> hits;
    // One snapshot for the candidate lookup, the scoring pass and the hits.
    QV_TRY(tx, sqlite::Transaction::begin(*pc));
    // Takes the snapshot, and the index held for it when there is one.
    const KeywordPin pinned = edge_keywords(store).pin(store, *pc);
    // The mark of the snapshot the search reads (taken by this read in memory).
    mark = read_keyword_mark(store, *pc);
    // Past kNarrowMaxCandidates, how many more there are changes nothing.
    QV_TRY(candidates, candidate_chunks(*pc, tokens, kNarrowMaxCandidates + 1));

    const size_t n = candidates.size();
    const bool narrowed = n >= kNarrowMinCandidates && n <= kNarrowMaxCandidates;
    // Outside the narrowing range every live edge (of the tag) is the corpus.
    const std::vector<std::string>* corpus_chunks = narrowed ? &candidates : nullptr;
    std::optional<std::vector<bm25::ScoredDoc>> kept;
    // While a newly opened store's graph is built, its searches score in SQL
    // (the same answers) rather than read the index beside the build.
    kept = edge_keywords(store).score(store, *pc, pinned, task_tag, tokens, corpus_chunks, limit, !store.warming());
    if (!kept && !narrowed) {
        bool on_threads = false;
        if (mark && threaded) {
            QV_TRY(scored, score_every_live_edge_on_threads(*pc, *store.pool(), task_tag, tokens, limit));
            if (scored) {
                checked = on_threads = true;
                kept = std::move(*scored);
            }
        }
        if (!on_threads) {
            QV_TRY(every, score_every_live_edge(*pc, task_tag, tokens, limit));
            kept = std::move(every);
        }
    }
    std::vector<bm25::ScoredDoc> scored;
    if (kept) {
        scored = std::move(*kept);
    } else {
        QV_TRY(joined, score_joined_edges(*pc, task_tag, tokens, corpus_chunks, limit));
        scored = std::move(joined);
    }
    if (scored.empty()) return hits;

    // Whole records of the hits only.
    std::vector<int64_t> ids;
    ids.reserve(scored.size());
    for (const auto& [doc_id, score] : scored) {
        int64_t id = 0;
        auto [ptr, ec] = std::from_chars(doc_id.data(), doc_id.data() + doc_id.size(), id);
        if (ec == std::errc() && ptr == doc_id.data() + doc_id.size()) ids.push_back(id);
    }
    std::vector<CausalEdge> edges;
    edges.reserve(ids.size());
    for (size_t from = 0; from < ids.size(); from += kHitBatch) {
        const size_t count = std::min(kHitBatch, ids.size() - from);
        std::string hit_sql(kEdgeSelect);
        hit_sql += "\n             WHERE ce.id IN (" + sql::placeholders(count) + ")";
        std::vector<SqlValue> hit_values(ids.begin() + from, ids.begin() + from + count);
        // One text per batch size, so the statement is prepared once.
        QV_TRY(stmt, pc->prepare_cached(hit_sql));
        QV_CHECK(bind_values(stmt, hit_values));
        QV_TRY(batch, CausalEdge::collect_rows(stmt));
        for (auto& e : batch) edges.push_back(std::move(e));
    }
    QV_CHECK(tx.commit());

    std::unordered_map<int64_t, CausalEdge*> by_id;
    by_id.reserve(edges.size());
    for (auto& e : edges) by_id.emplace(e.id, &e);
    hits.reserve(scored.size());
    for (const auto& [doc_id, score] : scored) {
        int64_t id = 0;
        auto [ptr, ec] = std::from_chars(doc_id.data(), doc_id.data() + doc_id.size(), id);
        if (ec != std::errc() || ptr != doc_id.data() + doc_id.size()) continue;
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        hits.push_back({std::move(*it->second), score});
    }
    return hits;
}

}  // namespace

Result<std::vector<ScoredEdge>> search_causal_bm25(const CausalStore& store, const std::optional<std::string>& task_tag,
                                                   std::string_view query, size_t limit, ContentId* read_under) {
    return search_causal_bm25_tokens(store, task_tag, patterns::tokenizer::tokenize(query, true), limit, read_under);
}

Result<std::vector<ScoredEdge>> search_causal_bm25_tokens(const CausalStore& store,
                                                          const std::optional<std::string>& task_tag,
                                                          const std::vector<std::string>& tokens, size_t limit,
                                                          ContentId* read_under) {
    std::vector<ScoredEdge> hits;

    if (tokens.empty()) {
        std::vector<CausalEdge> edges;
        ContentId content;
        {
            QV_TRY(pc, store.conn());
            QV_TRY(before, read_content_id(*pc));
            QV_TRY(all, like_edges(*pc, task_tag, std::nullopt));
            content = before;
            edges = std::move(all);
        }
        if (edges.size() > limit) edges.resize(limit);
        if (read_under) *read_under = content;
        queue_access_bumps(store, content, edges);
        hits.reserve(edges.size());
        for (auto& e : edges) hits.push_back({std::move(e), 0.0});
        return hits;
    }
    if (limit == 0) return hits;

    QV_TRY(pc, store.conn());
    if (read_under) {
        QV_TRY(before, read_content_id(*pc));
        *read_under = before;
    }
    std::optional<KeywordMark> mark;
    bool checked = false;
    QV_TRY(found, ranked_search(store, pc, task_tag, tokens, limit, true, mark, checked));
    if (!checked) return found;
    // Parts read on other connections saw the snapshot of this one unless
    // something was committed since it began: its data_version tells.
    auto now = data_version(*pc);
    if (now.ok() && *now == mark->data_version) return found;
    checked = false;
    return ranked_search(store, pc, task_tag, tokens, limit, false, mark, checked);
}

Result<std::vector<CausalEdge>> search_causal_like(const CausalStore& store, const std::optional<std::string>& task_tag,
                                                   const std::optional<std::string>& query) {
    QV_TRY(pc, store.conn());
    QV_TRY(content, read_content_id(*pc));
    QV_TRY(edges, like_edges(*pc, task_tag, query));
    queue_access_bumps(store, content, edges);
    return edges;
}

void queue_access_bumps(const CausalStore& store, const ContentId& read_under, const std::vector<CausalEdge>& edges) {
    if (edges.empty()) return;
    store.queue_access(read_under, ids_of(edges));
}

void queue_access_bumps(const CausalStore& store, const ContentId& read_under, const std::vector<ScoredEdge>& hits) {
    if (hits.empty()) return;
    std::vector<int64_t> ids;
    ids.reserve(hits.size());
    for (const auto& h : hits) ids.push_back(h.edge.id);
    store.queue_access(read_under, ids);
}

bm25::Bm25Corpus edge_bm25_corpus(const std::vector<CausalEdge>& edges) {
    bm25::Bm25Corpus corpus;
    for (const auto& e : edges) corpus.add_text(std::to_string(e.id), edge_document(e));
    return corpus;
}

namespace {

// The query's tokens sorted, so that an edge's overlap costs look-ups of its
// own distinct tokens rather than a pass over the whole query.
class SortedQuery {
public:
    explicit SortedQuery(const std::vector<std::string>& tokens) : sorted_(tokens.begin(), tokens.end()) {
        std::sort(sorted_.begin(), sorted_.end());
    }
    // query_overlap(edge, tokens): the query's entries equal to one of the
    // edge's distinct tokens, counted per token.
    size_t overlap(const CausalEdge& edge) const {
        if (sorted_.empty()) return 0;
        auto own = patterns::tokenizer::tokenize(edge_document(edge), true);
        std::sort(own.begin(), own.end());
        own.erase(std::unique(own.begin(), own.end()), own.end());
        size_t count = 0;
        for (const auto& t : own) {
            const auto [first, last] = std::equal_range(sorted_.begin(), sorted_.end(), std::string_view(t));
            count += static_cast<size_t>(last - first);
        }
        return count;
    }

private:
    std::vector<std::string_view> sorted_;
};

}  // namespace

size_t query_overlap(const CausalEdge& edge, const std::vector<std::string>& query_tokens) {
    return SortedQuery(query_tokens).overlap(edge);
}

std::vector<CausalEdge> retain_overlapping(std::vector<CausalEdge> edges,
                                           const std::vector<std::string>& query_tokens) {
    const SortedQuery query(query_tokens);
    std::erase_if(edges, [&](const CausalEdge& e) { return query.overlap(e) == 0; });
    return edges;
}

void rank_by_overlap(std::vector<CausalEdge> edges, const std::vector<std::string>& query_tokens,
                     std::vector<CausalEdge>& out) {
    const SortedQuery query(query_tokens);
    std::vector<std::pair<size_t, CausalEdge>> pairs;
    pairs.reserve(edges.size());
    for (auto& e : edges) {
        const size_t overlap = query.overlap(e);
        pairs.emplace_back(overlap, std::move(e));
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        // Total order with NaN after every number.
        const double ca = a.second.confidence, cb = b.second.confidence;
        if (std::isnan(ca) || std::isnan(cb)) return !std::isnan(ca) && std::isnan(cb);
        return ca > cb;
    });
    out.reserve(out.size() + pairs.size());
    for (auto& p : pairs) out.push_back(std::move(p.second));
}

}  // namespace qv::store
