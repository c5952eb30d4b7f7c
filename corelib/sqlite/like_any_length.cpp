#include "corelib/sqlite/like_any_length.h"

#include <atomic>
#include <cstdint>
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
        auto* kept = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 0));
        std::unique_ptr<LikePattern> fresh;
        if (kept == nullptr) {
            fresh = std::make_unique<LikePattern>(std::string_view(reinterpret_cast<const char*>(pattern),
                                                                   static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
            kept = fresh.get();
        }
        bool matched = false;
        const auto text_bytes = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
        if (text_bytes >= kept->fixed()) {
            LikeCount count;
            matched = kept->matches(std::string_view(reinterpret_cast<const char*>(text), text_bytes), count);
            add_work(count);
        }
        // SQLite may drop it at once (and frees it then), so it is handed
        // over last.
        if (fresh) {
            sqlite3_set_auxdata(ctx, 0, fresh.release(), [](void* p) { delete static_cast<LikePattern*>(p); });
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
