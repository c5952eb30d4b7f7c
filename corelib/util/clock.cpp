/*
 * Converts between epoch seconds and UTC calendar text, and reads the clocks. Formatting goes
 * through tm_from_secs, which splits off the day and hands it to civil_from_days; both parsers
 * read their fields with read_num, check the ranges and go back through days_from_civil. The
 * wall-clock readers share a process-wide override made of a flag and a value, while
 * monotonic_secs ignores it.
 */
#include "corelib/util/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace qv::clock {

namespace {

// Set after the seconds and read before them: a reader whose acquire load sees true also sees the
// seconds stored before it, so those need no ordering of their own.
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_secs{0};

std::tm tm_from_secs(int64_t secs) {
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    // Division truncates toward zero, so times before 1970 are moved to the day below: -1 becomes
    // day -1 with 86399 seconds, 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::tm t{};
    // tm_year is an int counted from 1900. These bounds keep both the narrowing here and the
    // callers' tm_year + 1900 within int.
    constexpr int64_t kMaxYear = std::numeric_limits<int>::max() - 1900;
    constexpr int64_t kMinYear = std::numeric_limits<int>::min() + 1900;
    t.tm_year = static_cast<int>((y > kMaxYear ? kMaxYear : y < kMinYear ? kMinYear : y) - 1900);
    t.tm_mon = static_cast<int>(m) - 1;
    t.tm_mday = static_cast<int>(d);
    t.tm_hour = static_cast<int>(rem / 3600);
    t.tm_min = static_cast<int>((rem % 3600) / 60);
    t.tm_sec = static_cast<int>(rem % 60);
    // 1970-01-01 was a Thursday.
    int64_t wd = (days + 4) % 7;
    // The remainder is negative for early days: day -5 gives -1, which becomes 6, a Saturday.
    t.tm_wday = static_cast<int>(wd < 0 ? wd + 7 : wd);
    t.tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
    return t;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; both parsers test the month first in the same
// condition.
unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads between `min` and `max` ASCII digits at `i`.
bool read_num(std::string_view s, size_t& i, size_t min, size_t max, int64_t& out) {
    // Digits past `max` stay for the caller, whose next check rejects them: "20245-" yields 2024,
    // then fails on the 5. `i` moves even when too few digits are found.
    size_t start = i;
    out = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
    return i - start >= min;
}

}  // namespace

int64_t now_secs() {
    if (g_fixed.load(std::memory_order_acquire)) return g_fixed_secs.load(std::memory_order_relaxed);
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t now_millis() {
    if (g_fixed.load(std::memory_order_acquire)) return g_fixed_secs.load(std::memory_order_relaxed) * 1000;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double monotonic_secs() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_now_for_tests(int64_t secs) {
    g_fixed_secs.store(secs, std::memory_order_relaxed);
    g_fixed.store(true, std::memory_order_release);
}

// Only the flag is cleared; the stored seconds stay but are no longer read.
void reset_now() { g_fixed.store(false, std::memory_order_release); }

std::string format_utc(int64_t secs, const char* fmt) {
    std::tm t = tm_from_secs(secs);
    char buf[256];
    // strftime returns 0 when the text does not fit the buffer, so an overlong result comes back
    // as an empty string.
    size_t n = std::strftime(buf, sizeof buf, fmt, &t);
    return std::string(buf, n);
}

std::string date_utc(int64_t secs) {
    std::tm t = tm_from_secs(secs);
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string rfc3339_micros_now() {
    int64_t secs;
    int64_t micros = 0;
    if (g_fixed.load(std::memory_order_acquire)) {
        secs = g_fixed_secs.load(std::memory_order_relaxed);
    } else {
        int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        secs = us / 1000000;
        micros = us % 1000000;
        // Keeps the fraction in 0 to 999999 before the epoch: -1 microsecond becomes second -1
        // with 999999.
        if (micros < 0) {
            micros += 1000000;
            --secs;
        }
    }
    std::tm t = tm_from_secs(secs);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec, micros);
}

std::optional<int64_t> parse_date(std::string_view s) {
    size_t i = 0;
    int64_t y, m, d;
    if (!read_num(s, i, 4, 4, y)) return std::nullopt;
    if (i >= s.size() || s[i++] != '-') return std::nullopt;
    // Month and day may have one digit here, so "2024-3-5" is read; parse_rfc3339 wants two.
    if (!read_num(s, i, 1, 2, m)) return std::nullopt;
    if (i >= s.size() || s[i++] != '-') return std::nullopt;
    if (!read_num(s, i, 1, 2, d)) return std::nullopt;
    if (i != s.size()) return std::nullopt;
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(m))) return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400;
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
    size_t i = 0;
    int64_t y, mo, d, h, mi, sec;
    // Steps over the character even when it does not match, which is harmless because a mismatch
    // ends the parse.
    auto sep = [&](char c) { return i < s.size() && s[i++] == c; };
    if (!read_num(s, i, 4, 4, y) || !sep('-') || !read_num(s, i, 2, 2, mo) || !sep('-') || !read_num(s, i, 2, 2, d)) {
        return std::nullopt;
    }
    if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
    ++i;
    if (!read_num(s, i, 2, 2, h) || !sep(':') || !read_num(s, i, 2, 2, mi) || !sep(':') || !read_num(s, i, 2, 2, sec)) {
        return std::nullopt;
    }
    if (i < s.size() && s[i] == '.') {
        const size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A dot needs at least one digit after it. The fraction is cut, not rounded, so .999 stays
        // in the same second.
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const int64_t sign = s[i++] == '-' ? -1 : 1;
        int64_t oh, om;
        if (!read_num(s, i, 2, 2, oh) || !sep(':') || !read_num(s, i, 2, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(mo))) return std::nullopt;
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // Accepted at any minute and folded back, so 23:59:60 does not spill into the next day.
    if (sec == 60) sec = 59;
    const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // Local time is ahead of UTC by the offset, hence the subtraction: 1970-01-01T01:00:00+01:00
    // gives 0.
    return days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

// Howard Hinnant's civil-date algorithms.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Floors to 400-year eras so that the year within the era is 0 to 399 for negative years too:
    // -1 gives era -1, year 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the distance from 0000-03-01 to the epoch. For
    // 1970-01-01 the era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives 145999
    // / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March, so 10 and 11 are January and February, which the next line returns to the
    // following civil year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

}  // namespace qv::clock
