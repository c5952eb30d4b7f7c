// Typed reading of the line records of the session logs.
//
// A record is a JSON object read by member name (unknown members ignored)
// or, in its array form, the member values in declaration order (missing
// trailing members absent, extra elements refused). A member of the wrong
// JSON type makes the whole line not parse; the readers then skip it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/util/json.h"

namespace qv::session::record {

using json::Json;

// The members of `v` in the order of `names` (null pointer: absent), or
// nothing when `v` is neither an object nor an array of at most N values.
template <size_t N>
std::optional<std::array<const Json*, N>> members(const Json& v, const std::array<std::string_view, N>& names) {
    std::array<const Json*, N> out{};
    if (v.is_object()) {
        for (size_t i = 0; i < N; ++i) {
            auto it = v.find(names[i]);
            if (it != v.end()) out[i] = &*it;
        }
        return out;
    }
    if (v.is_array() && v.size() <= N) {
        for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
        return out;
    }
    return std::nullopt;
}

// A required text member. False when absent or not a string.
inline bool required_text(const Json* m, std::string& out) {
    if (m == nullptr || !m->is_string()) return false;
    out = m->get_ref<const std::string&>();
    return true;
}

// An optional text member: absent or null gives nothing. False when it is
// of another type.
inline bool optional_text(const Json* m, std::optional<std::string>& out) {
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get_ref<const std::string&>();
    return true;
}

// A member of any type; absent reads as null.
inline const Json& any_value(const Json* m) {
    static const Json kNull;
    return m == nullptr ? kNull : *m;
}

// The string at `key` of a free-form object (a content part or block), or
// nothing when `obj` is no object or the member is missing or not a string.
inline const std::string* text_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The string at `key` of a free-form object, or the empty text.
inline std::string text_or_empty(const Json& obj, std::string_view key) {
    const std::string* s = text_at(obj, key);
    return s ? *s : std::string();
}

// The compact JSON text of a value; the empty text when absent.
inline std::string compact_or_empty(const Json* m) { return m == nullptr ? std::string() : json::dump(*m); }

}  // namespace qv::session::record
