/*
 * Stores a decision as two chunks joined by a causal edge and retires older edges that the new
 * evidence overrides. The recording entry points lead to write_decision, which runs in a
 * transaction opened through begin_chunk_write, so that a failure in the chunks, the retirements
 * or the edge leaves nothing behind. Forks are the exception: their failure is dropped. On a
 * file-backed store outside any open transaction, the write also fills a GraphChange, and
 * commit_change passes it to the followers along with the commit. Elsewhere the transaction is
 * committed plainly and the follower is not called. The text classifiers decide whether an outcome
 * is good or bad, and so what gets retired.
 */
#include "corelib/store/decisions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "corelib/store/chunks.h"
#include "corelib/store/row_util.h"
#include "corelib/util/clock.h"
#include "corelib/util/sql_text.h"
#include "corelib/util/text.h"

namespace qv::store {
namespace {

// Live edges of one decision chunk (?1, a chunk holding the decision's
// text, as the chunk digest finds them without a scan of the chunks).
constexpr std::string_view kSelectEarlierOutcomes =
    "SELECT ce.id, ct.text, ce.outcome_polarity"
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks ct ON ct.id = ce.to_id"
    "\n             WHERE ce.from_id = ?1 AND ce.valid_to IS NULL";
// {ids} = one "?" per listed id.
constexpr std::string_view kSelectExistingEdgeIds = "SELECT id FROM causal_edges WHERE id IN ({ids})";
// Needs no check that the edge is live: write_decision takes the ids from a select of live edges
// in the same transaction. superseded_by is left alone here, unlike in kRetireEdgeSuperseded.
constexpr std::string_view kRetireEdge = "UPDATE causal_edges SET valid_to = ?1 WHERE id = ?2";
// The parameter order must match the bind_all call in write_decision, where event_time comes
// before discovered_at.
constexpr std::string_view kInsertEdge =
    "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at,"
    " task_tag, outcome_polarity, context_fingerprint, context_text, influenced_by)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
// The new edge is already in the table when this runs; the from_id condition keeps it from being
// its own partner. The id breaks ties between edges discovered in the same second.
constexpr std::string_view kSelectForkPartners =
    "SELECT id FROM causal_edges"
    " WHERE context_fingerprint = ?1 AND valid_to IS NULL AND from_id != ?2"
    " ORDER BY discovered_at DESC, id DESC LIMIT 10";
// A pair that is already stored is skipped without an error. Pairs are bound with the smaller id
// first, so one pair has one form.
constexpr std::string_view kInsertFork =
    "INSERT OR IGNORE INTO decision_forks (edge_id_a, edge_id_b, discovered_at) VALUES (?1, ?2, ?3)";

// Live embedded edges of every other decision text.
// From the embedded edges (in edge id order, as the live edges' index gives
// them): a store with few vectors is not read whole.
constexpr std::string_view kSelectLiveEmbeddedEdgesOfOtherDecisions =
    "SELECT ce.id, ct.text, ce.outcome_polarity, ee.vector, ce.from_id, ce.to_id, ce.relation"
    " FROM edge_embeddings ee"
    " CROSS JOIN causal_edges ce ON ce.id = ee.edge_id"
    " JOIN chunks cf ON cf.id = ce.from_id"
    " JOIN chunks ct ON ct.id = ce.to_id"
    " WHERE cf.text != ?1 AND ce.valid_to IS NULL";
// The valid_to condition lets the first retirement stand: a second one changes no row and cannot
// overwrite the time or superseded_by. The values are bound as time, retired id, superseding id.
constexpr std::string_view kRetireEdgeSuperseded =
    "UPDATE causal_edges SET valid_to = ?1, superseded_by = ?3 WHERE id = ?2 AND valid_to IS NULL";

// check_record spells out the same words in its message, so a new relation has to be added in both
// places.
constexpr std::array<std::string_view, 5> kRelations = {"caused", "enabled", "prevented", "no_effect", "co_occurrence"};
// Also repeated in the message of check_record. Only "positive" and "negative" steer retirement;
// the other two count as no signal.
constexpr std::array<std::string_view, 4> kPolarities = {"positive", "negative", "mixed", "neutral"};

// Searched anywhere in the lowered text, so "fail" also covers "failed" and "failure".
constexpr std::array<std::string_view, 10> kFailureSubstrings = {"fail",  "error", "crash", "deadlock", "timeout",
                                                                 "panic", "失败",  "报错",  "死锁",     "崩溃"};
// Searched as substrings, because Chinese text puts no spaces between words and a whole clause
// would reach has_success_word as one word.
constexpr std::array<std::string_view, 3> kSuccessSubstrings = {"成功", "通过", "修复"};
// Compared with whole words, because as substrings "ok" would be found in "broken" and "pass" in
// "bypass".
constexpr std::array<std::string_view, 8> kSuccessWords = {"ok",      "pass",     "passed",    "fixed",
                                                           "succeed", "succeeds", "succeeded", "resolved"};

// Divides tag from context in a fingerprint, so that tag "a" with context "bc" differs from tag
// "ab" with context "c".
constexpr char32_t kUnitSeparator = U'\u001f';

// Cuts the text into runs of letters and digits and tests each run as it ends. The text must be
// lowered already, as outcome_polarity does: in the ASCII branch a capital letter would count as a
// separator. "tests passed." gives "tests", no hit, then "passed", a hit.
bool has_success_word(std::string_view lowered) {
    std::string word;
    // Tests the word collected so far and empties it for the next one. Several separators in a row
    // find it empty and give no hit. The prefix test accepts "successful" and "successfully" as
    // well.
    auto check = [&] {
        if (word.empty()) return false;
        bool hit = text::starts_with(word, "success");
        for (auto w : kSuccessWords) hit = hit || word == w;
        word.clear();
        return hit;
    };
    // ASCII (most outcomes) byte by byte: lowered, its alphabetic and
    // numeric characters are a-z and 0-9.
    if (std::all_of(lowered.begin(), lowered.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : lowered) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                word += c;
            } else if (check()) {
                return true;
            }
        }
        // A word that ends the text has no separator after it, so it is tested here.
        return check();
    }
    // Decoded to code points, so that a letter of several bytes stays part of its word and does
    // not split it.
    for (char32_t c : text::to_u32(lowered)) {
        if (text::is_alphabetic(c) || text::is_numeric(c)) {
            text::append_utf8(word, c);
        } else if (check()) {
            return true;
        }
    }
    return check();
}

// The ids among `listed` that name existing edges, first occurrence only, in
// list order; nullopt when none remains or the check fails.
std::optional<std::vector<int64_t>> existing_influences(sqlite::Connection& conn, const std::vector<int64_t>& listed) {
    // `listed` must not be empty; write_decision checks that before the call. The statement is
    // prepared without the cache because its text changes with the length of the list.
    std::string sql(kSelectExistingEdgeIds);
    text::replace_all(sql, "{ids}", sql::placeholders(listed.size()));
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return std::nullopt;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (!stmt->bind(static_cast<int>(i + 1), listed[i]).ok()) return std::nullopt;
    }
    std::unordered_set<int64_t> existing;
    while (true) {
        auto row = stmt->step();
        if (!row.ok()) return std::nullopt;
        if (!*row) break;
        auto id = stmt->get_int64(0);
        if (!id.ok()) return std::nullopt;
        existing.insert(*id);
    }
    std::vector<int64_t> kept;
    std::unordered_set<int64_t> seen;
    // The database returns the ids in its own order and once each, so the caller's order is
    // rebuilt from `listed`. With {7, 3, 7, 9} listed and edges 3 and 7 existing, the result is
    // {7, 3}.
    for (int64_t id : listed) {
        if (existing.count(id) && seen.insert(id).second) kept.push_back(id);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Forks of the new edge; any failure ends the step and is dropped.
void write_forks(sqlite::Connection& conn, const std::string& fingerprint, const std::string& decision_id,
                 int64_t edge_id, int64_t now) {
    // The partners are read to the end, and the select goes out of scope, before the first insert.
    std::vector<int64_t> partners;
    {
        auto stmt = conn.prepare_cached(kSelectForkPartners);
        if (!stmt.ok() || !stmt->bind_all(fingerprint, decision_id).ok()) return;
        while (true) {
            auto row = stmt->step();
            if (!row.ok()) return;
            if (!*row) break;
            auto id = stmt->get_int64(0);
            if (!id.ok()) return;
            partners.push_back(*id);
        }
    }
    auto insert = conn.prepare_cached(kInsertFork);
    if (!insert.ok()) return;
    for (int64_t s : partners) {
        // Partner 12 and new edge 40 are stored as (12, 40), whichever of the two is the new one.
        if (!insert->bind_all(std::min(s, edge_id), std::max(s, edge_id), now).ok()) return;
        if (!insert->execute().ok()) return;
    }
}

// `rec` with `event_time` in place of its own. With `change`, what the write
// changed of the graph rows is noted in it.
Result<RecordedDecision> write_decision(sqlite::Connection& conn, const DecisionRecord& rec, int64_t event_time,
                                        int64_t now, GraphChange* change = nullptr) {
    // write_chunk reports through `reused` whether a chunk with this text was there before. Only a
    // chunk that is new in this write is noted in `change`.
    QV_TRY(decision, write_chunk(conn, rec.decision, event_time, "d"));
    if (change && !decision.reused) QV_CHECK(note_added_chunk(conn, *change, decision.id, rec.decision, event_time));
    QV_TRY(outcome, write_chunk(conn, rec.outcome, event_time, "o"));
    if (change && !outcome.reused) QV_CHECK(note_added_chunk(conn, *change, outcome.id, rec.outcome, event_time));
    std::string outcome_id = std::move(outcome.id);

    // A polarity given by the caller decides alone: with "mixed" or "neutral" the signal stays
    // None and nothing is retired, even if the outcome text says "passed". The text is read only
    // when no polarity was given.
    OutcomeSignal signal = OutcomeSignal::None;
    if (rec.outcome_polarity) {
        if (*rec.outcome_polarity == "positive") signal = OutcomeSignal::Positive;
        if (*rec.outcome_polarity == "negative") signal = OutcomeSignal::Negative;
    } else {
        signal = outcome_polarity(rec.outcome);
    }

    std::vector<int64_t> retired;
    // A decision chunk created just now carries no edge, and no other chunk
    // holds its text (exact texts are reused), so there is nothing to retire.
    if (signal == OutcomeSignal::Positive && decision.reused) {
        std::vector<int64_t> retire;
        const std::string_view decision_text[] = {rec.decision};
        // One text is asked for, so the answer is in decision_chunks[0]. It may list several
        // chunks, and the edges of each are looked at.
        QV_TRY(decision_chunks, chunk_ids_with_texts(conn, decision_text));
        QV_TRY(stmt, conn.prepare_cached(kSelectEarlierOutcomes));
        for (const auto& chunk_id : decision_chunks[0]) {
            QV_CHECK(stmt.bind(1, chunk_id));
            while (true) {
                QV_TRY(row, stmt.step());
                if (!row) break;
                int64_t id = 0;
                std::string text;
                std::optional<std::string> stored;
                QV_CHECK(rows::read_columns(stmt, id, text, stored));
                // Ids are only gathered here and updated after the loop, because the update sets
                // valid_to, the column this select filters on.
                if (edge_outcome_class(stored, text) == OutcomeSignal::Negative) retire.push_back(id);
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // this must come before the next chunk's bind.
            stmt.reset();
        }
        if (!retire.empty()) {
            QV_TRY(update, conn.prepare_cached(kRetireEdge));
            for (int64_t id : retire) {
                QV_CHECK(update.bind_all(now, id));
                QV_TRY(changed, update.execute());
                // An id is listed only if its row changed, so the result names what this write
                // really retired.
                if (changed > 0) retired.push_back(id);
            }
        }
    }

    const auto fingerprint = context_fingerprint(rec.task_tag, rec.context);
    std::optional<std::vector<int64_t>> influences;
    // An empty list counts as no list. If none of the ids exists, or the check fails, the edge is
    // still written, with influenced_by NULL.
    if (rec.influenced_by && !rec.influenced_by->empty()) influences = existing_influences(conn, *rec.influenced_by);
    std::optional<std::string> influences_text;
    if (influences) influences_text = influenced_by_text(*influences);

    QV_TRY(insert, conn.prepare_cached(kInsertEdge));
    QV_CHECK(insert.bind_all(decision.id, outcome_id, rec.relation, rec.confidence, rec.discovered_by, event_time, now,
                             rec.task_tag, rec.outcome_polarity, fingerprint, rec.context, influences_text));
    QV_TRY(inserted, insert.execute());
    (void)inserted;
    // Read right after the edge's insert, since the fork inserts that follow can move the
    // connection's last rowid.
    const int64_t edge_id = conn.last_insert_rowid();

    // Without a context there is no fingerprint, and the edge takes part in no fork.
    if (fingerprint) write_forks(conn, *fingerprint, decision.id, edge_id, now);
    // The retired edges are noted with true and the new one with false. note_edge_ends comes after
    // all of them, so that it finds the complete set of changed edges.
    if (change) {
        for (int64_t id : retired) QV_CHECK(note_changed_edge(conn, *change, id, true));
        QV_CHECK(note_changed_edge(conn, *change, edge_id, false));
        QV_CHECK(note_edge_ends(conn, *change));
    }
    // What stays live around each retired edge once this write is in.
    QV_TRY(retired_edges, retired_edges_around(conn, retired, change));

    // Both chunks hold exactly these texts (a reused chunk is found by its
    // exact text), and the columns left out take their defaults.
    CausalEdge edge;
    edge.id = edge_id;
    // Copied, not moved, because the returned RecordedDecision takes decision.id itself below.
    edge.from_id = decision.id;
    edge.from_text = rec.decision;
    edge.to_id = std::move(outcome_id);
    edge.to_text = rec.outcome;
    edge.relation = rec.relation;
    edge.confidence = rec.confidence;
    edge.task_tag = rec.task_tag;
    edge.event_time = event_time;
    edge.discovered_by = rec.discovered_by;
    edge.discovered_at = now;
    edge.outcome_polarity = rec.outcome_polarity;
    edge.context_fingerprint = fingerprint;
    edge.context_text = rec.context;
    // The filtered list, as the row stores it, not the caller's own.
    edge.influenced_by = std::move(influences);
    return RecordedDecision{std::move(decision.id), edge_id, std::move(retired), std::move(retired_edges),
                            std::move(edge)};
}

}  // namespace

// Success is tested first and wins: "fixed the crash" is Positive through "fixed", although it
// contains "crash". "crash on start" has no success word and is Negative.
OutcomeSignal outcome_polarity(std::string_view text) {
    const std::string lowered = text::to_lower(text);
    bool success = false;
    for (auto s : kSuccessSubstrings) success = success || lowered.find(s) != std::string::npos;
    if (success || has_success_word(lowered)) return OutcomeSignal::Positive;
    for (auto f : kFailureSubstrings) {
        if (lowered.find(f) != std::string::npos) return OutcomeSignal::Negative;
    }
    return OutcomeSignal::None;
}

// The returned view points at a string literal, so it stays valid after `outcome` is gone.
std::string_view signal_word_polarity(std::string_view outcome) {
    switch (outcome_polarity(outcome)) {
        case OutcomeSignal::Negative: return "negative";
        case OutcomeSignal::Positive: return "positive";
        case OutcomeSignal::None: break;
    }
    return "neutral";
}

// A stored value hides the text: for "tests failed", a stored "mixed" gives None, while NULL gives
// Negative.
OutcomeSignal edge_outcome_class(const std::optional<std::string>& stored, std::string_view outcome_text) {
    if (!stored) return outcome_polarity(outcome_text);
    if (*stored == "positive") return OutcomeSignal::Positive;
    if (*stored == "negative") return OutcomeSignal::Negative;
    return OutcomeSignal::None;
}

// The comparison is exact, so "Caused" is refused.
bool is_valid_relation(std::string_view relation) {
    for (auto r : kRelations) {
        if (r == relation) return true;
    }
    return false;
}

bool is_valid_outcome_polarity(std::string_view polarity) {
    for (auto p : kPolarities) {
        if (p == polarity) return true;
    }
    return false;
}

// A missing tag and an empty one give the same fingerprint.
std::optional<std::string> context_fingerprint(const std::optional<std::string>& task_tag,
                                               const std::optional<std::string>& context) {
    if (!context) return std::nullopt;
    std::string fp = normalize_text(task_tag ? *task_tag : std::string());
    text::append_utf8(fp, kUnitSeparator);
    fp += normalize_text(*context);
    return fp;
}

namespace {

// Called before a transaction is opened, so a refused record neither waits for the write lock nor
// touches the database.
Status check_record(const DecisionRecord& rec) {
    if (!is_valid_relation(rec.relation)) {
        return Error(fmt::format(
            "invalid relation \"{}\": expected caused, enabled, prevented, no_effect or co_occurrence", rec.relation));
    }
    if (rec.outcome_polarity && !is_valid_outcome_polarity(*rec.outcome_polarity)) {
        return Error(fmt::format("invalid outcome polarity \"{}\": expected positive, negative, mixed or neutral",
                                 *rec.outcome_polarity));
    }
    return Status::Ok();
}

// The event time of `rec`'s write, read once its transaction holds the
// write lock: with `stamp_now` the time now, so that the writers of every
// process commit such records in the order of their times, the order a load
// lays them in, and a graph held by another process appends them as they
// come; else `rec`'s own.
int64_t event_time_of(const DecisionRecord& rec, bool stamp_now) {
    return stamp_now ? clock::now_secs() : rec.event_time;
}

// record_decision_full on the caller's connection, the event time as
// event_time_of gives it.
Result<RecordedDecision> write_on_connection(sqlite::Connection& conn, const DecisionRecord& rec, bool stamp_now) {
    QV_CHECK(check_record(rec));
    const int64_t now = clock::now_secs();
    // Immediate when standing alone: the write begins with reads, and a
    // deferred transaction could not take the write lock after a concurrent
    // commit; a savepoint inside the caller's transaction otherwise.
    QV_TRY(tx, begin_chunk_write(conn, [&] { return rows::begin_write(conn); }));
    // If this fails, `tx` goes out of scope without a commit and the write is undone.
    QV_TRY(recorded, write_decision(conn, rec, event_time_of(rec, stamp_now), now));
    QV_CHECK(tx.commit());
    return recorded;
}

// record_decision_full on the store's own connection, the event time as
// event_time_of gives it.
Result<RecordedDecision> write_decision_committed(const CausalStore& store, const DecisionRecord& rec,
                                                  const GraphChangeFollower& follow, bool stamp_now) {
    QV_TRY(pc, store.conn());
    // A write inside a transaction that is already open is not final until that one commits, so
    // there is no commit to tell followers about yet. Such writes, and those of an in-memory
    // store, take the plain path without `follow`.
    if (store.in_memory() || !pc->autocommit()) return write_on_connection(*pc, rec, stamp_now);
    QV_CHECK(check_record(rec));
    // Taken before the wait for the write lock and used for discovered_at and valid_to. With
    // stamp_now, event_time_of reads the clock again once the lock is held.
    const int64_t now = clock::now_secs();
    QV_TRY(tx, begin_chunk_write(
                   *pc, [&] { return sqlite::Transaction::begin(*pc, sqlite::Transaction::Kind::Immediate); }));
    GraphChange change;
    QV_TRY(recorded, write_decision(*pc, rec, event_time_of(rec, stamp_now), now, &change));
    QV_CHECK(commit_change(store, *pc, tx, change, follow));
    return recorded;
}

}  // namespace

Result<RecordedDecision> record_decision_full(sqlite::Connection& conn, const DecisionRecord& rec) {
    return write_on_connection(conn, rec, false);
}

Result<RecordedDecision> record_decision_full(const CausalStore& store, const DecisionRecord& rec) {
    return record_decision_full(store, rec, GraphChangeFollower());
}

Result<RecordedDecision> record_decision_full(const CausalStore& store, const DecisionRecord& rec,
                                              const GraphChangeFollower& follow) {
    return write_decision_committed(store, rec, follow, false);
}

Result<RecordedDecision> record_decision_now(const CausalStore& store, DecisionRecord rec,
                                             const GraphChangeFollower& follow) {
    // `turn` is held until the function returns, so it covers both the reading of the time and the
    // commit. Given up earlier, another writer could take a later time and commit first.
    QV_TRY(turn, store.timed_write_turn());
    return write_decision_committed(store, rec, follow, true);
}

// Compares decision texts, not chunk ids, so edges from a second chunk with the same text are left
// out too.
Result<std::vector<EmbeddedEdge>> live_embedded_edges_of_other_decisions(sqlite::Connection& conn,
                                                                         std::string_view decision) {
    QV_TRY(stmt, conn.prepare_cached(kSelectLiveEmbeddedEdgesOfOtherDecisions));
    QV_CHECK(stmt.bind(1, decision));
    std::vector<EmbeddedEdge> out;
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        EmbeddedEdge e;
        // Reads the first four selected columns in order; the other three are fetched by index
        // below. A change to the select list must be carried into both.
        if (!rows::read_columns(stmt, e.id, e.outcome, e.outcome_polarity, e.vector).ok()) continue;
        e.from_id = stmt.column_text(4);
        e.to_id = stmt.column_text(5);
        e.relation = stmt.column_text(6);
        out.push_back(std::move(e));
    }
    return out;
}

// False means that the edge does not exist or was retired before; neither is an error.
Result<bool> retire_edge_superseded(sqlite::Connection& conn, int64_t id, int64_t by, int64_t now) {
    QV_TRY(stmt, conn.prepare_cached(kRetireEdgeSuperseded));
    QV_CHECK(stmt.bind_all(now, id, by));
    QV_TRY(changed, stmt.execute());
    return changed > 0;
}

Result<std::vector<RetiredEdge>> retire_edges_superseded(const CausalStore& store, const std::vector<int64_t>& ids,
                                                         int64_t by, int64_t now, const GraphChangeFollower& follow) {
    if (ids.empty()) return std::vector<RetiredEdge>();
    QV_TRY(pc, store.conn());
    // Must be read before begin_write, since the open transaction itself turns autocommit off.
    const bool followed = !store.in_memory() && pc->autocommit();
    QV_TRY(tx, rows::begin_write(*pc));
    GraphChange change;
    std::vector<int64_t> retired;
    for (int64_t id : ids) {
        QV_TRY(changed, retire_edge_superseded(*pc, id, by, now));
        // An id that is repeated, missing or already retired is passed over. With {5, 5, 8} and 8
        // retired earlier, only 5 is returned.
        if (!changed) continue;
        retired.push_back(id);
        if (followed) QV_CHECK(note_changed_edge(*pc, change, id, true));
    }
    // What stays live around each, once all are retired.
    if (!followed || retired.empty()) {
        // Reached when there is nobody to tell or nothing changed; the transaction is still
        // committed.
        QV_TRY(told, retired_edges_around(*pc, retired, nullptr));
        QV_CHECK(tx.commit());
        return told;
    }
    // The same order as in write_decision: all changed edges first, then their ends, then what
    // stays live around them, then the commit.
    QV_CHECK(note_edge_ends(*pc, change));
    QV_TRY(told, retired_edges_around(*pc, retired, &change));
    QV_CHECK(commit_change(store, *pc, tx, change, follow));
    return told;
}

}  // namespace qv::store
