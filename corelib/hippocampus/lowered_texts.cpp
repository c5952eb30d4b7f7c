#include "corelib/hippocampus/lowered_texts.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <unordered_set>

#include "corelib/util/text.h"

namespace qv::hippocampus {

namespace {

inline bool is_word_byte(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A word run of a text, with whether a non-word byte of the text closes it
// on the left and on the right.
struct Run {
    std::string_view word;
    bool closed_left = false;
    bool closed_right = false;
};

// Calls visit(run) for each word run of `s`, in order, until it returns
// false; the runs are found as they are visited, none is kept.
template <class Visit>
void for_each_run(std::string_view s, Visit&& visit) {
    size_t i = 0;
    while (i < s.size()) {
        if (!is_word_byte(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && is_word_byte(static_cast<unsigned char>(s[j]))) ++j;
        if (!visit(Run{s.substr(i, j - i), i > 0, j < s.size()})) return;
        i = j;
    }
}

size_t find_in(std::string_view hay, std::string_view needle, size_t from) {
    if (from >= hay.size()) return std::string::npos;
    // glibc's memmem (two-way with a skip table) beats std::string::find,
    // which tries every position where the first byte occurs.
    const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data()) : std::string::npos;
}

// Above this many candidates, one pass over the whole buffer is cheaper.
constexpr size_t kScanAllDivisor = 4;
// Up to this many nodes of a needle's rarest whole word, they are searched
// without narrowing them by the needle's other words first.
constexpr size_t kNarrowDivisor = 64;

// Appends text::to_lower(text) to `out`.
void lower_into(std::string& out, std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII lowers byte by byte, in place.
        const size_t start = out.size();
        out.append(text);
        for (size_t i = start; i < out.size(); ++i) {
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        }
    } else {
        out += text::to_lower(text);
    }
}

// Calls visit(word) for each word of `lowered`, in order.
template <class Visit>
void for_each_word(std::string_view lowered, Visit&& visit) {
    for (size_t i = 0; i < lowered.size();) {
        if (!is_word_byte(static_cast<unsigned char>(lowered[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < lowered.size() && is_word_byte(static_cast<unsigned char>(lowered[j]))) ++j;
        visit(lowered.substr(i, j - i));
        i = j;
    }
}

// Interns `word` in `ids` and gives its node list, nullptr past 2^32 - 1
// distinct words (never in practice).
std::vector<uint32_t>* list_of(IdIndex& ids, std::vector<std::vector<uint32_t>>& lists, std::string_view word,
                               bool& fresh) {
    const uint32_t k = ids.intern(word);
    if (k == IdIndex::kNone) return nullptr;
    fresh = k == lists.size();
    if (fresh) lists.emplace_back();
    return &lists[k];
}

void add_node(std::vector<uint32_t>& list, uint32_t node) {
    if (list.empty() || list.back() != node) list.push_back(node);
}

// Texts longer than this gather their distinct words before indexing them.
constexpr size_t kDistinctFirstBytes = 16 * 1024;

}  // namespace

LoweredTexts::Words LoweredTexts::words_of(const std::vector<std::string>& texts, size_t begin, size_t end) {
    Words out;
    std::string lowered;
    for (size_t i = begin; i < end; ++i) {
        lowered.clear();
        lower_into(lowered, texts[i]);
        for_each_word(lowered, [&](std::string_view word) {
            bool fresh = false;
            if (auto* list = list_of(out.ids, out.nodes, word, fresh)) add_node(*list, static_cast<uint32_t>(i));
        });
    }
    return out;
}

void LoweredTexts::append(std::string_view text) {
    const auto node = static_cast<uint32_t>(node_count());
    const size_t start = bytes_.size();
    append_unindexed(text);
    const std::string_view lowered = std::string_view(bytes_).substr(start);
    if (lowered.size() <= kDistinctFirstBytes) {
        for_each_word(lowered, [&](std::string_view word) { index_word(word, node); });
        return;
    }
    // A long text (a pasted log) repeats a few thousand words over hundreds
    // of thousands of places: its words are gathered first, so the large
    // index is asked once per word, in the order of their first places.
    Words words;
    for_each_word(lowered, [&](std::string_view word) {
        bool fresh = false;
        if (auto* list = list_of(words.ids, words.nodes, word, fresh)) add_node(*list, node);
    });
    append_words(std::move(words));
}

void LoweredTexts::append_unindexed(std::string_view text) {
    lower_into(bytes_, text);
    starts_.push_back(bytes_.size());
}

std::vector<uint32_t>* LoweredTexts::index_word(std::string_view word, uint32_t node) {
    bool fresh = false;
    auto* list = list_of(words_, postings_, word, fresh);
    if (!list) return nullptr;
    if (fresh) {
        vocabulary_.append(word);
        vocabulary_ends_.push_back(vocabulary_.size());
        vocabulary_.push_back('\n');
    }
    add_node(*list, node);
    return list;
}

void LoweredTexts::append_words(Words&& later) {
    // Later's words in the order it first saw them: new ones join the
    // vocabulary in the order indexing its texts here would have added them.
    for (size_t k = 0; k < later.nodes.size(); ++k) {
        auto& nodes = later.nodes[k];
        if (nodes.empty()) continue;
        if (auto* list = index_word(later.ids.id(k), nodes.front())) {
            list->insert(list->end(), nodes.begin() + 1, nodes.end());
        }
        nodes = {};
    }
    later = {};
}

void LoweredTexts::reserve(size_t nodes, size_t bytes) {
    starts_.reserve(nodes + 1);
    bytes_.reserve(bytes);
}

void LoweredTexts::trim_postings() {
    for (auto& list : postings_) list.shrink_to_fit();
}

std::string_view LoweredTexts::at(size_t i) const {
    return std::string_view(bytes_).substr(starts_[i], starts_[i + 1] - starts_[i]);
}

size_t LoweredTexts::node_at(size_t pos) const {
    // The last start at or before pos; empty texts share their start with the
    // next node, and upper_bound skips past them.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
    return static_cast<size_t>(it - starts_.begin()) - 1;
}

bool LoweredTexts::candidates(std::string_view needle, std::vector<uint32_t>& out, bool& exact) const {
    exact = false;
    const size_t n = node_count();
    // Runs closed on both sides are whole words of the text: their node
    // lists, intersected from the rarest, are often narrow enough alone. A
    // word the needle repeats adds its list once, so what this keeps grows
    // with the needle's distinct words, each one a word of some text.
    size_t runs = 0;
    Run only;  // the first run
    bool absent = false;
    std::unordered_set<const std::vector<uint32_t>*> lists_seen;
    for_each_run(needle, [&](const Run& run) {
        if (runs++ == 0) only = run;
        if (!run.closed_left || !run.closed_right) return true;
        const uint32_t id = words_.value_or_none(run.word);
        absent = id == IdIndex::kNone;
        if (!absent) lists_seen.insert(&postings_[id]);
        return !absent;
    });
    if (runs == 0) return false;
    if (absent) return true;  // no text holds it
    std::vector<const std::vector<uint32_t>*> whole(lists_seen.begin(), lists_seen.end());
    lists_seen = {};
    // Ties in size keep the word index's order: the intersection is the same
    // in any order, and so is the time it takes.
    std::sort(whole.begin(), whole.end(),
              [](const auto* a, const auto* b) { return a->size() != b->size() ? a->size() < b->size() : a < b; });
    if (!whole.empty() && whole.front()->size() <= n / kNarrowDivisor) {
        out = *whole.front();
        for (size_t k = 1; k < whole.size() && !out.empty(); ++k) {
            const auto& list = *whole[k];
            std::erase_if(out, [&](uint32_t node) { return !std::binary_search(list.begin(), list.end(), node); });
        }
        return true;
    }
    whole = {};
    // Otherwise each run narrows to the nodes of the words it can lie in, the
    // nodes of every run intersected in a bitmap; a whole word met before
    // narrows no further. A run whose words hold more postings than a pass
    // over every node costs narrows too little to read.
    const size_t run_limit = 2 * n;
    std::vector<uint64_t> all;     // nodes of every run read so far
    std::vector<uint64_t> of_run;  // nodes of the current run
    std::vector<const std::vector<uint32_t>*> lists;
    std::unordered_set<std::string_view> words_seen;
    bool narrowed = false;
    bool none = false;
    for_each_run(needle, [&](const Run& run) {
        if (run.closed_left && run.closed_right && !words_seen.insert(run.word).second) return true;
        lists.clear();
        if (!words_of_run(run.word, run.closed_left, run.closed_right, run_limit, lists)) return true;
        none = lists.empty();
        if (none) return false;  // no text holds it
        of_run.assign((n + 63) / 64, 0);
        for (const auto* list : lists) {
            for (uint32_t node : *list) of_run[node >> 6] |= uint64_t{1} << (node & 63);
        }
        if (!narrowed) {
            all.swap(of_run);
            narrowed = true;
        } else {
            for (size_t w = 0; w < all.size(); ++w) all[w] &= of_run[w];
        }
        return true;
    });
    if (none) return true;
    if (!narrowed) return false;
    // A needle of word bytes only lies inside one word of a text, and every
    // text holding a word that holds it holds it: no text needs searching.
    exact = runs == 1 && only.word.size() == needle.size();
    size_t count = 0;
    for (uint64_t bits : all) count += static_cast<size_t>(std::popcount(bits));
    if (!exact && count > n / kScanAllDivisor) return false;
    out.reserve(count);
    for (size_t w = 0; w < all.size(); ++w) {
        for (uint64_t bits = all[w]; bits != 0; bits &= bits - 1) {
            out.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
        }
    }
    return true;
}

bool LoweredTexts::words_of_run(std::string_view word, bool closed_left, bool closed_right, size_t limit,
                                std::vector<const std::vector<uint32_t>*>& lists) const {
    if (closed_left && closed_right) {
        // A whole word of the text.
        const uint32_t id = words_.value_or_none(word);
        if (id == IdIndex::kNone) return true;
        if (postings_[id].size() > limit) return false;
        lists.push_back(&postings_[id]);
        return true;
    }
    // Every vocabulary entry ends with '\n': closed on the right, the run ends
    // its word ("run\n"); closed on the left it begins it ("\nrun", or the
    // vocabulary's start); open on both sides it lies anywhere in it. No match
    // crosses a '\n'.
    std::string pattern;
    if (closed_left) pattern.push_back('\n');
    pattern.append(word);
    if (closed_right) pattern.push_back('\n');
    size_t total = 0;
    const auto take = [&](size_t entry) {
        const auto& list = postings_[entry];
        total += list.size();
        lists.push_back(&list);
        return total <= limit;
    };
    size_t pos = 0;
    if (closed_left) {
        // The first entry has no '\n' before it.
        if (vocabulary_.compare(0, word.size(), word) == 0 && !vocabulary_ends_.empty()) {
            if (!take(0)) return false;
        }
    }
    while ((pos = find_in(vocabulary_, pattern, pos)) != std::string::npos) {
        // The entry holding the run's first byte.
        const size_t first = pos + (closed_left ? 1 : 0);
        const auto end = std::upper_bound(vocabulary_ends_.begin(), vocabulary_ends_.end(), first);
        if (!take(static_cast<size_t>(end - vocabulary_ends_.begin()))) return false;
        // The next entry's '\n' before it is this entry's last byte.
        pos = *end + (closed_left ? 0 : 1);
    }
    return true;
}

std::vector<uint32_t> LoweredTexts::nodes_containing(std::string_view needle) const {
    std::vector<uint32_t> out;
    std::vector<uint32_t> maybe;
    bool exact = false;
    if (!candidates(needle, maybe, exact)) {
        scan_all(needle, out);
        return out;
    }
    if (exact) return maybe;
    // Candidate texts are short: the needle's skip table is built once here
    // rather than by every memmem call.
    const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
    constexpr size_t kAhead = 8;  // texts asked for ahead of the search
    for (size_t k = 0; k < maybe.size(); ++k) {
        if (k + kAhead < maybe.size()) __builtin_prefetch(bytes_.data() + starts_[maybe[k + kAhead]]);
        const std::string_view text = at(maybe[k]);
        if (std::search(text.begin(), text.end(), search) != text.end()) out.push_back(maybe[k]);
    }
    return out;
}

void LoweredTexts::scan_all(std::string_view needle, std::vector<uint32_t>& out) const {
    size_t pos = 0;
    while ((pos = find_in(bytes_, needle, pos)) != std::string::npos) {
        const size_t node = node_at(pos);
        if (pos + needle.size() <= starts_[node + 1]) {
            out.push_back(static_cast<uint32_t>(node));
            pos = starts_[node + 1];
        } else {
            pos += 1;  // the match runs into the next node's text
        }
    }
}

}  // namespace qv::hippocampus
