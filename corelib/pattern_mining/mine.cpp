#include "corelib/pattern_mining/mine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corelib/pattern_mining/classify.h"
#include "corelib/pattern_mining/fact_row.h"
#include "corelib/store/chunks.h"
#include "corelib/store/consolidation.h"
#include "corelib/store/edges.h"
#include "corelib/store/meta_edges.h"
#include "corelib/tokens/pattern_tokens.h"
#include "corelib/tokens/token_index.h"
#include "corelib/tokens/token_numbering.h"
#include "corelib/util/id_index.h"

namespace qv::patterns {

namespace {

constexpr std::string_view kDebugText =
    "MineReport {{ similar_to: {}, repeated: {}, contradicts: {}, refines: {}, skipped_self: {}, skipped_short: {}, "
    "capped: {}, confounded: {}, simpson: {} }}";
constexpr std::string_view kFactText = "{}: {}";
constexpr std::string_view kFactIdPrefix = "fact:";
// Items per token posting list that always open candidates; more as the
// store grows (one per thousand items).
constexpr size_t kMinPostingCap = 100;
constexpr size_t kItemsPerExtraPosting = 1000;
constexpr double kConfoundedFactor = 0.5;
constexpr size_t kKeysAhead = 8;
// Pair search threads, and the items each must have to be worth one.
constexpr size_t kPairWorkers = 3;
constexpr size_t kItemsPerWorker = 20000;
constexpr size_t kPairBlock = 512;

struct Candidate {
    classify::Classification pair;
    std::string pattern_key;
    double similarity = 0.0;
};

// The decisions (one per normalized wording, lowest edge id first) and then
// the facts of the store, with their normalized texts and pattern tokens.
struct Items {
    std::vector<PatternItem> items;
    IdIndex normalized;  // item k's normalized text is entry k
    TokenLists lists;

    // True when `text` reads like no earlier item's, which the next item
    // then takes.
    bool fresh(std::string_view text) {
        return normalized.intern(store::normalize_text(text)) == static_cast<uint32_t>(items.size());
    }
};

// The decisions' tokens are those of `decisions` without the side-effect
// tool names; the facts' are tokenized here and numbered after them.
Result<Items> load_items(const store::CausalStore& store, const DecisionTokens& decisions) {
    const TokenSet side_effects = side_effect_tools();
    TokenNumbering numbering = decisions.numbering();
    std::vector<uint8_t> dropped(numbering.size(), 0);
    for (uint32_t t = 0; t < numbering.size(); ++t) {
        dropped[t] = side_effects.count(std::string(numbering.text(t))) != 0;
    }
    Items out;
    const auto& edges = decisions.edges();
    for (size_t k = 0; k < edges->size(); ++k) {
        const store::CausalEdge& e = (*edges)[k];
        if (!out.fresh(e.from_text)) continue;
        out.items.push_back(PatternItem{e.from_id, e.from_text, std::shared_ptr<const store::CausalEdge>(edges, &e)});
        for (uint32_t t : decisions.tokens(k)) {
            if (!dropped[t]) out.lists.ids.push_back(t);
        }
        out.lists.start.push_back(static_cast<uint32_t>(out.lists.ids.size()));
    }
    QV_CHECK(store::visit_live_fact_rows(store, [&](const sqlite::Statement& row) -> Status {
        QV_TRY(fact, read_fact_row(row));
        std::string text = fmt::format(kFactText, fact.key, fact.value);
        if (!out.fresh(text)) return Status::Ok();
        for (const auto& t : pattern_tokens(text, side_effects)) out.lists.ids.push_back(numbering.number(t));
        out.lists.start.push_back(static_cast<uint32_t>(out.lists.ids.size()));
        out.items.push_back(PatternItem{fmt::format("{}{}", kFactIdPrefix, fact.id), std::move(text), nullptr});
        return Status::Ok();
    }));
    out.lists.vocabulary = numbering.texts();
    return out;
}

// Bit (a * 31 + b) % 64 for every pair of adjacent bytes a, b: a text inside
// another has no bit the other lacks, which rules out most pairs before
// any substring search.
uint64_t bigram_signature(std::string_view text) {
    uint64_t sig = 0;
    for (size_t k = 1; k < text.size(); ++k) {
        const unsigned pair = static_cast<unsigned char>(text[k - 1]) * 31u + static_cast<unsigned char>(text[k]);
        sig |= uint64_t{1} << (pair % 64);
    }
    return sig;
}

// What the checks of a pair read of each item, in one cache line: most
// pairs are settled here without touching the token sets or the texts.
struct alignas(64) PairKey {
    uint64_t signature = 0;                // bigram signature of the normalized text
    std::array<uint64_t, 4> token_bits{};  // bit (token number % 256) of each distinct token
    size_t text_size = 0;                  // bytes of the normalized text
    size_t set_size = 0;                   // distinct tokens
};

PairKey pair_key(const TokenIndex& index, uint32_t i, std::string_view normalized) {
    PairKey k;
    k.signature = bigram_signature(normalized);
    for (uint32_t t : index.token_set(i)) k.token_bits[(t >> 6) & 3] |= uint64_t{1} << (t & 63);
    k.text_size = normalized.size();
    k.set_size = index.token_set(i).size();
    return k;
}

// True when the normalized text of `inner` occurs in that of `outer`.
bool contains(std::string_view outer, const PairKey& k_outer, std::string_view inner, const PairKey& k_inner) {
    if (k_inner.text_size > k_outer.text_size || (k_inner.signature & ~k_outer.signature) != 0) return false;
    return outer.find(inner) != std::string::npos;
}

// At least the Jaccard similarity of the token sets of i and j: their
// shared tokens are at most the tokens of i whose bit j's key has. The
// bound is computed in the same form as the similarity, so a threshold
// above it is above the similarity too.
double jaccard_bound(std::span<const uint32_t> set_i, const PairKey& k_i, const PairKey& k_j) {
    size_t shared = 0;
    for (uint32_t t : set_i) shared += (k_j.token_bits[(t >> 6) & 3] >> (t & 63)) & 1;
    shared = std::min(shared, k_j.set_size);
    const size_t all = k_i.set_size + k_j.set_size - shared;
    if (all == 0) return 1.0;
    return static_cast<double>(shared) / static_cast<double>(all);
}

bool ranks_before(const Candidate& x, const Candidate& y) {
    if (x.similarity != y.similarity) return x.similarity > y.similarity;
    if (x.pair.from_id != y.pair.from_id) return x.pair.from_id < y.pair.from_id;
    return x.pair.to_id < y.pair.to_id;
}

void count_relation(MineReport& report, std::string_view relation) {
    if (relation == classify::kSimilarTo) ++report.similar_to;
    if (relation == classify::kRepeated) ++report.repeated;
    if (relation == classify::kContradicts) ++report.contradicts;
    if (relation == classify::kRefines) ++report.refines;
}

// What the pairs of some items gave: the skip counts, the candidates and
// the task strata behind each candidate's pattern.
struct PairFinds {
    MineReport report;
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, classify::StratumRecord> strata;

    // Adds another worker's finds; a stratum seen by either keeps the
    // flags of both.
    void join(PairFinds&& other) {
        report.skipped_self += other.report.skipped_self;
        report.skipped_short += other.report.skipped_short;
        candidates.insert(candidates.end(), std::make_move_iterator(other.candidates.begin()),
                          std::make_move_iterator(other.candidates.end()));
        for (auto& [key, record] : other.strata) {
            classify::StratumRecord& mine = strata[key];
            for (const auto& [name, flags] : record) {
                classify::StratumFlags& f = mine[name];
                f.seen_positive = f.seen_positive || flags.seen_positive;
                f.seen_negative = f.seen_negative || flags.seen_negative;
            }
        }
    }
};

// The pair search over items that share a word with a short posting list.
struct PairSearch {
    const std::vector<PatternItem>& items;
    const std::vector<std::string_view>& normalized;
    const TokenIndex& index;
    const std::vector<PairKey>& keys;
    const MineLimits& limits;
    size_t posting_cap;

    // Item i against every later item it meets.
    void item(uint32_t i, std::vector<uint32_t>& later, CandidateScratch& scratch, PairFinds& out) const {
        index.later_candidates_unordered(i, posting_cap, later, scratch);
        const auto set_i = index.token_set(i);
        const PairKey& key_i = keys[i];
        for (size_t k = 0; k < later.size(); ++k) {
            // The keys lie far apart: ask for one a few pairs ahead.
            if (k + kKeysAhead < later.size()) __builtin_prefetch(&keys[later[k + kKeysAhead]]);
            const uint32_t j = later[k];
            const PairKey& key_j = keys[j];
            if (key_i.set_size == key_j.set_size && key_i.token_bits == key_j.token_bits &&
                std::ranges::equal(set_i, index.token_set(j))) {
                ++out.report.skipped_self;
                continue;
            }
            if (contains(normalized[i], key_i, normalized[j], key_j) ||
                contains(normalized[j], key_j, normalized[i], key_i)) {
                ++out.report.skipped_self;
                continue;
            }
            if (key_i.set_size < limits.min_tokens || key_j.set_size < limits.min_tokens) {
                ++out.report.skipped_short;
                continue;
            }
            if (limits.similarity_threshold > jaccard_bound(set_i, key_i, key_j)) continue;
            const double similarity = index.jaccard(i, j);
            if (limits.similarity_threshold > similarity) continue;
            Candidate c{classify::classify_pair(items[i], items[j], similarity),
                        join_sorted_distinct(index.shared_tokens(i, j)), similarity};
            classify::StratumRecord& record = out.strata[c.pattern_key];
            if (!items[i].is_fact()) classify::record_stratum(record, *items[i].edge);
            if (!items[j].is_fact()) classify::record_stratum(record, *items[j].edge);
            out.candidates.push_back(std::move(c));
        }
    }
};

// Every item's pairs, blocks of items handed to up to kPairWorkers threads
// (one below kItemsPerWorker items each). An exception of a worker is
// thrown again here, after every worker has stopped.
PairFinds find_pairs(const PairSearch& search) {
    const size_t n = search.items.size();
    const size_t workers = std::clamp<size_t>(n / kItemsPerWorker, 1, kPairWorkers);
    std::vector<PairFinds> finds(workers);
    std::vector<std::exception_ptr> failures(workers);
    std::atomic<size_t> next_block{0};
    auto work = [&](size_t w) {
        try {
            std::vector<uint32_t> later;
            CandidateScratch scratch;
            for (size_t begin; (begin = next_block.fetch_add(kPairBlock)) < n;) {
                const size_t end = std::min(n, begin + kPairBlock);
                for (size_t i = begin; i < end; ++i) search.item(static_cast<uint32_t>(i), later, scratch, finds[w]);
            }
        } catch (...) {
            failures[w] = std::current_exception();
            next_block = n;
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
        // A thread that cannot start leaves its blocks to the others.
        try {
            threads.emplace_back(work, w);
        } catch (...) {
            break;
        }
    }
    work(0);
    for (auto& t : threads) t.join();
    for (const auto& f : failures) {
        if (f) std::rethrow_exception(f);
    }
    for (size_t w = 1; w < workers; ++w) finds[0].join(std::move(finds[w]));
    return std::move(finds[0]);
}

}  // namespace

std::string debug_text(const MineReport& r) {
    return fmt::format(kDebugText, r.similar_to, r.repeated, r.contradicts, r.refines, r.skipped_self, r.skipped_short,
                       r.capped, r.confounded, r.simpson);
}

Result<MineReport> mine_patterns(const store::CausalStore& store, const MineLimits& limits, bool write) {
    store::LiveEdgeSnapshot live(store);
    DecisionTokenCache tokens;
    return mine_patterns(live, tokens, limits, write);
}

Result<MineReport> mine_patterns(store::LiveEdgeSnapshot& live, DecisionTokenCache& tokens, const MineLimits& limits,
                                 bool write) {
    const store::CausalStore& store = live.store();
    QV_TRY(decisions, tokens.of(live));
    QV_TRY(loaded, load_items(store, *decisions));
    const auto& items = loaded.items;
    const size_t n = items.size();
    std::vector<std::string_view> normalized(n);
    for (uint32_t i = 0; i < n; ++i) normalized[i] = loaded.normalized.id(i);

    const TokenIndex index(std::move(loaded.lists));
    std::vector<PairKey> keys;
    keys.reserve(n);
    for (uint32_t i = 0; i < n; ++i) keys.push_back(pair_key(index, i, normalized[i]));
    const size_t posting_cap = std::max(n / kItemsPerExtraPosting, kMinPostingCap);

    // The order pairs are met in changes nothing: the candidates are ranked
    // by a total order below, and counts and strata do not depend on it; so
    // blocks of items go to workers, whose finds are then joined.
    const PairSearch search{items, normalized, index, keys, limits, posting_cap};
    PairFinds finds = find_pairs(search);
    MineReport report = finds.report;
    auto& candidates = finds.candidates;
    auto& strata = finds.strata;

    std::unordered_map<std::string, classify::StrataVerdict> verdicts;
    for (const auto& [key, record] : strata) verdicts.emplace(key, classify::strata_verdict(record));
    std::sort(candidates.begin(), candidates.end(), ranks_before);

    uint64_t written = 0;
    std::unordered_map<std::string, uint64_t> per_item;
    for (const auto& c : candidates) {
        if (written >= limits.max_links_per_cycle) {
            ++report.capped;
            continue;
        }
        uint64_t& from_count = per_item[c.pair.from_id];
        uint64_t& to_count = per_item[c.pair.to_id];
        if (from_count >= limits.max_links_per_node || to_count >= limits.max_links_per_node) {
            ++report.capped;
            continue;
        }
        ++from_count;
        ++to_count;
        ++written;
        const classify::StrataVerdict& verdict = verdicts.at(c.pattern_key);
        if (write) {
            const double confidence = verdict.confounded ? c.pair.confidence * kConfoundedFactor : c.pair.confidence;
            QV_TRY(id, store::upsert_meta_edge(store, c.pair.from_id, c.pair.to_id, c.pair.relation, c.pair.note,
                                               confidence, verdict.strata, verdict.confounded, verdict.simpson));
            (void)id;
        }
        count_relation(report, c.pair.relation);
        if (verdict.confounded) ++report.confounded;
        if (verdict.simpson) ++report.simpson;
    }
    return report;
}

}  // namespace qv::patterns
