#include "corelib/sqlite/like_any_length.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "corelib/sqlite/like_pattern.h"

namespace qv::sqlite {

namespace {

// The work counts, in stripes of a cache line each, a thread adding to its
// own: a scan of a hundred thousand rows on several threads at once then
// moves no line between cores. Plain atomics, never destroyed (a detached
// thread may count after static destruction).
struct alignas(64) Stripe {
    std::atomic<uint64_t> texts{0};
    std::atomic<uint64_t> steps{0};
};
constexpr size_t kStripes = 64;
Stripe g_stripes[kStripes];
std::atomic<size_t> g_next_stripe{0};

void add_work(const LikeCount& count) {
    thread_local Stripe& mine = g_stripes[g_next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes];
    if (count.texts > 0) mine.texts.fetch_add(count.texts, std::memory_order_relaxed);
    if (count.steps > 0) mine.steps.fetch_add(count.steps, std::memory_order_relaxed);
}

// A bound on the bytes a matching text has, from one pass over the
// pattern's bytes (up to its first NUL) without reading its characters:
// each ASCII byte other than "%" is a character of its own that a match
// spends at least one text byte on ("_" included).
size_t least_bytes(std::string_view pattern) {
    if (const void* nul = std::memchr(pattern.data(), '\0', pattern.size())) {
        pattern = pattern.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - pattern.data()));
    }
    size_t n = 0;
    for (const char c : pattern) n += static_cast<unsigned char>(c) < 0x80 && c != '%';
    return n;
}

// What a statement keeps of its bound pattern from row to row: the bound
// above, and the pattern read for matching once a row is long enough for
// it (a long query against a store of shorter texts is never read).
struct Kept {
    size_t least_bytes = 0;
    std::unique_ptr<LikePattern> pattern;
};

void like_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // NULL, as LIKE gives for a NULL operand.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    if (pattern == nullptr || text == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    try {
        // A statement binds its pattern once and asks about every row: the
        // pattern is read once and kept with the bound value, so a row costs
        // in proportion to its own text (a pasted log of megabytes).
        const std::string_view pattern_bytes(reinterpret_cast<const char*>(pattern),
                                             static_cast<size_t>(sqlite3_value_bytes(argv[0])));
        auto* kept = static_cast<Kept*>(sqlite3_get_auxdata(ctx, 0));
        std::unique_ptr<Kept> fresh;
        if (kept == nullptr) {
            fresh = std::make_unique<Kept>();
            fresh->least_bytes = least_bytes(pattern_bytes);
            kept = fresh.get();
        }
        bool matched = false;
        const auto text_bytes = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
        if (text_bytes >= kept->least_bytes) {
            if (!kept->pattern) kept->pattern = std::make_unique<LikePattern>(pattern_bytes);
            if (text_bytes >= kept->pattern->fixed()) {
                LikeCount count;
                matched =
                    kept->pattern->matches(std::string_view(reinterpret_cast<const char*>(text), text_bytes), count);
                add_work(count);
            }
        }
        // SQLite may drop it at once (and frees it then), so it is handed
        // over last.
        if (fresh) {
            sqlite3_set_auxdata(ctx, 0, fresh.release(), [](void* p) { delete static_cast<Kept*>(p); });
        }
        sqlite3_result_int(ctx, matched ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

}  // namespace

bool like_matches(std::string_view pattern, std::string_view text) {
    LikePattern compiled(pattern);
    LikeCount count;
    const bool matched = compiled.matches(text, count);
    add_work(count);
    return matched;
}

LikeWork like_work() {
    LikeWork work;
    for (const Stripe& s : g_stripes) {
        work.texts += s.texts.load(std::memory_order_relaxed);
        work.steps += s.steps.load(std::memory_order_relaxed);
    }
    return work;
}

Status register_like_any_length(sqlite3* db) {
    const std::string name(kLikeAnyLength);
    const int rc = sqlite3_create_function(db, name.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                           nullptr, like_function, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db));
    return Status::Ok();
}

}  // namespace qv::sqlite
