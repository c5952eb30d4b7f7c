/*
 * Stores memories extracted from sessions as chunks and causal edges, and keeps the log of the
 * sessions they come from. A memory is dated, checked against the distilled chunks for an exact
 * duplicate, and inserted with its edge. It may then retire older edges that it overrides, leaving
 * a note for each, all in one transaction. On the session side, turns are logged first, sessions
 * with undistilled turns are listed as pending, and marking a session takes it off that list. A
 * session's vector is kept on its turn 0, which is where the vector queries look.
 */
#include "corelib/store/distilled.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "corelib/store/chunks.h"
#include "corelib/store/content_guard.h"
#include "corelib/store/row_util.h"
#include "corelib/store/vectors.h"
#include "corelib/tokens/tokenizer.h"
#include "corelib/util/clock.h"
#include "corelib/util/text.h"

namespace qv::store {

namespace {

// Passed on through data(), so it has to stay a literal, which ends in a null character.
constexpr std::string_view kDateFormat = "%Y-%m-%d";
// Becomes the decision text of a causal item that names no decision.
constexpr std::string_view kUnknownAction = "unknown action";
constexpr double kLessonConfidence = 0.7;
constexpr double kCausalConfidence = 0.7;
constexpr double kEventConfidence = 0.6;
constexpr double kNoteConfidence = 0.6;
// A target with fewer keywords than this retires nothing; the search is not even run.
constexpr size_t kMinKeywords = 2;
constexpr size_t kMinKeywordHits = 2;
// Share of the smaller token set that must be common. It applies together with kMinKeywordHits;
// passing one of the two is not enough.
constexpr double kMinOverlap = 0.5;
constexpr size_t kNoteQuoteChars = 200;

// Searched anywhere in the lowered text. The spaces in " over " keep it from matching "overview"
// or "recover", and also at the very start or end of a text.
constexpr std::array<std::string_view, 10> kCancellationPhrases = {"no longer", "not anymore", "removed",   "deleted",
                                                                   "cancelled", "canceled",    "completed", "moved on",
                                                                   " over ",    "instead of"};

// The same statement serves causal edges and the edges that join a single chunk to itself.
// Distilled edges are told apart by discovered_by 'distill' and carry no task tag.
constexpr std::string_view kInsertEdgeSql =
    "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at, "
    "task_tag)\n"
    "VALUES (?1, ?2, ?3, ?4, 'distill', ?5, ?6, NULL)";

// Live edges not newer than the item, except those of its own decision chunk.
constexpr std::string_view kCandidatesSql =
    "SELECT ce.id, cf.text\n"
    "FROM causal_edges ce\n"
    "JOIN chunks cf ON cf.id = ce.from_id\n"
    "WHERE ce.valid_to IS NULL AND ce.from_id != ?1 AND ce.event_time <= ?2";

// ?2 is the superseding edge and ?3 the one to retire, the reverse of the similar statement in
// decisions.cpp.
constexpr std::string_view kRetireEdgeSql =
    "UPDATE causal_edges SET valid_to = ?1, superseded_by = ?2 WHERE id = ?3 AND valid_to IS NULL";

constexpr std::string_view kSessionTranscriptSql =
    "SELECT speaker, text FROM session_logs WHERE session_id = ?1 ORDER BY turn_index ASC";

// Marks all turns logged so far. Marking a session again moves the time forward.
constexpr std::string_view kMarkSessionDistilledSql = "UPDATE session_logs SET distilled_at = ?1 WHERE session_id = ?2";

constexpr std::string_view kDistilledSessionVectorsSql =
    "SELECT session_id, embedding FROM session_logs\n"
    "             WHERE embedding IS NOT NULL AND distilled_at IS NOT NULL AND turn_index = 0\n"
    "             GROUP BY session_id\n"
    "             LIMIT ?1";

// A turn that conflicts with a stored row is skipped, so the first version logged stays.
constexpr std::string_view kLogSessionTurnSql =
    "INSERT OR IGNORE INTO session_logs\n"
    "             (id, session_id, turn_index, speaker, text, event_time, task_tag, embedding)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// One unmarked turn is enough to make a session pending, so turns logged after the marking bring
// it back. The order, oldest first, goes by the unmarked turns alone, since the filter runs before
// the grouping.
constexpr std::string_view kPendingSessionsSql =
    "SELECT session_id FROM session_logs\n"
    "             WHERE distilled_at IS NULL\n"
    "             GROUP BY session_id\n"
    "             ORDER BY MIN(event_time) ASC\n"
    "             LIMIT ?1";

constexpr std::string_view kSessionEmbeddingSql =
    "SELECT embedding FROM session_logs\n"
    "                 WHERE session_id = ?1 AND turn_index = 0";

constexpr std::string_view kSessionFirstEventTimeSql = "SELECT MIN(event_time) FROM session_logs WHERE session_id = ?1";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An empty string does not count as digits.
bool all_ascii_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// Whether a chunk id is one of distillation's: "distill:" at its start, as
// SQL's LIKE 'distill:%' matches it (ASCII letters in either case).
bool is_distill_id(std::string_view id) {
    constexpr std::string_view kPrefix = "distill:";
    if (id.size() < kPrefix.size()) return false;
    // Folds ASCII capitals only, as LIKE does: "Distill:d5:1" matches, while "distill" is too
    // short.
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        const char c = id[i] >= 'A' && id[i] <= 'Z' ? static_cast<char>(id[i] - 'A' + 'a') : id[i];
        if (c != kPrefix[i]) return false;
    }
    return true;
}

// The first distilled chunk (in table order) holding exactly `text`, found
// through the chunk digest rather than a scan of the table under the lock.
Result<std::optional<std::string>> distilled_chunk_with_text(sqlite::Connection& conn, std::string_view text) {
    const std::string_view texts[] = {text};
    QV_TRY(ids, chunk_ids_with_texts(conn, texts));
    // Chunks that were not written by distillation may hold the same text; they are passed over
    // and do not make an item a duplicate.
    for (auto& id : ids[0]) {
        if (is_distill_id(id)) return std::optional<std::string>(std::move(id));
    }
    return std::optional<std::string>();
}

// Inserts a distilled chunk under the id `stem_prefix`, its event time and
// ":" followed by a counter value, then indexes it.
Result<std::string> insert_distill_chunk(sqlite::Connection& conn, std::string_view stem_prefix, std::string_view text,
                                         int64_t event_time) {
    // With stem "distill:d" and event time 1000 the id begins "distill:d1000:" and the counter
    // follows. Each stem used here starts with "distill:", which is what is_distill_id relies on.
    return insert_chunk_row(conn, fmt::format("{}{}:", stem_prefix, event_time), text, event_time, std::nullopt);
}

Result<int64_t> insert_edge(sqlite::Connection& conn, std::string_view from_id, std::string_view to_id,
                            std::string_view relation, double confidence, int64_t event_time, int64_t now) {
    QV_TRY(stmt, conn.prepare_cached(kInsertEdgeSql));
    QV_CHECK(stmt.bind_all(from_id, to_id, relation, confidence, event_time, now));
    QV_TRY(changed, stmt.execute());
    (void)changed;
    // Must directly follow the insert, before another insert on this connection moves the value.
    return conn.last_insert_rowid();
}

// The text is kept next to the id because record_in quotes it in the note on the retired edge.
struct Retired {
    int64_t edge_id;
    std::string decision;
};

// Live edges whose decision the supersession keywords name (step order of the
// database), skipping cancellations and edges about one of the item's dates.
Result<std::vector<Retired>> find_superseded(sqlite::Connection& conn, const std::vector<std::string>& keywords,
                                             const std::set<std::string>& item_dates, std::string_view own_decision_id,
                                             int64_t event_time) {
    const std::unordered_set<std::string> keyword_set(keywords.begin(), keywords.end());
    std::vector<Retired> out;
    QV_TRY(stmt, conn.prepare_cached(kCandidatesSql));
    // The item's own edge is already in the table and has this same event time, so without
    // own_decision_id it would be a candidate for its own retirement.
    QV_CHECK(stmt.bind_all(own_decision_id, event_time));
    for (;;) {
        auto more = stmt.step();
        if (!more.ok()) return rows::query_failed(more.error());
        if (!*more) break;
        auto id = stmt.get_int64(0);
        if (!id.ok()) return rows::query_failed(id.error());
        auto decision = stmt.get_text(1);
        if (!decision.ok()) return rows::query_failed(decision.error());

        // A decision that itself reports a cancellation stays live. That includes the notes
        // written by record_in, whose text contains "Cancelled", so a later item does not retire
        // them.
        if (is_cancellation(*decision)) continue;
        if (!item_dates.empty()) {
            // An edge that names one of the item's dates is taken to concern the same event and is
            // kept. Without dates in the item this test is skipped.
            const auto dates = mentioned_dates(*decision);
            const bool shares =
                std::any_of(dates.begin(), dates.end(), [&](const std::string& d) { return item_dates.count(d) > 0; });
            if (shares) continue;
        }
        const auto tokens = patterns::tokenizer::tokenize(*decision, false);
        // Tokenized with the same flag as the keywords in record_in, so that both sides compare in
        // the same form.
        size_t hits = 0;
        // Counts tokens as the list gives them, repeats included, whereas token_overlap below
        // compares distinct tokens.
        for (const auto& t : tokens) hits += keyword_set.count(t);
        if (hits < kMinKeywordHits) continue;
        // With four keywords and three decision tokens, two of them shared, the overlap is 2/3 and
        // the edge is retired. With five on each side and two shared it is 0.4 and the edge stays.
        if (token_overlap(keywords, tokens) >= kMinOverlap) out.push_back(Retired{*id, std::move(decision).value()});
    }
    return out;
}

}  // namespace

bool is_cancellation(std::string_view text) {
    const std::string lower = text::to_lower(text);
    return std::any_of(kCancellationPhrases.begin(), kCancellationPhrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// Collects the valid dates in a text but leaves out a leading "[...] " tag, because that is the
// date record_in puts before the text and not one the text speaks of. "[D1] moved from D2 to D3"
// gives D2 and D3.
std::set<std::string> mentioned_dates(std::string_view text_in) {
    std::string body = text::trim(text_in);
    if (!body.empty() && body.front() == '[') {
        const size_t close = body.find("] ");
        if (close != std::string::npos) body = text::trim(std::string_view(body).substr(close + 2));
    }
    std::set<std::string> out;
    const std::string_view s = body;
    constexpr size_t kLen = 10;  // YYYY-MM-DD
    // Slides a window of ten bytes over the text; a text shorter than that has none.
    for (size_t i = 0; i + kLen <= s.size(); ++i) {
        const std::string_view run = s.substr(i, kLen);
        bool shape = true;
        for (size_t k = 0; k < kLen && shape; ++k) {
            shape = (k == 4 || k == 7) ? run[k] == '-' : is_ascii_digit(run[k]);
        }
        if (!shape) continue;
        // A digit right before or after the window means it was cut from a longer number, so it is
        // not a date.
        if (i > 0 && is_ascii_digit(s[i - 1])) continue;
        if (i + kLen < s.size() && is_ascii_digit(s[i + kLen])) continue;
        // The shape alone is not enough; the run must also parse as a date. The set drops repeats.
        if (clock::parse_date(run)) out.emplace(run);
    }
    return out;
}

// Compares distinct tokens: {a, a, b} and {a, b, b} share 2.
size_t shared_token_count(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::unordered_set<std::string> sa(a.begin(), a.end());
    const std::unordered_set<std::string> sb(b.begin(), b.end());
    size_t common = 0;
    for (const auto& t : sa) common += sb.count(t);
    return common;
}

// Divides by the smaller set, so a short target can fully match a long text: sets of 2 and 8
// sharing 2 give 1.0. An empty side gives 0 and avoids a division by zero.
double token_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::unordered_set<std::string> sa(a.begin(), a.end());
    const std::unordered_set<std::string> sb(b.begin(), b.end());
    if (sa.empty() || sb.empty()) return 0.0;
    return static_cast<double>(shared_token_count(a, b)) / static_cast<double>(std::min(sa.size(), sb.size()));
}

// The chunk is both ends of its edge. This gives an item without a decision and outcome a row in
// causal_edges, so find_superseded meets it and it can be retired like any other edge. Opens no
// transaction; the caller must hold one if both inserts are to stand or fall together.
Result<DistillItemIds> insert_distill_item(sqlite::Connection& conn, std::string_view text, int64_t event_time,
                                           int64_t now, double confidence) {
    QV_TRY(chunk_id, insert_distill_chunk(conn, "distill:", text, event_time));
    QV_TRY(edge_id, insert_edge(conn, chunk_id, chunk_id, "caused", confidence, event_time, now));
    return DistillItemIds{std::move(chunk_id), edge_id};
}

namespace {

// record_distilled in the write transaction `begin` opens (through
// begin_chunk_write, which reads what the chunk digest lacks first).
Result<DistillOutcome> record_in(sqlite::Connection& conn, const llm::ExtractedMemory& item,
                                 const std::function<Result<sqlite::Transaction>()>& begin) {
    const int64_t now = clock::now_secs();
    const std::string date_text = item.date ? *item.date : clock::format_utc(now, kDateFormat.data());
    // A date that does not parse falls back to the current time for event_time, while its text
    // still goes into the tag below.
    const int64_t event_time = clock::parse_date(date_text).value_or(now);
    // The date is part of the stored text, so the same sentence under another date is a different
    // item.
    const std::string dated = fmt::format("[{}] {}", date_text, text::trim(item.text));

    QV_TRY(txn, begin_chunk_write(conn, begin));
    {
        // Looked up inside the write transaction, so no other writer can add the same text between
        // the check and the insert. For a causal item this is the outcome text, so a known outcome
        // is a duplicate whatever its decision.
        QV_TRY(existing, distilled_chunk_with_text(conn, dated));
        if (existing) {
            DistillOutcome dup;
            dup.chunk_id = std::move(*existing);
            dup.duplicate = true;
            return dup;  // nothing written; the transaction rolls back empty
        }
    }

    DistillOutcome out;
    std::string own_decision_id;
    switch (item.kind) {
        case llm::MemoryKind::Causal: {
            const std::string_view decision = item.decision ? std::string_view(*item.decision) : kUnknownAction;
            const std::string_view relation =
                item.causal_relation ? llm::relation_name(*item.causal_relation) : std::string_view("caused");
            // The decision is stored without the date tag and the outcome with it. The result
            // reports the outcome chunk, the one a later duplicate check will find.
            QV_TRY(decision_id, insert_distill_chunk(conn, "distill:d", decision, event_time));
            QV_TRY(outcome_id, insert_distill_chunk(conn, "distill:o", dated, event_time));
            QV_TRY(edge_id, insert_edge(conn, decision_id, outcome_id, relation, kCausalConfidence, event_time, now));
            out.edge_id = edge_id;
            out.chunk_id = std::move(outcome_id);
            own_decision_id = std::move(decision_id);
            break;
        }
        case llm::MemoryKind::Lesson:
        // Lessons and the remaining kinds are stored alike and differ only in confidence, 0.7
        // against 0.6.
        default: {
            const double confidence = item.kind == llm::MemoryKind::Lesson ? kLessonConfidence : kEventConfidence;
            QV_TRY(ids, insert_distill_item(conn, dated, event_time, now, confidence));
            out.edge_id = ids.edge_id;
            // Copied here because the next line moves the id away; the two lines cannot change
            // places.
            out.chunk_id = ids.chunk_id;
            own_decision_id = std::move(ids.chunk_id);
            break;
        }
    }

    // An explicit `supersedes` text comes first. Otherwise the item's own text serves as the
    // target if it reads as a cancellation, and any other item retires nothing.
    std::optional<std::string> target;
    if (item.supersedes) {
        target = *item.supersedes;
    } else if (is_cancellation(item.text)) {
        target = item.text;
    }
    if (target) {
        std::vector<std::string> keywords;
        for (auto& t : patterns::tokenizer::tokenize(*target, false)) {
            // Pure numbers are dropped, since a year or a count would match decisions that have
            // nothing else in common with the target.
            if (!all_ascii_digits(t)) keywords.push_back(std::move(t));
        }
        if (keywords.size() >= kMinKeywords) {
            QV_TRY(retired, find_superseded(conn, keywords, mentioned_dates(dated), own_decision_id, event_time));
            {
                QV_TRY(stmt, conn.prepare_cached(kRetireEdgeSql));
                for (const auto& r : retired) {
                    // Both branches of the switch have set out.edge_id by now, so it can be read
                    // without a check.
                    QV_CHECK(stmt.bind_all(now, *out.edge_id, r.edge_id));
                    QV_TRY(changed, stmt.execute());
                    (void)changed;
                    // Listed without looking at the change count: the rows were selected as live
                    // in this same transaction.
                    out.superseded_edges.push_back(r.edge_id);
                }
            }
            for (const auto& r : retired) {
                // The note bears the item's date, not the retired edge's, and quotes at most the
                // start of the old decision. It becomes a live item of its own.
                const std::string note = fmt::format("[{}] Cancelled/superseded: {}", date_text,
                                                     text::take_chars(r.decision, kNoteQuoteChars));
                QV_TRY(ids, insert_distill_item(conn, note, event_time, now, kNoteConfidence));
                (void)ids;
            }
        }
    }

    // The item, the retirements and the notes become visible together; an error return before this
    // point undoes all of them.
    QV_CHECK(txn.commit());
    return out;
}

}  // namespace

Result<DistillOutcome> record_distilled(sqlite::Connection& conn, const llm::ExtractedMemory& item) {
    // Opened through rows::begin_write, so a call inside the caller's transaction becomes part of
    // it.
    return record_in(conn, item, [&] { return rows::begin_write(conn); });
}

Result<DistillOutcome> record_distilled(const CausalStore& store, const llm::ExtractedMemory& item) {
    QV_TRY(pc, store.conn());
    return record_in(*pc, item, [&] { return begin_guarded_write(store, *pc); });
}

Result<std::vector<SessionTurn>> session_transcript(const CausalStore& store, int64_t session_id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSessionTranscriptSql));
    QV_CHECK(stmt.bind(1, session_id));
    return rows::read_rows<SessionTurn>(stmt, [](const sqlite::Statement& r, SessionTurn& turn) {
        return rows::read_columns(r, turn.speaker, turn.text);
    });
}

// A session without logged turns is not an error: no row changes and the status is still Ok.
Status mark_session_distilled(const CausalStore& store, int64_t session_id) {
    return write_guarded(store, [&](sqlite::Connection& conn) -> Status {
        QV_TRY(stmt, conn.prepare_cached(kMarkSessionDistilledSql));
        QV_CHECK(stmt.bind_all(clock::now_secs(), session_id));
        QV_TRY(changed, stmt.execute());
        (void)changed;
        return Status::Ok();
    });
}

Result<SessionSimilarities> distilled_session_similarities(const CausalStore& store, std::span<const float> query,
                                                           int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kDistilledSessionVectorsSql));
    // The limit caps the rows read, before anything is scored, so the result is not a list of the
    // best matches.
    QV_CHECK(stmt.bind(1, limit));
    CosineScorer scorer(query);
    SessionSimilarities out;
    QV_CHECK(score_id_vector_rows(stmt, scorer, out.session_ids));
    out.scores = scorer.scores();
    return out;
}

// Turn indexes count from 0 within `turns`, so a session must be passed from its first turn. A
// later part passed alone would be numbered from 0 again and clash with the stored turns.
Status log_session_turns(const CausalStore& store, int64_t session_id, std::span<const SessionTurn> turns,
                         int64_t event_time, std::optional<std::span<const float>> embedding) {
    QV_TRY(pc, store.conn());
    QV_TRY(txn, begin_guarded_write(store, pc.conn()));
    const std::vector<uint8_t> blob = embedding ? encode_vector(*embedding) : std::vector<uint8_t>();
    QV_TRY(stmt, pc->prepare_cached(kLogSessionTurnSql));
    for (size_t i = 0; i < turns.size(); ++i) {
        const auto index = static_cast<int64_t>(i);
        // The row id joins session and index, so turn 0 of session 42 is "42:0". The embedding is
        // bound as null here and set by the next statement.
        QV_CHECK(stmt.bind_all(fmt::format("{}:{}", session_id, index), session_id, index, turns[i].speaker,
                               turns[i].text, event_time, nullptr));
        // Only turn 0 carries the vector, as the queries on session_logs.embedding expect; the
        // other turns store NULL.
        QV_CHECK(i == 0 && embedding ? stmt.bind(8, sqlite::Blob(blob)) : stmt.bind(8, nullptr));
        QV_TRY(changed, stmt.execute());
        (void)changed;
    }
    QV_CHECK(txn.commit());
    return Status::Ok();
}

Result<std::vector<int64_t>> pending_sessions(const CausalStore& store, int64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kPendingSessionsSql));
    QV_CHECK(stmt.bind(1, limit));
    return rows::read_rows<int64_t>(stmt,
                                    [](const sqlite::Statement& r, int64_t& id) { return rows::read_columns(r, id); });
}

Result<std::optional<std::vector<uint8_t>>> session_embedding_blob(const CausalStore& store, int64_t session_id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSessionEmbeddingSql));
    QV_CHECK(stmt.bind(1, session_id));
    QV_TRY(row, stmt.step());
    // No turn 0 and a turn 0 without a vector both come back as absent.
    if (!row) return std::optional<std::vector<uint8_t>>();
    return stmt.get_opt_blob(0);
}

Result<std::optional<int64_t>> session_first_event_time(const CausalStore& store, int64_t session_id) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(kSessionFirstEventTimeSql));
    QV_CHECK(stmt.bind(1, session_id));
    QV_TRY(row, stmt.step());
    if (!row) return std::optional<int64_t>();
    // MIN without a GROUP BY gives one row even when nothing matches, so an unknown session shows
    // up as NULL here and is returned as absent.
    return stmt.get_opt_int64(0);
}

}  // namespace qv::store
