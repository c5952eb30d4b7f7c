#include "corelib/util/numbers.h"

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
    static constexpr std::string_view kInvalid = "invalid float literal";
    std::string_view body = s;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    // from_chars takes no "+" of its own; a second sign is refused here.
    if (body.empty() || body[0] == '+' || (s.size() != body.size() && body[0] == '-'))
        return Error(std::string(kInvalid));
    double v = 0.0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (res.ptr != body.data() + body.size()) return Error(std::string(kInvalid));
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow reads as an infinity and underflow as zero, as strtod gives them.
        const std::string copy(body);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (res.ec != std::errc()) {
        return Error(std::string(kInvalid));
    }
    return v;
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
