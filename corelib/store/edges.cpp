/*
 * Runs the SQL that reads, counts, retires and restores causal edges, and turns the result rows
 * into structs. The statements are constants built on two column-list macros, so
 * CausalEdge::from_row can read both the joined and the edge-only selects by position. Functions
 * taking a CausalStore borrow a connection from it; those taking a sqlite::Connection run on the
 * caller's, and so inside its open transaction if there is one. An edge is live while valid_to is
 * NULL: retiring sets that column, restoring clears it, and no statement here deletes a row. In
 * the invalidation with a follower, the retired edge is described after the update and before the
 * commit.
 */
#include "corelib/store/edges.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"
#include "corelib/util/clock.h"
#include "corelib/util/sql_text.h"
#include "corelib/util/text.h"

namespace qv::store {

// The order is a contract with CausalEdge::from_row, which reads by position: a column added or
// moved here needs the same edit in QV_EDGE_ROW_COLUMNS and in the read_columns call. As a macro
// it joins with the neighbouring string literals at compile time, which a string_view constant
// could not do.
#define QV_EDGE_COLUMNS                                                                         \
    "ce.id, cf.id, cf.text, ct.id, ct.text, ce.relation, ce.confidence,\n"                      \
    "         ce.task_tag, ce.event_time, ce.valid_to, ce.access_count, ce.last_accessed_at,\n" \
    "         ce.discovered_by, ce.discovered_at, ce.outcome_polarity, ce.superseded_by,\n"     \
    "         ce.context_fingerprint, ce.context_text, ce.influenced_by"

#define QV_EDGE_SELECT                                    \
    "SELECT " QV_EDGE_COLUMNS                             \
    "\n             FROM causal_edges ce"                 \
    "\n             JOIN chunks cf ON cf.id = ce.from_id" \
    "\n             JOIN chunks ct ON ct.id = ce.to_id"

// The same columns read from the edge row alone: the ends are the edge's own
// columns and both texts are empty.
#define QV_EDGE_ROW_COLUMNS                                                                     \
    "ce.id, ce.from_id, '', ce.to_id, '', ce.relation, ce.confidence,\n"                        \
    "         ce.task_tag, ce.event_time, ce.valid_to, ce.access_count, ce.last_accessed_at,\n" \
    "         ce.discovered_by, ce.discovered_at, ce.outcome_polarity, ce.superseded_by,\n"     \
    "         ce.context_fingerprint, ce.context_text, ce.influenced_by"

const std::string_view EDGE_COLUMNS = QV_EDGE_COLUMNS;
const std::string_view kEdgeSelect = QV_EDGE_SELECT;

namespace {

constexpr std::string_view kSelectLiveEdges = QV_EDGE_SELECT
    "\n             WHERE ce.valid_to IS NULL"
    "\n             ORDER BY ce.id";
constexpr std::string_view kSelectEdgeById = QV_EDGE_SELECT "\n             WHERE ce.id = ?1";
// Arrays only: a malformed or non-array column must not fail the lookup for
// every other row (json_each raises on malformed JSON).
constexpr std::string_view kSelectInfluenced =
    "SELECT ce.id, cf.text, ct.text"
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks cf ON cf.id = ce.from_id"
    "\n             JOIN chunks ct ON ct.id = ce.to_id"
    "\n             JOIN json_each(CASE WHEN json_valid(ce.influenced_by) THEN"
    " CASE WHEN json_type(ce.influenced_by) = 'array' THEN ce.influenced_by END END) je ON je.value = ?1"
    "\n             WHERE ce.valid_to IS NULL"
    "\n             ORDER BY ce.id";
constexpr std::string_view kCountEdges = "SELECT COUNT(*) FROM causal_edges";
constexpr std::string_view kCountChunks = "SELECT COUNT(*) FROM chunks";
constexpr std::string_view kCountLiveEdges = "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL";
// The valid_to IS NULL condition keeps the first retirement time: a second call on the same edge
// changes no row, and that row count is what the callers report.
constexpr std::string_view kInvalidateEdge = "UPDATE causal_edges SET valid_to = ?1 WHERE id = ?2 AND valid_to IS NULL";
// Both columns are cleared in one statement, so an edge made live again does not keep naming the
// edge that replaced it.
constexpr std::string_view kRestoreEdge =
    "UPDATE causal_edges\n"
    "             SET valid_to = NULL, superseded_by = NULL\n"
    "             WHERE id = ?1 AND valid_to IS NOT NULL";
// Age is judged by id: old_e.id < new_e.id lists each pair once, lower id first. Three live edges
// 4, 7 and 9 of one decision with outcomes A, B and A give (4,7) and (7,9), but not (4,9), whose
// texts are equal. Both edges share from_id, so old_d.text serves as the decision text of both.
constexpr std::string_view kSelectSupersededPairs =
    "SELECT old_e.id, new_e.id, old_d.text, old_o.text, old_d.text, new_o.text"
    "\n             FROM causal_edges old_e"
    "\n             JOIN chunks old_d ON old_d.id = old_e.from_id"
    "\n             JOIN chunks old_o ON old_o.id = old_e.to_id"
    "\n             JOIN causal_edges new_e ON new_e.from_id = old_e.from_id"
    "\n             JOIN chunks new_o ON new_o.id = new_e.to_id"
    "\n             WHERE old_e.valid_to IS NULL AND new_e.valid_to IS NULL"
    "\n               AND old_e.id != new_e.id AND old_e.id < new_e.id"
    "\n               AND old_o.text != new_o.text"
    "\n             ORDER BY new_e.event_time DESC"
    "\n             LIMIT ?1";
constexpr std::string_view kSelectRecentDecisions =
    "SELECT cf.id, ce.task_tag, cf.text, ct.text, ce.relation"
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks cf ON cf.id = ce.from_id"
    "\n             JOIN chunks ct ON ct.id = ce.to_id"
    "\n             ORDER BY ce.event_time DESC"
    "\n             LIMIT ?1";

// The id tie-break makes the cut at LIMIT repeatable when several edges share one discovered_at.
constexpr std::string_view kSelectNewestLiveLessons =
    "SELECT cf.text, ct.text FROM causal_edges ce"
    " JOIN chunks cf ON cf.id = ce.from_id"
    " JOIN chunks ct ON ct.id = ce.to_id"
    " WHERE ce.valid_to IS NULL"
    " ORDER BY ce.discovered_at DESC, ce.id DESC LIMIT ?1";

constexpr std::string_view kSelectEdgesByIds = QV_EDGE_SELECT "\n             WHERE ce.id IN ({ids})";
constexpr std::string_view kSelectEdgeRowsByIds =
    "SELECT " QV_EDGE_ROW_COLUMNS "\n             FROM causal_edges ce WHERE ce.id IN ({ids})";
// Live edges touching a set of chunks other than some edges, by id; {ids}
// takes one "?" per excluded edge, {ends} one per chunk (bound twice). The
// "+" keeps the validity index out of the plan, so the edges are found
// through the from/to indexes instead of walking every live edge.
constexpr std::string_view kSelectLiveEdgesTouching = QV_EDGE_SELECT
    "\nWHERE +ce.valid_to IS NULL"
    "\n  AND ce.id NOT IN ({ids})"
    "\n  AND (ce.from_id IN ({ends}) OR ce.to_id IN ({ends}))"
    "\nORDER BY ce.id";
// Takes its parameters in the same order as the statement above, so live_edges_touching can bind
// either without knowing which it runs.
constexpr std::string_view kSelectLiveDistilledEdgesTouching = QV_EDGE_SELECT
    "\nWHERE +ce.valid_to IS NULL"
    "\n  AND ce.discovered_by = 'distill'"
    "\n  AND ce.id NOT IN ({ids})"
    "\n  AND (ce.from_id IN ({ends}) OR ce.to_id IN ({ends}))"
    "\nORDER BY ce.id";
// Here valid_to has no "+", so the planner may use the validity index. Edges of equal confidence
// come in no defined order.
constexpr std::string_view kSelectLiveEdgesTouchingByConfidence = QV_EDGE_SELECT
    "\nWHERE ce.valid_to IS NULL"
    "\n  AND ce.id NOT IN ({ids})"
    "\n  AND (ce.from_id IN ({ends}) OR ce.to_id IN ({ends}))"
    "\nORDER BY ce.confidence DESC";
// Live edges touching a set of chunks: ids, ends and confidence only, so a
// caller can rank and cut small rows. The "+" signs keep the validity and
// tag indexes out of the plan, so the edges are found through the from/to
// indexes (a join of the edge table against the chunk list would scan every
// edge once per chunk; the tag index, every edge of the tag). The chunk rows
// are not joined: the caller reads whole rows of the edges it keeps, which
// joins them. {ids} = one "?" per chunk.
constexpr std::string_view kSelectLiveEdgeEndsTouching =
    "SELECT ce.id, ce.from_id, ce.to_id, ce.confidence\n"
    "FROM causal_edges ce\n"
    "WHERE +ce.valid_to IS NULL\n"
    "  AND (ce.from_id IN ({ids}) OR ce.to_id IN ({ids}))";
// The mark for the tag must stay last, because live_edge_ends_touching binds it after both chunk
// lists.
constexpr std::string_view kSelectLiveTaggedEdgeEndsTouching =
    "SELECT ce.id, ce.from_id, ce.to_id, ce.confidence\n"
    "FROM causal_edges ce\n"
    "WHERE +ce.valid_to IS NULL\n"
    "  AND (ce.from_id IN ({ids}) OR ce.to_id IN ({ids})) AND +ce.task_tag = ?";
constexpr std::string_view kSelectAllLiveEdgeKeys =
    "SELECT id, from_id, to_id, confidence, task_tag FROM causal_edges WHERE valid_to IS NULL";
constexpr std::string_view kSelectChunks = "SELECT id, text FROM chunks";
constexpr std::string_view kSelectLiveEdgeEnds =
    "SELECT from_id, to_id FROM causal_edges WHERE id = ?1 AND valid_to IS NULL";
// like_any_length is not built into SQLite, so preparing this fails on a connection that has not
// registered it. The pattern comes first, as in SQLite's own like(X, Y), which stands for Y LIKE
// X.
constexpr std::string_view kSelectLiveEdgesOutcomeLike = QV_EDGE_SELECT
    "\n             WHERE like_any_length(?1, ct.text) AND ce.valid_to IS NULL"
    "\n             ORDER BY ce.confidence DESC";
constexpr std::string_view kSelectEdgeTexts =
    "SELECT ce.id, cf.text, ct.text"
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks cf ON cf.id = ce.from_id"
    "\n             JOIN chunks ct ON ct.id = ce.to_id"
    "\n             WHERE ce.id = ?1";

// MAX over an empty table yields one row holding NULL; COALESCE turns that into 0.
constexpr std::string_view kSelectMaxEdgeId = "SELECT COALESCE(MAX(id), 0) FROM causal_edges";
// The bound is strict: with ?1 = 12, edge 12 is left out, so a caller can pass the highest id it
// already holds.
constexpr std::string_view kSelectLiveEdgesAfter =
    QV_EDGE_SELECT " WHERE ce.id > ?1 AND ce.valid_to IS NULL ORDER BY ce.id";
// Live edges need no condition of their own, since NULL >= ?1 is not true. The bound is inclusive,
// so an edge retired in the very second of ?1 is listed.
constexpr std::string_view kSelectEdgesRetiredSince =
    "SELECT from_id, to_id, relation FROM causal_edges WHERE valid_to >= ?1";
constexpr std::string_view kSelectEdgeEnds = "SELECT from_id, to_id, relation FROM causal_edges WHERE id = ?1";

// 1 when a live edge starts or ends at chunk ?1 (each side uses its index).
constexpr std::string_view kChunkHasLiveEdge =
    "SELECT EXISTS (SELECT 1 FROM causal_edges WHERE from_id = ?1 AND valid_to IS NULL)"
    " OR EXISTS (SELECT 1 FROM causal_edges WHERE to_id = ?1 AND valid_to IS NULL)";
constexpr size_t kDirectoryCutChars = 80;

// Exactly the four characters JSON allows between tokens. std::isspace would also let vertical tab
// and form feed through and depends on the locale.
bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text of exactly 80 characters comes back whole; one of 81 becomes its first 80 plus "...", 83
// in all. Code that lays out these lines must allow for the three extra characters.
std::string directory_cut(std::string text) {
    if (text::char_count(text) <= kDirectoryCutChars) return text;
    return text::take_chars(text, kDirectoryCutChars) + "...";
}

// An aggregate without GROUP BY gives one row even over an empty table, so a COUNT query yields 0
// there and does not reach the "no rows" error.
Result<int64_t> count(const CausalStore& store, std::string_view sql) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(sql));
    QV_TRY(row, stmt.step());
    if (!row) return Error("query returned no rows");
    return stmt.get_int64(0);
}

}  // namespace

// `out` is empty only before the first id, so its emptiness picks "[" or "," and also reveals an
// empty list at the end. For {5, 8} it grows as "[5", "[5,8", "[5,8]". parse_influenced_by reads
// the result back with the same order and duplicates.
std::string influenced_by_text(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) {
        out += out.empty() ? "[" : ",";
        out += std::to_string(id);
    }
    return out.empty() ? "[]" : out + "]";
}

// A single forward scan with `i` as the cursor, all or nothing: one bad element discards the whole
// list. "[1, 2]" gives {1, 2} and "[]" gives an empty list, which is not the same as nullopt;
// "[1,]", "[01]", "[1.0]" and "[1] x" all give nullopt.
std::optional<std::vector<int64_t>> parse_influenced_by(std::string_view s) {
    size_t i = 0;
    auto skip_ws = [&] {
        while (i < s.size() && is_json_ws(s[i])) ++i;
    };
    skip_ws();
    if (i >= s.size() || s[i] != '[') return std::nullopt;
    ++i;
    std::vector<int64_t> ids;
    skip_ws();
    // The empty array is handled apart because the loop demands a number before it accepts "]".
    // That same demand is what refuses a trailing comma.
    if (i < s.size() && s[i] == ']') {
        ++i;
    } else {
        while (true) {
            skip_ws();
            // JSON integer: -?(0|[1-9][0-9]*), no fraction or exponent.
            const size_t start = i;
            // `start` was taken before the sign, so std::from_chars sees the minus as part of the
            // number. A leading "+" is refused by the digit test below, as JSON has none.
            if (i < s.size() && s[i] == '-') ++i;
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
            // A leading zero must be the whole integer part: "0" and "-0" pass, while "012" stops
            // after the 0 and is refused by the next test.
            if (s[i] == '0') {
                ++i;
            } else {
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            }
            // The digit case can arise only after a leading zero, since the other branch has
            // already taken every digit in the run.
            if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E' || (s[i] >= '0' && s[i] <= '9'))) {
                return std::nullopt;
            }
            int64_t v = 0;
            auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + i, v);
            // Catches numbers that are well formed but too large: 9223372036854775808 is one above
            // the int64_t maximum, so the text is refused rather than clamped or wrapped.
            if (ec != std::errc() || ptr != s.data() + i) return std::nullopt;
            ids.push_back(v);
            skip_ws();
            if (i >= s.size()) return std::nullopt;
            if (s[i] == ',') {
                ++i;
                continue;
            }
            if (s[i] == ']') {
                ++i;
                break;
            }
            return std::nullopt;
        }
    }
    skip_ws();
    // Anything left after the closing bracket and its white space makes the whole text invalid.
    if (i != s.size()) return std::nullopt;
    return ids;
}

Result<CausalEdge> CausalEdge::from_row(const sqlite::Statement& r) {
    CausalEdge e;
    std::optional<std::string> influences;
    QV_CHECK(rows::read_columns(r, e.id, e.from_id, e.from_text, e.to_id, e.to_text, e.relation, e.confidence,
                                e.task_tag, e.event_time, e.valid_to, e.access_count, e.last_accessed_at,
                                e.discovered_by, e.discovered_at, e.outcome_polarity, e.superseded_by,
                                e.context_fingerprint, e.context_text, influences));
    // The column is read as plain text first and parsed here, so malformed JSON leaves
    // influenced_by absent without failing the row. A misfit in any column during read_columns
    // does fail it.
    if (influences) e.influenced_by = parse_influenced_by(*influences);
    return e;
}

Result<std::vector<CausalEdge>> CausalEdge::collect_rows(sqlite::Statement& stmt) {
    return rows::collect<CausalEdge>(stmt, [](const sqlite::Statement& r) { return CausalEdge::from_row(r); });
}

// Reads out of column order: the two texts (columns 2 and 3) go into locals because they must be
// cut before they are stored. When several columns misfit, the error of a text column is therefore
// returned ahead of one in columns 0 or 1.
Result<DirectoryRow> DirectoryRow::from_row(const sqlite::Statement& r) {
    DirectoryRow d;
    std::string decision, outcome;
    QV_CHECK(rows::read_columns_from(r, 2, decision, outcome));
    QV_CHECK(rows::read_columns(r, d.decision_id, d.task_tag));
    QV_CHECK(rows::read_columns_from(r, 4, d.relation));
    d.decision = directory_cut(std::move(decision));
    d.outcome = directory_cut(std::move(outcome));
    return d;
}

// std::visit picks the bind overload for the type each variant holds, so a new alternative in
// SqlValue needs a matching overload. SQLite counts parameters from 1; with first_index 3, two
// values land on ?3 and ?4, leaving ?1 and ?2 to the caller. The first failure stops the loop with
// the earlier values already bound.
Status bind_values(sqlite::Statement& stmt, const std::vector<SqlValue>& values, int first_index) {
    int index = first_index;
    for (const auto& v : values) {
        Status st = std::visit([&](const auto& x) { return stmt.bind(index, x); }, v);
        if (!st.ok()) return st;
        ++index;
    }
    return Status::Ok();
}

// `pc` holds the connection until the rows are read. The edges own their strings, so the list may
// outlive it.
Result<std::vector<CausalEdge>> live_edges(const CausalStore& store) {
    QV_TRY(pc, store.conn());
    return live_edges(pc.conn());
}

Result<std::vector<CausalEdge>> live_edges(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveEdges));
    return CausalEdge::collect_rows(stmt);
}

Result<std::optional<CausalEdge>> edge_by_id(const CausalStore& store, int64_t id) {
    QV_TRY(pc, store.conn());
    return edge_by_id(*pc, id);
}

Result<std::optional<CausalEdge>> edge_by_id(sqlite::Connection& conn, int64_t id) {
    QV_TRY(stmt, conn.prepare_cached(kSelectEdgeById));
    QV_CHECK(stmt.bind(1, id));
    QV_TRY(row, stmt.step());
    // Finding no row is a success that holds an empty optional, which callers must tell apart from
    // an error.
    if (!row) return std::optional<CausalEdge>();
    QV_TRY(edge, CausalEdge::from_row(stmt));
    return std::optional<CausalEdge>(std::move(edge));
}

namespace {

// Rows of `sql` (an IN list at {ids}) for `ids`, in batches of kEdgeIdBatch.
Result<std::vector<CausalEdge>> edges_by_id_batches(sqlite::Connection& conn, std::string_view sql_text,
                                                    std::span<const int64_t> ids) {
    // With no ids the loop does not run and no SQL is issued. An id repeated within one batch
    // matches its row once, but repeated across two batches it is listed twice.
    std::vector<CausalEdge> edges;
    for (size_t from = 0; from < ids.size(); from += kEdgeIdBatch) {
        // 1201 ids make batches of 500, 500 and 201.
        const auto batch = ids.subspan(from, std::min(kEdgeIdBatch, ids.size() - from));
        std::string sql(sql_text);
        // Rounding the list size up lets batches of nearby sizes share one cached statement. The
        // spare marks stay unbound, which SQLite reads as NULL, and a NULL in an IN list matches
        // no row. Binding anything to them would add rows to the result.
        text::replace_all(sql, "{ids}", sql::placeholders(sql::padded_in_list_size(batch.size())));
        QV_TRY(stmt, conn.prepare_cached(sql));
        for (size_t i = 0; i < batch.size(); ++i) QV_CHECK(stmt.bind(static_cast<int>(i + 1), batch[i]));
        QV_TRY(read, CausalEdge::collect_rows(stmt));
        // The first batch that finds rows is taken over whole, which spares moving its edges one
        // by one; later batches are appended.
        if (edges.empty()) {
            edges = std::move(read);
        } else {
            for (auto& e : read) edges.push_back(std::move(e));
        }
    }
    return edges;
}

}  // namespace

Result<std::vector<CausalEdge>> edges_by_ids(sqlite::Connection& conn, std::span<const int64_t> ids) {
    return edges_by_id_batches(conn, kSelectEdgesByIds, ids);
}

Result<std::vector<CausalEdge>> edge_rows_by_ids(sqlite::Connection& conn, std::span<const int64_t> ids) {
    return edges_by_id_batches(conn, kSelectEdgeRowsByIds, ids);
}

Result<std::vector<CausalEdge>> live_edges_touching(sqlite::Connection& conn, std::span<const std::string> chunk_ids,
                                                    std::span<const int64_t> excluded, Touching which) {
    std::string sql(which == Touching::kDistilledOnly     ? kSelectLiveDistilledEdgesTouching
                    : which == Touching::kAnyByConfidence ? kSelectLiveEdgesTouchingByConfidence
                                                          : kSelectLiveEdgesTouching);
    // This list must not be padded like the one in edges_by_id_batches: an unbound mark is NULL,
    // and NOT IN over a list holding a NULL is never true, which would hide every edge. SQLite
    // accepts an empty list, for which NOT IN holds.
    text::replace_all(sql, "{ids}", sql::placeholders(excluded.size()));
    text::replace_all(sql, "{ends}", sql::placeholders(chunk_ids.size()));
    // The text changes with both list sizes, so the statement is prepared for this call and not
    // put in the cache.
    QV_TRY(stmt, conn.prepare(sql));
    int index = 0;
    for (int64_t id : excluded) QV_CHECK(stmt.bind(++index, id));
    // The marks are plain "?" numbered by position, and {ends} stands twice in the text, so the
    // chunks are bound twice. With 2 excluded edges and 3 chunks, the exclusions take 1-2, the
    // from list 3-5 and the to list 6-8. An edge with both ends in the list still comes back once.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : chunk_ids) QV_CHECK(stmt.bind(++index, c));
    }
    return CausalEdge::collect_rows(stmt);
}

Result<std::optional<std::pair<std::string, std::string>>> live_edge_ends(sqlite::Connection& conn, int64_t id) {
    using Ends = std::optional<std::pair<std::string, std::string>>;
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveEdgeEnds));
    QV_CHECK(stmt.bind(1, id));
    QV_TRY(row, stmt.step());
    if (!row) return Ends();
    return Ends(std::pair(stmt.column_text(0), stmt.column_text(1)));
}

Result<std::vector<CausalEdge>> live_edges_outcome_like(sqlite::Connection& conn, std::string_view pattern) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveEdgesOutcomeLike));
    QV_CHECK(stmt.bind(1, pattern));
    return CausalEdge::collect_rows(stmt);
}

Result<std::optional<EdgeTexts>> edge_texts(sqlite::Connection& conn, int64_t id) {
    QV_TRY(stmt, conn.prepare_cached(kSelectEdgeTexts));
    QV_CHECK(stmt.bind(1, id));
    QV_TRY(found, stmt.step());
    if (!found) return std::optional<EdgeTexts>();
    QV_TRY(texts, EdgeTexts::from_row(stmt));
    return std::optional<EdgeTexts>(std::move(texts));
}

// The text goes to SQLite as given, so values that vary belong in `values` and not in the string.
Result<std::vector<CausalEdge>> query_edges(sqlite::Connection& conn, std::string_view sql,
                                            const std::vector<SqlValue>& values) {
    QV_TRY(stmt, conn.prepare(sql));
    QV_CHECK(bind_values(stmt, values));
    return CausalEdge::collect_rows(stmt);
}

Result<std::vector<InfluenceRow>> influenced_decisions(const CausalStore& store, int64_t edge_id) {
    QV_TRY(pc, store.conn());
    // In this statement a CASE with no matching arm gives NULL, and json_each yields no rows for
    // NULL, so a bad column simply contributes nothing. An edge whose array is [7,7] appears twice
    // for edge_id 7.
    QV_TRY(stmt, pc->prepare_cached(kSelectInfluenced));
    QV_CHECK(stmt.bind(1, edge_id));
    return rows::collect<InfluenceRow>(stmt, [](const sqlite::Statement& r) -> Result<InfluenceRow> {
        InfluenceRow row;
        QV_CHECK(rows::read_columns(r, row.edge_id, row.decision, row.outcome));
        return row;
    });
}

Result<int64_t> count_edges(const CausalStore& store) { return count(store, kCountEdges); }

Result<int64_t> count_chunks(const CausalStore& store) { return count(store, kCountChunks); }

Result<int64_t> live_edge_count(sqlite::Connection& conn) {
    QV_TRY(live, rows::first_value<int64_t>(conn, kCountLiveEdges));
    return live.value_or(0);
}

// A pinned store writes through write_guarded, any other through the overload with an empty
// follower. The lambda can return only a Status, so the answer travels in `changed`, read after
// QV_CHECK has let the write pass.
Result<bool> invalidate_edge(const CausalStore& store, int64_t id) {
    // Unpinned, as the invalidation with a follower: described for the
    // copies other processes keep.
    if (!store.content_pin()) return invalidate_edge(store, id, GraphChangeFollower());
    bool changed = false;
    QV_CHECK(write_guarded(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(retired, invalidate_edge(conn, id, clock::now_secs()));
        changed = retired;
        return Status::Ok();
    }));
    return changed;
}

// Takes one of two routes: a bare update when the store is in memory or a transaction is already
// open, otherwise its own transaction with a description of the change. `told` is filled before
// the commit, so rely on it only when the call returns true.
Result<bool> invalidate_edge(const CausalStore& store, int64_t id, const GraphChangeFollower& follow,
                             RetiredEdge* told) {
    QV_TRY(pc, store.conn());
    // What the write leaves around the edge, before its commit.
    auto tell = [&](const GraphChange* change) -> Status {
        if (!told) return Status::Ok();
        // One id is passed, so the list holds at most one edge.
        QV_TRY(retired, retired_edges_around(pc.conn(), {id}, change));
        if (!retired.empty()) *told = std::move(retired.front());
        return Status::Ok();
    };
    // autocommit() is false inside an open transaction, and SQLite cannot begin another there. The
    // commit then belongs to whoever opened it, so no change is described and tell() gets nullptr,
    // which makes it read the surroundings from the database.
    if (store.in_memory() || !pc->autocommit()) {
        QV_TRY(changed, invalidate_edge(pc.conn(), id, clock::now_secs()));
        if (changed) QV_CHECK(tell(nullptr));
        return changed;
    }
    // An immediate transaction takes the write lock at the start, so no other connection can write
    // between the update and the reads that describe it.
    QV_TRY(tx, sqlite::Transaction::begin(*pc, sqlite::Transaction::Kind::Immediate));
    QV_TRY(changed, invalidate_edge(pc.conn(), id, clock::now_secs()));
    // The edge was unknown or already retired: the transaction ends with nothing written, `follow`
    // is not used and `told` stays as it was.
    if (!changed) {
        QV_CHECK(tx.commit());
        return false;
    }
    // The order matters. The edge is noted first because note_edge_ends gets nothing but the
    // connection and `change` to work from; tell() then looks both up in `change`; the commit
    // comes last, so a failure in any of these steps returns before it.
    GraphChange change;
    QV_CHECK(note_changed_edge(*pc, change, id, true));
    QV_CHECK(note_edge_ends(*pc, change));
    QV_CHECK(tell(&change));
    QV_CHECK(commit_change(store, *pc, tx, change, follow));
    return true;
}

Result<bool> invalidate_edge(sqlite::Connection& conn, int64_t id, int64_t now) {
    QV_TRY(stmt, conn.prepare_cached(kInvalidateEdge));
    // Bound in parameter order, the time as ?1 and the id as ?2, the reverse of this function's
    // own arguments. Both are int64_t, so the compiler would not notice a swap.
    QV_CHECK(stmt.bind_all(now, id));
    QV_TRY(changed, stmt.execute());
    return changed > 0;
}

namespace {

Result<bool> chunk_has_live_edge(sqlite::Connection& conn, std::string_view chunk_id) {
    QV_TRY(live, rows::first_value<int64_t>(conn, kChunkHasLiveEdge, chunk_id));
    return live.value_or(0) != 0;
}

}  // namespace

// Three separate reads, which agree with each other only if nothing writes in between. Call it
// once valid_to of the retired edge is set, or that edge still counts as live at both of its
// chunks.
Result<LiveAround> live_around(sqlite::Connection& conn, std::string_view from_id, std::string_view to_id) {
    LiveAround out;
    QV_TRY(between, live_between(conn, from_id, to_id));
    out.between = std::move(between);
    QV_TRY(from_live, chunk_has_live_edge(conn, from_id));
    QV_TRY(to_live, chunk_has_live_edge(conn, to_id));
    out.from_live = from_live;
    out.to_live = to_live;
    return out;
}

Result<std::optional<RetiredEdge>> retired_edge_around(sqlite::Connection& conn, int64_t id) {
    // The lookup has no condition on valid_to, so it still finds the edge after the write has
    // retired it.
    QV_TRY(stmt, conn.prepare_cached(kSelectEdgeEnds));
    QV_CHECK(stmt.bind(1, id));
    QV_TRY(row, stmt.step());
    if (!row) return std::optional<RetiredEdge>();
    RetiredEdge out;
    // The status is held back until the statement is reset, so the read is closed both on the
    // error return and before live_around runs its own queries. The strings in `out` are copies
    // and survive the reset.
    Status read = rows::read_columns(stmt, out.from_id, out.to_id, out.relation);
    stmt.reset();
    QV_CHECK(read);
    QV_TRY(around, live_around(conn, out.from_id, out.to_id));
    out.around = std::move(around);
    return std::optional<RetiredEdge>(std::move(out));
}

// Entries follow the order of `ids`, and a repeated id gives a repeated entry.
Result<std::vector<RetiredEdge>> retired_edges_around(sqlite::Connection& conn, const std::vector<int64_t>& ids,
                                                      const GraphChange* change) {
    std::vector<RetiredEdge> out;
    for (int64_t id : ids) {
        if (!change) {
            QV_TRY(edge, retired_edge_around(conn, id));
            if (edge) out.push_back(std::move(*edge));
            continue;
        }
        // The retired flag must match too: an edge that `change` lists for another reason is left
        // out, as is one it does not list.
        const auto e = std::find_if(change->edges.begin(), change->edges.end(),
                                    [&](const ChangedEdge& c) { return c.retired && c.id == id; });
        if (e == change->edges.end()) continue;
        auto live = [&](const std::string& chunk) {
            const auto end = std::find_if(change->ends.begin(), change->ends.end(),
                                          [&](const ChunkEdges& c) { return c.id == chunk; });
            // A chunk that `change` does not list counts as still having a live edge, so a chunk
            // is reported as bare only when the change says so.
            return end == change->ends.end() || end->has_live_edge;
        };
        out.push_back({e->from_id, e->to_id, e->relation, {e->between, live(e->from_id), live(e->to_id)}});
    }
    return out;
}

Result<bool> restore_edge(const CausalStore& store, int64_t id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kRestoreEdge));
    QV_CHECK(stmt.bind(1, id));
    QV_TRY(changed, stmt.execute());
    return changed > 0;
}

Result<std::vector<SupersededPair>> superseded_pairs(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectSupersededPairs));
    // SQLite reads a negative LIMIT as no limit, so a negative value returns every pair.
    QV_CHECK(stmt.bind(1, limit));
    return rows::collect<SupersededPair>(stmt, [](const sqlite::Statement& r) -> Result<SupersededPair> {
        SupersededPair p;
        QV_CHECK(
            rows::read_columns(r, p.old_id, p.new_id, p.old_decision, p.old_outcome, p.new_decision, p.new_outcome));
        return p;
    });
}

Result<std::vector<DirectoryRow>> recent_decisions(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectRecentDecisions));
    QV_CHECK(stmt.bind(1, limit));
    return rows::collect<DirectoryRow>(stmt, [](const sqlite::Statement& r) { return DirectoryRow::from_row(r); });
}

Result<std::vector<LessonTexts>> newest_live_lessons(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSelectNewestLiveLessons));
    QV_CHECK(stmt.bind(1, limit));
    return rows::read_rows<LessonTexts>(
        stmt, [](const sqlite::Statement& r, LessonTexts& l) { return rows::read_columns(r, l.decision, l.outcome); });
}

Result<int64_t> max_edge_id(sqlite::Connection& conn) { return conn.query_int64_cached(kSelectMaxEdgeId); }

Result<std::vector<CausalEdge>> live_edges_after(sqlite::Connection& conn, int64_t after) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveEdgesAfter));
    QV_CHECK(stmt.bind(1, after));
    return CausalEdge::collect_rows(stmt);
}

Result<std::vector<RetiredEdge>> edges_retired_since(sqlite::Connection& conn, int64_t since) {
    QV_TRY(stmt, conn.prepare_cached(kSelectEdgesRetiredSince));
    QV_CHECK(stmt.bind(1, since));
    return rows::read_rows<RetiredEdge>(stmt, [](const sqlite::Statement& r, RetiredEdge& e) {
        return rows::read_columns(r, e.from_id, e.to_id, e.relation);
    });
}

Result<std::vector<EdgeEnds>> live_edge_ends_touching(sqlite::Connection& conn,
                                                      std::span<const std::string_view> chunk_ids,
                                                      const std::optional<std::string>& task_tag) {
    std::string sql(task_tag ? kSelectLiveTaggedEdgeEndsTouching : kSelectLiveEdgeEndsTouching);
    // Padding works here because both lists are plain IN tests, where an unbound NULL matches
    // nothing.
    const size_t padded = sql::padded_in_list_size(chunk_ids.size());
    text::replace_all(sql, "{ids}", sql::placeholders(padded));
    QV_TRY(stmt, conn.prepare_cached(sql));
    int index = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::string_view id : chunk_ids) QV_CHECK(stmt.bind(++index, id));
        // Steps over the unbound marks so the next list starts at its own first mark. If 5 chunks
        // are padded to 8, the passes bind 1-5 and 9-13, `index` ends at 16 and the tag goes to
        // 17.
        index += static_cast<int>(padded - chunk_ids.size());
    }
    if (task_tag) QV_CHECK(stmt.bind(++index, *task_tag));
    std::vector<EdgeEnds> out;
    while (true) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        out.push_back({stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2), stmt.column_double(3)});
    }
    return out;
}

Result<std::vector<LiveEdgeKey>> all_live_edge_keys(sqlite::Connection& conn) {
    QV_TRY(stmt, conn.prepare(kSelectAllLiveEdgeKeys));
    auto text_or_none = [&](int i) -> std::optional<std::string> {
        // The type is checked before the text is read, because SQLite may convert the value on
        // reading and the reported type is then undefined.
        if (stmt.column_type(i) != sqlite::ColumnType::Text) return std::nullopt;
        return stmt.column_text(i);
    };
    std::vector<LiveEdgeKey> out;
    while (true) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        out.push_back({stmt.column_int64(0), text_or_none(1), text_or_none(2), stmt.column_double(3), text_or_none(4)});
    }
    return out;
}

// Streams the table without copying: the views point into SQLite's own memory and last only until
// the next step, so `visit` must copy whatever it wants to keep.
Status visit_chunks(sqlite::Connection& conn,
                    const std::function<void(std::string_view, std::optional<std::string_view>)>& visit) {
    QV_TRY(stmt, conn.prepare(kSelectChunks));
    auto view = [&](int i) {
        // Call this only for a TEXT column, since a NULL would give a null pointer. The text is
        // fetched before its length, so the byte count belongs to the UTF-8 form just returned,
        // and embedded zero bytes stay in the view.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), i));
        return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt.raw(), i)));
    };
    while (true) {
        QV_TRY(more, stmt.step());
        if (!more) return Status::Ok();
        if (stmt.column_type(0) != sqlite::ColumnType::Text) continue;
        const std::string_view id = view(0);
        if (stmt.column_type(1) != sqlite::ColumnType::Text) {
            visit(id, std::nullopt);
        } else {
            visit(id, view(1));
        }
    }
}

}  // namespace qv::store
