#include "corelib/hippocampus/lowered_texts.h"

#include <string.h>

#include <algorithm>

#include "corelib/util/text.h"

namespace qv::hippocampus {

namespace {

inline bool is_word_byte(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The word runs of `s`, each with whether a non-word byte of `s` closes it on
// the left and on the right.
struct Run {
    std::string_view word;
    bool closed_left = false;
    bool closed_right = false;
};

std::vector<Run> word_runs(std::string_view s) {
    std::vector<Run> runs;
    size_t i = 0;
    while (i < s.size()) {
        if (!is_word_byte(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && is_word_byte(static_cast<unsigned char>(s[j]))) ++j;
        runs.push_back({s.substr(i, j - i), i > 0, j < s.size()});
        i = j;
    }
    return runs;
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
    for_each_word(std::string_view(bytes_).substr(start), [&](std::string_view word) { index_word(word, node); });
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

bool LoweredTexts::candidates(std::string_view needle, std::vector<uint32_t>& out) const {
    const std::vector<Run> runs = word_runs(needle);
    if (runs.empty()) return false;
    // A run closed on both sides is a whole word of the text: the rarest one
    // narrows most.
    const std::vector<uint32_t>* best = nullptr;
    bool whole = false;
    for (const Run& run : runs) {
        if (!run.closed_left || !run.closed_right) continue;
        whole = true;
        const uint32_t id = words_.value_or_none(run.word);
        if (id == IdIndex::kNone) return true;  // no text holds it
        const auto& list = postings_[id];
        if (!best || list.size() < best->size()) best = &list;
    }
    if (whole) {
        if (best->size() > node_count() / kScanAllDivisor) return false;
        out = *best;
        return true;
    }
    // Otherwise the longest run lies inside some word of the text: every word
    // holding it, found in the vocabulary (no match crosses a '\n').
    const Run* longest = &runs.front();
    for (const Run& run : runs) {
        if (run.word.size() > longest->word.size()) longest = &run;
    }
    const size_t limit = node_count() / kScanAllDivisor;
    size_t total = 0;
    for (size_t pos = 0; (pos = find_in(vocabulary_, longest->word, pos)) != std::string::npos;) {
        const auto end = std::upper_bound(vocabulary_ends_.begin(), vocabulary_ends_.end(), pos);
        const auto& list = postings_[static_cast<size_t>(end - vocabulary_ends_.begin())];
        total += list.size();
        if (total > limit) return false;
        out.insert(out.end(), list.begin(), list.end());
        pos = *end + 1;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

std::vector<uint32_t> LoweredTexts::nodes_containing(std::string_view needle) const {
    std::vector<uint32_t> out;
    std::vector<uint32_t> maybe;
    if (!candidates(needle, maybe)) {
        scan_all(needle, out);
        return out;
    }
    for (uint32_t node : maybe) {
        if (find_in(at(node), needle, 0) != std::string::npos) out.push_back(node);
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
