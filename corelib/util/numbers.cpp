#include "corelib/util/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace qv::num {

namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kInvalidFloat = "invalid float literal";

// Digits only, no sign; accumulates into a u64 and reports overflow.
Result<uint64_t> parse_digits(std::string_view s, uint64_t limit) {
    if (s.empty()) return Error(kInvalid);
    uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return Error(kInvalid);
        unsigned d = static_cast<unsigned>(c - '0');
        if (!overflow && (v > (limit - d) / 10)) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (overflow) return Error(kTooLarge);
    return v;
}

bool equals_ascii_nocase(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t k = 0; k < s.size(); ++k) {
        char c = s[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[k]) return false;
    }
    return true;
}

// Whether an unsigned decimal literal that from_chars found out of range is
// too large (rather than too small): its first significant digit stands at
// or above the units place once the exponent is applied.
bool overflows(std::string_view s) {
    const size_t e = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, e);
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = s.substr(e + 1);
        const bool neg = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
        if (neg) exponent = -exponent;
    }
    // Position of the first non-zero digit relative to the decimal point.
    const size_t dot = mantissa.find('.');
    const size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
    for (size_t k = 0; k < mantissa.size(); ++k) {
        if (k == dot || mantissa[k] == '0') continue;
        // 1 for the units digit, 0 for the first fraction digit, ...
        const int64_t position =
            k < int_len ? static_cast<int64_t>(int_len - k) : -static_cast<int64_t>(k - int_len - 1);
        return position + exponent > 0;
    }
    return false;  // all zeros: the value is 0 whatever the exponent
}

std::string non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

}  // namespace

Result<int64_t> parse_i64(std::string_view s) {
    if (s.empty()) return Error(kEmpty);
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    auto r = parse_digits(s, limit);
    if (!r) return r.error();
    uint64_t v = *r;
    if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

Result<uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return Error(kEmpty);
    if (s[0] == '+') s.remove_prefix(1);
    return parse_digits(s, std::numeric_limits<uint64_t>::max());
}

Result<double> parse_f64(std::string_view s) {
    if (s.empty()) return Error(kEmptyFloat);
    bool neg = false;
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    const double sign = neg ? -1.0 : 1.0;
    if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ascii_nocase(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    // from_chars alone would take "nan(...)", "infx" prefixes and a second
    // sign; only plain decimal literals reach it.
    if (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
        return Error(kInvalidFloat);
    }
    if (body[0] == '+' || body[0] == '-') return Error(kInvalidFloat);
    double v = 0.0;
    const char* end = body.data() + body.size();
    auto [ptr, ec] = std::from_chars(body.data(), end, v, std::chars_format::general);
    if (ptr != end) return Error(kInvalidFloat);
    if (ec == std::errc::result_out_of_range) {
        return sign * (overflows(body) ? std::numeric_limits<double>::infinity() : 0.0);
    }
    if (ec != std::errc()) return Error(kInvalidFloat);
    return sign * v;
}

std::string fixed_signed(double v, int decimals) {
    std::string s = fixed(v, decimals);
    if (!std::isnan(v) && !std::signbit(v)) s.insert(s.begin(), '+');
    return s;
}

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    if (decimals < 0) decimals = 0;
    if (decimals > 340) decimals = 340;
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string fixed_half_up(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    if (decimals < 0) decimals = 0;
    // Shortest decimal text of the value in plain notation, then rounded as text.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.erase(0, 1);
    size_t dot = s.find('.');
    std::string ip = dot == std::string::npos ? s : s.substr(0, dot);
    std::string fp = dot == std::string::npos ? std::string() : s.substr(dot + 1);
    const size_t d = static_cast<size_t>(decimals);
    bool round_up = fp.size() > d && fp[d] >= '5';
    fp.resize(d, '0');
    std::string digits = ip + fp;
    if (round_up) {
        size_t i = digits.size();
        while (i > 0) {
            --i;
            if (digits[i] == '9') {
                digits[i] = '0';
            } else {
                ++digits[i];
                break;
            }
            if (i == 0) digits.insert(digits.begin(), '1');
        }
    }
    std::string out;
    const size_t int_len = digits.size() - d;
    bool all_zero = digits.find_first_not_of('0') == std::string::npos;
    if (neg && !all_zero) out += '-';
    out.append(digits, 0, int_len);
    if (d > 0) {
        out += '.';
        out.append(digits, int_len, d);
    }
    return out;
}

std::string percent(double fraction) { return fixed(fraction * 100.0, 0); }

std::string shortest(double v) {
    if (std::isnan(v)) return "NaN";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string shortest(float v) {
    if (std::isnan(v)) return "NaN";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

int64_t saturate_i64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

}  // namespace qv::num
