/*
 * Builds one JSON object as text in a single growing string. Each value method first writes its
 * key through a shared helper that also places the comma, then appends the value and returns the
 * line, so calls chain and their order is the order of the members.
 */
#include "corelib/share/line_writer.h"

#include <charconv>
#include <cmath>

#include "corelib/util/json.h"

namespace qv::cli::commands::io {

std::string real_text(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, res.ptr);
    // The value 1.0 comes out as "1" and becomes "1.0", while "0.5" and "1e+30" stay as they are.
    // Infinities and NaN must be kept out by the caller, as real() does.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

void CompactLine::key(std::string_view k) {
    // The opening brace alone has size 1, so only a later member gets a comma.
    if (out_.size() > 1) out_ += ',';
    json::append_quoted(out_, k);
    out_ += ':';
}

CompactLine& CompactLine::str(std::string_view k, std::string_view value) {
    key(k);
    json::append_quoted(out_, value);
    return *this;
}

CompactLine& CompactLine::opt_str(std::string_view k, const std::optional<std::string>& value) {
    if (!value) {
        key(k);
        out_ += "null";
        return *this;
    }
    return str(k, *value);
}

CompactLine& CompactLine::i64(std::string_view k, int64_t value) {
    key(k);
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
    return *this;
}

CompactLine& CompactLine::opt_i64(std::string_view k, std::optional<int64_t> value) {
    if (!value) {
        key(k);
        out_ += "null";
        return *this;
    }
    return i64(k, *value);
}

CompactLine& CompactLine::real(std::string_view k, double value) {
    key(k);
    out_ += std::isfinite(value) ? real_text(value) : std::string("null");
    return *this;
}

CompactLine& CompactLine::opt_bool(std::string_view k, std::optional<bool> value) {
    key(k);
    out_ += !value ? "null" : (*value ? "true" : "false");
    return *this;
}

std::string CompactLine::finish() {
    out_ += '}';
    // The buffer is moved out, so the line can't be used further.
    return std::move(out_);
}

}  // namespace qv::cli::commands::io
