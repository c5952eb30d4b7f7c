// Helpers the file readers share to build a tool step: the name of the call a
// result answers, and the outcome word read from a result's text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/session/parsed_session.h"

namespace qv::session::steps {

// The text form of a result value: a string's contents; the string
// elements of an array joined by one space (others left out); any other
// value as compact JSON ("null" for null).
std::string value_text(const json::Json& value);

// The tool names of the calls read so far, by call id, so that a result can
// name its call: the most recent call with the id wins, and a result read
// before any call of its id gets the empty name. A hash lookup rather than a
// backward scan, so a log of many unmatched results stays linear.
class CallNames {
public:
    void add(const SessionToolCall& call) { names_.insert_or_assign(call.id, call.name); }
    std::string name_of(const std::string& id) const {
        auto it = names_.find(id);
        return it == names_.end() ? std::string() : it->second;
    }

private:
    std::unordered_map<std::string, std::string> names_;
};

// "error" when the fully lower-cased `text` contains one of `words`,
// "success" otherwise.
std::string_view outcome_by_words(std::string_view text, std::span<const std::string_view> words);

}  // namespace qv::session::steps
