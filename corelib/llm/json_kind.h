// Names a JSON value's kind in reader errors ("invalid type: null, expected …").
#pragma once

#include <string>

#include <fmt/format.h>

#include "corelib/util/json.h"

namespace qv::llm::detail {

// Turns the type of a JSON value into a phrase for an error message. Scalars other than null carry
// their value, so 3 becomes "integer `3`", while arrays and objects give only "sequence" or "map",
// without their contents.
inline std::string describe(const json::Json& j) {
    using V = json::Json::value_t;
    switch (j.type()) {
        case V::null: return "null";
        case V::boolean: return fmt::format("boolean `{}`", j.get<bool>());
        case V::number_integer:
        case V::number_unsigned: return fmt::format("integer `{}`", j.dump());
        case V::number_float: return fmt::format("floating point `{}`", j.dump());
        case V::string: return fmt::format("string {}", json::dump(j));
        case V::array: return "sequence";
        default: return "map";
    }
}

}  // namespace qv::llm::detail
