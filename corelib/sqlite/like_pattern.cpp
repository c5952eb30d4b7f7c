#include "corelib/sqlite/like_pattern.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "corelib/util/dont_care_search.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qv::sqlite {

namespace {

// "_" among a segment's keys: a surrogate, which SQLite's reading never
// yields (it reads one as U+FFFD), so no text character has this key.
constexpr uint32_t kAny = 0xD800;
constexpr size_t npos = static_cast<size_t>(-1);
// Segments with "_" up to this long are found by Shift-And (one word).
constexpr size_t kShiftAndMax = 64;
// The Shift-And segments that also get a direct table of masks (2 KiB each).
constexpr size_t kDirectTables = 64;

// The value bits a UTF-8 lead byte 0xC0..0xFF starts a character with, as
// SQLite's reader takes them (its sqlite3Utf8Trans1).
constexpr unsigned char kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// A byte's key: an ASCII letter in lower case, any other byte itself.
constexpr std::array<uint8_t, 256> kFold = [] {
    std::array<uint8_t, 256> fold{};
    for (int b = 0; b < 256; ++b) fold[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
    return fold;
}();

// The character at byte `at` (< s.size()) as SQLite reads it; `at` moves past it.
inline uint32_t read_char(std::string_view s, size_t& at) {
    uint32_t c = static_cast<unsigned char>(s[at++]);
    if (c < 0xC0) return c;
    c = kLeadBits[c - 0xC0];
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) {
        c = (c << 6) + (0x3F & static_cast<unsigned char>(s[at++]));
    }
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    return c;
}

// A character's key: two characters match as LIKE's operands iff their
// keys are equal (ASCII letters folded, nothing else).
inline uint32_t key_of(uint32_t c) { return c < 0x80 ? kFold[c] : c; }

// A text position's key: a byte of a text matched on its bytes, or a key
// already read.
inline uint32_t unit_key(unsigned char b) { return kFold[b]; }
inline uint32_t unit_key(uint32_t k) { return k; }

// How much of a text is read (up to its first NUL) and whether that is all
// ASCII, in one pass eight bytes at a time.
struct TextScan {
    size_t length;
    bool ascii;
};

TextScan scan_text(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    size_t i = 0;
    uint64_t high = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (((w - kOnes) & ~w & kHighs) != 0) break;  // a NUL among them
        high |= w;
    }
    for (; i < s.size() && s[i] != '\0'; ++i) high |= static_cast<unsigned char>(s[i]);
    return {i, (high & kHighs) == 0};
}

// The first i in [from, to) whose key is `key` (not kAny), or `to`.
size_t skip_to(const uint32_t* t, size_t from, size_t to, uint32_t key) {
    while (from < to && t[from] != key) ++from;
    return from;
}
// On bytes (`key` ASCII): a letter in either case, sixteen bytes at a time
// (eight without SSE2); any other byte by memchr.
size_t skip_to(const unsigned char* t, size_t from, size_t to, uint32_t key) {
    const bool letter = key >= 'a' && key <= 'z';
    if (!letter) {
        const void* at = from < to ? std::memchr(t + from, static_cast<int>(key), to - from) : nullptr;
        return at ? static_cast<size_t>(static_cast<const unsigned char*>(at) - t) : to;
    }
    // A letter's upper case with 0x20 set is its lower case, and no other
    // byte becomes it so.
#ifdef __SSE2__
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(key));
    const __m128i lower = _mm_set1_epi8(0x20);
    const auto hits_at = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, lower), wanted)));
    };
    if (to - from >= 16) {
        for (; from + 16 <= to; from += 16) {
            if (const unsigned hits = hits_at(from); hits != 0) return from + std::countr_zero(hits);
        }
        // The last bytes in one load that ends at `to`: those before `from`
        // in it were read above and hold no hit.
        if (from < to) {
            const unsigned hits = hits_at(to - 16) >> (from - (to - 16));
            return hits != 0 ? from + std::countr_zero(hits) : to;
        }
        return to;
    }
#else
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const uint64_t wanted = kOnes * key;
    for (; from + 8 <= to; from += 8) {
        uint64_t w;
        std::memcpy(&w, t + from, 8);
        const uint64_t x = (w | (kOnes * 0x20)) ^ wanted;
        // The lowest byte that is zero (higher ones may be false).
        const uint64_t zero = (x - kOnes) & ~x & kHighs;
        if (zero != 0) return from + static_cast<size_t>(std::countr_zero(zero)) / 8;
    }
#endif
    while (from < to && kFold[t[from]] != key) ++from;
    return from;
}

// A segment: its keys are keys[begin, begin + size) of its pattern.
struct Segment {
    size_t begin = 0;
    size_t size = 0;
    bool any = false;   // holds a "_"
    bool ascii = true;  // every key ASCII, "_" aside
    // How a middle segment is found: without "_", a literal search with the
    // borders at borders[begin, begin + size) (filled the first time a
    // direct comparison at its first candidate fails); with one, Shift-And with the
    // mask table at masks[table, table + 2^table_bits) up to 64 keys, and a
    // search by correlation beyond.
    size_t table = 0;
    unsigned table_bits = 0;
    uint64_t any_mask = 0;  // the mask of a key the table does not hold
    // For the first few such segments, a mask for every byte value as well
    // (a letter's in both cases) at direct_masks[direct_table, + 256): one
    // load a text byte or ASCII key, where the table takes a hash and a
    // probe.
    size_t direct_table = npos;
    std::unique_ptr<DontCareSearch> dont_care;
    bool borders_filled = false;
};

// An entry of a Shift-And mask table: bit j of a key's mask is set when
// the segment's position j holds that key or "_". A table is open
// addressing over at least twice as many entries as the segment has keys,
// so its memory follows the segment's length (a pattern may hold a million
// short segments); kAny marks an empty entry.
struct MaskEntry {
    uint32_t key = kAny;
    uint64_t mask = 0;
};

inline size_t slot_of(uint32_t key, unsigned bits) { return (key * 0x9E3779B1u) >> (32 - bits); }

// Knuth–Morris–Pratt: borders[j] is the length of the longest proper
// prefix of keys[0..j] that is also its suffix.
template <typename Key>
void fill_borders(const Key* keys, size_t m, uint32_t* borders) {
    borders[0] = 0;
    uint32_t q = 0;
    for (size_t j = 1; j < m; ++j) {
        while (q > 0 && keys[q] != keys[j]) q = borders[q - 1];
        if (keys[q] == keys[j]) ++q;
        borders[j] = q;
    }
}

// Appends the mask table of a segment of at most 64 keys to `masks`.
void add_mask_table(Segment& s, const uint32_t* keys, std::vector<MaskEntry>& masks) {
    for (size_t j = 0; j < s.size; ++j) {
        if (keys[j] == kAny) s.any_mask |= uint64_t{1} << j;
    }
    s.table_bits = static_cast<unsigned>(std::bit_width(2 * s.size));
    s.table = masks.size();
    masks.resize(masks.size() + (size_t{1} << s.table_bits));
    MaskEntry* table = masks.data() + s.table;
    const size_t wrap = (size_t{1} << s.table_bits) - 1;
    for (size_t j = 0; j < s.size; ++j) {
        const uint32_t k = keys[j];
        if (k == kAny) continue;
        size_t i = slot_of(k, s.table_bits);
        while (table[i].key != kAny && table[i].key != k) i = (i + 1) & wrap;
        table[i].key = k;
        table[i].mask |= (uint64_t{1} << j) | s.any_mask;
    }
}

uint64_t mask_of(const Segment& s, const MaskEntry* table, uint32_t key) {
    const size_t wrap = (size_t{1} << s.table_bits) - 1;
    for (size_t i = slot_of(key, s.table_bits);; i = (i + 1) & wrap) {
        if (table[i].key == key) return table[i].mask;
        if (table[i].key == kAny) return s.any_mask;
    }
}

// The mask of a text position: through the direct table, when the segment
// has one, for a byte (folded in the table) or an ASCII key.
template <typename Unit>
inline uint64_t mask_at(const Segment& s, const MaskEntry* table, const uint64_t* direct, Unit u) {
    if constexpr (std::is_same_v<Unit, unsigned char>) {
        return direct != nullptr ? direct[u] : mask_of(s, table, kFold[u]);
    } else {
        return direct != nullptr && u < 128 ? direct[u] : mask_of(s, table, u);
    }
}

template <typename Key, typename Unit>
bool equal_at(const Key* keys, size_t m, const Unit* t, size_t at, uint64_t& steps) {
    for (size_t j = 0; j < m; ++j) {
        const uint32_t k = keys[j];
        if (k != kAny && k != unit_key(t[at + j])) {
            steps += j + 1;
            return false;
        }
    }
    steps += m;
    return true;
}

// The leftmost place in t[from, to) of a segment without "_", or npos: each
// text position is read once, and each fall back along the borders is paid
// for by an earlier advance, so at most 2·(to − from) steps.
template <typename Key, typename Unit>
size_t find_literal(const Key* keys, const uint32_t* borders, size_t m, const Unit* t, size_t from, size_t to,
                    uint64_t& steps) {
    if (to - from < m) return npos;
    size_t q = 0;  // keys matched so far
    for (size_t i = from; i < to; ++i) {
        if (q == 0) {
            // Nothing is open: only the first key opens a place.
            const size_t start = i;
            i = skip_to(t, i, to, keys[0]);
            steps += i - start + 1;
            if (i == to) return npos;
            q = 1;
        } else {
            const uint32_t k = unit_key(t[i]);
            ++steps;
            while (q > 0 && keys[q] != k) {
                q = borders[q - 1];
                ++steps;
            }
            if (keys[q] == k) ++q;
        }
        if (q == m) return i + 1 - m;
    }
    return npos;
}

// The leftmost place in t[from, to) of a segment of at most 64 keys with a
// "_", or npos: Shift-And, a step per text position.
template <typename Unit>
size_t find_short(const Segment& s, const uint32_t* keys, const MaskEntry* table, const uint64_t* direct, const Unit* t,
                  size_t from, size_t to, uint64_t& steps) {
    const size_t m = s.size;
    if (to - from < m) return npos;
    const uint64_t last = uint64_t{1} << (m - 1);
    uint64_t state = 0;  // bit j: the last j + 1 positions match the segment's first j + 1
    for (size_t i = from; i < to; ++i) {
        if (state == 0 && keys[0] != kAny) {
            const size_t start = i;
            i = skip_to(t, i, to, keys[0]);
            steps += i - start;
            if (i == to) return npos;
        }
        state = ((state << 1) | 1) & mask_at(s, table, direct, t[i]);
        ++steps;
        if (state & last) return i + 1 - m;
    }
    return npos;
}

}  // namespace

struct LikePattern::Compiled {
    std::vector<uint32_t> keys;  // every segment's, kAny for "_"
    // A pattern of ASCII bytes without "_" keeps its keys here instead, a
    // byte each: a query of a megabyte is read once per statement, and four
    // bytes a character (and their page faults) cost more than matching it.
    std::vector<uint8_t> narrow_keys;
    bool narrow = false;
    std::vector<uint32_t> borders;  // beside them, when a middle segment is literal
    std::vector<MaskEntry> masks;   // the Shift-And segments' tables
    std::vector<uint64_t> direct_masks;
    std::vector<Segment> segments;  // between the "%"s, in order
    size_t fixed = 0;
    // Every key ASCII and no "_": matched on any text's bytes.
    bool on_bytes = true;
    // Some key is not ASCII: no text that is all ASCII matches. Any other
    // pattern is matched on the bytes of a text that is all ASCII.
    bool wants_non_ascii = false;
    // The pattern ends in "%" (and is more than one segment).
    bool open_end = false;
    // The last text's keys, when not matched on its bytes.
    std::vector<uint32_t> text_keys;
    DontCareScratch scratch;

    template <typename Key, typename Unit>
    size_t find(const Key* keys, Segment& s, const Unit* t, size_t n, size_t from, size_t to, uint64_t& steps);
    // Whether t[0, n) matches; `end`, when given, is then where the last
    // middle segment's place ends (the first segment's end without one).
    template <typename Unit>
    bool match(const Unit* t, size_t n, uint64_t& steps, size_t* end = nullptr) {
        return narrow ? match(narrow_keys.data(), t, n, steps, end) : match(keys.data(), t, n, steps, end);
    }
    template <typename Key, typename Unit>
    bool match(const Key* keys, const Unit* t, size_t n, uint64_t& steps, size_t* end);
};

template <typename Key, typename Unit>
size_t LikePattern::Compiled::find(const Key* keys, Segment& s, const Unit* t, size_t n, size_t from, size_t to,
                                   uint64_t& steps) {
    const Key* k = keys + s.begin;
    if (!s.any) {
        if (!s.borders_filled) {
            // A query cut from the text (the common long one) stands at its
            // first candidate: one comparison finds it, and the borders (four
            // bytes a character, and their page faults) are only made for a
            // segment that fails there. The comparison costs at most the
            // segment's length, once per segment: the bound stays linear.
            const size_t at = skip_to(t, from, to, k[0]);
            steps += at - from + 1;
            if (to - at < s.size) return npos;
            if (equal_at(k, s.size, t, at, steps)) return at;
            if (borders.empty()) borders.resize(fixed);
            fill_borders(k, s.size, borders.data() + s.begin);
            s.borders_filled = true;
            from = at;  // no place before the first candidate
        }
        return find_literal(k, borders.data() + s.begin, s.size, t, from, to, steps);
    }
    if constexpr (std::is_same_v<Key, uint8_t>) {
        return npos;  // never: a narrow pattern has no "_"
    } else if (!s.dont_care) {
        const uint64_t* direct = s.direct_table == npos ? nullptr : direct_masks.data() + s.direct_table;
        return find_short(s, k, masks.data() + s.table, direct, t, from, to, steps);
    } else if constexpr (std::is_same_v<Unit, uint32_t>) {
        return s.dont_care->find(std::span<const uint32_t>(t, n), from, to, scratch, steps);
    } else {
        return s.dont_care->find(LowerCasedBytes{t, n}, from, to, scratch, steps);
    }
}

template <typename Key, typename Unit>
bool LikePattern::Compiled::match(const Key* keys, const Unit* t, size_t n, uint64_t& steps, size_t* end) {
    const Segment& first = segments.front();
    if (segments.size() == 1) return n == first.size && equal_at(keys, first.size, t, 0, steps);
    const Segment& last = segments.back();
    if (n < first.size + last.size) return false;
    const size_t limit = n - last.size;
    if (!equal_at(keys + first.begin, first.size, t, 0, steps) ||
        !equal_at(keys + last.begin, last.size, t, limit, steps)) {
        return false;
    }
    size_t pos = first.size;
    for (size_t i = 1; i + 1 < segments.size(); ++i) {
        const size_t at = find(keys, segments[i], t, n, pos, limit, steps);
        if (at == npos) return false;
        pos = at + segments[i].size;
    }
    if (end) *end = pos;
    return true;
}

LikePattern::LikePattern(std::string_view pattern) : c_(std::make_unique<Compiled>()) {
    if (const void* nul = std::memchr(pattern.data(), '\0', pattern.size())) {
        pattern = pattern.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - pattern.data()));
    }
    auto& keys = c_->keys;
    auto& segments = c_->segments;
    segments.emplace_back();
    unsigned char wide = 0;  // 0x80 set by a byte that is not ASCII or by a "_"
    for (const char ch : pattern) {
        const auto b = static_cast<unsigned char>(ch);
        wide |= b | (b == '_' ? 0x80 : 0);
    }
    c_->narrow = (wide & 0x80) == 0;
    if (c_->narrow) {
        auto& narrow = c_->narrow_keys;
        narrow.resize(pattern.size());
        size_t n = 0;
        for (const char ch : pattern) {
            const auto b = static_cast<unsigned char>(ch);
            if (b == '%') {
                if (segments.size() == 1 || segments.back().size > 0) segments.emplace_back();
                segments.back().begin = n;
                continue;
            }
            narrow[n++] = kFold[b];
            ++segments.back().size;
        }
        narrow.resize(n);
        c_->fixed = n;
    } else {
        keys.reserve(pattern.size());
        for (size_t at = 0; at < pattern.size();) {
            // A run of ASCII bytes other than the wildcards (most of a pasted
            // log) is taken in one tight pass: a query of a megabyte is read
            // once per statement, and a character at a time this cost more
            // than matching it.
            size_t run_end = at;
            while (run_end < pattern.size()) {
                const auto b = static_cast<unsigned char>(pattern[run_end]);
                if (b >= 0x80 || b == '%' || b == '_') break;
                ++run_end;
            }
            if (run_end > at) {
                const size_t old = keys.size();
                keys.resize(old + (run_end - at));
                for (size_t i = at; i < run_end; ++i) {
                    keys[old + (i - at)] = kFold[static_cast<unsigned char>(pattern[i])];
                }
                segments.back().size += run_end - at;
                at = run_end;
                continue;
            }
            const uint32_t c = read_char(pattern, at);
            if (c == '%') {
                // An empty middle segment (from "%%") asks nothing: the next one
                // takes its place.
                if (segments.size() == 1 || segments.back().size > 0) segments.emplace_back();
                segments.back().begin = keys.size();
                continue;
            }
            Segment& s = segments.back();
            keys.push_back(c == '_' ? kAny : key_of(c));
            ++s.size;
            s.any = s.any || c == '_';
            s.ascii = s.ascii && c < 0x80;
        }
        c_->fixed = keys.size();
    }
    // The middle segments with "_", made ready for their searches (a
    // literal one's borders wait for a first comparison that fails).
    for (size_t i = 1; i + 1 < segments.size(); ++i) {
        Segment& s = segments[i];
        if (!s.any) continue;
        const uint32_t* k = keys.data() + s.begin;
        if (s.size <= kShiftAndMax) {
            add_mask_table(s, k, c_->masks);
            if (c_->direct_masks.size() < kDirectTables * 256) {
                s.direct_table = c_->direct_masks.size();
                for (uint32_t b = 0; b < 256; ++b) {
                    c_->direct_masks.push_back(b < 128 ? mask_of(s, c_->masks.data() + s.table, kFold[b]) : s.any_mask);
                }
            }
        } else {
            s.dont_care = std::make_unique<DontCareSearch>(std::span<const uint32_t>(k, s.size), kAny);
        }
    }
    c_->open_end = segments.size() > 1 && segments.back().size == 0;
    for (const Segment& s : segments) {
        c_->on_bytes = c_->on_bytes && s.ascii && !s.any;
        c_->wants_non_ascii = c_->wants_non_ascii || !s.ascii;
    }
}

LikePattern::~LikePattern() = default;

size_t LikePattern::fixed() const { return c_->fixed; }

bool LikePattern::matches(std::string_view text, LikeCount& count) {
    if (text.size() < c_->fixed) return false;
    uint64_t steps = 0;
    bool matched = false;
    if (c_->on_bytes && c_->open_end) {
        // The common search for a substring, without a first pass for a NUL:
        // no segment holds one, so a NUL that ends the text first only
        // matters when it comes before the end of the greedy match, which
        // the truncated text would then not hold either.
        ++count.texts;
        size_t end = 0;
        matched = c_->match(reinterpret_cast<const unsigned char*>(text.data()), text.size(), steps, &end) &&
                  std::memchr(text.data(), '\0', end) == nullptr;
        count.steps += steps;
        return matched;
    }
    const TextScan scan = scan_text(text);
    text = text.substr(0, scan.length);
    if (text.size() < c_->fixed) return false;
    ++count.texts;
    if (c_->on_bytes || scan.ascii) {
        matched =
            !c_->wants_non_ascii && c_->match(reinterpret_cast<const unsigned char*>(text.data()), text.size(), steps);
    } else {
        auto& keys = c_->text_keys;
        keys.resize(text.size());
        size_t n = 0;
        for (size_t at = 0; at < text.size();) {
            const auto b = static_cast<unsigned char>(text[at]);
            if (b < 0x80) {
                keys[n++] = kFold[b];
                ++at;
            } else {
                keys[n++] = key_of(read_char(text, at));
            }
        }
        steps += n;
        matched = n >= c_->fixed && c_->match(keys.data(), n, steps);
    }
    count.steps += steps;
    return matched;
}

}  // namespace qv::sqlite
