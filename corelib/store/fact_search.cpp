#include "corelib/store/fact_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include "corelib/store/row_util.h"
#include "corelib/store/vectors.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/numbers.h"
#include "corelib/util/sql_text.h"

namespace qv::store {

namespace {

// Above this many candidate ids the search loads every live fact instead of
// binding one parameter per id.
constexpr size_t kMaxCandidateIds = 900;

// The fact postings of one token, run once per distinct query token: ids
// LIKE 'fact:%', looked up in the two ranges of the key where such ids lie
// (a first byte of 'F' or 'f'), so the postings of chunks are never visited.
constexpr std::string_view kFactPostingsOfToken =
    "SELECT chunk_id FROM bm25_index\n"
    "WHERE token = ?1 AND chunk_id >= 'F' AND chunk_id < 'G' AND chunk_id LIKE 'fact:%'\n"
    "UNION ALL SELECT chunk_id FROM bm25_index\n"
    "WHERE token = ?1 AND chunk_id >= 'f' AND chunk_id < 'g' AND chunk_id LIKE 'fact:%'";

// The semantic scan reads ids and vectors only; whole rows are read for the
// kept facts alone. Both forms run over agent_facts in the same index order
// as the full join, so rows come in the same order.
constexpr std::string_view kSemanticFactsSql =
    "SELECT f.id, e.vector\n"
    "FROM agent_facts f\n"
    "JOIN agent_facts_embeddings e ON e.fact_id = f.id\n"
    "WHERE f.valid_to IS NULL";

constexpr std::string_view kSemanticFactsOfScopeSql =
    "SELECT f.id, e.vector\n"
    "FROM agent_facts f\n"
    "JOIN agent_facts_embeddings e ON e.fact_id = f.id\n"
    "WHERE f.valid_to IS NULL AND f.scope = ?";

constexpr std::string_view kFactByIdSql =
    "SELECT id, key, value, scope, source, confidence, created_at, updated_at\n"
    "FROM agent_facts WHERE id = ?1";

// Column 0 of every row as text; the first non-text value or step error ends it.
Result<std::vector<std::string>> collect_text_column(sqlite::Statement& stmt) {
    return rows::read_rows<std::string>(
        stmt, [](const sqlite::Statement& r, std::string& v) { return rows::read_columns(r, v); });
}

std::optional<int64_t> fact_id_of_doc(std::string_view doc_id) {
    constexpr std::string_view kPrefix = "fact:";
    if (doc_id.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    auto id = num::parse_i64(doc_id.substr(kPrefix.size()));
    if (!id.ok()) return std::nullopt;
    return *id;
}

// Scores that are NaN sort after every number.
double sort_key(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }

}  // namespace

bm25::Bm25Corpus fact_bm25_corpus(const std::vector<AgentFact>& facts) {
    bm25::Bm25Corpus corpus;
    for (const auto& f : facts) {
        std::string text = f.key;
        text += ' ';
        text += f.value;
        corpus.add_text(std::to_string(f.id), text);
    }
    return corpus;
}

Result<std::vector<AgentFact>> search_facts_bm25(const CausalStore& store, std::string_view query,
                                                 std::optional<std::string_view> scope, uint64_t limit) {
    return search_facts_bm25_tokens(store, patterns::tokenizer::tokenize(query, true), scope, limit);
}

Result<std::vector<AgentFact>> search_facts_bm25_tokens(const CausalStore& store,
                                                        const std::vector<std::string>& tokens,
                                                        std::optional<std::string_view> scope, uint64_t limit) {
    if (tokens.empty()) return facts_by_scope(store, scope, limit);

    QV_TRY(pc, store.conn());
    // The postings and the rows in one read: a query of many distinct words
    // (a pasted log) looks up each of them.
    const std::optional<sqlite::Transaction> read = sqlite::Transaction::begin_reads(*pc);
    std::vector<int64_t> ids;
    {
        // The posted ids do not depend on repeats: one statement run once per
        // distinct token, however many tokens the query has.
        std::set<std::string> doc_ids;  // each posted id once, as a UNION of every token's would give
        const std::vector<std::string_view> distinct = patterns::tokenizer::sorted_distinct(tokens);
        QV_TRY(stmt, pc->prepare_cached(kFactPostingsOfToken));
        for (const std::string_view token : distinct) {
            stmt.reset();
            QV_CHECK(stmt.bind_static(1, token));
            QV_TRY(posted, collect_text_column(stmt));
            for (auto& d : posted) doc_ids.insert(std::move(d));
        }
        for (const auto& d : doc_ids) {
            if (auto id = fact_id_of_doc(d)) ids.push_back(*id);
        }
    }

    std::string sql(kFactSelect);
    const bool by_id = !ids.empty() && ids.size() <= kMaxCandidateIds;
    if (by_id) {
        sql += " AND id IN (";
        sql += sql::placeholders(ids.size());
        sql += ')';
    }
    if (scope) sql += " AND scope = ?";
    sql += " ORDER BY id";
    QV_TRY(stmt, pc->prepare(sql));
    int index = 0;
    if (by_id) {
        for (int64_t id : ids) QV_CHECK(stmt.bind(++index, id));
    }
    if (scope) QV_CHECK(stmt.bind(++index, *scope));
    QV_TRY(facts, AgentFact::collect_rows(stmt));

    const auto corpus = fact_bm25_corpus(facts);
    const size_t top_k = static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<size_t>::max()));
    const auto scored = bm25::score(corpus, tokens, top_k);

    std::unordered_map<int64_t, size_t> by_fact_id;
    by_fact_id.reserve(facts.size());
    for (size_t i = 0; i < facts.size(); ++i) by_fact_id.emplace(facts[i].id, i);
    std::vector<AgentFact> out;
    out.reserve(scored.size());
    for (const auto& [doc, score] : scored) {
        auto id = num::parse_i64(doc);
        if (!id.ok()) continue;
        auto it = by_fact_id.find(*id);
        if (it == by_fact_id.end()) continue;
        out.push_back(facts[it->second]);
    }
    return out;
}

namespace {

// The best `limit` scanned facts, ties in scan order (what a stable sort
// gives), as whole rows read on `conn`.
Result<std::vector<ScoredFact>> read_ranked(sqlite::Connection& conn, const std::vector<int64_t>& ids,
                                            const std::vector<double>& scores, uint64_t limit) {
    std::vector<uint32_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(limit, order.size()));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                      [&](uint32_t a, uint32_t b) {
                          const double ka = sort_key(scores[a]), kb = sort_key(scores[b]);
                          return ka != kb ? ka > kb : a < b;
                      });
    order.resize(take);

    std::vector<ScoredFact> out;
    out.reserve(take);
    QV_TRY(row, conn.prepare_cached(kFactByIdSql));
    for (uint32_t i : order) {
        row.reset();
        QV_CHECK(row.bind(1, ids[i]));
        QV_TRY(found, row.step());
        if (!found) continue;
        QV_TRY(fact, AgentFact::from_columns(row));
        out.push_back(ScoredFact{std::move(fact), scores[i]});
    }
    row.reset();
    return out;
}

}  // namespace

Result<std::vector<ScoredFact>> search_facts_semantic(const CausalStore& store, std::span<const float> query_vector,
                                                      std::optional<std::string_view> scope, uint64_t limit,
                                                      FactScan& scan) {
    QV_TRY(pc, store.conn());
    // One snapshot for the scan and the kept rows.
    QV_TRY(tx, sqlite::Transaction::savepoint(pc.conn()));
    std::vector<int64_t> ids;
    CosineScorer scorer(query_vector);
    {
        QV_TRY(stmt, pc->prepare_cached(scope ? kSemanticFactsOfScopeSql : kSemanticFactsSql));
        if (scope) QV_CHECK(stmt.bind(1, *scope));
        QV_CHECK(score_id_vector_rows(stmt, scorer, ids));
    }
    QV_TRY(out, read_ranked(pc.conn(), ids, scorer.scores(), limit));
    QV_CHECK(tx.commit());
    scan = FactScan{std::move(ids), scorer.scores()};
    return out;
}

Result<std::vector<ScoredFact>> search_facts_semantic(const CausalStore& store, std::span<const float> query_vector,
                                                      std::optional<std::string_view> scope, uint64_t limit) {
    FactScan unused;
    return search_facts_semantic(store, query_vector, scope, limit, unused);
}

Result<std::vector<ScoredFact>> rank_fact_scan(const CausalStore& store, const FactScan& scan, uint64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(tx, sqlite::Transaction::savepoint(pc.conn()));
    QV_TRY(out, read_ranked(pc.conn(), scan.ids, scan.scores, limit));
    QV_CHECK(tx.commit());
    return out;
}

}  // namespace qv::store
