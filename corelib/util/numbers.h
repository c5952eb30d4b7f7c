// Number parsing and formatting shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/util/result.h"

namespace qv::num {

// Parses a decimal integer, "+N" allowed. Errors are exactly
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type" (also for too small).
Result<int64_t> parse_i64(std::string_view s);
Result<uint64_t> parse_u64(std::string_view s);

// Parses a decimal float strictly: an optional sign, digits with an optional
// fraction and exponent, or "inf", "infinity", "nan" (any case). No blanks,
// no hex, nothing after the number. A value beyond the double range gives
// ±inf, one below it ±0. Errors: "cannot parse float from empty string",
// "invalid float literal".
Result<double> parse_f64(std::string_view s);

// Fixed notation with `decimals` digits: the exact binary value rounded
// half-to-even, as printf does (12.5 -> "12", 0.125 -> "0.12"). NaN -> "NaN",
// infinities -> "inf" / "-inf".
std::string fixed(double v, int decimals);

// fixed() with a sign always: "+0.60", "-0.25", "+0.00", "-0.00" for -0.0;
// "NaN", "+inf", "-inf".
std::string fixed_signed(double v, int decimals);

// Fixed notation rounding half away from zero on the decimal text of the value
// (0.125 -> "0.13"), for the places that round that way explicitly.
std::string fixed_half_up(double v, int decimals);

// A fraction as a whole percentage: fixed(fraction * 100, 0) (0.125 -> "12").
std::string percent(double fraction);

// Shortest text that reads back to the same value (std::to_chars); integral
// values print without a fraction ("1", "0.7", "1e+21"); NaN -> "NaN".
std::string shortest(double v);
std::string shortest(float v);

// Saturating conversion of a float to an integer (NaN -> 0).
int64_t saturate_i64(double v);

}  // namespace qv::num
