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

}  // namespace

void LoweredTexts::append(std::string_view text) {
    const auto node = static_cast<uint32_t>(node_count());
    const size_t start = bytes_.size();
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII lowers byte by byte, in place.
        bytes_.append(text);
        for (size_t i = start; i < bytes_.size(); ++i) {
            if (bytes_[i] >= 'A' && bytes_[i] <= 'Z') bytes_[i] = static_cast<char>(bytes_[i] - 'A' + 'a');
        }
    } else {
        bytes_ += text::to_lower(text);
    }
    starts_.push_back(bytes_.size());
    const std::string_view lowered = std::string_view(bytes_).substr(start);
    for (size_t i = 0; i < lowered.size();) {
        if (!is_word_byte(static_cast<unsigned char>(lowered[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < lowered.size() && is_word_byte(static_cast<unsigned char>(lowered[j]))) ++j;
        const std::string_view word = lowered.substr(i, j - i);
        i = j;
        const uint32_t id = words_.intern(word);
        if (id == IdIndex::kNone) continue;  // past 2^32 - 1 distinct words; never in practice
        if (id == postings_.size()) {
            postings_.emplace_back();
            vocabulary_.append(word);
            vocabulary_ends_.push_back(vocabulary_.size());
            vocabulary_.push_back('\n');
        }
        auto& list = postings_[id];
        if (list.empty() || list.back() != node) list.push_back(node);
    }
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
