/*
 * Looks a variable up with getenv and returns a copy, which later environment changes cannot
 * touch.
 */
#include "corelib/util/env.h"

#include <cstdlib>

#include "corelib/util/text.h"

namespace qv::env {

std::optional<std::string> utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace qv::env
