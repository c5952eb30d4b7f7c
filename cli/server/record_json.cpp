#include "cli/server/record_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace qv::server {

using jsonrpc::Json;
using memory::ops::ArgKind;
using memory::ops::Presence;

namespace {

// Shortest round-trip digits laid out as the float reads in error texts:
// plain decimals with ".0" for whole values, exponent form beyond 1e16 or
// below 1e-5 ("2.5", "5.0", "1e20", "1.8446744073709552e19").
std::string float_text(double v) {
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    int exp10 = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // position of the decimal point from the first digit
    int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// The string in double quotes with escapes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Error invalid_type(const Json& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe_found(v), expected));
}
Error invalid_value(const Json& v, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe_found(v), expected));
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectCount = "usize";
constexpr std::string_view kExpectIdentifier = "i64";
constexpr std::string_view kExpectNumber = "f64";
constexpr std::string_view kExpectFlag = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";

Result<int64_t> to_identifier(const Json& v) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(v, kExpectIdentifier);
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return invalid_type(v, kExpectIdentifier);
}

}  // namespace

Error missing_field(const char* name) { return Error(fmt::format("missing field `{}`", name)); }

std::string describe_found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown";
    }
}

Status read_value(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, kExpectString);
    out = v.get<std::string>();
    return Status::Ok();
}

Status read_value(const Json& v, uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return Status::Ok();
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) return invalid_value(v, kExpectCount);
        out = static_cast<uint64_t>(i);
        return Status::Ok();
    }
    return invalid_type(v, kExpectCount);
}

Status read_value(const Json& v, int64_t& out) {
    auto id = to_identifier(v);
    if (!id.ok()) return id.error();
    out = *id;
    return Status::Ok();
}

Status read_value(const Json& v, double& out) {
    if (!v.is_number()) return invalid_type(v, kExpectNumber);
    out = v.get<double>();
    return Status::Ok();
}

Status read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, kExpectFlag);
    out = v.get<bool>();
    return Status::Ok();
}

Status read_value(const Json& v, std::vector<int64_t>& out) {
    if (!v.is_array()) return invalid_type(v, kExpectSequence);
    std::vector<int64_t> ids;
    ids.reserve(v.size());
    for (const auto& el : v) {
        auto id = to_identifier(el);
        if (!id.ok()) return id.error();
        ids.push_back(*id);
    }
    out = std::move(ids);
    return Status::Ok();
}

Json property_schema(ArgKind kind, Presence presence, std::string_view description) {
    Json p = Json::object();
    p["description"] = std::string(description);
    std::string base;
    switch (kind) {
        case ArgKind::kText: base = "string"; break;
        case ArgKind::kCount:
            base = "integer";
            p["format"] = "uint";
            p["minimum"] = 0;
            break;
        case ArgKind::kIdentifier:
            base = "integer";
            p["format"] = "int64";
            break;
        case ArgKind::kNumber:
            base = "number";
            p["format"] = "double";
            break;
        case ArgKind::kFlag: base = "boolean"; break;
        case ArgKind::kIdentifierList:
            base = "array";
            p["items"] = Json{{"format", "int64"}, {"type", "integer"}};
            break;
    }
    if (presence == Presence::kRequired) p["type"] = base;
    else p["type"] = Json::array({base, "null"});
    return p;
}

}  // namespace qv::server
