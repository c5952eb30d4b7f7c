/*
 * Parses JSON text into nlohmann values, writes values back as text, and scans text without
 * building values. The parse functions all end in run_parse, which turns whatever the library or a
 * callback throws into an Error; their callbacks enforce the depth limit and, in the strict forms,
 * unique member names. Writing goes through the library's dump or through append_dump, which
 * appends to a string the caller already has. for_each_object_span and float_member_text work on
 * the raw text alone.
 */
#include "corelib/util/json.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "corelib/util/text.h"

namespace qv::json {

namespace {

// Invalid UTF-8 comes out as U+FFFD; the library's default handler would make dump throw.
constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

// Thrown by the parser callback to leave the parse at once. It is no std::exception, so run_parse
// needs a separate handler for it, as for TooDeep.
struct DuplicateField {
    std::string name;
};

struct TooDeep {};

Error too_deep() { return Error(fmt::format("nesting deeper than {} levels", kMaxDepth)); }

// nlohmann's callback parser builds values with an explicit stack, so the
// parse itself never recurses; `depth` is the number of containers open
// around the one that starts. Refusing there keeps every built value within
// the limit.
template <class J>
bool within_limit(int depth, typename J::parse_event_t ev) {
    // The outermost container starts at depth 0, so kMaxDepth nested containers pass and one more
    // throws.
    if ((ev == J::parse_event_t::object_start || ev == J::parse_event_t::array_start) && depth >= kMaxDepth)
        throw TooDeep{};
    // False would make the library drop the value and parse on.
    return true;
}

// nlohmann's lexer takes a NUL byte outside a string for the end of the
// input, so a value followed by "\0" and anything at all would parse. A NUL
// anywhere else already fails the parse (unescaped in a string, or where a
// value must come), so a text with a NUL that parses has one after its value.
Error nul_after_value(std::string_view text, size_t at) {
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
    size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    size_t column = line_start == std::string_view::npos || at == 0 ? at + 1 : at - line_start;
    return Error(fmt::format(
        "[json.exception.parse_error.101] parse error at line {}, column {}: syntax error while parsing value - "
        "unexpected NUL byte; expected end of input",
        line, column));
}

template <class J, class Callback>
Result<J> run_parse(std::string_view text, Callback&& cb) {
    try {
        J value = J::parse(text.begin(), text.end(), std::forward<Callback>(cb));
        if (const size_t nul = text.find('\0'); nul != std::string_view::npos) return nul_after_value(text, nul);
        return value;
    } catch (const TooDeep&) {
        return too_deep();
    } catch (const DuplicateField& d) {
        return Error("duplicate field `" + d.name + "`");
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

template <class J>
Result<J> parse_impl(std::string_view text) {
    return run_parse<J>(text, [](int depth, typename J::parse_event_t ev, J&) { return within_limit<J>(depth, ev); });
}

// Tracks the member names of every open object; a repeated name aborts
// (with `only`, just a repeated name from that list).
template <class J>
Result<J> parse_strict_impl(std::string_view text, std::initializer_list<std::string_view> only = {}) {
    // One set per open object, innermost last; arrays add none. So {"a":{"a":1}} passes, while
    // {"a":1,"a":2} throws at the second key.
    std::vector<std::set<std::string, std::less<>>> open;
    auto counted = [only](const std::string& name) {
        // An empty list means every name counts; listed names are watched in nested objects too.
        return only.size() == 0 || std::find(only.begin(), only.end(), name) != only.end();
    };
    auto cb = [&open, &counted](int depth, typename J::parse_event_t ev, J& parsed) -> bool {
        within_limit<J>(depth, ev);
        switch (ev) {
            case J::parse_event_t::object_start: open.emplace_back(); break;
            case J::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case J::parse_event_t::key: {
                const auto& name = parsed.template get_ref<const std::string&>();
                if (!open.empty() && counted(name) && !open.back().insert(name).second) throw DuplicateField{name};
                break;
            }
            default: break;
        }
        return true;
    };
    return run_parse<J>(text, cb);
}

// Follows the top-level object's members and keeps the text of the float
// that `key` holds; builds nothing.
class FloatMemberText : public nlohmann::json_sax<Json> {
public:
    explicit FloatMemberText(std::string_view key) : key_(key) {}
    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t& s) override {
        // Keeps the digits as written: 1.10 stays 1.10. An integer such as 7 comes through another
        // callback and leaves found empty, but one too large for 64 bits arrives here as a float.
        // The test must precede value(), which clears at_key_.
        if (depth_ == 1 && at_key_) found = s;
        return value();
    }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            at_key_ = k == key_;
            if (at_key_) found.reset();  // a later member replaces an earlier one
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() {
        if (depth_ == 1) at_key_ = false;
        return true;
    }
    bool open() {
        // A container as the member's value uses up the key: in {"x":{"x":1.5}} the 1.5 lies at
        // depth 2 and is not taken.
        if (depth_ == 1) at_key_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::string_view key_;
    int depth_ = 0;
    bool at_key_ = false;
};

}  // namespace

// Copies stretches of plain bytes in one go, stopping only where a byte needs an escape. The text
// must not be a view of out, whose buffer may move as it grows.
void append_quoted(std::string& out, std::string_view s) {
    std::string repaired;
    if (!text::is_valid_utf8(s)) {
        repaired = text::from_u32(text::to_u32(s));
        s = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the bytes copied as they are
    for (size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because where char is signed the bytes of a multi-byte character would compare
        // below 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // For a"b the quote at i = 1 flushes a and moves run to 2; the append after the loop adds
        // b.
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, kReplace); }

namespace {

void append_dumped_string(std::string& out, const std::string& s) {
    // append_quoted escapes valid UTF-8 exactly as the library does; invalid
    // text keeps the library's own replacement.
    if (text::is_valid_utf8(s)) {
        append_quoted(out, s);
    } else {
        out += OJson(s).dump(-1, ' ', false, kReplace);
    }
}

}  // namespace

// Writes nested values straight into out, with no string for each container. It recurses once per
// nesting level: parsed values stay within kMaxDepth, and a value built in code has to be kept as
// shallow by its builder.
void append_dump(std::string& out, const OJson& j) {
    switch (j.type()) {
        case OJson::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_dumped_string(out, it.key());
                out += ':';
                append_dump(out, it.value());
            }
            out += '}';
            return;
        }
        case OJson::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& v : j) {
                if (!first) out += ',';
                first = false;
                append_dump(out, v);
            }
            out += ']';
            return;
        }
        case OJson::value_t::string: append_dumped_string(out, j.get_ref<const std::string&>()); return;
        default: out += j.dump(-1, ' ', false, kReplace); return;
    }
}
std::string dump_pretty(const Json& j, int indent) { return j.dump(indent, ' ', false, kReplace); }
std::string dump_pretty(const OJson& j, int indent) { return j.dump(indent, ' ', false, kReplace); }

// Estimates the heap memory behind j, leaving out the Json object itself, which the container
// holding it accounts for. Numbers, booleans and null live inside that object and give 0.
size_t heap_bytes(const Json& j) {
    // What malloc adds to each block, and what a std::map node holds
    // besides its key and value (colour, parent and two children).
    constexpr size_t kBlock = 16;
    constexpr size_t kMapNode = 32;
    // An empty string's capacity is what fits without a heap block.
    static const size_t kInline = std::string().capacity();
    auto text = [](const std::string& s) { return s.capacity() > kInline ? s.capacity() + 1 + kBlock : 0; };
    size_t total = 0;
    switch (j.type()) {
        case Json::value_t::string:
            // With 32-byte strings that hold 15 characters inline, a capacity of 20 gives 32 + 16
            // for the string object and 20 + 1 + 16 for its text, 85 in all.
            total += sizeof(std::string) + kBlock + text(j.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            const auto& a = j.get_ref<const Json::array_t&>();
            // Capacity, not size: reserved elements take memory before they are used.
            total += sizeof(a) + kBlock + (a.capacity() > 0 ? a.capacity() * sizeof(Json) + kBlock : 0);
            for (const Json& e : a) total += heap_bytes(e);
            break;
        }
        case Json::value_t::object: {
            const auto& o = j.get_ref<const Json::object_t&>();
            total += sizeof(o) + kBlock;
            for (const auto& [key, value] : o)
                total += kMapNode + sizeof(std::string) + sizeof(Json) + kBlock + text(key) + heap_bytes(value);
            break;
        }
        case Json::value_t::binary: {
            const auto& b = j.get_binary();
            total += sizeof(b) + kBlock + b.capacity() + kBlock;
            break;
        }
        default: break;
    }
    return total;
}

// A repeated member name is no error here: the later value replaces the earlier one.
Result<Json> parse(std::string_view text) { return parse_impl<Json>(text); }
Result<OJson> parse_ordered(std::string_view text) { return parse_impl<OJson>(text); }
Result<Json> parse_strict(std::string_view text) { return parse_strict_impl<Json>(text); }
Result<OJson> parse_strict_ordered(std::string_view text) { return parse_strict_impl<OJson>(text); }
Result<Json> parse_strict_fields(std::string_view text, std::initializer_list<std::string_view> fields) {
    return parse_strict_impl<Json>(text, fields);
}

// Finds the outermost {...} stretches with anything around them, without checking that they are
// JSON. Braces in strings do not count: x {"a":"}"} y {"b":{}} gives {"a":"}"} and then {"b":{}}.
// An object still open at the end is not reported.
void for_each_object_span(std::string_view text, const std::function<bool(std::string_view span)>& visit) {
    bool in_string = false;
    bool escaped = false;
    size_t depth = 0;
    size_t start = 0;  // of the open span, valid while depth > 0
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            if (depth == 0) start = i;
            ++depth;
        } else if (c == '}' && depth > 0 && --depth == 0) {
            // Reached when the outermost brace closes. A stray closing brace at depth 0 is passed
            // over, as the unsigned depth would wrap. The span views the caller's text.
            if (!visit(text.substr(start, i - start + 1))) return;
        }
    }
}

// The hook runs after the depth check and cannot drop values, since the callback returns true
// regardless. A std::exception it throws becomes the Error returned.
Result<Json> parse_with_hook(std::string_view text, const ParseHook& hook) {
    return run_parse<Json>(text, [&hook](int depth, Json::parse_event_t ev, Json& parsed) {
        within_limit<Json>(depth, ev);
        hook(ev, parsed);
        return true;
    });
}

std::optional<std::string> float_member_text(std::string_view text, std::string_view key) {
    FloatMemberText sax(key);
    try {
        // A syntax error makes this false even after the member was seen, so text that breaks off
        // later yields nothing rather than a number from its valid start.
        if (!Json::sax_parse(text.begin(), text.end(), &sax)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return sax.found;
}

}  // namespace qv::json
