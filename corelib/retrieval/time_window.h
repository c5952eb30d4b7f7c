// Relative-time windows: the span of time a query names with an English
// phrase such as "last week", "3 days ago", "in march" or "yesterday".
//
// Pure functions of the query text and the clock; no shared state beyond
// patterns compiled once. All calendar rules work on UTC dates; weeks begin
// on Monday.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corelib/retrieval/prepared_query.h"

namespace qv::retrieval {

// [start, end] in Unix seconds (UTC), both inclusive. A window whose start
// lies after its end holds no time.
struct TimeWindow {
    int64_t start = 0;
    int64_t end = 0;

    bool contains(int64_t t) const { return start <= t && t <= end; }
    friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// A unit word and its span in seconds (month 30 days, year 365 days).
struct TimeUnit {
    std::string_view name;  // "day", "week", "month", "year"
    int64_t span = 0;
};

// The window named by the first of the eleven phrase rules that matches the
// lower-cased query, at clock::now_secs(). Absent when no rule matches or the
// matching rule cannot form a window (no later rule is tried then).
std::optional<TimeWindow> parse_time_window(std::string_view query);
// The same for a prepared query (its lower-cased text).
std::optional<TimeWindow> parse_time_window(const PreparedQuery& query);
// The same at a given "now" (Unix seconds).
std::optional<TimeWindow> parse_time_window_at(std::string_view query, int64_t now);

// A decimal integer (signed 64-bit; out of range is no number), else the words
// "one".."twelve"; anything else is no number.
std::optional<int64_t> word_number(std::string_view text);
// "day(s)", "week(s)", "month(s)", "year(s)" exactly (case-sensitive).
std::optional<TimeUnit> time_unit(std::string_view text);
// "january".."december" -> 1..12.
std::optional<unsigned> month_number(std::string_view text);
// "monday".."sunday" -> 0..6.
std::optional<unsigned> weekday_number(std::string_view text);

}  // namespace qv::retrieval
