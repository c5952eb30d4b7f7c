/*
 * Checks how phrases such as "last week" or "2 days ago" become a window of seconds, with the
 * current time passed in so that results are fixed. The table drives parse_time_window_at, and a
 * second test covers the word lookups and the variant that reads the global clock. Windows include
 * both ends, which is why calendar periods end one second before the next one starts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corelib/retrieval/time_window.h"
#include "corelib/util/clock.h"

namespace qv::retrieval {
namespace {

constexpr int64_t D = 86400;
constexpr int64_t W = 604800;
// A month as a rolling span is a flat 30 days, so "last 12 months" reaches back 360 days. Calendar
// phrases such as "last month" use real month lengths instead.
constexpr int64_t M = 2592000;

int64_t at(int64_t y, unsigned m, unsigned d, int64_t secs_of_day = 0) {
    return clock::days_from_civil(y, m, d) * D + secs_of_day;
}

struct Case {
    const char* query;
    int64_t now;
    // An empty value means the query must give no window.
    std::optional<TimeWindow> want;
};

// 2026-03-31 is a Tuesday; 12:00 UTC.
const int64_t kTue = at(2026, 3, 31, 12 * 3600);
// 2026-03-27 is a Friday, 2026-03-28 a Saturday, 2026-02-10 a Tuesday.
const int64_t kFri = at(2026, 3, 27, 8 * 3600);
const int64_t kSat = at(2026, 3, 28, 23 * 3600);
const int64_t kFeb = at(2026, 2, 10, 10 * 3600);
// January makes "last month" cross into December of the year before.
const int64_t kJan = at(2026, 1, 15, 9 * 3600);

std::optional<TimeWindow> win(int64_t s, int64_t e) { return TimeWindow{s, e}; }

TEST(RetrievalTimeWindow, RulesAtAFixedClock) {
    // "N units ago" is one unit long and ends N units back, so "2 days ago" runs from 3 to 2 days
    // before now, while "few" counts as 3. Weeks start on Monday. "last friday" and "this friday"
    // asked on a Friday both mean the one seven days earlier, never today. A named month stays in
    // the current year even if it lies ahead.
    const Case cases[] = {
        // Rolling spans.
        {"what did we decide in the last 3 days", kTue, win(kTue - 3 * D, kTue)},
        {"over the past two weeks", kTue, win(kTue - 2 * W, kTue)},
        {"last 12 months", kTue, win(kTue - 12 * M, kTue)},
        {"past few months", kTue, win(kTue - 3 * M, kTue)},
        {"past week", kTue, win(kTue - W, kTue)},
        // Units back.
        {"2 days ago", kTue, win(kTue - 3 * D, kTue - 2 * D)},
        {"a week ago", kTue, win(kTue - 2 * W, kTue - W)},
        {"0 days ago", kTue, win(kTue - D, kTue)},
        // Calendar periods.
        {"last week", kTue, win(at(2026, 3, 23), at(2026, 3, 30) - 1)},
        {"LAST WEEK", kTue, win(at(2026, 3, 23), at(2026, 3, 30) - 1)},
        {"last month", kTue, win(at(2026, 2, 1), at(2026, 3, 1) - 1)},
        {"last month", kJan, win(at(2025, 12, 1), at(2026, 1, 1) - 1)},
        {"last year", kTue, win(at(2025, 1, 1), at(2026, 1, 1) - 1)},
        {"this week", kTue, win(at(2026, 3, 30), kTue)},
        {"this month", kTue, win(at(2026, 3, 1), kTue)},
        {"since the beginning of the year", kTue, win(at(2026, 1, 1), kTue)},
        {"since march", kFeb, win(at(2026, 3, 1), kFeb)},  // holds no time
        {"in december", kTue, win(at(2026, 12, 1), at(2027, 1, 1) - 1)},
        {"in april", kTue, win(at(2026, 4, 1), at(2026, 5, 1) - 1)},
        {"in march", kFeb, win(at(2026, 3, 1), at(2026, 4, 1) - 1)},
        // Days.
        {"yesterdays", kTue, win(at(2026, 3, 30), at(2026, 3, 31) - 1)},
        {"last friday", kFri, win(at(2026, 3, 20), at(2026, 3, 21) - 1)},
        {"last friday", kSat, win(at(2026, 3, 27), at(2026, 3, 28) - 1)},
        {"this friday", kFri, win(at(2026, 3, 20), at(2026, 3, 21) - 1)},
        {"on friday", kTue, win(at(2026, 3, 27), at(2026, 3, 28) - 1)},
        // Rule order, not text order, decides.
        {"3 days ago, or was it last week", kTue, win(kTue - 4 * D, kTue - 3 * D)},
        // A rule that matches but cannot form a window ends the parse.
        {"past 99999999999999999999 days, yesterday", kTue, std::nullopt},
        {"what happened last day", kTue, std::nullopt},
        {"past 100000000000000 years", kTue, std::nullopt},  // overflow
        // No rule.
        {"an hour ago", kTue, std::nullopt},
        {"last quarter", kTue, std::nullopt},
        {"deploy failed", kTue, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = parse_time_window_at(c.query, c.now);
        // Stops the test on a mismatch, so that reading c.want below is valid whenever got holds a
        // window.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->start, c.want->start);
            EXPECT_EQ(got->end, c.want->end);
        }
    }
}

TEST(RetrievalTimeWindow, WordsAndClock) {
    EXPECT_EQ(word_number("twelve"), 12);
    EXPECT_EQ(word_number("42"), 42);
    // The lookups accept lowercase only, although the parser takes "LAST WEEK"; a caller has to
    // lower the text first.
    EXPECT_EQ(word_number("Twelve"), std::nullopt);
    // Twenty nines exceed the 64-bit range, and the result is empty rather than a wrapped or
    // clamped number.
    EXPECT_EQ(word_number("99999999999999999999"), std::nullopt);
    EXPECT_EQ(time_unit("weeks")->span, 604800);
    EXPECT_FALSE(time_unit("Week"));
    EXPECT_EQ(month_number("december"), 12u);
    // Weekdays count from Monday as 0, while months count from 1.
    EXPECT_EQ(weekday_number("sunday"), 6u);

    clock::set_now_for_tests(kTue);
    auto w = parse_time_window("yesterday");
    // The clock is shared by the whole process, so it is reset before the first ASSERT, which
    // could leave the test early.
    clock::reset_now();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (TimeWindow{at(2026, 3, 30), at(2026, 3, 31) - 1}));
    // Second 86399 is the last of the day and still inside; the following midnight is outside.
    EXPECT_TRUE(w->contains(at(2026, 3, 30, 86399)));
    EXPECT_FALSE(w->contains(at(2026, 3, 31)));
}

}  // namespace
}  // namespace qv::retrieval
