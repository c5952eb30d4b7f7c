#include "corelib/retrieval/semantic_edges.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_set>

#include "corelib/store/edges.h"
#include "corelib/store/vectors.h"
#include "corelib/util/env.h"
#include "corelib/util/text.h"

namespace qv::retrieval {
namespace {

// "may" stands twice in the source list (verb and month); a set keeps one.
const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> kWords = {
        "the",     "a",         "an",       "and",       "but",      "so",       "or",        "if",     "then",
        "than",    "she",       "he",       "they",      "we",       "i",        "you",       "me",     "us",
        "her",     "him",       "his",      "hers",      "their",    "my",       "your",      "our",    "its",
        "what",    "when",      "where",    "why",       "how",      "who",      "which",     "that",   "this",
        "these",   "those",     "there",    "here",      "it",       "as",       "at",        "of",     "in",
        "on",      "to",        "for",      "with",      "by",       "from",     "do",        "does",   "did",
        "have",    "has",       "had",      "was",       "were",     "will",     "would",     "shall",  "should",
        "can",     "could",     "may",      "might",     "must",     "is",       "are",       "be",     "been",
        "being",   "yes",       "no",       "ok",        "okay",     "hi",       "hey",       "hello",  "thanks",
        "thank",   "please",    "like",     "going",     "got",      "get",      "go",        "went",   "one",
        "two",     "three",     "first",    "last",      "today",    "tomorrow", "yesterday", "sunday", "monday",
        "tuesday", "wednesday", "thursday", "friday",    "saturday", "january",  "february",  "march",  "april",
        "june",    "july",      "august",   "september", "october",  "november", "december",
    };
    return kWords;
}

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || (c >= U'0' && c <= U'9') || c == U'\''; }

// Characters after which a capital opens a sentence or a quotation.
bool opens_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'"' || c == U'\u201C' || c == U'\u201D';
}

// Entity words of an edge: the decision's, then the outcome's, read on
// `conn` or taken from the entity cache of `generation`
// (CausalStore::entity_cache_at of the same snapshot).
Result<store::EntityWords> edge_entities(const store::CausalStore& store, sqlite::Connection& conn, int64_t id,
                                         uint64_t generation) {
    if (auto hit = store.cached_entities(id, generation)) return hit;
    QV_TRY(texts, store::edge_texts(conn, id));
    std::vector<std::string> words;
    if (texts) {
        words = extract_entities(texts->decision);
        auto more = extract_entities(texts->outcome);
        words.insert(words.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(words));
    store.cache_entities(id, shared, generation);
    return shared;
}

size_t count_matches(const std::vector<std::string>& query_entities, const std::vector<std::string>& edge_words) {
    size_t n = 0;
    for (const auto& q : query_entities) {
        if (std::find(edge_words.begin(), edge_words.end(), q) != edge_words.end()) ++n;
    }
    return n;
}

}  // namespace

double entity_boost() {
    const auto raw = env::utf8(kEntityBoostVar);
    if (!raw || raw->empty()) return kDefaultEntityBoost;
    std::string_view s(*raw);
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '+' || s.front() == '-') return kDefaultEntityBoost;
    }
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return kDefaultEntityBoost;
    return v;
}

std::vector<std::string> extract_entities(std::string_view input) {
    const std::u32string cs = text::to_u32(input);
    const auto& stops = stop_words();
    std::vector<std::string> out;
    size_t i = 0;
    while (i < cs.size()) {
        if (!is_ascii_letter(cs[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < cs.size() && is_word_char(cs[i])) ++i;
        std::string word;
        for (size_t k = start; k < i; ++k) word += static_cast<char>(cs[k]);
        if (word.size() >= 2 && word.ends_with("'s")) word.resize(word.size() - 2);

        if (start == 0 || !(cs[start] >= U'A' && cs[start] <= U'Z')) continue;
        size_t back = start;
        while (back > 0 && text::is_whitespace(cs[back - 1])) --back;
        if (back == 0 || opens_sentence(cs[back - 1])) continue;

        std::string lowered = text::ascii_lower(word);
        if (lowered.size() >= 2 && !stops.count(lowered)) out.push_back(std::move(lowered));
    }
    return out;
}

namespace {

// Scores and ranks scanned edges: entity words, the cut and the kept
// records, read on `conn` (the caller's snapshot, which has read something).
// No access counting.
Result<std::vector<ScoredEdge>> rank_scanned(const store::CausalStore& store, sqlite::Connection& conn,
                                             const std::vector<int64_t>& ids, const std::vector<double>& cosines,
                                             std::string_view query_text, uint64_t limit) {
    const double boost = entity_boost();
    const auto query_entities = extract_entities(query_text);
    const size_t n = ids.size();

    // score = cosine * (1 + boost * matches), matches in [0, q]. With a finite
    // factor at q, the score of a finite cosine moves monotonically with the
    // matches, so its two ends bound it; an edge whose upper end lies below
    // the limit-th best lower end can never be kept and needs no entity words.
    // NaN ranks last, so the order stays total.
    auto key = [](double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; };
    const size_t q = query_entities.size();
    auto score_with = [&](double cosine, size_t matches) {
        return cosine * (1.0 + boost * static_cast<double>(matches));
    };
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, n));
    if (keep == 0) return std::vector<ScoredEdge>{};
    const bool bounded = q > 0 && keep < n && std::isfinite(1.0 + boost * static_cast<double>(q));
    std::vector<double> scores(n);
    std::vector<char> scored(n, 0);
    std::optional<uint64_t> entities;  // the entity cache's generation, once an edge's words are needed

    // Scores every edge that can matter (with `prune`), then reads the best
    // `keep` records in rank order (ties in read order, as a stable sort
    // gives). False when an edge turned out to have no record: its bound
    // counted towards the cut, so the caller ranks again without it.
    std::vector<ScoredEdge> hits;
    auto rank = [&](bool prune) -> Result<bool> {
        hits.clear();
        double floor = -std::numeric_limits<double>::infinity();
        if (prune) {
            std::vector<double> lows(n);
            for (size_t i = 0; i < n; ++i) {
                lows[i] = std::min(key(score_with(cosines[i], 0)), key(score_with(cosines[i], q)));
            }
            std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(keep - 1), lows.end(),
                             std::greater<double>());
            floor = lows[keep - 1];
        }
        for (size_t i = 0; i < n; ++i) {
            if (scored[i]) continue;
            if (q == 0) {
                scores[i] = score_with(cosines[i], 0);
            } else {
                if (prune && std::max(key(score_with(cosines[i], 0)), key(score_with(cosines[i], q))) < floor) {
                    continue;
                }
                if (!entities) entities = store.entity_cache_at(conn);
                QV_TRY(words, edge_entities(store, conn, ids[i], *entities));
                scores[i] = score_with(cosines[i], count_matches(query_entities, *words));
            }
            scored[i] = 1;
        }

        std::vector<uint32_t> order;
        order.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            if (scored[i]) order.push_back(static_cast<uint32_t>(i));
        }
        auto better = [&](uint32_t a, uint32_t b) {
            const double ka = key(scores[a]), kb = key(scores[b]);
            return ka != kb ? ka > kb : a < b;
        };
        size_t sorted = 0;
        for (size_t pos = 0; pos < order.size() && hits.size() < keep; ++pos) {
            if (pos == sorted) {
                // The next best still missing, past the edges already read.
                sorted = std::min(order.size(), pos + (keep - hits.size()));
                std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(pos),
                                  order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(), better);
            }
            const uint32_t i = order[pos];
            QV_TRY(edge, store::edge_by_id(conn, ids[i]));
            if (!edge) {
                if (prune) return false;
                continue;
            }
            hits.push_back(ScoredEdge{std::move(*edge), scores[i]});
        }
        return true;
    };
    QV_TRY(complete, rank(bounded));
    if (!complete) {
        QV_TRY(again, rank(false));
        (void)again;
    }
    return hits;
}

}  // namespace

Result<std::vector<ScoredEdge>> search_edges_semantic(const store::CausalStore& store, std::span<const float> query,
                                                      std::string_view query_text,
                                                      const std::optional<std::string>& task_tag, uint64_t limit,
                                                      EdgeScan& scan) {
    QV_TRY(pc, store.conn());
    // One snapshot for the scan, the entity texts and the kept records.
    QV_TRY(tx, sqlite::Transaction::savepoint(pc.conn()));
    QV_TRY(content, store::read_content_id(pc.conn()));

    std::vector<int64_t> ids;
    store::CosineScorer scorer(query);
    // An edge whose chunk row is missing, which the full join would drop, is
    // dropped when its record is read; whole records are read for the kept
    // edges alone.
    QV_CHECK(store::score_live_edge_vectors(*pc, task_tag, scorer, ids));
    const std::vector<double>& cosines = scorer.scores();
    if (std::min<uint64_t>(limit, ids.size()) == 0) {
        scan = EdgeScan{std::move(ids), cosines, content};
        return std::vector<ScoredEdge>{};
    }
    QV_TRY(hits, rank_scanned(store, pc.conn(), ids, cosines, query_text, limit));
    QV_CHECK(tx.commit());
    if (!hits.empty()) store::queue_access_bumps(store, content, hits);
    scan = EdgeScan{std::move(ids), cosines, content};
    return hits;
}

Result<std::vector<ScoredEdge>> search_edges_semantic(const store::CausalStore& store, std::span<const float> query,
                                                      std::string_view query_text,
                                                      const std::optional<std::string>& task_tag, uint64_t limit) {
    EdgeScan unused;
    return search_edges_semantic(store, query, query_text, task_tag, limit, unused);
}

Result<std::vector<ScoredEdge>> rank_edge_scan(const store::CausalStore& store, const EdgeScan& scan,
                                               std::string_view query_text, uint64_t limit) {
    QV_TRY(pc, store.conn());
    QV_TRY(tx, sqlite::Transaction::savepoint(pc.conn()));
    if (std::min<uint64_t>(limit, scan.ids.size()) == 0) return std::vector<ScoredEdge>{};
    // The snapshot begins with this read, before any entity words are taken.
    QV_CHECK(store::read_content_id(pc.conn()));
    QV_TRY(hits, rank_scanned(store, pc.conn(), scan.ids, scan.cosines, query_text, limit));
    QV_CHECK(tx.commit());
    // The ids are the scan's: counted only while its content holds.
    if (!hits.empty()) store::queue_access_bumps(store, scan.read_under, hits);
    return hits;
}

}  // namespace qv::retrieval
