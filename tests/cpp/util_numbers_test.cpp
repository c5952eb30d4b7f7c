/*
 * Checks number parsing, formatting and saturation against literal results, with the weight on
 * limits, signs, rounding ties and non-finite values. The three parsers share one table-driven
 * helper that compares either the value or the exact error text; NaN results are checked apart
 * from it. The formatting tests compare whole strings, so sign, digit count and the spelling of
 * NaN and inf are all pinned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corelib/util/numbers.h"

namespace {

using namespace qv;

// The two integer parsers share these messages; the float parser has its own, declared in its
// test.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";

// Each case parses to `value`, or fails with exactly `error` when set.
template <class Case, size_t N, class Parse>
void expect_parses(const Case (&cases)[N], Parse parse) {
    // Works with any case type that has `in`, `value` and `error`. When `error` is set, `value` is
    // ignored, which is why refused cases just carry 0.
    for (const auto& c : cases) {
        auto r = parse(c.in);
        if (c.error) {
            // A failed ASSERT returns from this helper only, so the remaining cases of that table
            // are skipped.
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error().to_string(), c.error) << c.in;
        } else {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().to_string();
            // Compares exactly, for doubles too. NaN never equals itself, so it cannot be a case
            // here.
            EXPECT_EQ(*r, c.value) << c.in;
        }
    }
}

TEST(UtilNumbers, ParseI64) {
    struct Case {
        const char* in;
        int64_t value;
        const char* error;
    };
    // One sign is allowed and leading zeros are ignored. 9223372036854775808 is 2^63, one past
    // INT64_MAX, yet the same digits with a minus are INT64_MIN and pass. A value below the
    // minimum gets the "too large" message as well.
    const Case cases[] = {
        {"0", 0, nullptr},
        {"42", 42, nullptr},
        {"+7", 7, nullptr},
        {"-7", -7, nullptr},
        {"007", 7, nullptr},
        {"9223372036854775807", INT64_MAX, nullptr},
        {"-9223372036854775808", INT64_MIN, nullptr},
        {"9223372036854775808", 0, kTooLarge},
        {"-9223372036854775809", 0, kTooLarge},
        {"99999999999999999999999", 0, kTooLarge},
        {"", 0, kEmpty},
        {"+", 0, kInvalid},
        {"-", 0, kInvalid},
        {" 1", 0, kInvalid},
        {"1 ", 0, kInvalid},
        {"1.5", 0, kInvalid},
        {"++1", 0, kInvalid},
        {"12a", 0, kInvalid},
        {"\xD9\xA3", 0, kInvalid},  // Arabic-Indic three is not an ASCII digit
    };
    expect_parses(cases, num::parse_i64);
}

TEST(UtilNumbers, ParseU64) {
    struct Case {
        const char* in;
        uint64_t value;
        const char* error;
    };
    // A plus is accepted but a minus is an invalid digit, even in "-0", whose value would fit.
    const Case cases[] = {
        {"18446744073709551615", UINT64_MAX, nullptr},
        {"+3", 3, nullptr},
        {"18446744073709551616", 0, kTooLarge},
        {"-1", 0, kInvalid},
        {"-0", 0, kInvalid},
        {"", 0, kEmpty},
    };
    expect_parses(cases, num::parse_u64);
}

TEST(UtilNumbers, ParseF64) {
    constexpr const char* kEmptyFloat = "cannot parse float from empty string";
    constexpr const char* kBad = "invalid float literal";
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* in;
        double value;
        const char* error;
    };
    // Range is no error for floats: 1e400 becomes infinity and 1e-400 becomes 0. A digit on one
    // side of the point is enough, so ".5" and "5." pass while "." fails. Hex floats, surrounding
    // spaces and a NaN with a payload are refused.
    const Case cases[] = {
        {"2", 2.0, nullptr},
        {"+0.5", 0.5, nullptr},
        {"-1.25e2", -125.0, nullptr},
        {".5", 0.5, nullptr},
        {"5.", 5.0, nullptr},
        {"1E-3", 0.001, nullptr},
        {"inf", inf, nullptr},
        {"-Infinity", -inf, nullptr},
        {"1e400", inf, nullptr},
        {"-1e400", -inf, nullptr},
        {"1e-400", 0.0, nullptr},
        {"0e999999", 0.0, nullptr},
        {"", 0, kEmptyFloat},
        {" 1", 0, kBad},
        {"1 ", 0, kBad},
        {"0x1p3", 0, kBad},
        {"x", 0, kBad},
        {"1e", 0, kBad},
        {".", 0, kBad},
        {"--1", 0, kBad},
        {"+", 0, kBad},
        {"+-1", 0, kBad},
        {"nan(1)", 0, kBad},
        {"infx", 0, kBad},
        {"1,5", 0, kBad},
    };
    expect_parses(cases, num::parse_f64);
    for (const char* nan : {"nan", "NaN", "-nan"}) {
        auto r = num::parse_f64(nan);
        ASSERT_TRUE(r.ok()) << nan;
        EXPECT_TRUE(std::isnan(*r)) << nan;
    }
}

// Non-negative values get a plus, infinity included. Negative zero keeps its minus, and NaN has no
// sign.
TEST(UtilNumbers, FixedSigned) {
    EXPECT_EQ(num::fixed_signed(0.6, 2), "+0.60");
    EXPECT_EQ(num::fixed_signed(-0.25, 2), "-0.25");
    EXPECT_EQ(num::fixed_signed(0.0, 2), "+0.00");
    EXPECT_EQ(num::fixed_signed(-0.0, 2), "-0.00");
    EXPECT_EQ(num::fixed_signed(std::nan(""), 2), "NaN");
    EXPECT_EQ(num::fixed_signed(std::numeric_limits<double>::infinity(), 2), "+inf");
}

TEST(UtilNumbers, FixedAndHalfUp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        int decimals;
        const char* even;
        const char* half_up;
    };
    // 0.125 is exactly one eighth, a true tie at two decimals: `even` goes to 0.12, `half_up` to
    // 0.13. Negative ties under `half_up` move away from zero, -0.125 to -0.13. 9.995 is stored
    // just below its decimal value, so `even` gives 9.99 while `half_up` still gives 10.00. The
    // two also differ on -0.001, where only `even` keeps the minus of a result that rounds to
    // zero.
    const Case cases[] = {
        {12.5, 0, "12", "13"},
        {13.5, 0, "14", "14"},
        {0.125, 2, "0.12", "0.13"},
        {0.375, 2, "0.38", "0.38"},
        {2.675, 2, "2.67", "2.68"},  // binary value is just below 2.675
        {-0.125, 2, "-0.12", "-0.13"},
        {1.0, 3, "1.000", "1.000"},
        {9.995, 2, "9.99", "10.00"},
        {99.96, 1, "100.0", "100.0"},
        {0.5, 0, "0", "1"},
        {-0.001, 2, "-0.00", "0.00"},
        {1e21, 1, "1000000000000000000000.0", "1000000000000000000000.0"},
        {nan, 2, "NaN", "NaN"},
        {inf, 2, "inf", "inf"},
        {-inf, 1, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(num::fixed(c.v, c.decimals), c.even) << c.v << " " << c.decimals;
        EXPECT_EQ(num::fixed_half_up(c.v, c.decimals), c.half_up) << c.v << " " << c.decimals;
    }
}

TEST(UtilNumbers, Percent) {
    // Half-to-even on the exact binary value, as fixed does.
    EXPECT_EQ(num::percent(0.125), "12");
    // Between 13 and 14 the even neighbour is the upper one; for 12.5 above it was the lower, 12.
    // The result carries no percent sign.
    EXPECT_EQ(num::percent(0.135), "14");
    EXPECT_EQ(num::percent(0.5), "50");
    EXPECT_EQ(num::percent(1.0), "100");
    EXPECT_EQ(num::percent(0.0), "0");
    EXPECT_EQ(num::percent(std::nan("")), "NaN");
}

TEST(UtilNumbers, Shortest) {
    EXPECT_EQ(num::shortest(1.0), "1");
    EXPECT_EQ(num::shortest(0.7), "0.7");
    // The sum is not the double nearest to 0.3, so it takes 17 digits to read back as the same
    // value.
    EXPECT_EQ(num::shortest(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(num::shortest(1e21), "1e+21");
    EXPECT_EQ(num::shortest(-2.5), "-2.5");
    EXPECT_EQ(num::shortest(std::nan("")), "NaN");
    // Needs handling as a float: widened to double, 0.7f is about 0.699999988, and the shortest
    // text for that double would not be 0.7.
    EXPECT_EQ(num::shortest(0.7f), "0.7");
    EXPECT_EQ(num::shortest(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(UtilNumbers, SaturateI64) {
    // Fractions are cut towards zero. 9223372036854775808.0 is 2^63, one past INT64_MAX, and a
    // plain cast of it would be undefined behaviour, so it has to be clamped. -2^63 is INT64_MIN
    // exactly and passes unchanged, and NaN gives 0.
    const struct {
        double v;
        int64_t want;
    } cases[] = {
        {0.0, 0},
        {3.9, 3},
        {-3.9, -3},
        {9.3e18, INT64_MAX},
        {9223372036854775808.0, INT64_MAX},
        {-9223372036854775808.0, INT64_MIN},
        {-1e300, INT64_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MAX},
        {-std::numeric_limits<double>::infinity(), INT64_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(num::saturate_i64(c.v), c.want) << c.v;
}

}  // namespace
