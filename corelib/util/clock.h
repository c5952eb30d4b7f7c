// The one source of "now", so time-window and decay tests can fix it, and
// the date helpers every module shares. All times are UTC epoch seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::clock {

// Current time in whole seconds since the Unix epoch (or the fixed test time).
int64_t now_secs();
// Current time in milliseconds since the epoch (or the fixed test time * 1000).
int64_t now_millis();
// Monotonic seconds for measuring durations (never fixed by tests).
double monotonic_secs();

// Test seam: fixes now_secs() to `secs` until reset_now() (process-wide).
void set_now_for_tests(int64_t secs);
void reset_now();

// strftime-like formatting in UTC: "%Y-%m-%d", "%Y-%m-%d %H:%M:%S UTC", ...
std::string format_utc(int64_t secs, const char* fmt);
// "%Y-%m-%d".
std::string date_utc(int64_t secs);
// RFC 3339 with microseconds and "Z", as the logger writes it.
std::string rfc3339_micros_now();

// Parses "%Y-%m-%d" strictly (no surrounding blanks); midnight UTC.
std::optional<int64_t> parse_date(std::string_view s);

// Parses a whole RFC 3339 date-time into epoch seconds: "YYYY-MM-DD", then
// "T", "t" or one space, "HH:MM:SS", optional ".digits" (dropped), then "Z",
// "z" or "+HH:MM"/"-HH:MM". A leap second (:60) reads as :59. Nothing for any
// other text, an invalid date or an out-of-range field.
std::optional<int64_t> parse_rfc3339(std::string_view s);

// Days from civil date and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace qv::clock
