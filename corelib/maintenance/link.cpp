/*
 * Joins separate edges into chains by adding a bridge from one edge's outcome to a later edge's
 * decision. The rows are loaded in time order, each text is reduced once to a sorted list of word
 * numbers, and pairs close in time are scored from their gap and shared words. Pairs that score
 * high enough are collected first and written in batches afterwards. The scan depends on the time
 * order and on one shared word numbering for all rows.
 */
#include "corelib/maintenance/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>

#include "corelib/store/row_util.h"
#include "corelib/util/log.h"
#include "corelib/util/text.h"

namespace qv::cli::commands {

namespace {

namespace rows = store::rows;

// The column order must match the read in link_edge_rows, and link_edges needs the ascending event
// time to stop its inner loop early.
constexpr std::string_view kSelectLinkRows =
    "SELECT ce.rowid, ce.from_id, ce.to_id, cf.text, ct.text,\n"
    "ce.task_tag, ce.confidence, ce.event_time\n"
    "FROM causal_edges ce\n"
    "JOIN chunks cf ON cf.id = ce.from_id\n"
    "JOIN chunks ct ON ct.id = ce.to_id\n"
    "WHERE ce.valid_to IS NULL\n"
    "ORDER BY ce.event_time ASC, ce.rowid ASC";
// There is no valid_to condition, so a bridge that has been retired is not created again by a
// later run.
constexpr std::string_view kCountEdgesBetween = "SELECT COUNT(*) FROM causal_edges WHERE from_id = ?1 AND to_id = ?2";
constexpr std::string_view kInsertBridge =
    "INSERT INTO causal_edges\n"
    "(from_id, to_id, relation, confidence, discovered_by, event_time, discovered_at, task_tag)\n"
    "VALUES (?1, ?2, 'caused', ?3, 'rule', ?4, ?4, ?5)";
constexpr std::string_view kLogTarget = "quorvel::chain_linker";
constexpr std::string_view kBridgeTag = "chain-link:{}";
constexpr std::string_view kLinkKind = "text";
constexpr std::array<std::string_view, 6> kFailureWords = {"error", "failed", "panic", "denied", "not found", "fatal"};
constexpr size_t kMinWordBytes = 4;
constexpr double kMinBridgeConfidence = 0.3;
constexpr double kMinRuleScore = 0.4;
constexpr double kFailureFactor = 0.65;
constexpr double kOverlapFactor = 0.55;
constexpr size_t kFailureOverlap = 2;
constexpr size_t kPlainOverlap = 3;
// A pair this far apart scores at most 0.4, and 0.4 times the best factor
// stays under kMinBridgeConfidence: later rows can be left unread.
constexpr int64_t kBridgeWindowSecs = 300;

constexpr std::string_view kBridgeFailed = "Bridge creation failed: {}";

// Because '-', '.' and '_' count as word characters, names such as config.json or read_file stay
// one word.
bool is_word_char(char32_t c) {
    return c == '-' || c == '.' || c == '_' || text::is_alphabetic(c) || text::is_numeric(c);
}

double temporal_score(int64_t delta) {
    if (delta < 60) return 0.8;
    if (delta < 300) return 0.6;
    if (delta < 600) return 0.4;
    if (delta < 3600) return 0.3;
    return 0.15;
}

// This is a substring test on lowercased text, so "Errors" counts as a failure through "error".
bool is_failure_outcome(std::string_view text) {
    const std::string lowered = text::to_lower(text);
    return std::any_of(kFailureWords.begin(), kFailureWords.end(),
                       [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

// Words both sorted lists hold.
size_t overlap(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    // A merge walk: the smaller head can't occur later in the other list, so it is dropped. Both
    // lists must be ascending, and free of duplicates for the count to mean distinct words. For
    // {1, 4, 7} and {4, 7, 9} it gives 2.
    size_t n = 0;
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++n, ++i, ++j;
        }
    }
    return n;
}

// What the pair rules read of one row, computed once per row; words are
// numbered so that a pair compares integers.
struct RowWords {
    bool failure_outcome = false;
    std::vector<uint32_t> outcome_words;
    std::vector<uint32_t> decision_words;
};

// Gives each distinct word a number in order of first sight. Numbers from two different instances
// can't be compared, so one instance has to serve all rows of a scan.
class WordNumbers {
public:
    // The sorted numbers of link_words(text).
    std::vector<uint32_t> of(std::string_view text) {
        std::vector<uint32_t> out;
        for (auto& w : link_words(text)) {
            // The size is taken before the insertion, so the first word gets 0 and the next new
            // one 1; a word already known keeps its number.
            out.push_back(numbers_.try_emplace(std::move(w), static_cast<uint32_t>(numbers_.size())).first->second);
        }
        // The words arrive in alphabetical order but their numbers need not, and overlap needs
        // ascending numbers.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::unordered_map<std::string, uint32_t> numbers_;
};

}  // namespace

Result<std::vector<LinkEdgeRow>> link_edge_rows(const store::CausalStore& store) {
    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare(kSelectLinkRows));
    return rows::collect<LinkEdgeRow>(stmt, [](const sqlite::Statement& r) -> Result<LinkEdgeRow> {
        LinkEdgeRow row;
        QV_CHECK(rows::read_columns(r, row.rowid, row.from_id, row.to_id, row.from_text, row.to_text, row.task_tag,
                                    row.confidence, row.event_time));
        return row;
    });
}

Result<uint64_t> insert_missing_bridges(const store::CausalStore& store, std::span<const BridgeEdge> bridges,
                                        int64_t now, std::string_view task_tag,
                                        const std::function<void(const Error&)>& insert_failed) {
    uint64_t inserted = 0;
    QV_CHECK(write_in_batches(store, bridges.size(), [&](sqlite::Connection& conn, size_t k) -> Status {
        const auto& b = bridges[k];
        // The check runs on the connection that holds the open transaction, so it also sees
        // bridges inserted earlier in this batch.
        QV_TRY(existing, rows::first_value<int64_t>(conn, kCountEdgesBetween, b.from_id, b.to_id));
        if (existing.value_or(0) > 0) return Status::Ok();
        QV_TRY(insert, conn.prepare_cached(kInsertBridge));
        Status bound = insert.bind_all(b.from_id, b.to_id, b.confidence, now, task_tag);
        auto done = bound.ok() ? insert.execute() : Result<int64_t>(bound.error());
        if (done.ok()) {
            ++inserted;
        } else {
            insert_failed(done.error());
        }
        // Success is returned even after a failed insert, because an error would end the whole run
        // in write_in_batches.
        return Status::Ok();
    }));
    return inserted;
}

std::vector<std::string> link_words(std::string_view input) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        // The length is in UTF-8 bytes, not letters: a two-letter Cyrillic word has 4 bytes and is
        // kept, while a three-letter ASCII word is dropped.
        if (word.size() >= kMinWordBytes) words.push_back(word);
        word.clear();
    };
    for (char32_t c : text::to_u32(text::to_lower(input))) {
        if (is_word_char(c)) {
            text::append_utf8(word, c);
        } else {
            flush();
        }
    }
    // Text that ends in a word has no separator after it, so the last word is flushed here.
    flush();
    std::sort(words.begin(), words.end());
    // unique removes only neighbouring repeats, which is why the sort comes first.
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

// Multiplies a score for the time gap by a factor for the kind of match. A decision 45 seconds
// after a failure with 2 shared words gets 0.8 * 0.65 = 0.52; one 120 seconds after a plain
// outcome with 3 shared words gets 0.6 * 0.55 = 0.33.
double bridge_confidence(int64_t delta, bool failure_outcome, size_t shared_words) {
    if (delta <= 0) return 0.0;
    const double score = temporal_score(delta);
    if (score < kMinRuleScore) return 0.0;
    double factor = 0.0;
    // Failure is tested first, so a failed outcome with 3 or more shared words still gets the
    // higher factor.
    if (failure_outcome && shared_words >= kFailureOverlap) {
        factor = kFailureFactor;
    } else if (shared_words >= kPlainOverlap) {
        factor = kOverlapFactor;
    } else {
        return 0.0;
    }
    const double confidence = score * factor;
    return confidence < kMinBridgeConfidence ? 0.0 : confidence;
}

Result<LinkStats> link_edges(const store::CausalStore& store, const std::vector<LinkEdgeRow>& rows, int64_t now) {
    LinkStats stats;
    stats.edges_scanned = rows.size();

    // Self-loops over every ordered pair: for each row, the earlier rows whose
    // outcome chunk is its decision chunk.
    std::unordered_map<std::string_view, uint64_t> earlier_outcomes;
    earlier_outcomes.reserve(rows.size());
    for (const auto& row : rows) {
        auto it = earlier_outcomes.find(row.from_id);
        if (it != earlier_outcomes.end()) stats.self_loops_skipped += it->second;
        // Recorded after the lookup, so a row is not paired with itself. If two earlier rows ended
        // in this row's decision chunk, the lookup above added 2.
        ++earlier_outcomes[row.to_id];
    }

    WordNumbers numbers;
    std::vector<RowWords> words(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        words[k].failure_outcome = is_failure_outcome(rows[k].to_text);
        words[k].outcome_words = numbers.of(rows[k].to_text);
        words[k].decision_words = numbers.of(rows[k].from_text);
    }

    // The bridges hold views of the ids inside `rows`, which must stay unchanged until they are
    // written.
    std::vector<BridgeEdge> bridges;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& a = rows[i];
        for (size_t j = i + 1; j < rows.size(); ++j) {
            const auto& b = rows[j];
            const int64_t delta = b.event_time - a.event_time;
            // Rows ascend by time, so every later row is at least as far away and the inner loop
            // can end.
            if (delta >= kBridgeWindowSecs) break;
            // Self-loops were already counted above, and events of the same second have no order
            // to build a chain on.
            if (a.to_id == b.from_id || delta <= 0) continue;
            ++stats.temporal_links;
            const double confidence = bridge_confidence(delta, words[i].failure_outcome,
                                                        overlap(words[i].outcome_words, words[j].decision_words));
            if (confidence > 0.0) bridges.push_back({a.to_id, b.from_id, confidence});
        }
    }
    // This can exceed the number created even on a first run: two row pairs may name the same two
    // chunks, and the second then finds the edge the first one wrote.
    stats.text_overlap_links = bridges.size();
    QV_TRY(created, insert_missing_bridges(store, bridges, now, fmt::format(kBridgeTag, kLinkKind), [](const Error& e) {
               log::debug(kLogTarget, fmt::format(kBridgeFailed, e.to_string()));
           }));
    stats.bridges_created = created;
    return stats;
}

}  // namespace qv::cli::commands
