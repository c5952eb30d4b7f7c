#include "corelib/util/json.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <set>
#include <vector>

namespace qv::json {

namespace {

constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

struct DuplicateField {
    std::string name;
};

template <class J>
Result<J> parse_impl(std::string_view text) {
    try {
        return J::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Tracks the member names of every open object; a repeated name aborts
// (with `only`, just a repeated name from that list).
template <class J>
Result<J> parse_strict_impl(std::string_view text, std::initializer_list<std::string_view> only = {}) {
    std::vector<std::set<std::string, std::less<>>> open;
    auto counted = [only](const std::string& name) {
        return only.size() == 0 || std::find(only.begin(), only.end(), name) != only.end();
    };
    auto cb = [&open, &counted](int /*depth*/, typename J::parse_event_t ev, J& parsed) -> bool {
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
    try {
        return J::parse(text.begin(), text.end(), cb);
    } catch (const DuplicateField& d) {
        return Error("duplicate field `" + d.name + "`");
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

std::string dump(const Json& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dump_pretty(const Json& j, int indent) { return j.dump(indent, ' ', false, kReplace); }
std::string dump_pretty(const OJson& j, int indent) { return j.dump(indent, ' ', false, kReplace); }

Result<Json> parse(std::string_view text) { return parse_impl<Json>(text); }
Result<OJson> parse_ordered(std::string_view text) { return parse_impl<OJson>(text); }
Result<Json> parse_strict(std::string_view text) { return parse_strict_impl<Json>(text); }
Result<OJson> parse_strict_ordered(std::string_view text) { return parse_strict_impl<OJson>(text); }
Result<Json> parse_strict_fields(std::string_view text, std::initializer_list<std::string_view> fields) {
    return parse_strict_impl<Json>(text, fields);
}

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
            if (!visit(text.substr(start, i - start + 1))) return;
        }
    }
}

}  // namespace qv::json
