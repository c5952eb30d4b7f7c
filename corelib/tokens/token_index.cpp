/*
 * Finds which items share words and how similar they are, working on token numbers in flat arrays.
 * Construction numbers the lists, derives each item's sorted set, then inverts the lists into
 * postings; queries afterwards only read these arrays. PrefixFilter takes its data from the token
 * sets of a finished index and keeps no reference to it.
 */
#include "corelib/tokens/token_index.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "corelib/tokens/token_numbering.h"

namespace qv::patterns {

namespace {

TokenLists number_lists(const std::vector<std::vector<std::string>>& token_lists) {
    TokenNumbering numbering;
    TokenLists out;
    out.start.reserve(token_lists.size() + 1);
    for (const auto& list : token_lists) {
        for (const auto& t : list) out.ids.push_back(numbering.number(t));
        // `start` already holds its leading 0, so one end per list gives n + 1 offsets: lists {a,
        // b}, {}, {a} become ids 0 1 0 and start 0 2 2 3.
        out.start.push_back(static_cast<uint32_t>(out.ids.size()));
    }
    out.vocabulary = numbering.texts();
    return out;
}

}  // namespace

TokenIndex::TokenIndex(const std::vector<std::vector<std::string>>& token_lists)
    : TokenIndex(number_lists(token_lists)) {}

// The members take over the vectors of `lists`, so the body reads only the members. `start` must
// hold at least its leading 0, or the item count below would wrap around.
TokenIndex::TokenIndex(TokenLists lists)
    : tokens_(std::move(lists.vocabulary)), list_start_(std::move(lists.start)), list_tokens_(std::move(lists.ids)) {
    const size_t n = list_start_.size() - 1;
    std::vector<uint32_t> counts(tokens_.size(), 0);
    for (uint32_t t : list_tokens_) ++counts[t];

    set_start_.reserve(n + 1);
    set_start_.push_back(0);
    set_tokens_.reserve(list_tokens_.size());
    for (size_t i = 0; i < n; ++i) {
        // Kept as an offset because the insert below invalidates an iterator to the old end.
        // Sorting and erasing from here on leaves the sets of earlier items untouched.
        const auto first = set_tokens_.end() - set_tokens_.begin();
        set_tokens_.insert(set_tokens_.end(), list_tokens_.begin() + list_start_[i],
                           list_tokens_.begin() + list_start_[i + 1]);
        std::sort(set_tokens_.begin() + first, set_tokens_.end());
        set_tokens_.erase(std::unique(set_tokens_.begin() + first, set_tokens_.end()), set_tokens_.end());
        set_start_.push_back(static_cast<uint32_t>(set_tokens_.size()));
    }

    posting_start_.assign(tokens_.size() + 1, 0);
    // Running sums of the occurrence counts: counts 2, 0, 3 give starts 0, 2, 2, 5, so a token
    // without occurrences gets an empty range.
    for (size_t t = 0; t < counts.size(); ++t) posting_start_[t + 1] = posting_start_[t] + counts[t];
    posting_items_.resize(list_tokens_.size());
    // The next free slot of each token, advanced in a copy so that posting_start_ keeps the range
    // starts.
    std::vector<uint32_t> fill(posting_start_.begin(), posting_start_.end() - 1);
    // Taking items in ascending order leaves every posting list ascending, which the upper_bound
    // searches for later items depend on.
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t k = list_start_[i]; k < list_start_[i + 1]; ++k) posting_items_[fill[list_tokens_[k]]++] = i;
    }
}

// Walks the list with its repetitions, so a token that occurs twice in item i hands over the same
// range twice; callers must drop the duplicates themselves.
template <class Visit>
void TokenIndex::visit_short_postings(uint32_t i, size_t cap, Visit&& visit) const {
    for (uint32_t k = list_start_[i]; k < list_start_[i + 1]; ++k) {
        const uint32_t t = list_tokens_[k];
        const auto begin = posting_items_.begin() + posting_start_[t];
        const auto end = posting_items_.begin() + posting_start_[t + 1];
        if (static_cast<size_t>(end - begin) <= cap) visit(begin, end);
    }
}

namespace {

void sort_distinct(std::vector<uint32_t>& items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

void TokenIndex::later_candidates(uint32_t i, size_t cap, std::vector<uint32_t>& out) const {
    out.clear();
    // Postings are ascending, so only their tail lies after i.
    visit_short_postings(i, cap,
                         [&](auto begin, auto end) { out.insert(out.end(), std::upper_bound(begin, end, i), end); });
    sort_distinct(out);
}

void TokenIndex::later_candidates_unordered(uint32_t i, size_t cap, std::vector<uint32_t>& out,
                                            CandidateScratch& scratch) const {
    auto& seen = scratch.seen;
    // Raising the call number makes all older marks stale without clearing the array. It is
    // cleared when the item count differs or the number wraps to 0, since marks left from earlier
    // rounds could otherwise match again and hide items.
    if (seen.size() != size() || ++scratch.call == 0) {
        seen.assign(size(), 0);
        scratch.call = 1;
    }
    const uint32_t call = scratch.call;
    out.clear();
    visit_short_postings(i, cap, [&](auto begin, auto end) {
        for (auto it = std::upper_bound(begin, end, i); it != end; ++it) {
            if (seen[*it] == call) continue;
            seen[*it] = call;
            out.push_back(*it);
        }
    });
}

void TokenIndex::candidates(uint32_t i, size_t cap, std::vector<uint32_t>& out) const {
    out.clear();
    visit_short_postings(i, cap, [&](auto begin, auto end) { out.insert(out.end(), begin, end); });
    sort_distinct(out);
    // Item i stands in the postings of its own tokens, so it has found itself.
    std::erase(out, i);
}

double TokenIndex::jaccard(uint32_t i, uint32_t j) const {
    const auto a = token_set(i);
    const auto b = token_set(j);
    size_t shared = 0;
    size_t x = 0;
    size_t y = 0;
    // Both sets ascend, so the smaller head cannot occur in the rest of the other set and is
    // skipped. Once one set ends, what remains of the other can add nothing shared.
    while (x < a.size() && y < b.size()) {
        if (a[x] < b[y]) {
            ++x;
        } else if (b[y] < a[x]) {
            ++y;
        } else {
            ++shared;
            ++x;
            ++y;
        }
    }
    const size_t all = a.size() + b.size() - shared;
    if (all == 0) return 0.0;
    return static_cast<double>(shared) / static_cast<double>(all);
}

std::vector<std::string> TokenIndex::shared_tokens(uint32_t i, uint32_t j) const {
    const auto a = token_set(i);
    const auto b = token_set(j);
    std::vector<uint32_t> both;
    // The result follows token numbers, not the byte order that pattern_key uses.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    std::vector<std::string> out;
    out.reserve(both.size());
    for (uint32_t t : both) out.push_back(tokens_[t]);
    return out;
}

PrefixFilter::PrefixFilter(const TokenIndex& index, double threshold) {
    const size_t n = index.size();
    // How many items hold each token: the rarest tokens come first.
    std::vector<uint32_t> holders;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t t : index.token_set(i)) {
            // Sized by the highest token number met, as the index offers no vocabulary size.
            if (t >= holders.size()) holders.resize(t + 1, 0);
            ++holders[t];
        }
    }
    items_.resize(holders.size());
    prefixes_.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        const auto set = index.token_set(i);
        std::vector<uint32_t> ordered(set.begin(), set.end());
        // Ties fall back to the token number so that all sets are cut under one common order;
        // prefixes taken under differing orders could miss a similar pair.
        std::sort(ordered.begin(), ordered.end(),
                  [&](uint32_t a, uint32_t b) { return holders[a] != holders[b] ? holders[a] < holders[b] : a < b; });
        // The overlap a similar set needs, rounded down a hair so that a
        // product like 0.65 * 20 = 13.000000000000002 cannot shorten the prefix.
        const double needed = std::ceil(threshold * static_cast<double>(ordered.size()) - 1e-9);
        // With threshold 0.65 and 20 tokens, 13 must be shared and the prefix is 20 - 13 + 1 = 8
        // long. At least one shared token is required even when the threshold asks for none.
        const double length = static_cast<double>(ordered.size()) - std::max(needed, 1.0) + 1.0;
        // An empty set gives length 0, and a threshold above 1 can give a negative one, which must
        // not reach the cast to size_t.
        const size_t keep = length <= 0.0 ? 0 : std::min(ordered.size(), static_cast<size_t>(length));
        ordered.resize(keep);
        for (uint32_t t : ordered) items_[t].push_back(i);
        prefixes_[i] = std::move(ordered);
    }
}

void PrefixFilter::later_candidates(uint32_t i, std::vector<uint32_t>& out) const {
    out.clear();
    for (uint32_t t : prefixes_[i]) {
        const auto& holders = items_[t];
        out.insert(out.end(), std::upper_bound(holders.begin(), holders.end(), i), holders.end());
    }
    // Two items can meet in several prefix tokens, so repeats are removed. Meeting is necessary,
    // not sufficient: the caller still has to compute the similarity.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace qv::patterns
