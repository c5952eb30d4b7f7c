#include "corelib/retrieval/semantic_edges.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "corelib/store/edges.h"
#include "corelib/store/vectors.h"
#include "corelib/util/text.h"

namespace qv::retrieval {
namespace {

// Column 19, after EDGE_COLUMNS, is the vector blob.
constexpr int kVectorColumn = 19;

constexpr std::string_view kScanFrom =
    ", ee.vector"
    "\n             FROM causal_edges ce"
    "\n             JOIN chunks cf ON cf.id = ce.from_id"
    "\n             JOIN chunks ct ON ct.id = ce.to_id"
    "\n             JOIN edge_embeddings ee ON ee.edge_id = ce.id"
    "\n             WHERE ce.valid_to IS NULL";
constexpr std::string_view kTagFilter = " AND ce.task_tag = ?";

// Every live embedded edge; with a tag, those of the tag.
const std::string& scan_sql(bool with_tag) {
    static const std::string plain = "SELECT " + std::string(store::EDGE_COLUMNS) + std::string(kScanFrom);
    static const std::string tagged = plain + std::string(kTagFilter);
    return with_tag ? tagged : plain;
}

// "may" stands twice in the source list (verb and month); a set keeps one.
const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> words = {
        "the", "a", "an", "and", "but", "so", "or", "if", "then", "than",
        "she", "he", "they", "we", "i", "you", "me", "us", "her", "him", "his", "hers", "their", "my", "your", "our",
        "its",
        "what", "when", "where", "why", "how", "who", "which", "that", "this", "these", "those", "there", "here", "it",
        "as", "at", "of", "in", "on", "to", "for", "with", "by", "from",
        "do", "does", "did", "have", "has", "had", "was", "were", "will", "would", "shall", "should", "can", "could",
        "may", "might", "must", "is", "are", "be", "been", "being",
        "yes", "no", "ok", "okay", "hi", "hey", "hello", "thanks", "thank", "please", "like", "going", "got", "get",
        "go", "went",
        "one", "two", "three", "first", "last",
        "today", "tomorrow", "yesterday", "sunday", "monday", "tuesday", "wednesday", "thursday", "friday",
        "saturday",
        "january", "february", "march", "april", "june", "july", "august", "september", "october", "november",
        "december",
    };
    return words;
}

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || (c >= U'0' && c <= U'9') || c == U'\''; }

// Characters after which a capital opens a sentence or a quotation.
bool opens_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'"' || c == U'\u201C' || c == U'\u201D';
}

// Entity words of an edge: the decision's, then the outcome's.
store::EntityWords edge_entities(const store::CausalStore& store, const store::CausalEdge& edge) {
    if (auto hit = store.cached_entities(edge.id)) return hit;
    auto words = extract_entities(edge.from_text);
    auto more = extract_entities(edge.to_text);
    words.insert(words.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(words));
    store.cache_entities(edge.id, shared);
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
    const char* raw = std::getenv(kEntityBoostVar);
    if (raw == nullptr) return kDefaultEntityBoost;
    std::string_view s(raw);
    if (s.empty() || !text::is_valid_utf8(s)) return kDefaultEntityBoost;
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

Result<std::vector<ScoredEdge>> search_edges_semantic(const store::CausalStore& store, std::span<const float> query,
                                                      std::string_view query_text,
                                                      const std::optional<std::string>& task_tag, uint64_t limit) {
    const double boost = entity_boost();
    const auto query_entities = extract_entities(query_text);

    QV_TRY(pc, store.conn());
    QV_TRY(stmt, pc->prepare_cached(scan_sql(task_tag.has_value())));
    if (task_tag) QV_CHECK(stmt.bind(1, *task_tag));

    std::vector<ScoredEdge> hits;
    for (;;) {
        QV_TRY(more, stmt.step());
        if (!more) break;
        QV_TRY(edge, store::CausalEdge::from_row(stmt));
        QV_TRY(blob, stmt.get_blob(kVectorColumn));
        auto vec = store::decode_vector(blob);
        if (!vec.ok()) continue;
        const double cosine = store::cosine_similarity(query, *vec);
        const size_t matches = count_matches(query_entities, *edge_entities(store, edge));
        const double score = cosine * (1.0 + boost * static_cast<double>(matches));
        hits.push_back(ScoredEdge{std::move(edge), score});
    }

    // NaN (a NaN boost) ranks last, so the order stays total.
    auto key = [](double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; };
    std::stable_sort(hits.begin(), hits.end(),
                     [&](const ScoredEdge& a, const ScoredEdge& b) { return key(a.score) > key(b.score); });
    if (hits.size() > limit) hits.resize(static_cast<size_t>(limit));
    if (!hits.empty()) store::queue_access_bumps(store, hits);
    return hits;
}

}  // namespace qv::retrieval
