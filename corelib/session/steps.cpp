#include "corelib/session/steps.h"

#include "corelib/util/text.h"

namespace qv::session::steps {

std::string value_text(const json::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return json::dump(value);
    std::string out;
    bool first = true;
    for (const auto& e : value) {
        if (!e.is_string()) continue;
        if (!first) out += ' ';
        out += e.get_ref<const std::string&>();
        first = false;
    }
    return out;
}

std::string_view outcome_by_words(std::string_view text, std::span<const std::string_view> words) {
    const std::string lower = text::to_lower(text);
    for (auto w : words)
        if (lower.find(w) != std::string::npos) return "error";
    return "success";
}

}  // namespace qv::session::steps
