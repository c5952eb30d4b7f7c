// Reading the process environment as text.
#pragma once

#include <optional>
#include <string>

namespace qv::env {

// The variable's value when it is set and valid UTF-8 (an empty value
// included); nullopt when unset or not valid UTF-8.
std::optional<std::string> utf8(const char* name);

}  // namespace qv::env
