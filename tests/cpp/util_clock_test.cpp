/*
 * Pins the clock helpers to exact values: a frozen current time with its UTC renderings, and two
 * strict parsers that turn text into seconds since the epoch or nullopt. The frozen time is state
 * the clock calls share, so the test that sets it also clears it. The parser tests are tables that
 * print the input of a failing row.
 */
#include <gtest/gtest.h>

#include "corelib/util/clock.h"

namespace {

using namespace qv;

TEST(UtilClock, FixedNowAndFormatting) {
    clock::set_now_for_tests(1700000000);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(clock::now_secs(), 1700000000);
    EXPECT_EQ(clock::now_millis(), 1700000000000);
    EXPECT_EQ(clock::rfc3339_micros_now(), "2023-11-14T22:13:20.000000Z");
    EXPECT_EQ(clock::format_utc(clock::now_secs(), "%Y-%m-%d %H:%M:%S UTC"), "2023-11-14 22:13:20 UTC");
    // One second before the epoch belongs to day -1, so the division into days has to round down;
    // truncating toward zero would give 1970-01-01.
    EXPECT_EQ(clock::date_utc(-1), "1969-12-31");
    clock::reset_now();
    EXPECT_GT(clock::now_secs(), 1700000000);
}

TEST(UtilClock, ParseDateAndCivilDays) {
    const struct {
        const char* in;
        std::optional<int64_t> secs;
    } cases[] = {
        {"1970-01-01", 0},
        {"2024-02-29", 1709164800},
        {"2000-03-01", 951868800},
        {"1969-12-31", -86400},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {" 2024-01-01", std::nullopt},
        {"2024-01-01 ", std::nullopt},
        {"2024/01/01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clock::parse_date(c.in), c.secs) << c.in;
    // Day counts go to a date and back: 59 is 1970-03-01, 10957 is 2000-01-01 and 2932896 is
    // 9999-12-31.
    for (int64_t z : {-800000, -1, 0, 1, 59, 60, 10957, 2932896}) {
        int64_t y;
        unsigned m, d;
        clock::civil_from_days(z, y, m, d);
        EXPECT_EQ(clock::days_from_civil(y, m, d), z);
    }
}

TEST(UtilClock, ParseRfc3339) {
    const int64_t ten = 1740823200;  // 2025-03-01 10:00:00 UTC
    // An offset is subtracted to reach UTC: +01:00 gives ten - 3600, -02:30 gives ten + 9000 (2.5
    // * 3600). Second 60 counts as 59, and fractions are dropped.
    const struct {
        const char* in;
        std::optional<int64_t> secs;
    } cases[] = {
        {"2025-03-01T10:00:00Z", ten},
        {"2025-03-01T10:00:00+01:00", ten - 3600},
        {"2025-03-01t10:00:00-02:30", ten + 9000},
        {"2025-03-01 10:00:00.123456z", ten},
        {"2025-03-01T10:00:60Z", ten + 59},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2025-03-01", std::nullopt},
        {"2025-03-01T10:00:00", std::nullopt},
        {"2025-03-01T10:00:00.Z", std::nullopt},
        {"2025-03-01T10:00Z", std::nullopt},
        {"2025-02-29T10:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T10:00:00+24:00", std::nullopt},
        {"2025-03-01T10:00:00+0100", std::nullopt},
        {"2025-3-01T10:00:00Z", std::nullopt},
        {" 2025-03-01T10:00:00Z", std::nullopt},
        {"2025-03-01T10:00:00Z ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clock::parse_rfc3339(c.in), c.secs) << c.in;
}

}  // namespace
