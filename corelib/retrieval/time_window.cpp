/*
 * Finds a relative-time phrase in a query and turns it into a window of Unix seconds. The public
 * entry points differ only in where the lower-cased text and the current time come from; all of
 * them end in one parser. That parser first runs a cheap word test, then works out today's UTC
 * date and this week's Monday, and tries the rules in a fixed order. The first rule that matches
 * decides the result, even when it can form no window. The compiled patterns are shared by all
 * calls, while each search makes its own matcher.
 */
#include "corelib/retrieval/time_window.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "corelib/util/clock.h"
#include "corelib/util/text.h"

namespace qv::retrieval {

namespace {

constexpr int64_t kDay = 86400;

// Rules in the order they are tried. Rule 10 ("yesterday") is a substring
// test and sits between the patterns of rules 9 and 11.
constexpr std::string_view kRolling =
    R"((?:past|last|in the last|over the (?:last|past))\s+(\d+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\s+(day|week|month|year)s?)";
constexpr std::string_view kPastFew = R"(past few (day|week|month|year)s?)";
constexpr std::string_view kAgo =
    R"((a|an|\d+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\s+(day|week|month|year)s?\s+ago)";
// The closing word boundary keeps "last weekend" from matching as "last week".
constexpr std::string_view kLastPeriod = R"(\blast (day|week|month|year)\b)";
constexpr std::string_view kPastPeriod = R"(\bpast (day|week|month|year)\b)";
constexpr std::string_view kThisPeriod = R"(\bthis (day|week|month|year)\b)";
constexpr std::string_view kSinceYearStart = R"(since (?:the )?(?:start|beginning) of (?:the )?year)";
constexpr std::string_view kSinceMonth =
    R"(since (january|february|march|april|may|june|july|august|september|october|november|december))";
constexpr std::string_view kInMonth =
    R"(\b(?:in|during) (january|february|march|april|may|june|july|august|september|october|november|december)\b)";
constexpr std::string_view kYesterday = "yesterday";
constexpr std::string_view kWeekday = R"((?:last|on|this) (monday|tuesday|wednesday|thursday|friday|saturday|sunday))";

// The values index `kPatterns`, so both lists must keep the same order. The order in which rules
// are tried is set by the parser's code, not by these values. "yesterday" has no entry because it
// needs no pattern.
enum Rule {
    Rolling,
    PastFew,
    Ago,
    LastPeriod,
    PastPeriod,
    ThisPeriod,
    SinceYearStart,
    SinceMonth,
    InMonth,
    Weekday,
    kRuleCount
};

constexpr std::array<std::string_view, kRuleCount> kPatterns = {
    kRolling, kPastFew, kAgo, kLastPeriod, kPastPeriod, kThisPeriod, kSinceYearStart, kSinceMonth, kInMonth, kWeekday};

// Bound on one search (ICU time-limit units, about a millisecond each), so a
// pathological query cannot hold a recall.
constexpr int32_t kMatchTimeLimit = 50;

// Compiled once; a pattern that fails to compile stays null and never matches.
const std::vector<std::unique_ptr<icu::RegexPattern>>& patterns() {
    // The static initializer runs once, even when several threads arrive together. The vector is
    // never freed, so references to it stay valid through program shutdown.
    static const auto* kCompiled = [] {
        auto* v = new std::vector<std::unique_ptr<icu::RegexPattern>>();
        for (auto p : kPatterns) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError perr;
            icu::UnicodeString us =
                icu::UnicodeString::fromUTF8(icu::StringPiece(p.data(), static_cast<int32_t>(p.size())));
            std::unique_ptr<icu::RegexPattern> pat(icu::RegexPattern::compile(us, 0, perr, status));
            // The null entry is still pushed, which keeps every later pattern at the index of its
            // rule.
            if (U_FAILURE(status)) pat.reset();
            v->push_back(std::move(pat));
        }
        return v;
    }();
    return *kCompiled;
}

// Match of one rule: the captured groups as UTF-8 (absent groups empty).
struct Match {
    std::vector<std::string> groups;  // groups[0] is group 1
    // Takes regex group numbers, which start at 1; `n` must be between 1 and the number of groups.
    const std::string& g(size_t n) const { return groups[n - 1]; }
};

// Looks for the pattern anywhere in the input. The matcher refers to `input` without copying it,
// so the input must outlive the search. An ICU error, the time limit included, counts as no match,
// and the caller goes on to the next rule.
std::optional<Match> search(Rule rule, const icu::UnicodeString& input) {
    const auto& pat = patterns()[rule];
    if (!pat) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pat->matcher(input, status));
    if (U_FAILURE(status) || !m) return std::nullopt;
    m->setTimeLimit(kMatchTimeLimit, status);
    if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
    Match out;
    for (int32_t i = 1; i <= m->groupCount(); ++i) {
        std::string s;
        icu::UnicodeString grp = m->group(i, status);
        if (U_FAILURE(status)) return std::nullopt;
        grp.toUTF8String(s);
        out.groups.push_back(std::move(s));
    }
    return out;
}

// Division in C++ rounds toward zero, which would put times before 1970 on the wrong day. For -1
// and 86400 the quotient is 0 with remainder -1; the signs differ, so the result becomes -1, the
// day before the epoch.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Midnight (Unix seconds) of a civil date.
int64_t midnight(int64_t y, unsigned m, unsigned d) { return clock::days_from_civil(y, m, d) * kDay; }

// Rolling window [now - a*s, now - b*s]; absent on overflow.
std::optional<TimeWindow> rolling(int64_t now, int64_t a, int64_t b, int64_t s) {
    // With now = 1000000, a = 3, b = 2 and s = 86400 the window is [740800, 827200]. The count can
    // come from digits in the query, so each product and difference is checked before use.
    int64_t as = 0, bs = 0, start = 0, end = 0;
    if (__builtin_mul_overflow(a, s, &as) || __builtin_mul_overflow(b, s, &bs)) return std::nullopt;
    if (__builtin_sub_overflow(now, as, &start) || __builtin_sub_overflow(now, bs, &end)) return std::nullopt;
    return TimeWindow{start, end};
}

}  // namespace

std::optional<int64_t> word_number(std::string_view text) {
    int64_t v = 0;
    const char* first = text.data();
    // `from_chars` accepts a minus sign but no plus, so a leading plus is skipped here. It stays
    // in place for "+-5", which then fails to parse, as does a lone "+".
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++first;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, v);
    // The whole text must be consumed: "3x" stops before the end and is no number. A value out of
    // range also falls through to the words, matches none and ends as absent.
    if (!text.empty() && ec == std::errc() && ptr == last) return v;
    static constexpr std::array<std::string_view, 12> kWords = {"one",   "two",   "three", "four", "five",   "six",
                                                                "seven", "eight", "nine",  "ten",  "eleven", "twelve"};
    for (size_t i = 0; i < kWords.size(); ++i) {
        if (text == kWords[i]) return static_cast<int64_t>(i + 1);
    }
    return std::nullopt;
}

std::optional<TimeUnit> time_unit(std::string_view text) {
    if (text == "day" || text == "days") return TimeUnit{"day", 86400};
    if (text == "week" || text == "weeks") return TimeUnit{"week", 604800};
    if (text == "month" || text == "months") return TimeUnit{"month", 2592000};
    if (text == "year" || text == "years") return TimeUnit{"year", 31536000};
    return std::nullopt;
}

std::optional<unsigned> month_number(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                                 "may",       "june",     "july",     "august",
                                                                 "september", "october",  "november", "december"};
    for (size_t i = 0; i < kMonths.size(); ++i) {
        if (text == kMonths[i]) return static_cast<unsigned>(i + 1);
    }
    return std::nullopt;
}

// Counts from Monday = 0, the same numbering as `today_wd` in the parser, which subtracts one from
// the other.
std::optional<unsigned> weekday_number(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kDays = {"monday", "tuesday",  "wednesday", "thursday",
                                                              "friday", "saturday", "sunday"};
    for (size_t i = 0; i < kDays.size(); ++i) {
        if (text == kDays[i]) return static_cast<unsigned>(i);
    }
    return std::nullopt;
}

namespace {

// The phrase rules over a lower-cased query.
std::optional<TimeWindow> parse_lowered_at(const std::string& lower, int64_t now);

}  // namespace

std::optional<TimeWindow> parse_time_window(std::string_view query) {
    return parse_time_window_at(query, clock::now_secs());
}

std::optional<TimeWindow> parse_time_window(const PreparedQuery& query) {
    return parse_lowered_at(query.lowered(), clock::now_secs());
}

std::optional<TimeWindow> parse_time_window_at(std::string_view query, int64_t now) {
    return parse_lowered_at(text::to_lower(query), now);
}

namespace {

// Every rule needs one of these words: a unit (the weekdays and "yesterday"
// end in "day") or the name of a month. Most queries hold none and skip the
// regular expressions.
bool may_name_a_period(std::string_view lower) {
    // A rule for a phrase that holds none of these words would never be reached, so a new rule may
    // need its word added here.
    static constexpr std::array<std::string_view, 16> kWords = {
        "day", "week", "month", "year",   "january",   "february", "march",    "april",
        "may", "june", "july",  "august", "september", "october",  "november", "december"};
    for (auto w : kWords) {
        if (lower.find(w) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<TimeWindow> parse_lowered_at(const std::string& lower, int64_t now) {
    if (!may_name_a_period(lower)) return std::nullopt;
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(lower.data(), static_cast<int32_t>(lower.size())));

    // Days since 1970-01-01, rounded down so that times before the epoch fall on the right date.
    const int64_t today = floor_div(now, kDay);
    int64_t y = 0;
    unsigned mo = 0, d = 0;
    clock::civil_from_days(today, y, mo, d);
    // Day 0 gives 3, Thursday when Monday is 0. The extra + 7 and % 7 handle negative days: day -4
    // gives -1, then 6, a Sunday.
    const unsigned today_wd = static_cast<unsigned>(((today + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    const int64_t monday = (today - today_wd) * kDay;

    // "last 2 weeks" runs from 1209600 seconds before `now` up to `now`. A number too large for 64
    // bits ends the parse with no window.
    if (auto m = search(Rolling, input)) {
        auto n = word_number(m->g(1));
        auto u = time_unit(m->g(2));
        if (!n || !u) return std::nullopt;
        return rolling(now, *n, 0, u->span);
    }
    if (auto m = search(PastFew, input)) {
        auto u = time_unit(m->g(1));
        if (!u) return std::nullopt;
        // "few" is fixed at three units, so "past few days" starts 259200 seconds before `now`.
        return rolling(now, 3, 0, u->span);
    }
    if (auto m = search(Ago, input)) {
        const std::string& word = m->g(1);
        // The articles are handled here because `word_number` knows only digits and "one" to
        // "twelve".
        std::optional<int64_t> n = (word == "a" || word == "an") ? std::optional<int64_t>(1) : word_number(word);
        auto u = time_unit(m->g(2));
        if (!n || !u) return std::nullopt;
        // The window is one unit long and ends n units back: "3 days ago" covers now - 4 days to
        // now - 3 days. The increment is checked because n may already be the largest 64-bit
        // value.
        int64_t n1 = 0;
        if (__builtin_add_overflow(*n, 1, &n1)) return std::nullopt;
        return rolling(now, n1, *n, u->span);
    }
    if (auto m = search(LastPeriod, input)) {
        const std::string& unit = m->g(1);
        // Both ends are inclusive, so a finished period ends one second before the next begins. On
        // Wednesday 15 May 2024, "last week" runs from Monday 6 May 00:00:00 to Sunday 12 May
        // 23:59:59.
        if (unit == "week") return TimeWindow{monday - 7 * kDay, monday - 1};
        if (unit == "month") {
            const int64_t first = midnight(y, mo, 1);
            // January has no month before it in the same year, so it steps back to December of the
            // year before.
            const int64_t prev = mo == 1 ? midnight(y - 1, 12, 1) : midnight(y, mo - 1, 1);
            return TimeWindow{prev, first - 1};
        }
        if (unit == "year") return TimeWindow{midnight(y - 1, 1, 1), midnight(y, 1, 1) - 1};
        return std::nullopt;  // "last day" names no calendar period
    }
    // Unlike "last week", "past week" is not aligned to the calendar: it covers the 604800 seconds
    // up to `now`. "past day" therefore does give a window.
    if (auto m = search(PastPeriod, input)) {
        auto u = time_unit(m->g(1));
        if (!u) return std::nullopt;
        return rolling(now, 1, 0, u->span);
    }
    if (auto m = search(ThisPeriod, input)) {
        const std::string& unit = m->g(1);
        if (unit == "week") return TimeWindow{monday, now};
        if (unit == "month") return TimeWindow{midnight(y, mo, 1), now};
        if (unit == "year") return TimeWindow{midnight(y, 1, 1), now};
        return std::nullopt;  // "this day" names no calendar period
    }
    if (search(SinceYearStart, input)) return TimeWindow{midnight(y, 1, 1), now};
    if (auto m = search(SinceMonth, input)) {
        auto month = month_number(m->g(1));
        if (!month) return std::nullopt;
        // The month is taken in the current year. One that is still to come starts after `now` and
        // gives a window that holds no time.
        return TimeWindow{midnight(y, *month, 1), now};
    }
    if (auto m = search(InMonth, input)) {
        auto month = month_number(m->g(1));
        if (!month) return std::nullopt;
        // Ending one second before the next month needs no table of month lengths: February 2024
        // ends on the 29th. December takes its end from January of the next year.
        const int64_t next = *month == 12 ? midnight(y + 1, 1, 1) : midnight(y, *month + 1, 1);
        return TimeWindow{midnight(y, *month, 1), next - 1};
    }
    if (lower.find(kYesterday) != std::string::npos) {
        // The whole previous UTC date, not the 24 hours before `now`.
        const int64_t start = (today - 1) * kDay;
        return TimeWindow{start, start + kDay - 1};
    }
    if (auto m = search(Weekday, input)) {
        auto wd = weekday_number(m->g(1));
        if (!wd) return std::nullopt;
        // Adding 7 first keeps the unsigned subtraction from wrapping. On a Wednesday (2),
        // "friday" (4) gives (2 + 7 - 4) % 7 = 5 days back.
        unsigned back = (today_wd + 7 - *wd) % 7;
        // Naming today's own weekday means the day a week ago, so the result lies 1 to 7 days back
        // and is never today, even for "this monday".
        if (back == 0) back = 7;
        const int64_t start = (today - back) * kDay;
        return TimeWindow{start, start + kDay - 1};
    }
    return std::nullopt;
}

}  // namespace

}  // namespace qv::retrieval
