#include "corelib/sqlite/like_any_length.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace qv::sqlite {

namespace {

// The value bits a UTF-8 lead byte 0xC0..0xFF starts a character with, as
// SQLite's reader takes them (its sqlite3Utf8Trans1).
constexpr unsigned char kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

constexpr uint32_t kMatchAll = '%';
constexpr uint32_t kMatchOne = '_';

// A text read character by character as SQLite's LIKE reads it: a byte
// below 0xC0 stands alone (a stray continuation byte included); a lead byte
// takes every continuation byte after it; an overlong form, a surrogate or
// U+FFFE/U+FFFF reads as U+FFFD.
class Chars {
public:
    explicit Chars(std::string_view s) : s_(s.substr(0, s.find('\0'))) {}

    size_t size() const { return s_.size(); }
    // The character at byte `at` (< size()); `at` moves past it.
    uint32_t read(size_t& at) const {
        uint32_t c = static_cast<unsigned char>(s_[at++]);
        if (c < 0xC0) return c;
        c = kLeadBits[c - 0xC0];
        while (at < s_.size() && (static_cast<unsigned char>(s_[at]) & 0xC0) == 0x80) {
            c = (c << 6) + (0x3F & static_cast<unsigned char>(s_[at++]));
        }
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
        return c;
    }

private:
    std::string_view s_;
};

uint32_t ascii_lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// A pattern character other than a wildcard against a text character.
bool same_char(uint32_t p, uint32_t t) { return p == t || (p < 0x80 && t < 0x80 && ascii_lower(p) == ascii_lower(t)); }

// What a pattern asks of every text, worked out once for a statement's rows.
struct PatternFacts {
    size_t bytes = 0;  // up to its first NUL
    // Its characters other than "%": a text of fewer characters, so of
    // fewer bytes, cannot match.
    size_t fixed = 0;
};

PatternFacts facts_of(std::string_view pattern_bytes) {
    const Chars pattern(pattern_bytes);
    PatternFacts facts{pattern.size(), 0};
    for (size_t p = 0; p < pattern.size();) {
        if (pattern.read(p) != kMatchAll) ++facts.fixed;
    }
    return facts;
}

std::atomic<uint64_t> g_texts{0};
std::atomic<uint64_t> g_steps{0};

// The greedy walk, going back only to the last "%": what an earlier "%"
// would take instead, the last one can take as well. `need`: the pattern's
// characters other than "%" from `p` on; a text with fewer bytes left
// cannot hold them, which ends a walk that could only fail at once.
bool match(const Chars& pattern, const Chars& text, size_t need) {
    uint64_t steps = 0;
    size_t p = 0, t = 0;
    bool star = false;
    size_t star_p = 0, star_t = 0, star_need = 0;  // after the last "%", where its run ends, and the need there
    bool matched = text.size() >= need;
    if (matched) g_texts.fetch_add(1, std::memory_order_relaxed);
    while (matched && t < text.size()) {
        ++steps;
        if (p < pattern.size()) {
            size_t next_p = p;
            const uint32_t pc = pattern.read(next_p);
            if (pc == kMatchAll) {
                star = true;
                star_p = p = next_p;
                star_t = t;
                star_need = need;
                continue;
            }
            size_t next_t = t;
            const uint32_t tc = text.read(next_t);
            if (pc == kMatchOne || same_char(pc, tc)) {
                p = next_p;
                t = next_t;
                --need;
                continue;
            }
        }
        if (!star) {
            matched = false;
            break;
        }
        text.read(star_t);  // the "%" takes one character more
        p = star_p;
        t = star_t;
        need = star_need;
        matched = text.size() - t >= need;
    }
    g_steps.fetch_add(steps, std::memory_order_relaxed);
    if (!matched) return false;
    while (p < pattern.size()) {
        if (pattern.read(p) != kMatchAll) return false;
    }
    return true;
}

void like_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // NULL, as LIKE gives for a NULL operand.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    if (pattern == nullptr || text == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(pattern);
    const auto* t = reinterpret_cast<const char*>(text);
    const int pattern_bytes = sqlite3_value_bytes(argv[0]);
    const int limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (pattern_bytes <= limit) {
        sqlite3_result_int(ctx, sqlite3_strlike(p, t, 0) == 0 ? 1 : 0);
        return;
    }
    // A statement binds its pattern once and asks about every row: what the
    // pattern needs stays with the bound value, so a row costs in proportion
    // to its own text, not to the pattern (a pasted log of megabytes).
    PatternFacts facts;
    if (const auto* kept = static_cast<const PatternFacts*>(sqlite3_get_auxdata(ctx, 0))) {
        facts = *kept;
    } else {
        facts = facts_of(std::string_view(p, static_cast<size_t>(pattern_bytes)));
        // SQLite may drop it at once (and frees it then): this row uses the copy.
        sqlite3_set_auxdata(ctx, 0, new PatternFacts(facts), [](void* f) { delete static_cast<PatternFacts*>(f); });
    }
    const size_t text_bytes = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
    if (text_bytes < facts.fixed) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const Chars chars(std::string_view(t, text_bytes));
    sqlite3_result_int(ctx, match(Chars(std::string_view(p, facts.bytes)), chars, facts.fixed) ? 1 : 0);
}

}  // namespace

bool like_matches(std::string_view pattern_bytes, std::string_view text_bytes) {
    const Chars pattern(pattern_bytes);
    return match(pattern, Chars(text_bytes), facts_of(pattern_bytes).fixed);
}

LikeWork like_work() { return {g_texts.load(std::memory_order_relaxed), g_steps.load(std::memory_order_relaxed)}; }

Status register_like_any_length(sqlite3* db) {
    const std::string name(kLikeAnyLength);
    const int rc = sqlite3_create_function(db, name.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                           nullptr, like_function, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db));
    return Status::Ok();
}

}  // namespace qv::sqlite
