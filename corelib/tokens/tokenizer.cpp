#include "corelib/tokens/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "corelib/util/id_index.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::patterns::tokenizer {

namespace {

inline bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
inline char fold(char c) { return ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Alphabetic, or general category Nd / Nl / No.
inline bool letter_or_number(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Stop-word test on a word in any ASCII case, without copying it.
bool is_stop_folded(std::string_view w) {
    if (w.size() > 4) return false;
    for (std::string_view s : STOP_WORDS) {
        if (s.size() != w.size()) continue;
        bool eq = true;
        for (size_t i = 0; i < w.size() && eq; ++i) eq = fold(w[i]) == s[i];
        if (eq) return true;
    }
    return false;
}

// Finishes the word buffer: the whole word, then its camel-case parts, each
// handed to emit(token, true) for lowering.
template <class Emit>
void push_word(Emit& emit, std::string_view word, bool split_camel) {
    if (word.empty()) return;
    if (!is_stop_folded(word)) emit(word, true);
    if (!split_camel) return;
    size_t start = 0;
    bool any = false;
    for (size_t j = 1; j <= word.size(); ++j) {
        const bool boundary = j < word.size() && ascii_lower(word[j - 1]) && ascii_upper(word[j]);
        if (!boundary && j < word.size()) continue;
        if (!boundary && !any) return;  // no boundary at all: the word alone
        any = true;
        std::string_view part = word.substr(start, j - start);
        if (part.size() >= 2 && !is_stop_folded(part)) emit(part, true);
        start = j;
    }
}

}  // namespace

bool is_stop_word(std::string_view word) {
    for (std::string_view s : STOP_WORDS)
        if (s == word) return true;
    return false;
}

namespace {

// The tokens of `text` in order, as emit(stretch of the text, lower it).
template <class Emit>
void walk(std::string_view text, bool split_camel, Emit&& emit) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t len = static_cast<int32_t>(text.size());

    // The run of non-ASCII characters is a contiguous stretch of the input,
    // kept as offsets: only the start of its last character and the count
    // matter. A word is read whole where it starts.
    int32_t run_start = -1;  // first byte of the run
    int32_t run_prev = -1;   // first byte of the run's last character
    size_t run_len = 0;

    auto flush_run = [&](int32_t end) {
        if (run_len == 1) emit(text.substr(run_start, end - run_start), false);
        run_len = 0;
        run_start = run_prev = -1;
    };

    int32_t i = 0;
    while (i < len) {
        const int32_t at = i;
        if (p[i] < 0x80) {
            if (run_len) flush_run(at);
            if (!ascii_alnum(p[i])) {
                ++i;
                continue;
            }
            // The whole run of ASCII letters and digits, noting on the way
            // whether a lowercase letter is followed by a capital, so that a
            // word without one skips the camel-case pass.
            bool camel = false, after_lower = false;
            for (; i < len && ascii_alnum(p[i]); ++i) {
                camel |= after_lower && ascii_upper(static_cast<char>(p[i]));
                after_lower = ascii_lower(static_cast<char>(p[i]));
            }
            push_word(emit, text.substr(at, i - at), split_camel && camel);
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c >= 0 && letter_or_number(c)) {
            if (run_len == 0) {
                run_start = at;
            } else {
                emit(text.substr(run_prev, i - run_prev), false);  // the pair ending here
            }
            run_prev = at;
            ++run_len;
        } else if (run_len) {
            flush_run(at);
        }
    }
    if (run_len) flush_run(len);
}

}  // namespace

namespace {

// Texts from this size are counted before their tokens are made: a list
// grown by doubling holds up to twice its tokens' room, and three times
// while it moves, where a text of short words has more tokens than bytes / 6.
constexpr size_t kCountedTextBytes = 64 * 1024;

class NoTokens final : public TokenVisitor {
public:
    void token(std::string_view, bool) override {}
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text, bool split_camel) {
    std::vector<std::string> out;
    if (text.size() >= kCountedTextBytes) {
        NoTokens none;
        out.reserve(count_tokens(text, split_camel, 0, none));
    } else {
        out.reserve(text.size() / 6 + 1);
    }
    walk(text, split_camel, [&out](std::string_view raw, bool lower) {
        std::string& t = out.emplace_back(raw);
        if (lower) {
            for (char& c : t) c = fold(c);
        }
    });
    return out;
}

namespace {
std::atomic<uint64_t> g_sorted_entries{0};

// `n` bytes of `v` from `from` as a big-endian number, zero past its end.
uint64_t prefix_bytes(std::string_view v, size_t from, size_t n) {
    uint64_t key = 0;
    for (size_t i = 0; i < n; ++i) {
        key <<= 8;
        if (from + i < v.size()) key |= static_cast<unsigned char>(v[from + i]);
    }
    return key;
}

// Sorts `views` in byte order. Each is sorted by its first 12 bytes (zero
// past its end) kept beside its place, so that most comparisons read no
// text: the views point into strings spread over the heap, and a query of
// hundreds of thousands of distinct words waited on those reads through
// the whole sort. Two views whose 12 bytes differ compare as those bytes do
// (a shorter view, padded with zeros, is a prefix of the other up to its
// end, and so the smaller); the rest compare whole. Needs 32 bytes per view
// beside them.
void sort_views(std::vector<std::string_view>& views) {
    struct Keyed {
        uint64_t first;   // bytes 0-7
        uint32_t second;  // bytes 8-11
        uint32_t place;   // in `views`
    };
    std::vector<Keyed> keyed(views.size());
    for (size_t i = 0; i < views.size(); ++i) {
        keyed[i] = {prefix_bytes(views[i], 0, 8), static_cast<uint32_t>(prefix_bytes(views[i], 8, 4)),
                    static_cast<uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end(), [&views](const Keyed& a, const Keyed& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second != b.second) return a.second < b.second;
        return views[a.place] < views[b.place];
    });
    // Read in any order, written in order: the reads do not wait on one
    // another, as they would following the permutation's cycles in place.
    std::vector<std::string_view> sorted(views.size());
    for (size_t i = 0; i < keyed.size(); ++i) sorted[i] = views[keyed[i].place];
    views.swap(sorted);
}
}  // namespace

uint64_t sorted_entries() { return g_sorted_entries.load(std::memory_order_relaxed); }

std::vector<std::string_view> sorted_distinct(const std::vector<std::string>& tokens) {
    // Repeats are dropped through a table of first places before anything is
    // sorted: a pasted log repeats a few thousand words hundreds of thousands
    // of times, and sorting every place compared those words over and over.
    // The table (open addressing, at most half full) holds one place per
    // distinct token.
    std::vector<std::string_view> out;
    std::vector<uint32_t> slots(16, 0);  // place + 1 of a distinct token; 0: empty
    size_t mask = slots.size() - 1;
    const std::hash<std::string_view> hash;
    const auto insert = [&](std::string_view t, uint32_t mark) {
        for (size_t s = hash(t) & mask;; s = (s + 1) & mask) {
            if (slots[s] == 0) {
                slots[s] = mark;
                return true;
            }
            if (out[slots[s] - 1] == t) return false;
        }
    };
    for (const auto& t : tokens) {
        if (out.size() >= UINT32_MAX - 1) break;
        if (!insert(t, static_cast<uint32_t>(out.size() + 1))) continue;
        out.emplace_back(t);
        if (out.size() * 2 > slots.size()) {
            slots.assign(slots.size() * 2, 0);
            mask = slots.size() - 1;
            for (uint32_t i = 0; i < out.size(); ++i) insert(out[i], i + 1);
        }
    }
    if (out.size() >= UINT32_MAX - 1) {
        // More distinct tokens than the table counts: sort every place.
        std::vector<std::string_view> views(tokens.begin(), tokens.end());
        g_sorted_entries.fetch_add(views.size(), std::memory_order_relaxed);
        std::sort(views.begin(), views.end());
        views.erase(std::unique(views.begin(), views.end()), views.end());
        return views;
    }
    slots = {};
    g_sorted_entries.fetch_add(out.size(), std::memory_order_relaxed);
    sort_views(out);
    return out;
}

namespace {

// Numbers each distinct token as first met and counts its places.
class DistinctCounter : public TokenVisitor {
public:
    void token(std::string_view raw, bool lower) override {
        if (full_) return;
        const uint32_t k = numbers_.intern(token_text(raw, lower, scratch_));
        if (k == IdIndex::kNone) {
            full_ = true;
            return;
        }
        if (k == counts_.size()) counts_.push_back(0);
        ++counts_[k];
        ++places_;
    }

    bool full() const { return full_; }
    uint64_t places() const { return places_; }
    // The tokens and their counts, in byte order.
    std::vector<TokenCount> sorted() const {
        std::vector<uint32_t> order(counts_.size());
        for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
        g_sorted_entries.fetch_add(order.size(), std::memory_order_relaxed);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return numbers_.id(a) < numbers_.id(b); });
        std::vector<TokenCount> out;
        out.reserve(order.size());
        for (uint32_t k : order) out.push_back({std::string(numbers_.id(k)), counts_[k]});
        return out;
    }

private:
    IdIndex numbers_;
    std::vector<uint64_t> counts_;
    std::string scratch_;
    uint64_t places_ = 0;
    bool full_ = false;
};

}  // namespace

std::vector<TokenCount> count_distinct(std::string_view text, bool split_camel, uint64_t& places) {
    DistinctCounter counter;
    visit_tokens(text, split_camel, counter);
    if (!counter.full()) {
        places = counter.places();
        return counter.sorted();
    }
    // More distinct tokens than the table numbers: counted from the list.
    const std::vector<std::string> tokens = tokenize(text, split_camel);
    places = tokens.size();
    const std::vector<std::string_view> distinct = sorted_distinct(tokens);
    std::vector<TokenCount> out;
    out.reserve(distinct.size());
    for (std::string_view t : distinct) out.push_back({std::string(t), 0});
    for (const auto& t : tokens) {
        auto at = std::lower_bound(out.begin(), out.end(), t,
                                   [](const TokenCount& c, const std::string& v) { return c.token < v; });
        ++at->count;
    }
    return out;
}

void visit_tokens(std::string_view text, bool split_camel, TokenVisitor& visitor) {
    walk(text, split_camel, [&visitor](std::string_view raw, bool lower) { visitor.token(raw, lower); });
}

namespace {

bool all_ascii(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; ++p, --n) high |= static_cast<uint8_t>(*p);
    return (high & 0x8080808080808080ull) == 0;
}

#if defined(__SSE2__)
// Bits of the bytes of one 16-byte block (ASCII only) that lie in [lo, hi].
inline uint64_t in_range(__m128i bytes, char lo, char hi) {
    const __m128i ge = _mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(lo - 1)));
    const __m128i le = _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(hi + 1)));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(ge, le)));
}

// The words of an ASCII text, as walk() finds them: each maximal run of
// letters and digits, with whether a lowercase letter in it is followed by
// a capital. Letters, digits, lower and upper cases are found as bit masks
// of 64 bytes at a time; only the words' ends are visited one by one.
template <class Word>
inline __attribute__((always_inline)) void ascii_words(std::string_view text, Word&& word) {
    const char* base = text.data();
    const size_t n = text.size();
    alignas(16) char tail[64];
    bool in_word = false;
    size_t start = 0;
    bool camel = false;
    uint64_t carry_alnum = 0, carry_lower = 0;
    for (size_t at = 0; at < n; at += 64) {
        const char* block = base + at;
        if (n - at < 64) {
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, block, n - at);
            block = tail;
        }
        uint64_t alnum = 0, lower = 0, upper = 0;
        for (int part = 0; part < 4; ++part) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
            const uint64_t lo = in_range(bytes, 'a', 'z');
            const uint64_t up = in_range(bytes, 'A', 'Z');
            const uint64_t digit = in_range(bytes, '0', '9');
            lower |= lo << (16 * part);
            upper |= up << (16 * part);
            alnum |= (lo | up | digit) << (16 * part);
        }
        const uint64_t camel_at = upper & ((lower << 1) | carry_lower);
        const uint64_t starts = alnum & ~((alnum << 1) | carry_alnum);
        const uint64_t ends = ~alnum & ((alnum << 1) | carry_alnum);  // the byte after a word
        uint64_t events = starts | ends;
        uint64_t from = 0;  // camel bits of the current word from this bit on
        while (events) {
            const int bit = __builtin_ctzll(events);
            events &= events - 1;
            const uint64_t below = bit == 0 ? 0 : ~uint64_t{0} >> (64 - bit);
            if (ends >> bit & 1) {
                camel = camel || (camel_at & below & ~from) != 0;
                word(text.substr(start, at + static_cast<size_t>(bit) - start), camel);
                in_word = false;
            } else {
                in_word = true;
                start = at + static_cast<size_t>(bit);
                camel = false;
                from = below;
            }
        }
        if (in_word) {
            camel = camel || (camel_at & ~from) != 0;
        }
        carry_alnum = alnum >> 63;
        carry_lower = lower >> 63;
    }
    if (in_word) word(text.substr(start), camel);
}
#endif

}  // namespace

uint64_t count_tokens(std::string_view text, bool split_camel, uint64_t sizes, TokenVisitor& visitor) {
    uint64_t count = 0;
    auto emit = [&](std::string_view raw, bool lower) {
        ++count;
        if (sizes >> std::min<size_t>(raw.size(), 63) & 1) visitor.token(raw, lower);
    };
#if defined(__SSE2__)
    if (all_ascii(text)) {
        ascii_words(text, [&](std::string_view w, bool camel) { push_word(emit, w, split_camel && camel); });
        return count;
    }
#endif
    walk(text, split_camel, emit);
    return count;
}

std::string_view token_text(std::string_view raw, bool lower, std::string& scratch) {
    if (!lower) return raw;
    scratch.assign(raw);
    for (char& c : scratch) c = fold(c);
    return scratch;
}

}  // namespace qv::patterns::tokenizer
